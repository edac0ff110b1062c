// adb's file transfers against the socket they travel on: `adb push` and `adb pull` of a
// file of 100 MB (Debian's client, on an adb server of our own, to the emulated phone's
// endpoint) against cat's copy of the same file through a loopback TCP connection (a
// reader writing what it takes to a file, as `cat > FILE` does behind a listener, and a
// writer sending the file, as `cat FILE` does into one). Each figure is a throughput as
// a ratio to the socket's, the runs of the four in turns, medians of several. The fourth,
// for reference, is the socket's copy through a relay process, two loopback hops as
// adb's host server makes of every transfer: the most adb's design leaves for a phone.
//
//   adb_bench [--megabytes N] [--runs N] [--table]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "access/adb/server.h"
#include "host/phone.h"
#include "summary.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a command and waits for it, its output thrown away; its exit status.
int run(const std::vector<std::string>& argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool copy_with(int from, int to, std::vector<char>& buf) {
    for (;;) {
        const ssize_t n = read(from, buf.data(), buf.size());
        if (n == 0) return true;
        if (n < 0) return false;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(to, buf.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) return false;
            done += w;
        }
    }
}

bool copy_all(int from, int to) {
    std::vector<char> buf(128 * 1024);  // cat's buffer
    return copy_with(from, to, buf);
}

// A listener on a free loopback port; its port in *port.
int loopback_listener(sockaddr_in* addr) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(addr), sizeof *addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
        if (listener >= 0) close(listener);
        return -1;
    }
    return listener;
}

// Seconds for the file to go through a loopback TCP connection into a new file.
// With relay, the connection goes through a process of its own in between (two
// loopback hops, as adb's host server passes every byte between its client and the
// phone), which copies with cat's buffer and waits for nothing.
double socket_copy(const std::string& from, const std::string& to, bool relay = false) {
    sockaddr_in addr;
    const int listener = loopback_listener(&addr);
    if (listener < 0) return -1;
    sockaddr_in relay_addr = addr;
    int relay_listener = -1;
    pid_t relay_pid = -1;
    if (relay) {
        relay_listener = loopback_listener(&relay_addr);
        std::vector<char> buf(128 * 1024);  // before the fork: the child allocates nothing
        relay_pid = relay_listener < 0 ? -1 : fork();
        if (relay_pid == 0) {
            const int in = accept(relay_listener, nullptr, nullptr);
            const int out = socket(AF_INET, SOCK_STREAM, 0);
            const bool ok = in >= 0 && out >= 0 &&
                            connect(out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                            copy_with(in, out, buf);
            _exit(ok ? 0 : 1);
        }
        if (relay_listener >= 0) close(relay_listener);
        if (relay_pid < 0) {
            close(listener);
            return -1;
        }
    }
    const auto t0 = Clock::now();
    bool received = false;
    std::thread reader([&] {
        const int conn = accept(listener, nullptr, nullptr);
        const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        received = conn >= 0 && out >= 0 && copy_all(conn, out);
        if (out >= 0) close(out);
        if (conn >= 0) close(conn);
    });
    const int conn = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    bool sent = conn >= 0 && in >= 0 &&
                connect(conn, reinterpret_cast<sockaddr*>(&relay_addr), sizeof relay_addr) == 0 &&
                copy_all(in, conn);
    if (in >= 0) close(in);
    if (conn >= 0) close(conn);
    reader.join();
    close(listener);
    if (relay_pid > 0) {
        int st = 0;
        waitpid(relay_pid, &st, 0);
        sent = sent && WIFEXITED(st) && WEXITSTATUS(st) == 0;
    }
    return sent && received ? seconds_since(t0) : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool same_size(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_size == sb.st_size;
}

}  // namespace

int main(int argc, char** argv) {
    take_table_flag(&argc, argv);
    int megabytes = 100, runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--megabytes" && i + 1 < argc) {
            megabytes = atoi(argv[++i]);
        } else if (a == "--runs" && i + 1 < argc) {
            runs = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: adb_bench [--megabytes N] [--runs N] [--table]\n");
            return 2;
        }
    }
    if (megabytes < 1 || runs < 1) {
        fprintf(stderr, "adb_bench: --megabytes and --runs take a count of at least 1\n");
        return 2;
    }
    // Files on the same file system as the kept phone root; TMPDIR=/dev/shm puts it all
    // in memory.
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/adb-bench-XXXXXX";
    if (!mkdtemp(&dir[0])) {
        perror("adb_bench: mkdtemp");
        return 1;
    }
    const std::string root = dir + "/root", file = dir + "/file", back = dir + "/back",
                      copy = dir + "/copy";
    {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + i / 4096);
        FILE* f = fopen(file.c_str(), "wb");
        for (int i = 0; f && i < megabytes; ++i) fwrite(block.data(), 1, block.size(), f);
        if (!f || fclose(f) != 0) {
            fprintf(stderr, "adb_bench: cannot write %s\n", file.c_str());
            return 1;
        }
    }
    int status = 1;
    {
        phonesim::Phone phone(phonesim::PhoneOptions{"default", root, false, {}, {}});
        phonesim::AdbServer adbd(phone);
        std::string error;
        if (!phone.boot() || !adbd.start(0, &error)) {
            fprintf(stderr, "adb_bench: no phone or adb endpoint: %s\n", error.c_str());
            return 1;
        }
        // An adb server of our own on a free port, so a developer's is left alone.
        const std::string server_port = std::to_string(15100 + getpid() % 800);
        const std::string serial = "127.0.0.1:" + std::to_string(adbd.port());
        auto adb = [&](std::vector<std::string> args) {
            args.insert(args.begin(), {"adb", "-P", server_port});
            return run(args);
        };
        adb({"connect", serial});
        adb({"-s", serial, "wait-for-device"});
        std::vector<double> push_s, pull_s, socket_s, relay_s;
        bool ok = true;
        for (int i = 0; ok && i < 4 * runs; ++i) {
            switch ((i + i / 4) % 4) {
                case 0: {
                    const auto t0 = Clock::now();
                    ok = adb({"-s", serial, "push", file, "/data/bench.bin"}) == 0;
                    push_s.push_back(seconds_since(t0));
                    break;
                }
                case 1: {
                    if (push_s.empty()) break;  // nothing to pull yet
                    const auto t0 = Clock::now();
                    ok = adb({"-s", serial, "pull", "/data/bench.bin", back}) == 0 &&
                         same_size(file, back);
                    pull_s.push_back(seconds_since(t0));
                    break;
                }
                default: {
                    const bool relay = (i + i / 4) % 4 == 3;
                    const double s = socket_copy(file, copy, relay);
                    ok = s > 0 && same_size(file, copy);
                    (relay ? relay_s : socket_s).push_back(s);
                }
            }
        }
        adb({"kill-server"});
        if (!ok) {
            fprintf(stderr, "adb_bench: a transfer failed\n");
        } else {
            const double mb = megabytes * 1.048576;
            const double push = mb / median(push_s), pull = mb / median(pull_s),
                         sock = mb / median(socket_s), relay = mb / median(relay_s);
            printf(
                "adb push %.0f MB/s, adb pull %.0f MB/s, cat through a loopback TCP socket %.0f "
                "MB/s, "
                "through a relay process in between %.0f MB/s (%s of the socket; medians of %zu, "
                "%zu, %zu "
                "and %zu runs of %d MiB)\n",
                push, pull, sock, relay, times(relay / sock).c_str(), push_s.size(), pull_s.size(),
                socket_s.size(), relay_s.size(), megabytes);
            char text[160];
            snprintf(text, sizeof text,
                     "%s / %s (%.0f / %.0f MB/s; the socket %.0f MB/s, through a relay %.0f)",
                     times(push / sock).c_str(), times(pull / sock).c_str(), push, pull, sock,
                     relay);
            summary_figure("adb push / pull of " + std::to_string(megabytes) +
                               " MiB, throughput / cat through a loopback TCP socket",
                           text, "goal at least 0.7x / 0.85x");
            status = 0;
        }
        adbd.stop();
        phone.kill();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return status;
}
