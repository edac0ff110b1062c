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

// A port nothing listens on now, as the kernel hands one out (an adb server's).
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

}  // namespace scenario
