// phonesim-tool: every tool of the emulated phone, chosen by the name it is called by.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tool.h"

namespace {

// Runs the tool named by the last path component of argv[0], so one program answers to many names.
// A known tool's call is first logged as one line, with the monotonic time in milliseconds and its
// arguments quoted to stay on that line; then the profile is read and passed to it. An unknown
// name gives 127 and no log line.
std::string quoted(const char* arg) {
    std::string a = arg;
    if (!a.empty() && a.find_first_of(" \t\n'\"\\") == std::string::npos) return a;
    std::string out = "'";
    for (char c : a) {
        if (c == '\'') out += "'\\''";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "'";
}

void log_call(const char* name, int argc, char** argv) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::string line = std::to_string(static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000) +
                       " " + name;
    for (int i = 1; i < argc; ++i) line += " " + quoted(argv[i]);
    line += "\n";
    // Opened without O_CREAT: where there is no log file, the call simply goes unlogged.
    int fd = open("/dev/.phonesim/tool-log", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t unused = write(fd, line.data(), line.size());  // one write: calls never interleave
    (void)unused;
    close(fd);
}

// Parsing throws nothing; a missing, malformed or non-object profile becomes an empty object.
nlohmann::json read_profile() {
    std::ifstream in("/dev/.phonesim/profile.json");
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
    return doc.is_object() ? doc : nlohmann::json::object();
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 0 && argv[0] ? argv[0] : "";
    if (const char* slash = strrchr(name, '/')) name = slash + 1;
    const phonesim::Tool* tool = phonesim::find_tool(name);
    if (!tool) {
        fprintf(stderr, "%s: not found\n", name);
        return 127;
    }
    log_call(name, argc, argv);
    nlohmann::json profile = read_profile();
    phonesim::ToolCall call{profile, argc, argv};
    return tool->main(call);
}
