// getprop: the phone's system properties, read as the program reads them: from
// /default.prop, then /system/build.prop, later files and later lines winning, blanks
// around a value not part of it; then those set since power-on (setprop).
//   getprop               every property, "[NAME]: [VALUE]", sorted by name
//   getprop NAME [DEFAULT] one value (DEFAULT, or an empty line, when it is not set)
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "properties.h"
#include "tool.h"

namespace phonesim {

namespace {

// A phone's getprop asks the property service, which never waits on a file: only a
// regular file gives properties here, a FIFO put in a file's place gives none.
std::string property_file(const char* path) {
    std::string text;
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return text;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && text.size() < (1u << 20);)
            text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

std::map<std::string, std::string> read_properties() {
    std::map<std::string, std::string> props;
    for (const char* path : {"/default.prop", "/system/build.prop", kRuntimeProperties})
        parse_properties(property_file(path), &props);
    return props;
}

}  // namespace

int tool_getprop(const ToolCall& call) {
    if (call.argc > 3) {
        fprintf(stderr, "usage: getprop [NAME [DEFAULT]]\n");
        return 1;
    }
    std::map<std::string, std::string> props = read_properties();
    if (call.argc == 1) {
        for (const auto& [name, value] : props) printf("[%s]: [%s]\n", name.c_str(), value.c_str());
        return 0;
    }
    auto it = props.find(call.argv[1]);
    const char* value = it != props.end() ? it->second.c_str() : call.argc == 3 ? call.argv[2] : "";
    printf("%s\n", value);
    return 0;
}

}  // namespace phonesim
