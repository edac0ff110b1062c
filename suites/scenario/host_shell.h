// A shell line of a suite's own, as a station runs its tools (adb, sqlite3): its words
// are the suite's, never outside input.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "scenario.h"

namespace scenario {

struct ShellOutcome {
    int status = -1;  // -1: it did not end by itself within a minute (at the test's pace)
    std::string out;  // standard output, and standard error after 2>&1
};

inline ShellOutcome sh(const std::string& line) {
    ShellOutcome r;
    FILE* p =
        popen(("timeout " + std::to_string(static_cast<int>(paced(60))) + " " + line).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) && WEXITSTATUS(st) != 124 ? WEXITSTATUS(st) : -1;
    return r;
}

// A socket's time-out of `seconds` at the test's pace.
inline timeval paced_timeval(double seconds) {
    const double s = paced(seconds);
    return {static_cast<time_t>(s), static_cast<suseconds_t>((s - static_cast<time_t>(s)) * 1e6)};
}

// A loopback port nothing listens on now, for a server a case starts by its number (an
// adb server's). It is drawn below the kernel's range of ports for outgoing connections
// and for binds to port 0: a port from there, let go, can be handed at once to another
// suite's connection or listener, as suites run side by side.
inline int free_port() {
    int low = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 32768;
        fclose(f);
    }
    constexpr int kFirst = 10000;
    if (low <= kFirst + 100) low = 65536;  // no room below: above the range, say
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = low == 65536 ? 61000 + static_cast<int>(pick() % 4000)
                                      : kFirst + static_cast<int>(pick() % (low - kFirst));
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        close(fd);
        if (!taken) return port;
    }
    return 0;
}

}  // namespace scenario
