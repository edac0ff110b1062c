// One emulated phone: a phone root, the device emulators, and the unchanged program
// running in a bubblewrap sandbox with the preload shim. Used by the phone-sim CLI
// and, in process, by the scenario suites.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "profile.h"
#include "screen.h"

namespace phonesim {

struct PhoneOptions {
    std::string profile = "default";
    std::string root;        // empty: a fresh temporary directory, removed at the end
    bool echo_output = false;  // print the program's log records and other lines as they come
    std::vector<std::string> overrides;  // "KEY=VALUE" for top-level profile keys
    // Where echoed lines go, each whole with its line feed (default: standard error).
    std::function<void(const std::string&)> echo;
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
    // From the next start on, the phone runs this host program as /system/bin/factorytest
    // instead of the build's (a benchmark's floor program); empty: the build's again.
    void set_program(const std::string& host_path);
    // Ends the program as a kill would, and starts it again on the same root.
    bool restart();
    // A power cycle: the program ends, the devices make their power-on state again on
    // the same root, and the program starts.
    bool power_cycle();
    void kill();
    bool running();
    bool powered_off();  // the program issued the power-off call
    int exit_status();   // of the program, once it has ended
    // boot failed on the profile (a name, a file or a key), which no retry mends.
    bool profile_refused() const;

    const std::string& root() const;
    // phone-sim's own state directory on the host (the phone's /dev/.phonesim): outside
    // the root, so nothing the phone runs can replace what phone-sim reads there.
    const std::string& state_dir() const;
    const Profile& profile() const;
    InputDevice& input();
    // The device of that name ("display", "input", "tools", ...), or null.
    Device* device(const std::string& name);

    // The phone's commands: the phone's own and every device's.
    const CommandTable& commands() const;
    // Runs one command line as the prompt does; what it prints goes to *out, why it
    // failed to *error. Returns false for a failed, unknown or malformed command.
    bool command(const std::string& line, std::string* out = nullptr, std::string* error = nullptr);
    // Runs split words with a context of the caller's (the prompt's interrupt check).
    bool command(CommandContext& ctx, const std::vector<std::string>& words);
    // Whether a phone-root path belongs to the emulated phone itself (its state
    // directory, the files of its devices), which `set` must not overwrite.
    bool is_own_file(const std::string& path) const;
    // Prints one of phone-sim's own notes where the echoed lines go (above the prompt
    // at a terminal), whether or not the program's output is echoed.
    void note(const std::string& line);

    // Every wait of the phone below (the log, the screen, the pans, the key waits) takes
    // its limit times this pace: a test harness that has seen this machine run the phone
    // slower than usual gives the program that much more time. 1 (the default) keeps the
    // limits as given, as phone-sim's own commands want them.
    void set_wait_pace(double pace);
    double wait_pace() const;
    // A limit of waiting as this phone's waits take it.
    double paced(double seconds) const;

    // Waits until a log record (the text after "TAG : ") matches the ECMAScript regex.
    // Records come only from the phone's log device, never from standard error.
    bool wait_log(const std::string& regex, double seconds);
    std::vector<std::string> log_records();  // whole threadtime lines
    // The records from index first on, waiting up to seconds for one when there is none.
    std::vector<std::string> log_records_from(size_t first, double seconds);
    std::vector<std::string> other_lines();  // standard error lines that are no records
    // The program's processes as the host sees them, one line each: pid, parent, state,
    // what it waits in and its command name. For a report of a phone that stopped
    // answering.
    std::string processes();
    // Waits up to seconds for a line of standard error that matches: it is read on a
    // thread of its own, so it may come after the log records and screens that followed it.
    bool wait_other_line(const std::string& regex, double seconds);

    // The screen shows only what the running program has shown: before its first pan
    // since the last boot or restart it is black and has no text.
    Image screen();  // the page on display
    Image page_image(int page);  // framebuffer page 0 or 1, on display or not
    bool shot(const std::string& png_path);
    std::vector<TextRun> text();
    // Each pan shows a frame, numbered on over the phone's life (0: none shown by the
    // running program yet); the phone keeps the last few, so a frame that was up only
    // for a moment can still be read once the next has replaced it.
    uint64_t frame_serial();                                       // the frame on display
    bool frame_text(uint64_t serial, std::vector<TextRun>* runs);  // false: not kept
    // Waits until the frame on display is another than seen: a pan of the program, or
    // a picture of the overlay plane (a camera's preview), up to seconds; returns it.
    uint64_t wait_new_frame(uint64_t seen, double seconds);
    std::vector<TextRun> last_text();  // the frame before the one on display
    // Waits until a frame matches: the one on display, or any shown after it, however
    // briefly. The matched frame's text goes to *frame. With from, the wait starts at
    // frame *from (0: the one on display) and leaves there the frame to look at next,
    // so that a wait taken up again misses nothing in between.
    using FrameMatch = std::function<bool(const std::vector<TextRun>&)>;
    bool wait_frame(const FrameMatch& match, double seconds, std::vector<TextRun>* frame = nullptr,
                    uint64_t* from = nullptr);
    // Waits until a run of text matches the regex (optionally on a row, in a colour).
    bool wait_text(const std::string& regex, double seconds = 5,
                   std::vector<TextRun>* frame = nullptr, uint64_t* from = nullptr);
    bool wait_text(int row, const std::string& regex, uint32_t color, double seconds = 5,
                   std::vector<TextRun>* frame = nullptr, uint64_t* from = nullptr);
    // Device state as the program left it.
    int kd_mode();
    int pan_page();
    unsigned pan_count();
    // Waits until the pan count differs from seen (a new frame, or a new run), up to
    // seconds; returns the count.
    unsigned wait_pan(unsigned seen, double seconds);
    // When pan number `pan` of this run was requested, as the display stamped its
    // arrival (the epoch when not known): the program's own time to a frame ends there.
    std::chrono::steady_clock::time_point pan_requested_at(unsigned pan);
    // Pages of the first pans in order (the first 32 of them).
    std::vector<int> pan_pages();

    // Runs a command inside the phone root's sandbox; returns its exit status (127
    // when it cannot be found, 126 when it cannot be run, as a shell says).
    int exec(const std::vector<std::string>& argv);
    // Starts a command inside the phone as exec does, with the given standard input,
    // output and error (-1: this process's own), and returns its process (the
    // sandbox's, whose status is the command's) or -1; the caller waits for it. /system
    // is read-only, as a phone mounts it, unless system_writable (exec's, so that a
    // suite can stage the phone's files there).
    // With a terminal (the host path of the pseudo-terminal slave the streams are), the
    // phone sees that terminal at the same path.
    pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                bool system_writable = false, const std::string& terminal = "");

    // The program waits for a key: its main thread sleeps on the key queue's condition
    // (program_watch.h) and it has read every input event sent to it, so the keys
    // sent before are behind it. Waits up to seconds; true at once
    // when no program runs, or when this machine cannot tell (said once on standard
    // error); false when the time ran out or interrupted said so.
    bool wait_key_wait(double seconds, const std::function<bool()>& interrupted = {});
    // A key pressed and let go, one key event (1 down, 0 up, 2 repeat) or a tap, given
    // once the program waits for a key, as an operator gives it: a key given before the
    // prompt has emptied the queue would be lost. After kKeyDeadline (at the phone's
    // pace) they go anyway, and phone-sim says so on standard error. A let-go goes at
    // once.
    static constexpr double kKeyDeadline = 20;
    bool press(int code, const std::function<bool()>& interrupted = {});
    bool key_event(int code, int value, const std::function<bool()>& interrupted = {});
    bool touch(int x, int y, const std::function<bool()>& interrupted = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Writes an image as PNG, to a file or into memory.
bool write_png(const Image& image, const std::string& path, std::string* error);
bool encode_png(const Image& image, std::string* out, std::string* error);

}  // namespace phonesim
