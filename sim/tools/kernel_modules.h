// The phone kernel's list of loaded modules, shared by insmod, rmmod and the modules
// device: a text file of names, one a line. Inside the phone it is
// /dev/.phonesim/modules; the device reads it through the phone root.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace phonesim {

constexpr const char* kLoadedModulesFile = "/dev/.phonesim/modules";

// "/system/lib/modules/brisel-fm.ko" -> "brisel_fm", as the kernel names a module.
inline std::string module_name(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0)
        name.resize(name.size() - 3);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The names of a list's text, one a line.
inline std::vector<std::string> parse_module_list(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string name = text.substr(start, end - start);
        if (!name.empty() && name.back() == '\r') name.pop_back();
        if (!name.empty()) names.push_back(name);
        start = end + 1;
    }
    return names;
}

// Inside the phone.
inline std::vector<std::string> loaded_modules(const std::string& file = kLoadedModulesFile) {
    std::string text;
    FILE* f = fopen(file.c_str(), "r");
    if (!f) return {};
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return parse_module_list(text);
}

inline bool save_loaded_modules(const std::vector<std::string>& names,
                                const std::string& file = kLoadedModulesFile) {
    const std::string tmp = file + ".new";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return false;
    for (const std::string& n : names) fprintf(f, "%s\n", n.c_str());
    const bool ok = fclose(f) == 0;
    return ok && rename(tmp.c_str(), file.c_str()) == 0;
}

inline bool module_listed(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A profile list of module names (anything else lists none).
inline bool module_listed(const nlohmann::json& names, const std::string& name) {
    if (!names.is_array()) return false;
    for (const nlohmann::json& n : names) {
        if (n.is_string() && module_name(n.get<std::string>()) == name) return true;
    }
    return false;
}

}  // namespace phonesim
