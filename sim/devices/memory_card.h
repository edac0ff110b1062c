// What the memory card device shares with the phone's mount and unmount tools: where
// the card's state and contents live inside the phone, and the state's keys.
//
// The state file is JSON written by the device at boot and by every `sdcard` command:
//   {"inserted": true, "mb": 1024, "state": "ok"}
// with state one of "ok", "unmountable" (the file system cannot be mounted),
// "readonly" (write-protected), "full" and "corrupt" (data reads back changed). The
// card's files are the directory card at the top of the phone root, which the phone
// never sees but through its bind at kCardStore; the card's block node exists while a
// card is inserted.
#pragma once

#include <fstream>
#include <string>

namespace phonesim {

constexpr const char kCardStateFile[] = "/dev/.phonesim/sdcard.json";
constexpr const char kCardStore[] = "/dev/.phonesim/card";
constexpr const char kCardStateName[] = "sdcard.json";  // in the state directory
constexpr const char kCardStoreInRoot[] = "card";
constexpr const char kCardNode[] = "/dev/block/mmcblk1p1";
// The process whose end ends a card server the phone's mount starts (adb's services).
constexpr const char kCardOwnerEnv[] = "PHONESIM_CARD_OWNER";
constexpr int kCardDefaultMb = 1024;

// True when the file system on top of dir is the card's (its source is the card's
// node in /proc/self/mounts). The phone's own directories are never unmounted.
inline bool card_mounted_on(const std::string& dir) {
    std::ifstream in("/proc/self/mounts");
    std::string source, target, rest;
    bool card = false;
    while (in >> source >> target && std::getline(in, rest)) {
        if (target == dir) card = source == kCardNode;
    }
    return card;
}

}  // namespace phonesim
