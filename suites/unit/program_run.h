// Runs a program the way a station's script would, without a shell, and collects what
// it prints; for the suites that drive a real command-line tool.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

struct Outcome {
    int status = -1;  // the exit status, -1 when it did not exit
    std::string out;
    std::string err;
};

inline std::string read_all(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// argv[0] is looked up in PATH; dir, when given, is the program's working folder.
inline Outcome run(const std::vector<std::string>& argv, const std::string& dir = "") {
    char out_path[] = "/tmp/program_outXXXXXX";
    char err_path[] = "/tmp/program_errXXXXXX";
    int out = mkstemp(out_path);
    int err = mkstemp(err_path);
    Outcome r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    r.status = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_all(out_path);
    r.err = read_all(err_path);
    close(out);
    close(err);
    unlink(out_path);
    unlink(err_path);
    return r;
}
