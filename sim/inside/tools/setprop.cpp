// setprop NAME VALUE: sets a system property until the next power-on, as the phone's
// toolbox does. ro.* properties that are set already stay as they are; a name of more
// than 31 bytes or a value of more than 91 is refused, and so is a set once the
// property area is full.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "properties.h"
#include "tool.h"

namespace phonesim {

namespace {

constexpr size_t kNameMax = 31;

bool valid_name(const std::string& name) {
    if (name.empty() || name.size() > kNameMax) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && !strchr("._-:@", c)) return false;
    return true;
}

bool is_set(const std::string& name) {
    std::map<std::string, std::string> props;
    for (const char* path : {"/default.prop", "/system/build.prop", kRuntimeProperties}) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        parse_properties(text.str(), &props);
    }
    return props.count(name) > 0;
}

}  // namespace

int tool_setprop(const ToolCall& call) {
    if (call.argc != 3) {
        fprintf(stderr, "usage: setprop <key> <value>\n");
        return 1;
    }
    const std::string name = call.argv[1], value = call.argv[2];
    if (!valid_name(name) || value.size() > kPropertyValueMax ||
        value.find_first_of("\r\n") != std::string::npos ||
        (name.rfind("ro.", 0) == 0 && is_set(name))) {
        fprintf(stderr, "could not set property\n");
        return 1;
    }
    const int fd = open(kRuntimeProperties, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<size_t>(st.st_size) > kRuntimePropertiesMax) {
        fprintf(stderr, "could not set property\n");
        if (fd >= 0) close(fd);
        return 1;
    }
    // One write of the whole line: another setprop's line never lands inside it.
    const std::string line = name + "=" + value + "\n";
    const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    if (!ok) fprintf(stderr, "could not set property\n");
    return ok ? 0 : 1;
}

}  // namespace phonesim
