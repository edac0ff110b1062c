// A shell line of a suite's own, as a station runs its tools (adb, sqlite3): its words
// are the suite's, never outside input.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace scenario {

struct ShellOutcome {
    int status = -1;  // -1: it did not end by itself within a minute
    std::string out;  // standard output, and standard error after 2>&1
};

inline ShellOutcome sh(const std::string& line) {
    ShellOutcome r;
    FILE* p = popen(("timeout 60 " + line).c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) && WEXITSTATUS(st) != 124 ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace scenario
