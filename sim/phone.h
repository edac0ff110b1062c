// One emulated phone: a phone root, the device emulators, and the unchanged program
// running in a bubblewrap sandbox with the preload shim. Used by the phone-sim CLI
// and, in process, by the scenario suites.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "profile.h"
#include "input_server.h"
#include "screen.h"

namespace phonesim {

struct PhoneOptions {
    std::string profile = "default";
    std::string root;        // empty: a fresh temporary directory, removed at the end
    bool echo_output = false;  // print the program's log records and other lines as they come
    std::vector<std::string> overrides;  // "KEY=VALUE" for top-level profile keys
};

class Phone {
public:
    explicit Phone(PhoneOptions options = {});
    explicit Phone(const std::string& profile);
    ~Phone();
    Phone(const Phone&) = delete;
    Phone& operator=(const Phone&) = delete;

    // Builds the phone root (kept as it is when it exists) and starts the program.
    bool boot();
    // Ends the program as a kill would, and starts it again on the same root.
    bool restart();
    void kill();
    bool running();
    bool powered_off();  // the program issued the power-off call
    int exit_status();   // of the program, once it has ended

    const std::string& root() const;
    const Profile& profile() const;
    InputServer& input();

    // Waits until a log record (the text after "TAG : ") matches the ECMAScript regex.
    bool wait_log(const std::string& regex, double seconds);
    std::vector<std::string> log_records();  // whole threadtime lines
    std::vector<std::string> other_lines();  // standard error lines that are no records

    Image screen();  // the page on display
    Image page_image(int page);  // framebuffer page 0 or 1, on display or not
    bool shot(const std::string& png_path);
    std::vector<TextRun> text();
    // Waits until a run of text matches the regex (optionally on a row, in a colour).
    bool wait_text(const std::string& regex, double seconds = 5);
    bool wait_text(int row, const std::string& regex, uint32_t color, double seconds = 5);
    // Shim state as the program left it.
    int kd_mode();
    int pan_page();
    unsigned pan_count();
    // Pages of the first pans in order (the first SHIM_PAN_HISTORY of them).
    std::vector<int> pan_pages();

    // Runs a command inside the phone root's sandbox; returns its exit status.
    int exec(const std::vector<std::string>& argv);

    // Convenience for scenarios.
    bool press(int code) ;
    bool touch(int x, int y);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes an image as PNG.
bool write_png(const Image& image, const std::string& path, std::string* error);

}  // namespace phonesim
