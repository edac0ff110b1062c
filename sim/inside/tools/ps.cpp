// ps and pidof, as the phone's toolbox has them: the processes of the phone, read from
// its /proc. adb's services run in the phone's own PID namespace, so they list the
// program and everything it started (not phone-sim, nor the sandbox around them).
//   ps [NAME...]      "USER PID PPID VSIZE RSS WCHAN PC S NAME", of every process or of
//                     those whose name (or its last part) is one of the NAMEs
//   pidof NAME...     the PIDs of the processes of those names, on one line; 1 if none
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool.h"

namespace phonesim {

namespace {

struct Process {
    int pid = 0;
    int ppid = 0;
    char state = '?';
    unsigned long vsize_kb = 0;
    unsigned long rss_kb = 0;
    uid_t uid = 0;
    std::string name;
};

std::string read_small(const std::string& path) {
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[4096];
    for (ssize_t n; text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The name a phone's ps shows: the command's first word. A program of the ARM build runs
// under qemu-arm, whose first word is the emulator's: its name is the program qemu runs.
std::string process_name(const std::string& cmdline, const std::string& comm) {
    std::vector<std::string> words;
    for (size_t at = 0; at < cmdline.size();) {
        const size_t end = cmdline.find('\0', at);
        words.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (words.empty() || words[0].empty()) return "[" + comm + "]";
    const std::string& first = words[0];
    const std::string base = first.substr(first.rfind('/') + 1);
    if (base.rfind("qemu-", 0) == 0) {
        for (size_t i = 1; i < words.size(); i++) {
            if (words[i] == "-L" || words[i] == "-E" || words[i] == "-U") {
                i++;
                continue;
            }
            if (!words[i].empty() && words[i][0] != '-') return words[i];
        }
    }
    return first;
}

bool read_process(int pid, Process* p) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    const std::string stat = read_small(dir + "stat");
    // "PID (COMM) S PPID ...": the name may hold blanks and parentheses, so the fields
    // are counted from the last ')'.
    const size_t open_paren = stat.find('('), close_paren = stat.rfind(')');
    if (open_paren == std::string::npos || close_paren == std::string::npos || close_paren < open_paren)
        return false;
    const std::string comm = stat.substr(open_paren + 1, close_paren - open_paren - 1);
    std::vector<std::string> fields;  // from the state on: fields[0] is field 3
    size_t at = close_paren + 1;
    while (at < stat.size()) {
        while (at < stat.size() && stat[at] == ' ') at++;
        const size_t end = stat.find(' ', at);
        if (at < stat.size()) fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end;
    }
    if (fields.size() < 22) return false;
    p->pid = pid;
    p->state = fields[0].empty() ? '?' : fields[0][0];
    p->ppid = atoi(fields[1].c_str());
    p->vsize_kb = strtoul(fields[20].c_str(), nullptr, 10) / 1024;
    p->rss_kb = strtoul(fields[21].c_str(), nullptr, 10) * static_cast<unsigned long>(getpagesize()) / 1024;
    const std::string status = read_small(dir + "status");
    const size_t uid = status.find("\nUid:");
    p->uid = uid == std::string::npos ? 0 : static_cast<uid_t>(strtoul(status.c_str() + uid + 5, nullptr, 10));
    p->name = process_name(read_small(dir + "cmdline"), comm);
    return true;
}

std::vector<Process> processes() {
    std::vector<Process> out;
    DIR* proc = opendir("/proc");
    if (!proc) return out;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = strtol(e->d_name, &end, 10);
        Process p;
        if (pid > 0 && *end == '\0' && read_process(static_cast<int>(pid), &p)) out.push_back(p);
    }
    closedir(proc);
    std::sort(out.begin(), out.end(), [](const Process& a, const Process& b) { return a.pid < b.pid; });
    return out;
}

bool named(const Process& p, const char* name) {
    const std::string base = p.name.substr(p.name.rfind('/') + 1);
    return p.name == name || base == name;
}

}  // namespace

int tool_ps(const ToolCall& call) {
    std::string out = "USER     PID   PPID  VSIZE  RSS   WCHAN    PC         NAME\n";
    for (const Process& p : processes()) {
        bool wanted = call.argc < 2;
        for (int i = 1; i < call.argc && !wanted; i++) wanted = named(p, call.argv[i]);
        if (!wanted) continue;
        char line[512];
        snprintf(line, sizeof line, "%-8s %-5d %-5d %-6lu %-5lu %08x %08x %c %s\n",
                 p.uid == 0 ? "root" : std::to_string(p.uid).c_str(), p.pid, p.ppid, p.vsize_kb,
                 p.rss_kb, 0u, 0u, p.state, p.name.c_str());
        out += line;
    }
    return write_stdout(out) ? 0 : 1;
}

int tool_pidof(const ToolCall& call) {
    if (call.argc < 2) {
        fprintf(stderr, "usage: pidof NAME...\n");
        return 1;
    }
    std::string out;
    const std::vector<Process> all = processes();
    // Newest first, as the phone's pidof gives them.
    for (auto p = all.rbegin(); p != all.rend(); ++p)
        for (int i = 1; i < call.argc; i++)
            if (named(*p, call.argv[i])) {
                out += (out.empty() ? "" : " ") + std::to_string(p->pid);
                break;
            }
    if (out.empty()) return 1;
    return write_stdout(out + "\n") ? 0 : 1;
}

}  // namespace phonesim
