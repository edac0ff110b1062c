// The phone's command-line tools (tinymix, tinyplay, insmod, wpa_cli, mount, ...):
// one program, /system/bin/phonesim-tool, that the phone's /system/bin names under
// every tool's name. Each call is appended to the tool log
// (/dev/.phonesim/tool-log, one line a call: milliseconds of the monotonic clock, the
// name, the arguments, each quoted when it holds a blank) before the tool runs; the
// tools device prints it (`tool-log [NAME]`).
//
// Each tool is one file of this directory that defines its entry point, declared
// below and listed in tools.cpp. A tool acts on the phone's profile as phone-sim
// resolved it (/dev/.phonesim/profile.json) and on files of the phone; it prints and
// exits as the real tool would.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

namespace phonesim {

struct ToolCall {
    const nlohmann::json& profile;  // the resolved profile (an empty object when unreadable)
    int argc;
    char** argv;  // argv[0] is the tool's name
};

using ToolMain = int (*)(const ToolCall& call);

struct Tool {
    const char* name;
    ToolMain main;
};

// Writes all of bytes to standard output; false once the reader has gone.
inline bool write_stdout(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The tools, ended by an entry without a name.
const Tool* tool_table();
// The tool of that name, or null (the program then exits 127).
const Tool* find_tool(const char* name);

// Tool entry points, one file each.
int tool_tinymix(const ToolCall& call);
int tool_tinyplay(const ToolCall& call);
int tool_insmod(const ToolCall& call);
int tool_rmmod(const ToolCall& call);
int tool_mount(const ToolCall& call);
int tool_unmount(const ToolCall& call);
int tool_wpa_supplicant(const ToolCall& call);
int tool_wpa_cli(const ToolCall& call);
int tool_setprop(const ToolCall& call);
int tool_screencap(const ToolCall& call);
int tool_uname(const ToolCall& call);
int tool_df(const ToolCall& call);
int tool_ps(const ToolCall& call);
int tool_pidof(const ToolCall& call);
int tool_glgps(const ToolCall& call);
int tool_getprop(const ToolCall& call);
int tool_getevent(const ToolCall& call);
int tool_sendevent(const ToolCall& call);
int tool_logcat(const ToolCall& call);
int tool_adbd(const ToolCall& call);

}  // namespace phonesim
