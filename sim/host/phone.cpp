// One emulated phone: its root on the host, its device server, and the program running
// in the sandbox with its standard error read back line by line.
#include "phone.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "device_server.h"
#include "pattern.h"
#include "program_watch.h"
#include "sandbox.h"
#include "terminal_text.h"

namespace phonesim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRootDirs[] = {
    "dev",  "dev/graphics", "dev/.phonesim", "sys",    "system",  "system/bin",
    "system/lib", "system/lib/hw", "data", "productinfo", "sdcard",
};
constexpr const char kStateDir[] = "dev/.phonesim";
constexpr const char kOtherPrefix[] = "phone stderr| ";
// After the program is killed its output is read until the pipe ends, but no longer
// than this: a process that escaped the kill must not hold phone-sim.
constexpr auto kOutputDrain = std::chrono::seconds(2);
// How long a copy of the ARM program made by a fork may go without its exec before it
// is taken as hung: a system() call's child takes milliseconds to get there.
constexpr auto kForkHang = std::chrono::seconds(10);

void complain(const std::string& message) { fprintf(stderr, "phone-sim: %s\n", message.c_str()); }

// Offset of the message text in a logcat threadtime line
// ("MM-DD HH:MM:SS.mmm  PID  TID P TAG     : text"), or npos for any other line.
size_t record_text_offset(const std::string& line) {
    static const char kStamp[] = "dd-dd dd:dd:dd.ddd";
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

bool compile(const std::string& pattern, std::regex* out) {
    std::string error;
    if (compile_pattern(pattern, out, &error)) return true;
    complain(error);
    return false;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Starts cmd with the given standard descriptors (-1: inherited). Everything the
// child needs is prepared before the fork: the phone's process may have threads.
// Starts the sandbox without copying this process: phone-sim, and a suite or benchmark
// that hosts the phone, may be large and many-threaded, and a fork would copy its page
// tables and stop its threads' writes until the child had gone on to bwrap.
// What a sandbox gets beside its standard descriptors, each at its fixed number
// (kSandboxFilterFd and the others of sandbox.h); -1: none.
struct SandboxFds {
    int filter = -1;
    int userns = -1;
    int pidns = -1;
    int info = -1;
};

pid_t spawn_sandbox(const std::vector<std::string>& cmd, int in_fd, int err_fd, bool own_group,
                    int out_fd, const SandboxFds& fds) {
    std::vector<char*> argv;
    for (const std::string& a : cmd) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
    // The phone gets standard input, output and error, and nothing else of ours but what
    // its sandbox reads before it starts the command (the filter, the namespaces it
    // joins), each at its number; a number between them that is not given holds
    // /dev/null, so that nothing else of ours lands there.
    const std::pair<int, int> given[] = {{fds.filter, kSandboxFilterFd},
                                         {fds.userns, kSandboxUserNsFd},
                                         {fds.pidns, kSandboxPidNsFd},
                                         {fds.info, kSandboxInfoFd}};
    int last = 2;
    for (const auto& [fd, at] : given)
        if (fd >= 0) last = at;
    const int null_fd = last > 2 ? open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
    for (const auto& [fd, at] : given)
        if (at <= last) posix_spawn_file_actions_adddup2(&actions, fd >= 0 ? fd : null_fd, at);
    posix_spawn_file_actions_addclosefrom_np(&actions, last + 1);
    if (own_group) {
        // Keep the terminal's Ctrl-C for phone-sim, which ends the phone in order.
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (null_fd >= 0) close(null_fd);
    if (rc == 0) return pid;
    // No bwrap to run: a child that says so and ends, as a failed start of the phone.
    pid = fork();
    if (pid != 0) return pid;
    if (err_fd >= 0) dup2(err_fd, STDERR_FILENO);
    else if (out_fd >= 0) dup2(out_fd, STDERR_FILENO);
    static const char kMsg[] = "phone-sim: cannot run bwrap (is bubblewrap installed?)\n";
    ssize_t unused = write(STDERR_FILENO, kMsg, sizeof kMsg - 1);
    (void)unused;
    _exit(127);
}

}  // namespace

struct Phone::Impl {
    PhoneOptions options;
    std::string program;  // empty: the build's factorytest
    Profile profile;
    std::string root;
    // phone-sim's own state, outside the phone root (see build_root).
    std::string state;
    bool temp_root = false;
    bool prepared = false;
    bool prepare_failed = false;
    bool profile_refused = false;  // the profile, not the machine, kept the phone from booting

    std::vector<std::unique_ptr<Device>> devices;
    DisplayDevice* display = nullptr;
    ConsoleDevice* console = nullptr;
    PowerDevice* power = nullptr;
    LogDevice* log = nullptr;
    InputDevice* input = nullptr;
    DeviceServer server;
    bool devices_started = false;
    CommandTable commands;
    std::mutex lifecycle;  // one boot, restart or kill at a time

    // bubblewrap's --die-with-parent ends a sandbox when the thread that started it ends,
    // so every sandbox of the phone (the program's, exec's, adb's services') is started
    // by this one thread, which lives as long as the phone.
    std::thread launcher;
    std::mutex launch_mu;
    std::condition_variable launch_cv;
    std::vector<std::function<void()>> launch_jobs;
    bool launcher_ending = false;
    // The phone's process holder (sandbox_holder_command): its namespaces, which every
    // sandbox of the phone joins, live as long as the phone.
    std::mutex holder_mu;
    bool holder_tried = false;
    pid_t holder = -1;
    pid_t holder_init = 0;  // the first process of the phone's PID namespace, on the host
    int holder_userns = -1;
    int holder_pidns = -1;

    pid_t pid = -1;
    int status = -1;

    std::thread reader;
    std::thread out_reader;  // the program's standard output, passed through
    std::thread fork_watch;  // under qemu-arm: ends a fork of the program that hangs
    std::atomic<bool> watching{false};
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::string> records;
    std::vector<size_t> text_offsets;
    std::vector<std::string> others;
    size_t log_cursor = 0;
    bool output_done = true;
    int sanitizer_reports = 0;
    std::atomic<bool> drain_ending{false};
    Clock::time_point drain_deadline;

    ProgramWatch watch;
    std::atomic<double> pace{1};
    // Keys given through the Phone go one at a time, each once the program waits.
    std::mutex key_turn;
    bool key_watch_noted = false;

    Impl();
    bool prepare();
    bool build_root(bool fresh);
    bool start_devices(bool fresh);
    bool start_program();
    void read_output(int fd);
    void read_lines(int fd, const std::function<void(const std::string&)>& on_line);
    static void pass_through(const std::string& line);
    void add_line(const std::string& line);
    // One write a line, so echoed lines never interleave with the CLI's own output.
    void echo(const std::string& text);
    void add_record(const std::string& line);
    bool reap(bool block);
    // Starts a sandbox from the launcher thread; as spawn_sandbox, errno set on failure.
    pid_t launch(const std::vector<std::string>& cmd, int in_fd, int err_fd, bool own_group,
                 int out_fd, const SandboxFds& fds);
    // Starts the holder once; false where the phone's sandboxes keep namespaces of their
    // own (no holder on this machine, or it did not start).
    bool ensure_holder();
    // Has launch join the phone's namespaces, when there is a holder.
    void join_phone(SandboxLaunch* launch, SandboxFds* fds, bool own_pids);
    void stop_holder();
    void launch_loop();
    void end_launcher();
    void watch_forks(pid_t group);
    void stop_program();
    void stop_devices();
};

Phone::Impl::Impl() : devices(make_phone_devices()) {
    for (const auto& d : devices) {
        if (!display) display = dynamic_cast<DisplayDevice*>(d.get());
        if (!console) console = dynamic_cast<ConsoleDevice*>(d.get());
        if (!power) power = dynamic_cast<PowerDevice*>(d.get());
        if (!log) log = dynamic_cast<LogDevice*>(d.get());
        if (!input) input = dynamic_cast<InputDevice*>(d.get());
    }
    log->set_sink([this](const std::string& line) { add_record(line); });
    add_phone_commands(commands);
    for (const auto& d : devices) d->add_commands(commands);
}

namespace {

// Each process of the host's /proc: its pid, its name and what its stat line holds
// after the name (from the state on).
void each_process(const std::function<void(pid_t, const std::string&, const char*)>& fn) {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* e = readdir(proc)) {
        const pid_t p = static_cast<pid_t>(atoi(e->d_name));
        if (p <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        std::getline(in, stat);
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        fn(p, stat.substr(open + 1, close - open - 1), stat.c_str() + close + 1);
    }
    closedir(proc);
}

// Where a temporary root goes: TMPDIR when it is set; else memory (/dev/shm) when it
// has room to spare for many phones at once, as a root removed at the end needs no
// disk and syncing a file there costs nothing; else /tmp.
std::string temporary_root_parent() {
    if (const char* tmp = getenv("TMPDIR"); tmp && *tmp) return tmp;
    constexpr unsigned long long kRoomToSpare = 1ull << 30;
    struct statvfs fs;
    if (statvfs("/dev/shm", &fs) == 0 && access("/dev/shm", W_OK | X_OK) == 0 &&
        static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= kRoomToSpare)
        return "/dev/shm";
    return "/tmp";
}

}  // namespace

bool Phone::Impl::build_root(bool fresh) {
    std::string error;
    // What the phone left in the place of one of these (a link, a file) is replaced.
    for (const char* d : kRootDirs) {
        if (!make_root_dirs(root, d, &error)) {
            complain("phone root " + root + ": " + error);
            return false;
        }
    }
    DeviceContext ctx;
    ctx.root = root;
    ctx.state = state;
    ctx.profile = &profile;
    ctx.fresh = fresh;
    for (const auto& d : devices) {
        if (!d->populate(ctx, &error)) {
            complain(std::string(d->name()) + ": " + error);
            return false;
        }
    }
    if (!write_root_file(state, "profile.json", profile.raw.dump(2) + "\n", false, &error)) {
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
    return true;
}

bool Phone::Impl::prepare() {
    if (prepared) return true;
    if (prepare_failed) return false;
    prepare_failed = true;
    std::string error;
    // PHONESIM_ARCH names the build for every phone whose options do not (the ARM
    // scenario run sets it); the profile's own key and --set still win.
    std::vector<std::string> overrides = options.overrides;
    if (const char* arch = getenv("PHONESIM_ARCH"); arch && *arch)
        overrides.insert(overrides.begin(), std::string("arch=") + arch);
    if (!load_profile(options.profile, overrides, &profile, &error)) {
        complain(error);
        profile_refused = true;
        return false;
    }
    std::vector<std::string> known;
    for (const auto& device : devices) {
        std::vector<std::string> keys = device->profile_keys();
        known.insert(known.end(), keys.begin(), keys.end());
    }
    if (!check_profile_keys(profile, known, &error) ||
        !check_profile_values(profile, devices, &error)) {
        complain(error);
        profile_refused = true;
        return false;
    }
    bool fresh = false;
    if (options.root.empty()) {
        std::string templ = temporary_root_parent() + "/phonesim-XXXXXX";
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
        if (mkdir(options.root.c_str(), 0755) == 0) fresh = true;
        else if (errno != EEXIST) {
            complain("cannot create phone root " + options.root + ": " + strerror(errno));
            return false;
        }
        if (!realpath(options.root.c_str(), real)) {
            complain("cannot use phone root " + options.root + ": " + strerror(errno));
            return false;
        }
        root = real;
    }
    // phone-sim's own state lives outside the phone root, where nothing the phone runs can
    // replace it: the sandbox binds it read-only at /dev/.phonesim, and a device binds
    // writable, one by one, the files the phone's tools and libraries write.
    std::string state_templ = temporary_root_parent() + "/phonesim-state-XXXXXX";
    std::vector<char> state_buf(state_templ.begin(), state_templ.end());
    state_buf.push_back('\0');
    if (!mkdtemp(state_buf.data())) {
        complain("cannot create phone-sim's state directory in " + state_templ + ": " +
                 strerror(errno));
        return false;
    }
    state = state_buf.data();
    if (!build_root(fresh)) return false;
    if (!start_devices(fresh)) return false;
    prepared = true;
    prepare_failed = false;
    return true;
}

bool Phone::Impl::start_devices(bool fresh) {
    std::string error;
    // The devices start before the server takes the first request, so that nothing
    // they set up at start is read by a connection's thread before it is there.
    DeviceContext ctx;
    ctx.root = root;
    ctx.state = state;
    ctx.profile = &profile;
    ctx.fresh = fresh;
    ctx.server = &server;
    devices_started = true;
    for (const auto& d : devices) {
        if (!d->start(ctx, &error)) {
            complain(std::string(d->name()) + ": " + error);
            return false;
        }
    }
    std::vector<Device*> list;
    for (const auto& d : devices) list.push_back(d.get());
    if (!server.start(state, list, &error)) {
        complain("device server: " + error);
        return false;
    }
    return true;
}

void Phone::Impl::stop_devices() {
    if (!devices_started) return;
    // The server first, so no request reaches a device that has stopped.
    server.stop();
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) (*it)->stop();
    devices_started = false;
}

void Phone::Impl::echo(const std::string& text) {
    if (options.echo) {
        options.echo(text);
        return;
    }
    fwrite(text.data(), 1, text.size(), stderr);
    fflush(stderr);
}

void Phone::note(const std::string& line) { impl_->echo(line + "\n"); }

void Phone::Impl::add_record(const std::string& raw) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t text = record_text_offset(line);
    if (text == std::string::npos) text = 0;
    if (options.echo_output) echo(terminal_safe(line) + "\n");
    std::lock_guard<std::mutex> lock(mu);
    records.push_back(line);
    text_offsets.push_back(text);
    changed.notify_all();
}

// A line of the program's standard error: never a log record, whatever it looks like.
void Phone::Impl::add_line(const std::string& raw) {
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (options.echo_output) {
        echo(kOtherPrefix + terminal_safe(line) + "\n");
    }
    std::lock_guard<std::mutex> lock(mu);
    if (is_sanitizer_report(line)) sanitizer_reports++;
    others.push_back(line);
    changed.notify_all();
}

void Phone::Impl::read_output(int fd) {
    read_lines(fd, [this](const std::string& line) { add_line(line); });
    std::lock_guard<std::mutex> lock(mu);
    output_done = true;
    changed.notify_all();
}

void Phone::Impl::pass_through(const std::string& line) {
    std::string out = terminal_safe(line) + "\n";
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}

// Line by line until the program's end of the pipe closes, or the drain after a kill
// runs out.
void Phone::Impl::read_lines(int fd, const std::function<void(const std::string&)>& on_line) {
    std::string pending;
    char buf[4096];
    for (;;) {
        if (drain_ending && Clock::now() >= drain_deadline) break;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            on_line(pending.substr(start, nl - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) on_line(pending);
    close(fd);
}

bool Phone::Impl::start_program() {
    for (const auto& d : devices) d->program_starting();
    drain_ending = false;

    std::string build_error;
    if (!sandbox_check_build(&profile, &build_error)) {
        complain(build_error);
        return false;
    }
    // Its standard error and its standard output, each read by a thread of ours.
    int pipe_fds[2];
    int out_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        complain(std::string("cannot create a pipe: ") + strerror(errno));
        return false;
    }
    if (pipe2(out_fds, O_CLOEXEC) != 0) {
        complain(std::string("cannot create a pipe: ") + strerror(errno));
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return false;
    }
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int filter_fd = sandbox_filter_fd();
    SandboxLaunch launch;
    launch.root = root;
    launch.state = state;
    launch.filter = filter_fd >= 0;
    launch.profile = &profile;
    launch.argv = sandbox_program_argv(&profile);
    launch.program = program;
    DeviceContext ctx;
    ctx.root = root;
    ctx.state = state;
    ctx.profile = &profile;
    ctx.server = &server;
    for (const auto& d : devices) d->sandbox_args(ctx, &launch.extra_args);
    std::vector<std::string> cmd;
    {
        std::lock_guard<std::mutex> lock(mu);
        output_done = false;
        log_cursor = records.size();
    }
    SandboxFds fds;
    fds.filter = filter_fd;
    join_phone(&launch, &fds, true);
    cmd = sandbox_command(launch);
    pid_t child = this->launch(cmd, null_fd, pipe_fds[1], true, out_fds[1], fds);
    int err = errno;
    if (filter_fd >= 0) close(filter_fd);
    if (null_fd >= 0) close(null_fd);
    close(pipe_fds[1]);
    close(out_fds[1]);
    if (child < 0) {
        close(pipe_fds[0]);
        close(out_fds[0]);
        std::lock_guard<std::mutex> lock(mu);
        output_done = true;
        complain(std::string("cannot start the phone: ") + strerror(err));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        pid = child;
        status = -1;
    }
    watch.reset(child, program.empty() ? sandbox_program_path(&profile) : program,
                launch.join_phone ? holder_init : 0);
    reader = std::thread([this, fd = pipe_fds[0]] { read_output(fd); });
    // The program's standard output is echo too (the shell's "OK", the audio tools'
    // lines): --quiet keeps it off the terminal with the rest.
    out_reader = std::thread([this, fd = out_fds[0]] {
        read_lines(fd, [this](const std::string& line) {
            if (options.echo_output) pass_through(line);
        });
    });
    // stop_program, which every start follows, has joined an earlier watch.
    if (profile_arm32(profile)) {
        watching = true;
        fork_watch = std::thread([this, child] { watch_forks(child); });
    }
    return true;
}

// qemu-user makes a fork of the threaded ARM program a fork of the emulator itself, and
// that copy can deadlock before its exec on a lock that another of its threads held at
// the fork: an emulator defect, after which the program's system() would wait for ever.
// A qemu-arm process of the phone whose parent is also qemu-arm is such a copy that has
// not reached its exec; one still there after kForkHang is ended (the program sees its
// command killed) and named on standard error.
void Phone::Impl::watch_forks(pid_t group) {
    std::map<std::pair<pid_t, unsigned long long>, Clock::time_point> seen;
    const auto comm_of = [](pid_t p) {
        std::ifstream in("/proc/" + std::to_string(p) + "/comm");
        std::string comm;
        std::getline(in, comm);
        return comm;
    };
    while (watching) {
        std::map<std::pair<pid_t, unsigned long long>, Clock::time_point> now_seen;
        const auto now = Clock::now();
        each_process([&](pid_t p, const std::string& name, const char* rest) {
            int ppid = 0, pgrp = 0;
            unsigned long long start = 0;
            // After the name: state, ppid, pgrp, then fields 6 to 21, then starttime.
            if (sscanf(rest,
                       " %*c %d %d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d "
                       "%*d %llu",
                       &ppid, &pgrp, &start) != 3 ||
                pgrp != group || name != "qemu-arm" || comm_of(ppid) != "qemu-arm")
                return;
            const auto key = std::make_pair(p, start);
            const auto it = seen.find(key);
            const auto first = it == seen.end() ? now : it->second;
            if (now - first < kForkHang) {
                now_seen[key] = first;
            } else if (::kill(p, SIGKILL) == 0) {
                complain("qemu-arm: a fork of the program (pid " + std::to_string(p) +
                         ") hung between its fork and its exec, an emulator defect; it was ended");
            }
        });
        seen.swap(now_seen);
        for (int i = 0; i < 5 && watching; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

pid_t Phone::Impl::launch(const std::vector<std::string>& cmd, int in_fd, int err_fd,
                          bool own_group, int out_fd, const SandboxFds& fds) {
    pid_t child = -1;
    int err = 0;
    bool done = false;
    std::unique_lock<std::mutex> lock(launch_mu);
    if (launcher_ending) {
        errno = ESHUTDOWN;
        return -1;
    }
    if (!launcher.joinable()) launcher = std::thread([this] { launch_loop(); });
    launch_jobs.push_back([&] {
        const pid_t pid = spawn_sandbox(cmd, in_fd, err_fd, own_group, out_fd, fds);
        const int e = errno;
        std::lock_guard<std::mutex> guard(launch_mu);
        child = pid;
        err = e;
        done = true;
        launch_cv.notify_all();
    });
    launch_cv.notify_all();
    launch_cv.wait(lock, [&] { return done; });
    errno = err;
    return child;
}

void Phone::Impl::launch_loop() {
    std::unique_lock<std::mutex> lock(launch_mu);
    for (;;) {
        launch_cv.wait(lock, [&] { return launcher_ending || !launch_jobs.empty(); });
        if (launch_jobs.empty()) return;
        std::vector<std::function<void()>> jobs;
        jobs.swap(launch_jobs);
        lock.unlock();
        for (auto& job : jobs) job();
        lock.lock();
    }
}

// The sandboxes the launcher started end with it (exec's and adb's included).
void Phone::Impl::end_launcher() {
    {
        std::lock_guard<std::mutex> lock(launch_mu);
        launcher_ending = true;
    }
    launch_cv.notify_all();
    if (launcher.joinable()) launcher.join();
}

bool Phone::Impl::ensure_holder() {
    std::lock_guard<std::mutex> guard(holder_mu);
    if (holder_tried) return holder_userns >= 0;
    holder_tried = true;
    const std::vector<std::string> cmd = sandbox_holder_command();
    if (cmd.empty()) return false;
    int info[2];
    if (pipe2(info, O_CLOEXEC) != 0) return false;
    SandboxFds fds;
    fds.info = info[1];
    const pid_t pid = launch(cmd, -1, -1, false, -1, fds);
    close(info[1]);
    // bubblewrap says which process it started once its namespaces are made:
    // {"child-pid": N, ...}.
    std::string said;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (pid > 0 && said.find('}') == std::string::npos && Clock::now() < deadline) {
        pollfd p = {info[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(info[0], buf, sizeof buf);
        if (n <= 0) break;
        said.append(buf, static_cast<size_t>(n));
    }
    close(info[0]);
    const size_t at = said.find("\"child-pid\":");
    const long child = at == std::string::npos ? 0 : strtol(said.c_str() + at + 12, nullptr, 10);
    // bubblewrap names its process as soon as it has one, before it has written the
    // namespace's user map: the holder is ready once that process has started the
    // command, which it does last.
    const std::string children =
        "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
    bool ready = false;
    while (child > 0 && !ready && Clock::now() < deadline) {
        char buf[64] = {};
        const int fd = open(children.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        ready = read(fd, buf, sizeof buf - 1) > 0;
        close(fd);
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (ready) {
        const std::string ns = "/proc/" + std::to_string(child) + "/ns/";
        holder_userns = open((ns + "user").c_str(), O_RDONLY | O_CLOEXEC);
        holder_pidns = open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (holder_userns < 0 || holder_pidns < 0) {
        // Without the holder each sandbox keeps namespaces of its own, as before.
        if (holder_userns >= 0) close(holder_userns);
        if (holder_pidns >= 0) close(holder_pidns);
        holder_userns = holder_pidns = -1;
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return false;
    }
    holder = pid;
    holder_init = static_cast<pid_t>(child);
    return true;
}

void Phone::Impl::join_phone(SandboxLaunch* launch, SandboxFds* fds, bool own_pids) {
    if (!ensure_holder()) return;
    launch->join_phone = true;
    launch->own_pids = own_pids;
    fds->userns = holder_userns;
    fds->pidns = holder_pidns;
}

void Phone::Impl::stop_holder() {
    std::lock_guard<std::mutex> guard(holder_mu);
    if (holder > 0) {
        ::kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    holder = -1;
    if (holder_userns >= 0) close(holder_userns);
    if (holder_pidns >= 0) close(holder_pidns);
    holder_userns = holder_pidns = -1;
}

bool Phone::Impl::reap(bool block) {
    std::lock_guard<std::mutex> lock(mu);
    if (pid <= 0) return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    status = r == pid ? decode_status(st) : 1;
    pid = -1;
    return true;
}

void Phone::Impl::stop_program() {
    pid_t victim;
    {
        std::lock_guard<std::mutex> lock(mu);
        victim = pid;
    }
    // bwrap runs in a process group of its own with everything it starts; a kill in
    // its first milliseconds, before it could arrange to take the sandbox with it,
    // must still end the whole phone.
    if (victim > 0) {
        ::kill(-victim, SIGKILL);
        ::kill(victim, SIGKILL);
    }
    reap(true);
    watching = false;
    if (fork_watch.joinable()) fork_watch.join();
    drain_deadline = Clock::now() + kOutputDrain;
    drain_ending = true;
    if (reader.joinable()) reader.join();
    if (out_reader.joinable()) out_reader.join();
}

namespace {

// A phone's frames are pages of a framebuffer, megabytes each. glibc serves a block that
// large with a mapping of its own until the first one is freed; then it raises the
// size it maps at past that block's, and later frames come from the heap, where one let
// go stays resident. Fixing the size keeps every frame a mapping, returned when freed.
const bool frames_mapped = [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return true;
}();

}  // namespace

Phone::Phone(PhoneOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

void Phone::set_program(const std::string& host_path) {
    impl_->program = host_path;
}

Phone::Phone(const std::string& profile) : Phone(PhoneOptions{profile, "", false, {}, {}}) {}

Phone::~Phone() {
    impl_->stop_program();
    impl_->end_launcher();
    impl_->stop_holder();
    impl_->stop_devices();
    if (impl_->temp_root) remove_tree(impl_->root);
    if (!impl_->state.empty()) remove_tree(impl_->state);
    // A sanitized build of the program found a fault: whatever the scenario checked,
    // the run must not pass.
    if (impl_->sanitizer_reports > 0) {
        bool in_report = false;
        for (const std::string& line : impl_->others) {
            in_report = in_report || is_sanitizer_report(line);
            if (in_report && !impl_->options.echo_output)
                fprintf(stderr, "%s\n", terminal_safe(line).c_str());
        }
        fprintf(stderr, "phone-sim: the program reported %d sanitizer error(s)\n",
                impl_->sanitizer_reports);
        fflush(stderr);
        _exit(66);
    }
}

// Boot, restart and kill may come from the prompt and the web page at once.
bool Phone::boot() {
    std::lock_guard<std::mutex> guard(impl_->lifecycle);
    if (!impl_->prepare()) return false;
    if (running()) return true;
    impl_->stop_program();  // collects an earlier run that ended by itself
    return impl_->start_program();
}

bool Phone::restart() {
    std::lock_guard<std::mutex> guard(impl_->lifecycle);
    if (!impl_->prepare()) return false;
    impl_->stop_program();
    return impl_->start_program();
}

bool Phone::power_cycle() {
    std::lock_guard<std::mutex> guard(impl_->lifecycle);
    if (!impl_->prepared) return false;
    impl_->stop_program();
    impl_->stop_devices();
    // What the devices make at power-on is made again; the root keeps the rest.
    if (!impl_->build_root(false) || !impl_->start_devices(false)) return false;
    return impl_->start_program();
}

void Phone::kill() {
    std::lock_guard<std::mutex> guard(impl_->lifecycle);
    impl_->stop_program();
}

bool Phone::running() { return !impl_->reap(false); }

bool Phone::powered_off() { return impl_->power->powered_off(); }

bool Phone::profile_refused() const { return impl_->profile_refused; }

int Phone::exit_status() {
    if (running()) return -1;
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->status;
}

const std::string& Phone::root() const { return impl_->root; }
const std::string& Phone::state_dir() const { return impl_->state; }
const Profile& Phone::profile() const { return impl_->profile; }
InputDevice& Phone::input() { return *impl_->input; }

Device* Phone::device(const std::string& name) {
    for (const auto& d : impl_->devices)
        if (name == d->name()) return d.get();
    return nullptr;
}

const CommandTable& Phone::commands() const { return impl_->commands; }

bool Phone::command(CommandContext& ctx, const std::vector<std::string>& words) {
    return impl_->commands.run(ctx, words);
}

bool Phone::command(const std::string& line, std::string* out, std::string* error) {
    CommandContext ctx(*this);
    std::vector<std::string> words;
    bool ok;
    if (!split_command_line(line, &words)) ok = ctx.fail("unterminated quote in: " + line);
    else ok = command(ctx, words);
    if (out) *out = ctx.out;
    if (error) *error = ctx.error;
    return ok;
}

bool Phone::is_own_file(const std::string& path) const {
    // Compared component by component, so "dev//graphics/./fb0" is the framebuffer too.
    auto parts = [](const std::string& p) {
        std::vector<std::string> out;
        for (size_t i = 0; i <= p.size();) {
            size_t j = p.find('/', i);
            if (j == std::string::npos) j = p.size();
            std::string part = p.substr(i, j - i);
            if (!part.empty() && part != ".") out.push_back(part);
            i = j + 1;
        }
        return out;
    };
    std::vector<std::string> want = parts(path);
    std::vector<std::string> state = parts(kStateDir);
    if (want.size() >= state.size() && std::equal(state.begin(), state.end(), want.begin()))
        return true;
    for (const auto& d : impl_->devices)
        for (const std::string& own : d->own_files())
            if (parts(own) == want) return true;
    return false;
}

void Phone::set_wait_pace(double pace) {
    impl_->pace = pace > 0 ? pace : 1;
}

double Phone::wait_pace() const {
    return impl_->pace;
}

double Phone::paced(double seconds) const {
    return seconds * impl_->pace;
}

bool Phone::wait_log(const std::string& regex, double seconds) {
    std::regex re;
    if (!compile(regex, &re)) return false;
    seconds = paced(seconds);
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lock(impl_->mu);
    size_t i = impl_->log_cursor;
    bool drained = false;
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
        if (drained) return false;
        if (impl_->output_done) {
            // No program runs, or it has ended; what it or another of the phone's
            // processes wrote may still be on its way to the log device. Once nothing
            // is, one more look at the records ends the wait.
            lock.unlock();
            drained = !impl_->log || !impl_->server.writes_pending(impl_->log);
            lock.lock();
            if (drained) continue;
            if (Clock::now() >= deadline) return false;
            impl_->changed.wait_for(lock, std::chrono::milliseconds(1));
            continue;
        }
        if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            i == impl_->records.size())
            return false;
    }
}

std::vector<std::string> Phone::log_records() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->records;
}

std::vector<std::string> Phone::log_records_from(size_t first, double seconds) {
    std::unique_lock<std::mutex> lock(impl_->mu);
    impl_->changed.wait_for(lock, std::chrono::duration<double>(paced(seconds)),
                            [&] { return impl_->records.size() > first; });
    if (first >= impl_->records.size()) return {};
    return std::vector<std::string>(impl_->records.begin() + static_cast<long>(first),
                                    impl_->records.end());
}

std::vector<std::string> Phone::other_lines() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->others;
}

std::string Phone::processes() {
    pid_t top;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        top = impl_->pid;
    }
    if (top <= 0) return "";
    struct Proc {
        pid_t parent, group;
        std::string line;
    };
    std::map<pid_t, Proc> all;
    each_process([&](pid_t p, const std::string& name, const char* rest) {
        char state = '?';
        int parent = 0, group = 0;
        if (sscanf(rest, " %c %d %d", &state, &parent, &group) != 3) return;
        std::ifstream wchan_in("/proc/" + std::to_string(p) + "/wchan");
        std::string wchan;
        std::getline(wchan_in, wchan);
        all[p] = {parent, group,
                  std::to_string(p) + " " + std::to_string(parent) + " " + state + " " +
                      (wchan.empty() ? "-" : wchan) + " " + name};
    });
    // The program's sandbox leads a process group of its own; what runs in the phone's
    // process namespace hangs below the holder of that namespace, in that group.
    std::string out;
    for (const auto& [p, proc] : all) {
        if (proc.group == top) {
            out += proc.line + "\n";
            continue;
        }
        pid_t up = p;
        for (int depth = 0; up > 1 && up != top && depth < 64; ++depth) {
            auto it = all.find(up);
            up = it == all.end() ? 0 : it->second.parent;
        }
        if (up == top) out += proc.line + "\n";
    }
    return out;
}

bool Phone::wait_other_line(const std::string& regex, double seconds) {
    std::regex re;
    if (!compile(regex, &re)) return false;
    seconds = paced(seconds);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    std::unique_lock<std::mutex> lock(impl_->mu);
    for (size_t i = 0;;) {
        for (; i < impl_->others.size(); ++i)
            if (std::regex_search(impl_->others[i], re)) return true;
        // The reader has reached the end of the program's standard error.
        if (impl_->output_done) return false;
        if (impl_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
            i == impl_->others.size())
            return false;
    }
}

namespace {

// A page of the framebuffer as pixels; bytes past its end are black.
Image page_pixels(const Profile& p, const std::vector<unsigned char>& bytes) {
    Image image;
    image.width = p.xres;
    image.height = p.yres;
    image.rgb.resize(static_cast<size_t>(p.xres) * p.yres);
    const size_t px_bytes = p.bits_per_pixel == 16 ? 2 : 4;
    for (size_t i = 0; i < image.rgb.size() && (i + 1) * px_bytes <= bytes.size(); i++) {
        if (p.bits_per_pixel == 16) {
            unsigned v = bytes[2 * i] | (bytes[2 * i + 1] << 8);
            unsigned r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
            r = (r << 3) | (r >> 2);
            g = (g << 2) | (g >> 4);
            b = (b << 3) | (b >> 2);
            image.rgb[i] = (r << 16) | (g << 8) | b;
        } else {
            const unsigned char* px = &bytes[4 * i];
            image.rgb[i] = (static_cast<uint32_t>(px[0]) << 16) | (px[1] << 8) | px[2];
        }
    }
    return image;
}

}  // namespace

Image Phone::screen() {
    const Profile& p = impl_->profile;
    if (!impl_->prepared || !p.has_framebuffer) return Image();
    if (pan_count() == 0) {
        // Nothing shown yet by this run: what the memory holds is no frame of it.
        Image image;
        image.width = p.xres;
        image.height = p.yres;
        image.rgb.assign(static_cast<size_t>(p.xres) * p.yres, 0);
        return image;
    }
    const auto frames = impl_->display->frames_from(impl_->display->frame_serial());
    if (!frames.empty()) return page_pixels(p, frames.back()->bytes);
    return page_image(pan_page() < 0 ? 0 : pan_page());
}

Image Phone::page_image(int page) {
    Image image;
    const Profile& p = impl_->profile;
    if (!impl_->prepared || !p.has_framebuffer) return image;
    std::string error;
    int fd = open_in_root(impl_->root, DisplayDevice::FB_FILE, O_RDONLY, &error);
    if (fd < 0 || page < 0 || page > 1) {
        if (fd >= 0) close(fd);
        return image;
    }
    long page_bytes = profile_page_bytes(p);
    std::vector<unsigned char> bytes(static_cast<size_t>(page_bytes), 0);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done,
                          static_cast<off_t>(page) * page_bytes + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // past a short framebuffer's end the screen stays black
        done += static_cast<size_t>(n);
    }
    close(fd);
    return page_pixels(p, bytes);
}

bool Phone::shot(const std::string& png_path) {
    Image image = screen();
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

uint64_t Phone::frame_serial() {
    return pan_count() == 0 ? 0 : impl_->display->frame_serial();
}

uint64_t Phone::wait_new_frame(uint64_t seen, double seconds) {
    // The display's newest serial first: a frame kept after it ends the wait, whether
    // or not it came before the look at the frame on display.
    const uint64_t newest = impl_->display->wait_frame(~uint64_t{0}, 0);
    const uint64_t shown = frame_serial();
    if (shown != seen) return shown;
    impl_->display->wait_frame(newest, paced(seconds));
    return frame_serial();
}

namespace {

// Once read, the text does not change, so the reference outlives the lock.
const std::vector<TextRun>& text_of(const Frame& frame, const Profile& profile) {
    FrameText& text = *frame.text;
    std::lock_guard<std::mutex> guard(text.lock);
    if (!text.read) {
        text.runs = read_screen_text(page_pixels(profile, frame.bytes));
        text.read = true;
    }
    return text.runs;
}

}  // namespace

bool Phone::frame_text(uint64_t serial, std::vector<TextRun>* runs) {
    if (serial == 0) return false;
    const auto frame = impl_->display->frame(serial);
    if (!frame) return false;
    *runs = text_of(*frame, impl_->profile);
    return true;
}

std::vector<TextRun> Phone::text() {
    std::vector<TextRun> runs;
    if (pan_count() == 0) return runs;
    if (!frame_text(frame_serial(), &runs)) runs = read_screen_text(screen());
    return runs;
}

std::vector<TextRun> Phone::last_text() {
    std::vector<TextRun> runs;
    const uint64_t serial = frame_serial();
    if (serial > 1) frame_text(serial - 1, &runs);
    return runs;
}

bool Phone::wait_frame(const FrameMatch& match, double seconds, std::vector<TextRun>* frame,
                       uint64_t* from) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(paced(seconds)));
    // From the frame on display, or from the running program's first when it has
    // shown none yet.
    uint64_t next = from && *from ? *from : frame_serial();
    if (next == 0) next = 1;
    for (;;) {
        const bool ended = !running();
        const uint64_t newest = impl_->display->wait_frame(~uint64_t{0}, 0);
        // A frame gone from the phone's memory before it was looked at cannot be read;
        // the wait goes on from the oldest one kept.
        for (const auto& f : impl_->display->frames_from(next)) {
            next = f->serial + 1;
            const std::vector<TextRun>& runs = text_of(*f, impl_->profile);
            if (match(runs)) {
                if (frame) *frame = runs;
                if (from) *from = next;
                return true;
            }
        }
        if (from) *from = next;
        // A phone whose program has ended shows nothing new.
        const auto now = Clock::now();
        if (ended || now >= deadline) return false;
        // A new frame ends the pause at once; the poll also notices a program that ends.
        const double left = std::chrono::duration<double>(deadline - now).count();
        impl_->display->wait_frame(newest, left < 0.05 ? left : 0.05);
    }
}

bool Phone::wait_text(const std::string& regex, double seconds, std::vector<TextRun>* frame,
                      uint64_t* from) {
    std::regex re;
    if (!compile(regex, &re)) return false;
    return wait_frame(
        [&](const std::vector<TextRun>& runs) {
            for (const TextRun& run : runs)
                if (std::regex_search(run.text, re)) return true;
            return false;
        },
        seconds, frame, from);
}

bool Phone::wait_text(int row, const std::string& regex, uint32_t color, double seconds,
                      std::vector<TextRun>* frame, uint64_t* from) {
    std::regex re;
    if (!compile(regex, &re)) return false;
    return wait_frame(
        [&](const std::vector<TextRun>& runs) {
            for (const TextRun& run : runs)
                if (run.on_grid && run.row == row && run.color == color &&
                    std::regex_search(run.text, re))
                    return true;
            return false;
        },
        seconds, frame, from);
}

int Phone::kd_mode() { return impl_->console->kd_mode(); }
int Phone::pan_page() { return impl_->display->pan_page(); }
unsigned Phone::pan_count() { return impl_->display->pan_count(); }
std::vector<int> Phone::pan_pages() { return impl_->display->pan_pages(); }
unsigned Phone::wait_pan(unsigned seen, double seconds) {
    return impl_->display->wait_pan(seen, paced(seconds));
}
std::chrono::steady_clock::time_point Phone::pan_requested_at(unsigned pan) {
    return impl_->display->pan_requested_at(pan);
}

pid_t Phone::spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
                   bool system_writable, const std::string& terminal) {
    if (argv.empty()) {
        complain("exec: no command given");
        return -1;
    }
    if (!impl_->prepare()) return -1;
    SandboxLaunch launch;
    launch.root = impl_->root;
    launch.state = impl_->state;
    launch.profile = &impl_->profile;
    std::vector<std::string> command = argv;
    launch.host_dirs = host_dirs_for_command(&command[0]);
    launch.system_writable = system_writable;
    launch.terminal = terminal;
    std::string build_error;
    if (!sandbox_check_build(&impl_->profile, &build_error)) {
        complain("exec: " + build_error);
        return -1;
    }
    if (is_arm32_program(command[0])) {
        if (!profile_arm32(impl_->profile)) {
            complain("exec: " + command[0] + " is a 32-bit ARM program: give --arch arm32");
            return -1;
        }
        std::vector<std::string> runner = sandbox_arm32_runner();
        command.insert(command.begin(), runner.begin(), runner.end());
    }
    // Through the phone's shell, so a command that is missing or cannot run gives the
    // shell's 127 or 126 rather than the sandbox's own failure.
    launch.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\""};
    launch.argv.insert(launch.argv.end(), command.begin(), command.end());
    DeviceContext ctx;
    ctx.root = impl_->root;
    ctx.state = impl_->state;
    ctx.profile = &impl_->profile;
    ctx.server = &impl_->server;
    for (const auto& d : impl_->devices) d->sandbox_args(ctx, &launch.extra_args);
    const int filter_fd = sandbox_filter_fd();
    launch.filter = filter_fd >= 0;
    SandboxFds fds;
    fds.filter = filter_fd;
    impl_->join_phone(&launch, &fds, false);
    pid_t child = impl_->launch(sandbox_command(launch), in_fd, err_fd, false, out_fd, fds);
    const int err = errno;
    if (filter_fd >= 0) close(filter_fd);
    errno = err;
    if (child < 0) complain(std::string("exec: cannot start the phone: ") + strerror(errno));
    return child;
}

int Phone::exec(const std::vector<std::string>& argv) {
    pid_t child = spawn(argv, -1, -1, -1, true);
    if (child < 0) return 2;
    int st = 0;
    while (waitpid(child, &st, 0) < 0) {
        if (errno != EINTR) return 2;
    }
    return decode_status(st);
}

bool Phone::wait_key_wait(double seconds, const std::function<bool()>& interrupted) {
    Impl& m = *impl_;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(paced(seconds)));
    for (;;) {
        if (!running()) return true;  // no program: nothing waits, nothing to lose
        // First whether the program has read all it was sent, then whether its main
        // thread sleeps: a sleep seen after the last event was read is one that began
        // after the keys before it were handled (the other order could see the sleep
        // those keys were about to end).
        const bool unread = m.input->unread_by(m.watch.phone_pid());
        const ProgramWatch::Waiting waiting = m.watch.waiting_for_key();
        if (waiting == ProgramWatch::Waiting::Unknown) {
            if (!m.key_watch_noted)
                note("phone-sim: cannot see whether the program waits for a key (" +
                     m.watch.why() + "); keys go out at once");
            m.key_watch_noted = true;
            return true;
        }
        // The event thread reads one event at a time and handles it before it reads
        // the next, so once the program has read all it was sent, every key sent
        // before is queued (the main thread woken for it) or gone with a touch's end:
        // a sleep on the key queue seen then is a wait that began after them.
        if (waiting == ProgramWatch::Waiting::Yes && !unread) return true;
        if (Clock::now() >= deadline || (interrupted && interrupted())) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool Phone::key_event(int code, int value, const std::function<bool()>& interrupted) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> turn(m.key_turn);
    // A let-go is never queued by the program: it needs no wait.
    const bool queued = value != 0 && code > 0 && code < 768;
    bool waited = true;
    if (queued) {
        waited = wait_key_wait(kKeyDeadline, interrupted);
        if (!waited && interrupted && interrupted()) return false;
        if (!waited) {
            char line[160];
            snprintf(line, sizeof line,
                     "phone-sim: key %d: the program did not wait for a key within %g s; "
                     "it goes anyway",
                     code, paced(kKeyDeadline));
            note(line);
        }
    }
    const bool ok = value < 0 ? m.input->key_press(code) : m.input->key(code, value);
    return ok;
}

bool Phone::press(int code, const std::function<bool()>& interrupted) {
    return key_event(code, -1, interrupted);
}

bool Phone::touch(int x, int y, const std::function<bool()>& interrupted) {
    Impl& m = *impl_;
    std::lock_guard<std::mutex> turn(m.key_turn);
    // A tap is the operator's answer too, and the touch's end empties the key queue.
    const bool waited = wait_key_wait(kKeyDeadline, interrupted);
    if (!waited && interrupted && interrupted()) return false;
    if (!waited)
        note("phone-sim: touch " + std::to_string(x) + " " + std::to_string(y) +
             ": the program did not wait for a key within " +
             std::to_string(int(paced(kKeyDeadline))) + " s; it goes anyway");
    return m.input->touch(x, y);
}

}  // namespace phonesim
