// getprop: the phone's system properties, read as the program reads them: from
// /default.prop, then /system/build.prop, later files and later lines winning, blanks
// around a value not part of it; then those set since power-on (setprop).
//   getprop               every property, "[NAME]: [VALUE]", sorted by name
//   getprop NAME [DEFAULT] one value (DEFAULT, or an empty line, when it is not set)
#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "properties.h"
#include "tool.h"

namespace phonesim {

namespace {

std::map<std::string, std::string> read_properties() {
    std::map<std::string, std::string> props;
    for (const char* path : {"/default.prop", "/system/build.prop", kRuntimeProperties}) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        parse_properties(text.str(), &props);
    }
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
