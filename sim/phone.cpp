// One emulated phone: its root on the host, its device server, and the program running
// in the sandbox with its standard error read back line by line.
#include "phone.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "sandbox.h"
#include "shim/shim.h"

namespace phonesim {

namespace {

using Clock = std::chrono::steady_clock;

// Parents come before their children, because build_root creates these in order with mkdir, which
// makes one level at a time.
constexpr const char* kRootDirs[] = {
    "dev",  "dev/graphics", "dev/.phonesim", "sys",    "system",  "system/bin",
    "system/lib", "system/lib/hw", "data", "productinfo", "sdcard",
};
constexpr const char kFbFile[] = "dev/graphics/fb0";
constexpr const char kStateFile[] = "dev/.phonesim/state";
constexpr const char kOtherPrefix[] = "phone stderr| ";

void complain(const std::string& message) { fprintf(stderr, "phone-sim: %s\n", message.c_str()); }

// Offset of the message text in a logcat threadtime line
// ("MM-DD HH:MM:SS.mmm  PID  TID P TAG     : text"), or npos for any other line.
size_t record_text_offset(const std::string& line) {
    // In this pattern 'd' stands for a digit and every other character must match itself.
    static const char kStamp[] = "dd-dd dd:dd:dd.ddd";
    // sizeof counts the terminating NUL, so a line needs at least 19 characters, one more than the
    // 18 of the stamp. The loop below can then index the line without a check of its own.
    if (line.size() < sizeof kStamp) return std::string::npos;
    for (size_t i = 0; i + 1 < sizeof kStamp; i++) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (kStamp[i] == 'd' ? !digit : line[i] != kStamp[i]) return std::string::npos;
    }
    size_t p = sizeof kStamp - 1;
    for (int field = 0; field < 2; field++) {  // PID, TID
        size_t spaces = p;
        while (p < line.size() && line[p] == ' ') p++;
        size_t digits = p;
        while (p < line.size() && line[p] >= '0' && line[p] <= '9') p++;
        // Both PID and TID need at least one space before them and at least one digit.
        if (spaces == digits || digits == p) return std::string::npos;
    }
    if (p + 3 > line.size() || line[p] != ' ' || !strchr("VDIWEF?", line[p + 1]) ||
        line[p + 2] != ' ')
        return std::string::npos;
    size_t colon = line.find(": ", p + 3);
    if (colon == std::string::npos) {
        // An empty message leaves "TAG :" at the end of the line.
        if (line.size() >= 1 && line.back() == ':') return line.size();
        return std::string::npos;
    }
    return colon + 2;
}

// The first line of a report from a sanitizer built into the program.
bool is_sanitizer_report(const std::string& line) {
    for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", ": runtime error: "})
        if (line.find(mark) != std::string::npos) return true;
    return false;
}

// Turns the exception std::regex throws for a bad pattern into a message and false, so the wait
// functions fail at once instead of throwing. *out is usable only after true.
bool compile(const std::string& pattern, std::regex* out) {
    try {
        *out = std::regex(pattern, std::regex::ECMAScript);
        return true;
    } catch (const std::regex_error& e) {
        complain("bad regular expression \"" + pattern + "\": " + e.what());
        return false;
    }
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. Any other
// status counts as failure 1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Starts cmd with the given standard descriptors (-1: inherited). Everything the
// child needs is prepared before the fork: the phone's process may have threads.
pid_t spawn(const std::vector<std::string>& cmd, int in_fd, int err_fd, bool own_group) {
    std::vector<char*> argv;
    // The pointers refer to the strings in cmd, which must stay unchanged until the child has
    // called exec.
    for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    // The parent leaves here, also when fork failed: the caller then gets -1 and can still read
    // errno.
    if (pid != 0) return pid;
    // Keep the terminal's Ctrl-C for phone-sim, which ends the phone in order.
    if (own_group) setpgid(0, 0);
    // The copy dup2 makes does not inherit close-on-exec, so descriptors 0 and 2 survive the exec
    // while the O_CLOEXEC originals disappear.
    if (in_fd >= 0) dup2(in_fd, STDIN_FILENO);
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    execvp(argv[0], argv.data());
    // Reached only when execvp failed. A plain write keeps out of stdio, whose locks another
    // thread may have held at the fork.
    static const char kMsg[] = "phone-sim: cannot run bwrap (is bubblewrap installed?)\n";
    ssize_t unused = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    (void)unused;
    // 127 is the shell's code for a command that could not be run. _exit skips the exit handlers
    // and buffered output copied from the parent.
    _exit(127);
}

}  // namespace

// The caller's thread and the reader thread share this state. mu guards pid, status and all that
// the reader fills in: records, text_offsets, others, output_done and sanitizer_reports, plus
// log_cursor. The destructor reads some of it without the lock, but only after joining the reader.
struct Phone::Impl {
    PhoneOptions options;
    Profile profile;
    std::string root;
    // Set only when prepare made the root with mkdtemp; the destructor deletes the root in that
    // case and leaves a root named by the caller in place.
    bool temp_root = false;
    bool prepared = false;
    bool prepare_failed = false;
    InputServer input;
    // Shared mapping of the state file in the root, null until prepare has mapped it. The
    // accessors check for null, start_program does not.
    ShimState* state = nullptr;

    // Host process id of the sandbox command, or -1 when nothing runs or the last run has been
    // collected.
    pid_t pid = -1;
    // Decoded exit status of the last collected run, and -1 before that.
    int status = -1;

    std::thread reader;
    int err_fd = -1;
    std::mutex mu;
    std::condition_variable changed;
    // records[i] is a whole log line and text_offsets[i] is where its message begins, so the two
    // vectors must grow together.
    std::vector<std::string> records;
    std::vector<size_t> text_offsets;
    std::vector<std::string> others;
    // Index of the first record that wait_log has not yet passed.
    size_t log_cursor = 0;
    // Starts true so that wait_log on a phone that was never booted returns false at once instead
    // of waiting for its deadline.
    bool output_done = true;
    int sanitizer_reports = 0;

    bool prepare();
    bool build_root(bool fresh);
    bool start_program();
    void read_output(int fd);
    void add_line(const std::string& line);
    bool reap(bool block);
    void stop_program();
};

// Lays out the root for the loaded profile and can run over an existing root, since directories
// already there are accepted. It stops at the first failure and does not undo what it has created.
bool Phone::Impl::build_root(bool fresh) {
    std::string error;
    for (const char* d : kRootDirs) {
        std::string path = root + "/" + d;
        if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            complain("cannot create " + path + ": " + strerror(errno));
            return false;
        }
    }
    // Device state follows the profile on every boot; what the program wrote stays.
    if (profile.has_framebuffer) {
        int fd = open_in_root(root, kFbFile, O_RDWR | O_CREAT, &error);
        // ftruncate only sets the length: added bytes read as zero, and bytes already within the
        // length keep their value.
        if (fd < 0 || ftruncate(fd, profile_smem_len(profile)) != 0) {
            // The message is built before close, which could overwrite errno.
            complain(fd < 0 ? error : "cannot size the framebuffer: " + std::string(strerror(errno)));
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
    } else {
        // A kept root may hold this file from a run with another profile, so a profile without the
        // device has to remove it.
        remove_root_file(root, kFbFile);
    }
    if (profile.has_tty0) {
        if (!write_root_file(root, "dev/tty0", "", true, &error)) {
            complain(error);
            return false;
        }
    } else {
        remove_root_file(root, "dev/tty0");
    }
    if (!write_root_file(root, "dev/.phonesim/profile.json", profile.raw.dump(2) + "\n", false,
                         &error)) {
        complain(error);
        return false;
    }
    ShimState initial = {SHIM_STATE_MAGIC, -1, -1, 0, 0, 0, {}};
    // The file gets the full size of ShimState because prepare maps that many bytes; touching a
    // mapped page wholly past the end of a file raises SIGBUS.
    if (!write_root_file(root, kStateFile,
                         std::string(reinterpret_cast<const char*>(&initial), sizeof initial),
                         false, &error)) {
        complain(error);
        return false;
    }
    // A kept root keeps its files, so the database and what earlier runs wrote survive.
    for (const auto& [path, contents] : profile.files) {
        if (!write_root_file(root, path, contents, !fresh, &error)) {
            complain("profile " + profile.name + ": " + error);
            return false;
        }
    }
    for (const char* f : {"default.prop", "system/build.prop"}) {
        if (!write_root_file(root, f, "", true, &error)) {
            complain(error);
            return false;
        }
    }
    if (!InputServer::populate_root(root, profile, &error)) {
        complain("input devices: " + error);
        return false;
    }
    return true;
}

// Does the one-time setup: profile, root, state mapping, then device server. boot, restart and
// exec all call it first, and after a success it returns at once, so restarting the program does
// not rebuild the root.
bool Phone::Impl::prepare() {
    if (prepared) return true;
    if (prepare_failed) return false;
    // Set in advance so that every early return below leaves the failure recorded. Later calls
    // then fail without repeating the work or the message; only the end of this function clears
    // it.
    prepare_failed = true;
    std::string error;
    if (!load_profile(options.profile, options.overrides, &profile, &error)) {
        complain(error);
        return false;
    }
    bool fresh = false;
    if (options.root.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/phonesim-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            complain("cannot create a phone root in " + templ + ": " + strerror(errno));
            return false;
        }
        root = buf.data();
        temp_root = true;
        fresh = true;
    } else {
        char real[PATH_MAX];
        // Only a directory created here counts as fresh. A missing parent makes mkdir fail, since
        // it creates a single level.
        if (mkdir(options.root.c_str(), 0755) == 0) fresh = true;
        else if (errno != EEXIST) {
            complain("cannot create phone root " + options.root + ": " + strerror(errno));
            return false;
        }
        // The absolute path without symbolic links stays valid even if the process later changes
        // its working directory.
        if (!realpath(options.root.c_str(), real)) {
            complain("cannot use phone root " + options.root + ": " + strerror(errno));
            return false;
        }
        root = real;
    }
    if (!build_root(fresh)) return false;
    int fd = open_in_root(root, kStateFile, O_RDWR, &error);
    if (fd >= 0) {
        // MAP_SHARED makes stores by other processes that map the same file visible here. The
        // mapping outlives the descriptor, which is closed right after.
        void* m = mmap(nullptr, sizeof(ShimState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (m != MAP_FAILED) state = static_cast<ShimState*>(m);
    }
    if (!state) {
        complain("cannot map the shim's state file: " + error);
        return false;
    }
    if (!input.start(root, profile, &error)) {
        complain("device server: " + error);
        return false;
    }
    prepared = true;
    prepare_failed = false;
    return true;
}

// Runs on the reader thread for each line, already cut at its newline, and files it as a log
// record or as other output before waking the waiters.
void Phone::Impl::add_line(const std::string& raw) {
    std::string line = raw;
    // The carriage return has to go before parsing: a record with an empty message is recognised
    // by a colon as its very last character.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t text = record_text_offset(line);
    if (options.echo_output) {
        // One write a line, so echoed lines never interleave with the CLI's own output.
        std::string out = (text == std::string::npos ? kOtherPrefix : "") + line + "\n";
        fwrite(out.data(), 1, out.size(), stderr);
        fflush(stderr);
    }
    // Taken only after the echo, so a slow terminal does not hold up callers that need the lock.
    std::lock_guard<std::mutex> lock(mu);
    if (text == std::string::npos) {
        if (is_sanitizer_report(line)) sanitizer_reports++;
        others.push_back(line);
    } else {
        records.push_back(line);
        text_offsets.push_back(text);
    }
    changed.notify_all();
}

// Body of the reader thread, which owns fd and closes it. pending carries an unfinished line from
// one read to the next: reads of "ab\ncd" and "ef\n" give the lines "ab" and "cdef".
void Phone::Impl::read_output(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Zero means every write end of the pipe is closed, so no process of the run can print any
        // more. A read error ends the loop the same way.
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            add_line(pending.substr(start, nl - start));
        pending.erase(0, start);
    }
    // Output that ends without a newline still counts as a last line.
    if (!pending.empty()) add_line(pending);
    close(fd);
    std::lock_guard<std::mutex> lock(mu);
    // Set only after the last add_line, so a waiter that sees it true under the lock also sees
    // every record.
    output_done = true;
    changed.notify_all();
}

// Needs a successful prepare, for state, and a preceding stop_program: assigning to reader while
// it is still joinable would terminate the process. The shared state is reset before the child
// exists, so nothing the new program stores is wiped.
bool Phone::Impl::start_program() {
    for (int32_t* f : {&state->kd_mode, &state->pan_page})
        __atomic_store_n(f, -1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&state->pan_count, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&state->powered_off, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&state->reboot_cmd, 0, __ATOMIC_SEQ_CST);
    // pan_pages stops at the first negative entry, so without this it could report pages left from
    // an earlier run.
    for (int32_t& page : state->pan_history) __atomic_store_n(&page, -1, __ATOMIC_SEQ_CST);

    int pipe_fds[2];
    // Close-on-exec keeps the pipe out of other children. A stray copy of the write end would keep
    // the reader from seeing end of file.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        complain(std::string("cannot create a pipe: ") + strerror(errno));
        return false;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    SandboxSpec spec;
    spec.root = root;
    spec.profile = &profile;
    spec.argv = {"/system/bin/factorytest"};
    std::vector<std::string> cmd = sandbox_command(spec);
    {
        std::lock_guard<std::mutex> lock(mu);
        output_done = false;
        // Older records stay readable through log_records, but wait_log matches only those of the
        // new run.
        log_cursor = records.size();
    }
    pid_t child = spawn(cmd, null_fd, pipe_fds[1], true);
    // Saved at once, because the close calls below may change errno.
    int err = errno;
    if (null_fd >= 0) close(null_fd);
    // The parent must drop its write end, or the reader would never reach end of file.
    close(pipe_fds[1]);
    if (child < 0) {
        close(pipe_fds[0]);
        std::lock_guard<std::mutex> lock(mu);
        // No reader will run to set this, so it is restored here; otherwise wait_log would wait
        // out its whole deadline.
        output_done = true;
        complain(std::string("cannot start the phone: ") + strerror(err));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        pid = child;
        status = -1;
    }
    reader = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
    return true;
}

// Collects the program if it has ended and returns true when none is left. mu is held throughout,
// so a blocking call must follow a SIGKILL, as in stop_program: the reader cannot store lines
// meanwhile, and a program stuck on a full pipe would never exit by itself.
bool Phone::Impl::reap(bool block) {
    std::lock_guard<std::mutex> lock(mu);
    if (pid <= 0) return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Zero comes only from WNOHANG and means the program is still running.
    if (r == 0) return false;
    // If waitpid itself fails there is no status to decode, and the run is recorded as ended with
    // 1.
    status = r == pid ? decode_status(st) : 1;
    pid = -1;
    return true;
}

// Kills, collects, then joins the reader, so all output has been stored on return. It also works
// when the program has ended by itself or never started; then only the steps still due take
// effect.
void Phone::Impl::stop_program() {
    pid_t victim;
    {
        std::lock_guard<std::mutex> lock(mu);
        // Copied so the lock is free again before reap takes it. The check for a positive value
        // matters because kill with -1 would signal every process the user may signal.
        victim = pid;
    }
    // The sandbox's init dies with bwrap (--die-with-parent) and takes every process
    // of the phone's PID namespace with it.
    if (victim > 0) ::kill(victim, SIGKILL);
    reap(true);
    if (reader.joinable()) reader.join();
}

Phone::Phone(PhoneOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

Phone::Phone(const std::string& profile) : Phone(PhoneOptions{profile, "", false, {}}) {}

// The order counts: the program goes first, which also joins the reader, then the device server,
// and only then the mapping and the root they work with.
Phone::~Phone() {
    impl_->stop_program();
    impl_->input.stop();
    if (impl_->state) munmap(impl_->state, sizeof(ShimState));
    if (impl_->temp_root) remove_tree(impl_->root);
    // A sanitized build of the program found a fault: whatever the scenario checked,
    // the run must not pass.
    if (impl_->sanitizer_reports > 0) {
        bool in_report = false;
        for (const std::string& line : impl_->others) {
            // Once a report begins, every later non-log line is printed, since the lines after the
            // first carry no mark of their own. Echoed output has already been shown and is not
            // repeated.
            in_report = in_report || is_sanitizer_report(line);
            if (in_report && !impl_->options.echo_output) fprintf(stderr, "%s\n", line.c_str());
        }
        fprintf(stderr, "phone-sim: the program reported %d sanitizer error(s)\n",
                impl_->sanitizer_reports);
        fflush(stderr);
        // Ends the whole process from the destructor, so no later code can replace the failing
        // exit code.
        _exit(66);
    }
}

// Does nothing if the program already runs. True means the sandbox command was forked, not that
// the program is ready: a failed exec shows up later as exit status 127.
bool Phone::boot() {
    if (!impl_->prepare()) return false;
    if (running()) return true;
    impl_->stop_program();  // collects an earlier run that ended by itself
    return impl_->start_program();
}

// Unlike boot, this kills a running program first. Files in the root stay as they were, while the
// shared state starts over.
bool Phone::restart() {
    if (!impl_->prepare()) return false;
    impl_->stop_program();
    return impl_->start_program();
}

// Logs, root and framebuffer stay readable afterwards, and boot can start the program again.
void Phone::kill() { impl_->stop_program(); }

// Also collects a program that has just ended, which is what stores its exit status.
bool Phone::running() { return !impl_->reap(false); }

bool Phone::powered_off() {
    return impl_->state && __atomic_load_n(&impl_->state->powered_off, __ATOMIC_SEQ_CST) == 1;
}

int Phone::exit_status() {
    // Called before taking the lock, because reap locks mu itself and a std::mutex cannot be
    // locked twice by one thread. A phone that was never booted also gives -1, from the initial
    // status.
    if (running()) return -1;
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->status;
}

const std::string& Phone::root() const { return impl_->root; }
const Profile& Phone::profile() const { return impl_->profile; }
InputServer& Phone::input() { return impl_->input; }

// Waits for a record whose message matches; stamp, PID, TID and tag are not searched, so ^ means
// the start of the message. A match moves the cursor past it: with the cursor at 2 and a match at
// 3 it becomes 4, and record 2 is skipped for later waits too. A failed wait leaves the cursor
// alone.
bool Phone::wait_log(const std::string& regex, double seconds) {
    std::regex re;
    if (!compile(regex, &re)) return false;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lock(impl_->mu);
    // Kept across wakeups, so records already tried are not searched again.
    size_t i = impl_->log_cursor;
    for (;;) {
        for (; i < impl_->records.size(); i++) {
            const std::string& line = impl_->records[i];
            if (std::regex_search(line.begin() + static_cast<long>(impl_->text_offsets[i]),
                                  line.end(), re)) {
                // Later waits look only at what came after this record.
                impl_->log_cursor = i + 1;
                return true;
            }
        }
        // Tested after the scan and under the same lock, so the last records of an ended program
        // are still considered.
        if (impl_->output_done) return false;
        // Records that arrived together with the timeout get one more scan before the wait gives
        // up.
        if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            i == impl_->records.size())
            return false;
    }
}

// Returns a copy made under the lock, since the reader may grow the vector at any moment.
std::vector<std::string> Phone::log_records() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->records;
}

std::vector<std::string> Phone::other_lines() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->others;
}

// Shows the page last panned to, or page 0 while pan_page is negative, as it is after a start and
// before prepare.
Image Phone::screen() { return page_image(pan_page() < 0 ? 0 : pan_page()); }

// Reads one page of the framebuffer file and converts it to 0xRRGGBB values. With no framebuffer,
// an unprepared phone or a page other than 0 or 1, the image is returned unfilled. It works on the
// file alone, so an ended program's last picture can still be read.
Image Phone::page_image(int page) {
    Image image;
    const Profile& p = impl_->profile;
    if (!impl_->prepared || !p.has_framebuffer) return image;
    std::string error;
    int fd = open_in_root(impl_->root, kFbFile, O_RDONLY, &error);
    if (fd < 0 || page < 0 || page > 1) {
        if (fd >= 0) close(fd);
        return image;
    }
    long page_bytes = profile_page_bytes(p);
    std::vector<unsigned char> bytes(static_cast<size_t>(page_bytes), 0);
    size_t done = 0;
    // pread may return less than asked, so the loop continues from where it stopped. Page 1 starts
    // at page_bytes in the file.
    while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done,
                          static_cast<off_t>(page) * page_bytes + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // past a short framebuffer's end the screen stays black
        done += static_cast<size_t>(n);
    }
    close(fd);
    image.width = p.xres;
    image.height = p.yres;
    image.rgb.resize(static_cast<size_t>(p.xres) * p.yres);
    // Pixels are taken as packed without padding between rows, so pixel (x, y) has index y * xres
    // + x.
    for (size_t i = 0; i < image.rgb.size(); i++) {
        if (p.bits_per_pixel == 16) {
            // 16-bit pixels are little-endian with 5 bits of red, 6 of green and 5 of blue, red
            // uppermost.
            unsigned v = bytes[2 * i] | (bytes[2 * i + 1] << 8);
            unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
            // Copying the top bits into the low ones spreads the values over 0 to 255: 31 becomes
            // 248 | 7 = 255 and 16 becomes 128 | 4 = 132, where a bare shift would stop at 248.
            r = (r << 3) | (r >> 2);
            g = (g << 2) | (g >> 4);
            b = (b << 3) | (b >> 2);
            image.rgb[i] = (r << 16) | (g << 8) | b;
        } else {
            const unsigned char* px = &bytes[4 * i];
            // Any depth other than 16 is read as four bytes a pixel in the order red, green, blue;
            // the fourth is ignored.
            image.rgb[i] = (static_cast<uint32_t>(px[0]) << 16) | (px[1] << 8) | px[2];
        }
    }
    return image;
}

bool Phone::shot(const std::string& png_path) {
    Image image = screen();
    // A width of 0 is how an image that page_image did not fill is recognised.
    if (image.width == 0) {
        complain("no screen to take: the phone has no framebuffer");
        return false;
    }
    std::string error;
    if (!write_png(image, png_path, &error)) {
        complain(error);
        return false;
    }
    return true;
}

std::vector<TextRun> Phone::text() { return read_screen_text(screen()); }

namespace {

// Reads the screen at least once, even with a timeout of 0, and then about every 50 ms plus the
// time a reading takes.
template <typename Match>
bool poll_screen(Phone* phone, double seconds, Match match) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    for (;;) {
        // Sampled before the screen is read, so whatever the program drew just before it ended is
        // still checked once.
        bool ended = !phone->running();
        for (const TextRun& run : phone->text())
            if (match(run)) return true;
        // A phone whose program has ended shows nothing new.
        if (ended || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

// Has no cursor, unlike wait_log: text already on the screen matches immediately, and the same
// text can satisfy several waits.
bool Phone::wait_text(const std::string& regex, double seconds) {
    std::regex re;
    if (!compile(regex, &re)) return false;
    return poll_screen(this, seconds, [&](const TextRun& run) { return std::regex_search(run.text, re); });
}

// One single run has to meet all the conditions: on the grid, in this row, in exactly this color
// and matching the pattern.
bool Phone::wait_text(int row, const std::string& regex, uint32_t color, double seconds) {
    std::regex re;
    if (!compile(regex, &re)) return false;
    return poll_screen(this, seconds, [&](const TextRun& run) {
        return run.on_grid && run.row == row && run.color == color && std::regex_search(run.text, re);
    });
}

int Phone::kd_mode() {
    return impl_->state ? __atomic_load_n(&impl_->state->kd_mode, __ATOMIC_SEQ_CST) : -1;
}
int Phone::pan_page() {
    return impl_->state ? __atomic_load_n(&impl_->state->pan_page, __ATOMIC_SEQ_CST) : -1;
}
// Counts all pans since the program started and can exceed the number of entries pan_history
// holds.
unsigned Phone::pan_count() {
    return impl_->state ? __atomic_load_n(&impl_->state->pan_count, __ATOMIC_SEQ_CST) : 0;
}
std::vector<int> Phone::pan_pages() {
    std::vector<int> pages;
    if (!impl_->state) return pages;
    unsigned n = pan_count();
    // Only the first SHIM_PAN_HISTORY entries can be read, however high the count has gone.
    if (n > SHIM_PAN_HISTORY) n = SHIM_PAN_HISTORY;
    for (unsigned i = 0; i < n; i++) {
        // The count goes up before the page is stored: a pan in flight ends the list.
        int page = __atomic_load_n(&impl_->state->pan_history[i], __ATOMIC_SEQ_CST);
        if (page < 0) break;
        pages.push_back(page);
    }
    return pages;
}

// Runs one command in the phone's root and waits for it to end, whether or not the phone is
// booted. It inherits the caller's standard streams and process group, so its output goes past the
// logs and Ctrl-C reaches it. Failures of exec itself return 2, which a command may also return.
int Phone::exec(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        complain("exec: no command given");
        return 2;
    }
    if (!impl_->prepare()) return 2;
    SandboxSpec spec;
    spec.root = impl_->root;
    spec.profile = &impl_->profile;
    spec.argv = argv;
    // Gets a pointer to the command name and may therefore change it, so it has to run before
    // sandbox_command reads spec.
    spec.host_dirs = host_dirs_for_command(&spec.argv[0]);
    pid_t child = spawn(sandbox_command(spec), -1, -1, false);
    if (child < 0) {
        complain(std::string("exec: cannot start the phone: ") + strerror(errno));
        return 2;
    }
    int st = 0;
    while (waitpid(child, &st, 0) < 0) {
        if (errno != EINTR) return 2;
    }
    return decode_status(st);
}

bool Phone::press(int code) { return impl_->input.key_press(code); }
bool Phone::touch(int x, int y) { return impl_->input.touch(x, y); }

}  // namespace phonesim
