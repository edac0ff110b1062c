// uname [-asnrvm]: the phone's kernel as its /proc/version names it, not the machine
// phone-sim runs on, so the two never disagree.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "tool.h"

namespace phonesim {

namespace {

// "Linux version RELEASE (BUILDER) (COMPILER) VERSION": the release is the third word,
// the version what follows the last ") ".
void read_version(std::string* release, std::string* version) {
    std::ifstream in("/proc/version");
    std::string line;
    std::getline(in, line);
    const std::string lead = "Linux version ";
    if (line.rfind(lead, 0) != 0) return;
    const size_t end = line.find(' ', lead.size());
    *release = line.substr(lead.size(), end - lead.size());
    const size_t paren = line.rfind(") ");
    if (paren != std::string::npos) *version = line.substr(paren + 2);
}

}  // namespace

int tool_uname(const ToolCall& call) {
    std::string release = "unknown", version = "unknown";
    read_version(&release, &version);
    // In uname's order: kernel name, node, release, version, machine.
    const std::string fields[] = {"Linux", "localhost", release, version, "armv7l"};
    const char letters[] = "snrvm";
    bool want[5] = {false, false, false, false, false};
    bool any = false;
    for (int i = 1; i < call.argc; i++) {
        const char* a = call.argv[i];
        if (a[0] != '-' || !a[1]) {
            fprintf(stderr, "usage: uname [-asnrvm]\n");
            return 1;
        }
        for (const char* c = a + 1; *c; c++) {
            const char* at = strchr(letters, *c);
            if (*c == 'a') {
                for (bool& w : want) w = true;
            } else if (at) {
                want[at - letters] = true;
            } else {
                fprintf(stderr, "uname: invalid option -- '%c'\n", *c);
                return 1;
            }
            any = true;
        }
    }
    if (!any) want[0] = true;
    std::string out;
    for (int i = 0; i < 5; i++)
        if (want[i]) out += (out.empty() ? "" : " ") + fields[i];
    printf("%s\n", out.c_str());
    return 0;
}

}  // namespace phonesim
