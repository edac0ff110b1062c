// What the program logs while a piece of code runs: the host log goes to standard
// error, which is sent to a file for the time of the call.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

template <typename Fn>
std::string logged(Fn fn) {
    fflush(stderr);
    char path[] = "/tmp/factory_logXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    fn();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return text;
}

// The texts of the records in a captured log (what follows "TAG : "), in order.
inline std::vector<std::string> record_texts(const std::string& log) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(pos, end - pos);
        size_t sep = line.find(" : ");
        if (sep != std::string::npos) out.push_back(line.substr(sep + 3));
        pos = end + 1;
    }
    return out;
}
