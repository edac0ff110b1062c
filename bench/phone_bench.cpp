// The program on the emulated phone, as an operator meets it:
// - cold start: from Phone::boot to the pan that shows the root menu, on a fresh phone
//   root and on a kept one (its database already there), the two kinds in turns, with
//   where the time goes: the emulated phone's own set-up (Phone::boot), the sandbox and
//   the process start up to the program's first log record, and the program from
//   there to its root menu, with its CPU time;
// - key to frame: a volume-down press sent through the device server until the pan of
//   the redrawn menu, as median, 90th percentile and maximum, once the start-up's
//   background work is over; split into the emulated phone's share (sending the
//   press, serving the pan, delivering the log records: the CPU of this process,
//   which hosts the device server) and the program's (its CPU time, all its threads,
//   the preload shim's calls included);
// - memory: peak and current resident size from /proc/<pid>/status after start-up,
//   after the key presses and after each of a few whole-phone runs (the eleven tests
//   in a row, every prompt left with the back key, up to the result screen).
// Wall-clock figures include the machine's other load; CPU times are per process.
//
//   phone_bench [--boots N] [--presses N] [--whole-runs N] [--profile NAME]... [--program PATH]
// --program runs another build of the program (a copy of an earlier one, say) on the
// phones in place of this build's, against the same floors.
// The fresh roots go where phone-sim puts a temporary root (TMPDIR, else /dev/shm when
// it has room, else /tmp); the kept root goes to TMPDIR or /tmp, on disk as a root that
// a person keeps would be.
#include <dirent.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "access/web/server.h"
#include "host/phone.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;
using phonesim::Phone;
using phonesim::PhoneOptions;

// Start-up pans: surface_open shows page 0, the plain background is flipped once, and
// the root menu's composition is the third.
constexpr unsigned kRootMenuPan = 3;
constexpr double kBootLimitSeconds = 60;
constexpr double kFrameLimitSeconds = 10;

// The program the phones run: the build's, or the one --program names (another build
// of it, measured against the same floors).
std::string s_program;

void run_program(Phone& phone) {
    if (!s_program.empty()) phone.set_program(s_program);
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Milliseconds from t0 to the request of pan number `pan`, as the display stamped it on
// arrival: the program's own time, without the display's copy of the page after it.
double ms_to_request(Phone& phone, unsigned pan, Clock::time_point t0) {
    const Clock::time_point at = phone.pan_requested_at(pan);
    if (at == Clock::time_point()) return -1;
    return std::chrono::duration<double, std::milli>(at - t0).count();
}

// Waits until the pan count reaches `count`, woken by the display's pan itself.
bool wait_pans(Phone& phone, unsigned count, double limit_seconds) {
    const auto t0 = Clock::now();
    for (unsigned seen = phone.pan_count(); seen < count;) {
        const double left = limit_seconds - ms_since(t0) / 1e3;
        if (left <= 0 || !phone.running()) return false;
        seen = phone.wait_pan(seen, std::min(left, 0.5));
    }
    return true;
}

// The program's host pid: the process named factorytest that descends from us, other
// than those given (the programs of other phones that are up beside it).
pid_t program_pid(std::initializer_list<pid_t> others = {}) {
    const pid_t self = getpid();
    DIR* d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0 || std::find(others.begin(), others.end(), pid) != others.end()) continue;
        std::ifstream comm("/proc/" + std::string(e->d_name) + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "factorytest") continue;
        // Up the parent chain to ourselves, or to init.
        for (pid_t p = pid; p > 1;) {
            std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) break;
            const size_t close_paren = line.rfind(')');
            if (close_paren == std::string::npos) break;
            char state;
            int ppid = 0;
            if (sscanf(line.c_str() + close_paren + 1, " %c %d", &state, &ppid) != 2) break;
            if (ppid == self) {
                found = pid;
                break;
            }
            p = ppid;
        }
        if (found > 0) break;
    }
    closedir(d);
    return found;
}

// CPU seconds of every thread of the process so far; negative when unreadable.
double cpu_seconds(pid_t pid) {
    clockid_t clock;
    timespec ts;
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// This process's CPU seconds: the emulated phone's threads (device server, devices,
// log reader) and the waiting main thread.
double own_cpu_seconds() {
    rusage u;
    if (getrusage(RUSAGE_SELF, &u) != 0) return -1;
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// User and system CPU seconds of a process, from /proc/<pid>/stat (in clock ticks, so
// only good over many frames).
bool user_system_seconds(pid_t pid, double* user, double* system) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) return false;
    unsigned long ut = 0, st = 0;
    // After the name: state, then fields 4 to 13, then utime and stime.
    if (sscanf(line.c_str() + close_paren + 2,
               "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut, &st) != 2)
        return false;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    *user = static_cast<double>(ut) / tick;
    *system = static_cast<double>(st) / tick;
    return true;
}

struct Memory {
    double peak_mib = -1, now_mib = -1, anon_mib = -1, file_mib = -1, shmem_mib = -1;
};

Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        long kib = 0;
        char key[32];
        if (sscanf(line.c_str(), "%31[^:]: %ld kB", key, &kib) != 2) continue;
        const double mib = static_cast<double>(kib) / 1024;
        if (!strcmp(key, "VmHWM")) m.peak_mib = mib;
        if (!strcmp(key, "VmRSS")) m.now_mib = mib;
        if (!strcmp(key, "RssAnon")) m.anon_mib = mib;
        if (!strcmp(key, "RssFile")) m.file_mib = mib;
        if (!strcmp(key, "RssShmem")) m.shmem_mib = mib;
    }
    return m;
}

// Resident KiB by mapping from /proc/<pid>/smaps: each file by its path, anonymous
// memory as [anon], [heap], [stack]; with its anonymous share.
struct Resident {
    long rss_kib = 0, anon_kib = 0;
};
using ResidentByMapping = std::map<std::string, Resident>;

ResidentByMapping resident_by_mapping(pid_t pid) {
    ResidentByMapping by;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, name;
    while (std::getline(smaps, line)) {
        unsigned long lo, hi;
        if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
            // start-end perms offset dev inode [path]
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode;
            fields >> range >> perms >> offset >> dev >> inode;
            name.clear();
            std::getline(fields >> std::ws, name);
            if (name.empty()) name = "[anon]";
            continue;
        }
        long kib = 0;
        if (sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1) by[name].rss_kib += kib;
        if (sscanf(line.c_str(), "Anonymous: %ld kB", &kib) == 1) by[name].anon_kib += kib;
    }
    return by;
}

// The program's resident memory beside floor-db's, mapping by mapping, the largest
// differences first: where the program holds more than the floor must.
void show_resident_by_mapping(const ResidentByMapping& ours, const ResidentByMapping& floor) {
    std::vector<std::pair<std::string, std::pair<Resident, Resident>>> rows;
    for (const auto& [name, r] : ours) rows.push_back({name, {r, Resident()}});
    for (const auto& [name, r] : floor) {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& e) { return e.first == name; });
        if (it == rows.end())
            rows.push_back({name, {Resident(), r}});
        else
            it->second.second = r;
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second.first.rss_kib - a.second.second.rss_kib > b.second.first.rss_kib - b.second.second.rss_kib;
    });
    printf("  resident KiB by mapping, the program / floor-db (anonymous in brackets):\n");
    for (const auto& [name, r] : rows) {
        if (r.first.rss_kib == 0 && r.second.rss_kib == 0) continue;
        const std::string shown = name.size() > 56 ? "..." + name.substr(name.size() - 53) : name;
        printf("    %-56s %6ld (%5ld) / %6ld (%5ld)\n", shown.c_str(), r.first.rss_kib, r.first.anon_kib,
               r.second.rss_kib, r.second.anon_kib);
    }
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One boot: milliseconds until Phone::boot returned (the emulated phone is set up and
// the sandbox started), until the program's first log record, its first pan (the
// display opened) and the root menu's pan, and the program's CPU time by then;
// negative when it failed.
struct Boot {
    double booted_ms = -1, started_ms = -1, first_pan_ms = -1, menu_ms = -1, cpu_ms = -1;
};

// Milliseconds since local midnight of a wall-clock time.
double ms_of_day(std::chrono::system_clock::time_point t) {
    const time_t secs = std::chrono::system_clock::to_time_t(t);
    tm local;
    localtime_r(&secs, &local);
    const double frac = std::chrono::duration<double, std::milli>(
                            t - std::chrono::system_clock::from_time_t(secs))
                            .count();
    return ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1e3 + frac;
}

// When the program wrote its first record, in milliseconds after `start`: from the
// record's own time (logcat's HH:MM:SS.mmm, cut to the millisecond, so half a
// millisecond is added), as the record itself may reach the log device later.
double first_record_ms(Phone& phone, std::chrono::system_clock::time_point start) {
    if (!phone.wait_log("^==== factory test start ====$", kBootLimitSeconds)) return -1;
    for (const std::string& line : phone.log_records()) {
        if (line.find("==== factory test start ====") == std::string::npos) continue;
        int month, day, h, m, sec, milli;
        if (sscanf(line.c_str(), "%d-%d %d:%d:%d.%d", &month, &day, &h, &m, &sec, &milli) != 6) return -1;
        double at = ((h * 60 + m) * 60 + sec) * 1e3 + milli + 0.5 - ms_of_day(start);
        if (at < -12 * 3600e3) at += 24 * 3600e3;  // past midnight
        return at;
    }
    return -1;
}

Boot cold_start(Phone& phone) {
    Boot b;
    const auto wall0 = std::chrono::system_clock::now();
    const auto t0 = Clock::now();
    if (!phone.boot()) return b;
    b.booted_ms = ms_since(t0);
    b.started_ms = first_record_ms(phone, wall0);
    if (!wait_pans(phone, kRootMenuPan, kBootLimitSeconds)) return b;
    b.first_pan_ms = ms_to_request(phone, 1, t0);
    b.menu_ms = ms_to_request(phone, kRootMenuPan, t0);
    const pid_t pid = program_pid();
    if (pid > 0) b.cpu_ms = cpu_seconds(pid) * 1e3;
    return b;
}

// A directory of our own for the kept root, removed with everything in it; in TMPDIR
// or /tmp, so that a run with TMPDIR=/dev/shm has every phone root in memory, where
// syncing a file costs nothing.
struct TempDir {
    std::string path;
    TempDir() {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/phone-bench-XXXXXX";
        if (mkdtemp(&templ[0])) path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// The whole-phone sequence from the root menu, its first item highlighted: the touch
// panel traced along its edges, the key test's keys, every later prompt left with the
// back key, until the result screen has come and the root menu is back.
bool whole_phone_run(Phone& phone) {
    const int w = static_cast<int>(phone.profile().xres), h = static_cast<int>(phone.profile().yres);
    if (!phone.press(KEY_POWER) || !phone.wait_log(R"(^\[tp_thread\]tp width=)", 20)) return false;
    // Ten pixels in from the left and right edges and a fiftieth of the height in from
    // the top and bottom: inside the frame's cells on every screen size.
    const int x0 = 10, x1 = w - 10, y0 = h / 50, y1 = h - h / 50;
    char trace[160];
    snprintf(trace, sizeof trace, "trace %d %d %d %d %d %d %d %d %d %d", x0, y0, x0, y1, x1, y1, x1,
             y0, x0, y0);
    if (!phone.command(trace)) return false;
    if (!phone.wait_text("请分别点击如下按键：", 20)) return false;
    for (int code : {KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_POWER, KEY_MENU, KEY_BACK, KEY_HOMEPAGE})
        if (!phone.press(code)) return false;
    // A prompt is known by its title; one whose title a camera's preview covers, by the
    // test the sequence last said it runs, once a frame after that saying is up.
    std::string answered, said;
    uint64_t said_at = 0;
    // A record of the sequence starting a test ends ": Do, id=N".
    const auto run_record = [](const std::string& r) {
        const size_t at = r.rfind(": Do, id=");
        return at != std::string::npos && at + 9 < r.size() &&
               r.find_first_not_of("0123456789", at + 9) == std::string::npos;
    };
    for (int i = 0; i < 1200; ++i) {
        std::string title;
        bool prompt = false;
        const uint64_t serial = phone.frame_serial();
        for (const phonesim::TextRun& run : phone.text()) {
            if (run.on_grid) continue;
            if (run.y < 70)
                title = run.text;
            else if (run.text == "返回")
                prompt = true;
        }
        if (title == "- 多项测试结果") return phone.wait_text("Velmora工厂测试", 20);
        if (title.empty()) {
            const std::vector<std::string> records = phone.log_records();
            auto last = std::find_if(records.rbegin(), records.rend(), run_record);
            const std::string now = last == records.rend() ? "" : *last;
            if (now != said) {
                said = now;
                said_at = serial;
            }
            title = serial > said_at ? said : "";
        }
        if (prompt && !title.empty() && title != answered) {
            if (!phone.press(KEY_BACK)) return false;
            answered = title;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void show_memory(const char* when, const Memory& m) {
    printf("  %-30s peak %5.1f MiB  now %5.1f MiB (anonymous %.1f, file %.1f, shared %.1f)\n", when,
           m.peak_mib, m.now_mib, m.anon_mib, m.file_mib, m.shmem_mib);
}

// The web page's figures (measure_web).
struct WebFigures {
    double post_to_frame_ms = -1, press_ms = -1, encode_ms = -1;
};

// The floor's figures on one phone of the profile, and the program's to set beside them.
struct Figures {
    double cold_fresh_ms = -1, cold_kept_ms = -1, floor_db_fresh_ms = -1, floor_db_kept_ms = -1;
    double press_ms = -1, floor_press_ms = -1, floor_db_press_ms = -1;
    Memory started, floor_started, floor_db_started;
    double page_mib = 0;  // one page of the framebuffer
    double idle_mib = -1, used_mib = -1;
    int used_presses = 0;
    WebFigures web;
    std::string screen;  // "480x854"
};

// A boot of a floor program: milliseconds from Phone::boot to the request of its last
// start-up pan (the floor's only one, floor-db's second).
double floor_cold_start(Phone& phone, const char* program = PHONE_BENCH_FLOOR, unsigned pans = 1) {
    phone.set_program(program);
    const auto t0 = Clock::now();
    if (!phone.boot() || !wait_pans(phone, pans, kBootLimitSeconds)) return -1;
    return ms_to_request(phone, pans, t0);
}
constexpr unsigned kFloorDbPans = 2;

// One volume-down press until the request of the display's next pan, in milliseconds;
// negative when the press brought no frame.
double press_to_pan(Phone& phone) {
    // The press goes once the program waits for a key; the time counted is the key's.
    phone.wait_key_wait(kFrameLimitSeconds);
    const unsigned before = phone.pan_count();
    const auto t0 = Clock::now();
    if (!phone.press(KEY_VOLUMEDOWN) || !wait_pans(phone, before + 1, kFrameLimitSeconds))
        return -1;
    return ms_to_request(phone, before + 1, t0);
}

// A used phone against an idle one, in a process of its own that hosts one phone as
// phone-sim does: its resident size at the root menu once start-up's work is over, and
// again after `presses` key presses, each shown. False when the phone did not come up.
bool used_phone(const std::string& profile, int presses, double* idle_mib, double* used_mib) {
    int fds[2];
    fflush(stdout);  // the child must not print what is buffered again
    if (pipe(fds) != 0) return false;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        close(fds[0]);
        double figures[2] = {-1, -1};
        {
            Phone phone(PhoneOptions{profile, "", false, {}, {}});
            run_program(phone);
            if (phone.boot() && wait_pans(phone, kRootMenuPan, kBootLimitSeconds) &&
                phone.wait_log("^==== eng_bt_wifi_end ====$", 30)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                figures[0] = memory_of(getpid()).now_mib;
                bool pressed = true;
                for (int i = 0; i < presses && pressed; ++i) pressed = press_to_pan(phone) >= 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                if (pressed) figures[1] = memory_of(getpid()).now_mib;
            }
            phone.kill();
        }
        const ssize_t n = write(fds[1], figures, sizeof figures);
        _exit(n == static_cast<ssize_t>(sizeof figures) ? 0 : 1);
    }
    close(fds[1]);
    double figures[2] = {-1, -1};
    const ssize_t n = read(fds[0], figures, sizeof figures);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (n != static_cast<ssize_t>(sizeof figures) || figures[0] <= 0 || figures[1] <= 0) return false;
    *idle_mib = figures[0];
    *used_mib = figures[1];
    return true;
}

// The web page's figure: from a key's POST to the end of the frame event that shows
// it on the page's event stream, against what it must cost at least, timed in turns on
// the same phone: the key press to its pan request and one encoding of that frame.
bool measure_web(const std::string& profile, int presses, WebFigures* figures) {
    Phone phone(PhoneOptions{profile, "", false, {}, {}});
    run_program(phone);
    if (!phone.boot() || !wait_pans(phone, kRootMenuPan, kBootLimitSeconds) ||
        !phone.wait_log("^==== eng_bt_wifi_end ====$", 30))
        return false;
    phonesim::WebServer server;
    phonesim::WebOptions options;
    options.port = 0;
    std::string error;
    if (!server.start(phone, options, &error)) {
        fprintf(stderr, "phone_bench: the web server did not start: %s\n", error.c_str());
        return false;
    }
    // The stream's frame events as they end, in order, with the time each ended.
    std::mutex lock;
    std::condition_variable ended;
    std::vector<Clock::time_point> frames;
    std::atomic<bool> stop{false};
    httplib::Client stream("127.0.0.1", server.port());
    stream.set_read_timeout(2, 0);
    std::thread reader([&] {
        std::string pending;
        while (!stop) {
            stream.Get("/api/events", [&](const char* data, size_t size) {
                pending.append(data, size);
                for (size_t end; (end = pending.find("\n\n")) != std::string::npos;) {
                    const bool frame = pending.compare(0, 13, "event: frame\n") == 0;
                    pending.erase(0, end + 2);
                    if (!frame) continue;
                    std::lock_guard<std::mutex> guard(lock);
                    frames.push_back(Clock::now());
                    ended.notify_all();
                }
                return !stop;
            });
        }
    });
    auto frames_seen = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    };
    auto wait_frames = [&](size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return ended.wait_for(guard, std::chrono::duration<double>(kFrameLimitSeconds),
                              [&] { return frames.size() >= count; });
    };
    std::vector<double> web_ms, press_ms, encode_ms;
    bool ok = wait_frames(1);
    httplib::Client post("127.0.0.1", server.port());
    for (int i = 0; ok && i < presses; ++i) {
        for (int side = 0; ok && side < 2; ++side) {
            if ((side + i) % 2 == 0) {
                const unsigned pans = phone.pan_count();
                const size_t seen = frames_seen();
                const auto t0 = Clock::now();
                auto res = post.Post("/api/command", "key voldown", "text/plain");
                ok = res && res->status == 200 && wait_frames(seen + 1) &&
                     wait_pans(phone, pans + 1, kFrameLimitSeconds);
                if (ok) {
                    std::lock_guard<std::mutex> guard(lock);
                    web_ms.push_back(std::chrono::duration<double, std::milli>(frames[seen] - t0).count());
                }
            } else {
                const double ms = press_to_pan(phone);
                ok = ms >= 0 && wait_frames(frames_seen());
                const auto t0 = Clock::now();
                std::string png;
                ok = ok && phonesim::encode_png(phone.screen(), &png, &error);
                encode_ms.push_back(ms_since(t0));
                press_ms.push_back(ms);
                // The stream's own frame of this press is let by before the next.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    stop = true;
    server.stop();
    reader.join();
    if (!ok) {
        fprintf(stderr, "phone_bench: a key posted to the web page brought no frame\n");
        return false;
    }
    figures->post_to_frame_ms = percentile(web_ms, 0.5);
    figures->press_ms = percentile(press_ms, 0.5);
    figures->encode_ms = percentile(encode_ms, 0.5);
    printf("web page, %d presses (ms, medians): key POST to the frame event %.3f (p90 %.3f); key to pan "
           "request %.3f, one encoding of the frame %.3f\n",
           presses, figures->post_to_frame_ms, percentile(web_ms, 0.9), figures->press_ms,
           figures->encode_ms);
    return true;
}

bool measure_profile(const std::string& profile, int boots, int presses, int whole_runs,
                     Figures* figures) {
    printf("\n== profile %s ==\n", profile.c_str());
    TempDir parent;
    if (parent.path.empty()) {
        perror("phone_bench: mkdtemp");
        return false;
    }
    const std::string kept = parent.path + "/root";
    {
        // The kept root's first boot builds it; it is not counted.
        Phone first(PhoneOptions{profile, kept, false, {}, {}});
        run_program(first);
        if (cold_start(first).menu_ms < 0) {
            fprintf(stderr, "phone_bench: the phone did not boot to its root menu\n");
            return false;
        }
    }

    // Per kind of root, the phases of every boot; floor-db's boots on the same kinds of
    // root in turn with them.
    std::vector<Boot> runs[2];
    std::vector<double> floor_ms[2];
    for (int i = 0; i < 4 * boots; ++i) {
        const int kind = (i + i / 4) % 4;  // program fresh, kept, floor-db fresh, kept; ...
        const bool use_kept = kind % 2 == 1;
        Phone phone(PhoneOptions{profile, use_kept ? kept : "", false, {}, {}});
        run_program(phone);
        if (kind >= 2) {
            const double ms = floor_cold_start(phone, PHONE_BENCH_FLOOR_DB, kFloorDbPans);
            if (ms < 0) {
                fprintf(stderr, "phone_bench: floor-db did not show its start-up frames\n");
                return false;
            }
            floor_ms[use_kept].push_back(ms);
            continue;
        }
        const Boot b = cold_start(phone);
        if (b.menu_ms < 0) {
            fprintf(stderr, "phone_bench: boot %d did not reach the root menu\n", i);
            return false;
        }
        runs[use_kept].push_back(b);
    }
    auto median_of = [](const std::vector<Boot>& v, double Boot::*field) {
        std::vector<double> x;
        for (const Boot& b : v)
            if (b.*field >= 0) x.push_back(b.*field);
        return percentile(x, 0.5);
    };
    printf("cold start, Phone::boot to the root menu's pan request, %d boots each (ms, medians):\n",
           boots);
    for (int k : {0, 1}) {
        const std::vector<Boot>& v = runs[k];
        std::vector<double> menu;
        for (const Boot& b : v) menu.push_back(b.menu_ms);
        printf("  %s root  %6.1f (max %6.1f): emulated phone set up %5.1f, sandbox and process start "
               "%5.1f,\n               the program to its menu %5.1f (first pan after %5.1f; its CPU %5.1f)\n",
               k ? "kept " : "fresh", percentile(menu, 0.5), percentile(menu, 1),
               median_of(v, &Boot::booted_ms), median_of(v, &Boot::started_ms) - median_of(v, &Boot::booted_ms),
               median_of(v, &Boot::menu_ms) - median_of(v, &Boot::started_ms),
               median_of(v, &Boot::first_pan_ms) - median_of(v, &Boot::started_ms),
               median_of(v, &Boot::cpu_ms));
        (k ? figures->cold_kept_ms : figures->cold_fresh_ms) = percentile(menu, 0.5);
        (k ? figures->floor_db_kept_ms : figures->floor_db_fresh_ms) = percentile(floor_ms[k], 0.5);
        printf("  floor-db, %s root, to its second pan request %6.1f (max %6.1f)\n",
               k ? "kept " : "fresh", percentile(floor_ms[k], 0.5), percentile(floor_ms[k], 1));
    }

    Phone phone(PhoneOptions{profile, kept, false, {}, {}});
    run_program(phone);
    if (cold_start(phone).menu_ms < 0 || !phone.wait_text("Velmora", 10)) {
        fprintf(stderr, "phone_bench: no root menu for the key presses\n");
        return false;
    }
    const pid_t pid = program_pid();
    if (pid <= 0) fprintf(stderr, "phone_bench: the program's process was not found\n");
    figures->screen =
        std::to_string(phone.profile().xres) + "x" + std::to_string(phone.profile().yres);
    // The frames are timed once the start-up's background work (the Wi-Fi and
    // Bluetooth scans, the modem's questions) is over, and its last records are in.
    if (!phone.wait_log("^==== eng_bt_wifi_end ====$", 30))
        fprintf(stderr, "phone_bench: the start-up scans did not end; timing the frames anyway\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Memory started = pid > 0 ? memory_of(pid) : Memory();
    const ResidentByMapping started_by = pid > 0 ? resident_by_mapping(pid) : ResidentByMapping();

    // The floor beside it, its presses in turn with the program's, on a root of its own
    // beside the program's, so that both framebuffers lie on the same file system.
    Phone floor_phone(PhoneOptions{profile, parent.path + "/floor-root", false, {}, {}});
    if (floor_cold_start(floor_phone) < 0) {
        fprintf(stderr, "phone_bench: no floor program for the key presses\n");
        return false;
    }
    const pid_t floor_pid = program_pid({pid});

    // floor-db beside them, on a root of its own: its memory after its start-up, and
    // its presses, which copy the whole back buffer into the hidden page as a flip of
    // the program must.
    Memory floor_db_started;
    ResidentByMapping floor_db_by;
    Phone floor_db(PhoneOptions{profile, parent.path + "/floor-db-root", false, {}, {}});
    if (floor_cold_start(floor_db, PHONE_BENCH_FLOOR_DB, kFloorDbPans) < 0) {
        fprintf(stderr, "phone_bench: floor-db did not start\n");
        return false;
    }
    const pid_t floor_db_pid = program_pid({pid, floor_pid});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (floor_db_pid > 0) {
        floor_db_started = memory_of(floor_db_pid);
        floor_db_by = resident_by_mapping(floor_db_pid);
    }
    const Memory floor_started = floor_pid > 0 ? memory_of(floor_pid) : Memory();

    std::vector<double> frame_ms, floor_frame_ms, floor_db_frame_ms;
    double user0 = 0, system0 = 0, user1 = 0, system1 = 0;
    const bool split = pid > 0 && user_system_seconds(pid, &user0, &system0);
    const double cpu0 = pid > 0 ? cpu_seconds(pid) : -1;
    const double floor_cpu0 = floor_pid > 0 ? cpu_seconds(floor_pid) : -1;
    double own_cpu = 0;
    // The three in turns, the one that goes first changing from one press to the next.
    Phone* sides[3] = {&phone, &floor_phone, &floor_db};
    std::vector<double>* times_of[3] = {&frame_ms, &floor_frame_ms, &floor_db_frame_ms};
    const char* names[3] = {"", " from the floor", " from floor-db"};
    for (int i = 0; i < presses; ++i) {
        for (int turn = 0; turn < 3; ++turn) {
            const int side = (turn + i) % 3;
            const double own0 = own_cpu_seconds();
            const double ms = press_to_pan(*sides[side]);
            if (ms < 0) {
                fprintf(stderr, "phone_bench: press %d brought no frame%s\n", i, names[side]);
                return false;
            }
            times_of[side]->push_back(ms);
            // The press's own log records are read before the next one goes in.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (side == 0) own_cpu += own_cpu_seconds() - own0;
        }
    }
    const double cpu1 = pid > 0 ? cpu_seconds(pid) : -1;
    const double floor_cpu1 = floor_pid > 0 ? cpu_seconds(floor_pid) : -1;
    const bool split_end = split && user_system_seconds(pid, &user1, &system1);
    const Memory pressed = pid > 0 ? memory_of(pid) : Memory();
    floor_phone.kill();
    floor_db.kill();

    printf("key press to flipped frame, %d presses (ms):\n", presses);
    printf("  median %.3f  p90 %.3f  max %.3f\n", percentile(frame_ms, 0.5),
           percentile(frame_ms, 0.9), percentile(frame_ms, 1));
    printf("  the floor: median %.3f  p90 %.3f  max %.3f\n", percentile(floor_frame_ms, 0.5),
           percentile(floor_frame_ms, 0.9), percentile(floor_frame_ms, 1));
    figures->press_ms = percentile(frame_ms, 0.5);
    printf("  floor-db: median %.3f  p90 %.3f  max %.3f\n", percentile(floor_db_frame_ms, 0.5),
           percentile(floor_db_frame_ms, 0.9), percentile(floor_db_frame_ms, 1));
    figures->floor_press_ms = percentile(floor_frame_ms, 0.5);
    figures->floor_db_press_ms = percentile(floor_db_frame_ms, 0.5);
    if (cpu0 >= 0 && cpu1 >= 0) {
        printf("  the program's CPU per press: %.3f ms", (cpu1 - cpu0) * 1e3 / presses);
        if (split_end)
            printf(" (user %.0f%%, system %.0f%%)",
                   100 * (user1 - user0) / std::max(1e-9, user1 - user0 + system1 - system0),
                   100 * (system1 - system0) / std::max(1e-9, user1 - user0 + system1 - system0));
        printf("\n");
    }
    if (floor_cpu0 >= 0 && floor_cpu1 >= 0)
        printf("  the floor's CPU per press: %.3f ms\n", (floor_cpu1 - floor_cpu0) * 1e3 / presses);
    printf("  the emulated phone's CPU per press of the program: %.3f ms\n",
           own_cpu * 1e3 / presses);

    printf("resident memory of the program:\n");
    show_memory("after start-up:", started);
    show_memory("the floor after start-up:", floor_started);
    show_memory("floor-db after start-up:", floor_db_started);
    show_memory("after the key presses:", pressed);
    show_resident_by_mapping(started_by, floor_db_by);
    figures->started = started;
    figures->floor_started = floor_started;
    figures->floor_db_started = floor_db_started;
    figures->page_mib = static_cast<double>(phonesim::profile_page_bytes(phone.profile())) / (1 << 20);
    // The presses left the highlight on this root item; the whole-phone test is the
    // first, and the root menu keeps its highlight on it after each run.
    constexpr int kRootItems = 6;
    int highlighted = presses % kRootItems;
    for (int run = 1; run <= whole_runs; ++run) {
        for (; highlighted != 0; highlighted = (highlighted + 1) % kRootItems) phone.press(KEY_VOLUMEDOWN);
        if (!phone.wait_text(2, "^- 手机整机测试", 0x11090E, 10) || !whole_phone_run(phone)) {
            fprintf(stderr, "phone_bench: whole-phone run %d did not come back to the root menu\n", run);
            return false;
        }
        char when[48];
        snprintf(when, sizeof when, "after whole-phone run %d:", run);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        show_memory(when, memory_of(pid));
    }

    phone.kill();
    return measure_web(profile, std::min(presses, 50), &figures->web);
}

double ratio(double ours, double floor) {
    return ours > 0 && floor > 0 ? ours / floor : 0;
}

// The figures of every profile against their peers, in the order of the table.
void summarise(const std::vector<std::string>& profiles, const std::vector<Figures>& figures) {
    summary_heading("\nagainst the floor programs on the same emulated phone:");
    auto screen = [&](size_t i) {
        return figures[i].screen.empty() ? profiles[i] : figures[i].screen;
    };
    char text[200];
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Figures& f = figures[i];
        // floor-db's flip copies the whole back buffer, as the program's must; the
        // floor's fills one row of the page itself, for scale.
        snprintf(text, sizeof text, "%s (%.3f / %.3f ms; the floor's %.3f ms, %s)",
                 times(ratio(f.press_ms, f.floor_db_press_ms)).c_str(), f.press_ms,
                 f.floor_db_press_ms, f.floor_press_ms,
                 times(ratio(f.press_ms, f.floor_press_ms)).c_str());
        summary_figure("key press to pan request, median, " + screen(i) + " / floor-db's", text,
                       "goal at most 1.3x");
    }
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Figures& f = figures[i];
        // Both keep the back buffer and the framebuffer's two pages.
        const double pages = 3 * f.page_mib;
        snprintf(text, sizeof text, "%s (%.1f / %.1f MiB, of %.1f / %.1f MiB in all)",
                 times(ratio(f.started.peak_mib - pages, f.floor_db_started.peak_mib - pages)).c_str(),
                 f.started.peak_mib - pages, f.floor_db_started.peak_mib - pages, f.started.peak_mib,
                 f.floor_db_started.peak_mib);
        summary_figure("peak resident size after start-up minus three pages, " + screen(i) +
                           " / floor-db's",
                       text, "goal at most 1.2x");
    }
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Figures& f = figures[i];
        snprintf(text, sizeof text, "%s / %s (%.1f / %.1f ms; floor-db %.1f / %.1f ms)",
                 times(ratio(f.cold_fresh_ms, f.floor_db_fresh_ms)).c_str(),
                 times(ratio(f.cold_kept_ms, f.floor_db_kept_ms)).c_str(), f.cold_fresh_ms,
                 f.cold_kept_ms, f.floor_db_fresh_ms, f.floor_db_kept_ms);
        summary_figure("cold start to the root menu's pan request, fresh / kept root, " + screen(i) +
                           " / floor-db's",
                       text, "goal at most 1.1x");
    }
    for (size_t i = 0; i < profiles.size(); ++i) {
        const Figures& f = figures[i];
        if (f.used_presses == 0) continue;
        snprintf(text, sizeof text, "%s (%.1f / %.1f MiB)", times(ratio(f.used_mib, f.idle_mib)).c_str(),
                 f.used_mib, f.idle_mib);
        summary_figure("phone-sim's resident size after " + std::to_string(f.used_presses) +
                           " key presses / idle at the menu, " + screen(i),
                       text, "goal at most 1.25x");
    }
    for (size_t i = 0; i < profiles.size(); ++i) {
        const WebFigures& w = figures[i].web;
        const double peer = w.press_ms + w.encode_ms;
        snprintf(text, sizeof text, "%s (%.2f / %.2f ms: key to pan request %.2f, one encoding %.2f)",
                 times(ratio(w.post_to_frame_ms, peer)).c_str(), w.post_to_frame_ms, peer, w.press_ms,
                 w.encode_ms);
        summary_figure("web page: key POST to its frame on the event stream, " + screen(i) +
                           " / key to pan request and one encoding",
                       text, "goal at most 1.5x");
    }
}

}  // namespace

int main(int argc, char** argv) {
    take_table_flag(&argc, argv);
    int boots = 10, presses = 200, used_presses = 100, whole_runs = 3;
    std::vector<std::string> profiles;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--boots" && i + 1 < argc) {
            boots = atoi(argv[++i]);
        } else if (a == "--presses" && i + 1 < argc) {
            presses = atoi(argv[++i]);
        } else if (a == "--used-presses" && i + 1 < argc) {
            used_presses = atoi(argv[++i]);
        } else if (a == "--whole-runs" && i + 1 < argc) {
            whole_runs = atoi(argv[++i]);
        } else if (a == "--program" && i + 1 < argc) {
            s_program = argv[++i];
        } else if (a == "--profile" && i + 1 < argc) {
            profiles.push_back(argv[++i]);
        } else {
            fprintf(
                stderr,
                "usage: phone_bench [--boots N] [--presses N] [--used-presses N] [--whole-runs N] "
                "[--profile NAME]... "
                "[--program PATH] [--table]\n");
            return 2;
        }
    }
    if (boots < 1 || presses < 1 || used_presses < 0 || whole_runs < 0) {
        fprintf(stderr,
                "phone_bench: --boots and --presses take a count of at least 1, --used-presses "
                "and --whole-runs of 0\n");
        return 2;
    }
    if (profiles.empty()) profiles = {"default", "fhd1080"};
    std::vector<Figures> figures(profiles.size());
    // Each used phone in a process of its own, forked while this one has no threads.
    for (size_t i = 0; i < profiles.size(); ++i) {
        if (used_presses == 0) break;
        Figures& f = figures[i];
        if (!used_phone(profiles[i], used_presses, &f.idle_mib, &f.used_mib)) {
            fprintf(stderr, "phone_bench: the used phone of %s did not come up or take its keys\n",
                    profiles[i].c_str());
            return 1;
        }
        f.used_presses = used_presses;
        printf("phone-sim's resident size, %s: idle at the menu %.1f MiB, after %d key presses %.1f MiB\n",
               profiles[i].c_str(), f.idle_mib, used_presses, f.used_mib);
    }
    // Short sleeps in the waits should be short.
    prctl(PR_SET_TIMERSLACK, 1UL);
    bool ok = true;
    for (size_t i = 0; i < profiles.size(); ++i)
        ok = measure_profile(profiles[i], boots, presses, whole_runs, &figures[i]) && ok;
    if (ok) summarise(profiles, figures);
    return ok ? 0 : 1;
}
