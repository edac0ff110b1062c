/*
 * Maps a tool's name to its entry point through one constant table, which find_tool searches from
 * the front by exact name.
 */
#include <string.h>

#include "tool.h"

namespace phonesim {

namespace {

// A tool is found only when it is listed here. The null entry has to stay last, since the search
// has no other bound.
constexpr Tool TOOLS[] = {
    {"tinymix", tool_tinymix},
    {"tinyplay", tool_tinyplay},
    {"insmod", tool_insmod},
    {"rmmod", tool_rmmod},
    {"mount", tool_mount},
    {"unmount", tool_unmount},
    {"wpa_supplicant", tool_wpa_supplicant},
    {"wpa_cli", tool_wpa_cli},
    {"glgps", tool_glgps},
    {"getprop", tool_getprop},
    {"getevent", tool_getevent},
    {"sendevent", tool_sendevent},
    {"logcat", tool_logcat},
    {"adbd", tool_adbd},
    {"setprop", tool_setprop},
    {"screencap", tool_screencap},
    {"uname", tool_uname},
    {"df", tool_df},
    {"ps", tool_ps},
    {"pidof", tool_pidof},
    {nullptr, nullptr},
};

}  // namespace

const Tool* tool_table() { return TOOLS; }

const Tool* find_tool(const char* name) {
    for (const Tool* t = TOOLS; t->name; ++t)
        if (strcmp(t->name, name) == 0) return t;
    return nullptr;
}

}  // namespace phonesim
