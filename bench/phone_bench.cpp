// The program on the emulated phone, as an operator meets it:
// - cold start: from Phone::boot to the pan that shows the root menu, on a fresh phone
//   root and on a kept one (its database already there), the two kinds in turns;
// - key to frame: a volume-down press sent through the device server until the pan of
//   the redrawn menu, as median, 90th percentile and maximum, with the program's own CPU
//   time per frame (all its threads, from its CPU clock);
// - memory: peak and current resident size from /proc/<pid>/status after start-up and
//   after the key presses.
// Wall-clock figures include the device server, the shim and the machine's other load;
// the CPU time per frame is the program's alone.
//
//   phone_bench [--boots N] [--presses N] [--profile NAME]...
#include <dirent.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "phone.h"

namespace {

using Clock = std::chrono::steady_clock;
using phonesim::Phone;
using phonesim::PhoneOptions;

// Start-up pans: surface_open shows page 0, the plain background is flipped once, and
// the root menu's composition is the third.
constexpr unsigned kRootMenuPan = 3;
constexpr double kBootLimitSeconds = 60;
constexpr double kFrameLimitSeconds = 10;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Waits until the pan count reaches `count`, looking every 20 microseconds.
bool wait_pans(Phone& phone, unsigned count, double limit_seconds) {
    const auto t0 = Clock::now();
    while (phone.pan_count() < count) {
        if (ms_since(t0) > limit_seconds * 1e3 || !phone.running()) return false;
        const timespec pause = {0, 20000};
        nanosleep(&pause, nullptr);
    }
    return true;
}

// The program's host pid: the process named factorytest that descends from us.
pid_t program_pid() {
    const pid_t self = getpid();
    DIR* d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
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

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// One boot: milliseconds to the first pan (the program has opened the display) and to
// the root menu's pan, and the program's CPU time by then; negative when it failed.
struct Boot {
    double first_pan_ms = -1, menu_ms = -1, cpu_ms = -1;
};

Boot cold_start(Phone& phone) {
    Boot b;
    const auto t0 = Clock::now();
    if (!phone.boot() || !wait_pans(phone, 1, kBootLimitSeconds)) return b;
    b.first_pan_ms = ms_since(t0);
    if (!wait_pans(phone, kRootMenuPan, kBootLimitSeconds)) return b;
    b.menu_ms = ms_since(t0);
    const pid_t pid = program_pid();
    if (pid > 0) b.cpu_ms = cpu_seconds(pid) * 1e3;
    return b;
}

// A directory of our own for the kept root, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char templ[] = "/tmp/phone-bench-XXXXXX";
        if (mkdtemp(templ)) path = templ;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

bool measure_profile(const std::string& profile, int boots, int presses) {
    printf("\n== profile %s ==\n", profile.c_str());
    TempDir parent;
    if (parent.path.empty()) {
        perror("phone_bench: mkdtemp");
        return false;
    }
    const std::string kept = parent.path + "/root";
    {
        // The kept root's first boot builds it; it is not counted.
        Phone first(PhoneOptions{profile, kept, false, {}});
        if (cold_start(first).menu_ms < 0) {
            fprintf(stderr, "phone_bench: the phone did not boot to its root menu\n");
            return false;
        }
    }

    // Per kind of root: milliseconds to the root menu, to the first pan, and CPU.
    std::vector<double> menu_ms[2], first_ms[2], cpu_ms[2];
    for (int i = 0; i < 2 * boots; ++i) {
        const int use_kept = (i % 2) == (i / 2 % 2);  // kept, fresh, fresh, kept, ...
        Phone phone(PhoneOptions{profile, use_kept ? kept : "", false, {}});
        const Boot b = cold_start(phone);
        if (b.menu_ms < 0) {
            fprintf(stderr, "phone_bench: boot %d did not reach the root menu\n", i);
            return false;
        }
        menu_ms[use_kept].push_back(b.menu_ms);
        first_ms[use_kept].push_back(b.first_pan_ms);
        if (b.cpu_ms >= 0) cpu_ms[use_kept].push_back(b.cpu_ms);
    }
    printf("cold start, Phone::boot to the root menu's pan, %d boots each (ms):\n", boots);
    for (int k : {0, 1})
        printf("  %s root  median %6.1f  max %6.1f   (first pan %5.1f; the program's CPU %5.1f)\n",
               k ? "kept " : "fresh", percentile(menu_ms[k], 0.5), percentile(menu_ms[k], 1),
               percentile(first_ms[k], 0.5), percentile(cpu_ms[k], 0.5));

    Phone phone(PhoneOptions{profile, kept, false, {}});
    if (cold_start(phone).menu_ms < 0 || !phone.wait_text("Velmora", 10)) {
        fprintf(stderr, "phone_bench: no root menu for the key presses\n");
        return false;
    }
    const pid_t pid = program_pid();
    if (pid <= 0) fprintf(stderr, "phone_bench: the program's process was not found\n");
    // Let the start-up's last records drain before the first sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Memory started = pid > 0 ? memory_of(pid) : Memory();

    std::vector<double> frame_ms;
    const double cpu0 = pid > 0 ? cpu_seconds(pid) : -1;
    for (int i = 0; i < presses; ++i) {
        const unsigned before = phone.pan_count();
        const auto t0 = Clock::now();
        if (!phone.press(KEY_VOLUMEDOWN) || !wait_pans(phone, before + 1, kFrameLimitSeconds)) {
            fprintf(stderr, "phone_bench: press %d brought no frame\n", i);
            return false;
        }
        frame_ms.push_back(ms_since(t0));
        // The press's own log records are read before the next one goes in.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const double cpu1 = pid > 0 ? cpu_seconds(pid) : -1;
    const Memory after = pid > 0 ? memory_of(pid) : Memory();

    printf("key press to flipped frame, %d presses (ms):\n", presses);
    printf("  median %.3f  p90 %.3f  max %.3f\n", percentile(frame_ms, 0.5),
           percentile(frame_ms, 0.9), percentile(frame_ms, 1));
    if (cpu0 >= 0 && cpu1 >= 0)
        printf("  the program's CPU per press: %.3f ms\n", (cpu1 - cpu0) * 1e3 / presses);
    auto show = [](const char* when, const Memory& m) {
        printf("  %-26s peak %5.1f MiB  now %5.1f MiB (anonymous %.1f, file %.1f, shared %.1f)\n",
               when, m.peak_mib, m.now_mib, m.anon_mib, m.file_mib, m.shmem_mib);
    };
    printf("resident memory of the program:\n");
    show("after start-up:", started);
    show("after the key presses:", after);

    phone.kill();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int boots = 10, presses = 200;
    std::vector<std::string> profiles;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--boots" && i + 1 < argc) {
            boots = atoi(argv[++i]);
        } else if (a == "--presses" && i + 1 < argc) {
            presses = atoi(argv[++i]);
        } else if (a == "--profile" && i + 1 < argc) {
            profiles.push_back(argv[++i]);
        } else {
            fprintf(stderr, "usage: phone_bench [--boots N] [--presses N] [--profile NAME]...\n");
            return 2;
        }
    }
    if (boots < 1 || presses < 1) {
        fprintf(stderr, "phone_bench: --boots and --presses take a count of at least 1\n");
        return 2;
    }
    if (profiles.empty()) profiles = {"default", "fhd1080"};
    // Short sleeps in the waits should be short.
    prctl(PR_SET_TIMERSLACK, 1UL);
    bool ok = true;
    for (const std::string& p : profiles) ok = measure_profile(p, boots, presses) && ok;
    return ok ? 0 : 1;
}
