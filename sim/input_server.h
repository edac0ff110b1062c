// The device server: one listening socket per phone root; every open of an emulated
// event device is a client that sees every event of that device from then on.
#pragma once

#include <string>

#include "profile.h"

namespace phonesim {

class InputServer {
public:
    InputServer() = default;
    InputServer(const InputServer&) = delete;
    InputServer& operator=(const InputServer&) = delete;

    // Listens on <root>/dev/.phonesim/input.sock and serves the profile's devices.
    bool start(const std::string& root, const Profile& profile, std::string* error);
    // Writes the input side of a phone root: the nodes of /dev/input (event devices
    // and the entries that are none) and the board's virtual key files.
    static bool populate_root(const std::string& root, const Profile& profile,
                              std::string* error);
    void stop();
    ~InputServer() { stop(); }

    // value: 1 down, 0 up, 2 auto-repeat. Sent on the keypad or headset device that
    // reports the code (the keypad by default), each followed by SYN_REPORT.
    bool key(int code, int value);
    bool key_press(int code);  // down, then up
    // A tap at screen pixels, converted to the panel's raw range.
    bool touch(int x, int y);
    bool swipe(int x1, int y1, int x2, int y2, int ms);
    bool rel_y(int amount);
    // A raw event on the device at index in the profile's input list.
    bool send(int device, int type, int code, int value);

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

// Key names of the CLI ("power", "volup", "voldown", "menu", "home", "back", ...),
// or a decimal code. Returns -1 for an unknown name.
int key_code_by_name(const std::string& name);

}  // namespace phonesim
