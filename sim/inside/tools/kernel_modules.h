// The phone kernel's table of loaded modules, shared by insmod, rmmod and the modules
// device: a text file, one module a line, its name and then the device nodes it made
// ("brisel_fm /dev/Brisel_FM"). Inside the phone it is /dev/.phonesim/modules, a file
// of phone-sim's state directory bound writable over its place, so the tools rewrite it
// where it is (nothing can be made beside it); the device reads it on the host.
//
// A module file of the emulated phone is enough of an ELF object for insmod: the ELF
// magic, then text lines, of which "node=/dev/NAME" names a device node the driver
// makes when it loads (and that goes with it).
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace phonesim {

constexpr const char* kLoadedModulesName = "modules";  // in the state directory
constexpr const char* kLoadedModulesFile = "/dev/.phonesim/modules";

struct LoadedModule {
    std::string name;
    std::vector<std::string> nodes;
};

// "/system/lib/modules/brisel-fm.ko" -> "brisel_fm", as the kernel names a module.
inline std::string module_name(const std::string& path) {
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".ko") == 0)
        name.resize(name.size() - 3);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// The words of each line of a text.
inline std::vector<std::vector<std::string>> text_words(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> words;
        for (size_t i = start; i < end;) {
            size_t j = text.find_first_of(" \t\r", i);
            if (j == std::string::npos || j > end) j = end;
            if (j > i) words.push_back(text.substr(i, j - i));
            i = j + 1;
        }
        if (!words.empty()) lines.push_back(words);
        start = end + 1;
    }
    return lines;
}

inline std::vector<LoadedModule> parse_module_list(const std::string& text) {
    std::vector<LoadedModule> modules;
    for (std::vector<std::string>& words : text_words(text)) {
        LoadedModule m;
        m.name = words[0];
        m.nodes.assign(words.begin() + 1, words.end());
        modules.push_back(m);
    }
    return modules;
}

inline std::string read_text_file(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return text;
    char buf[1024];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
    return text;
}

// Inside the phone.
inline std::vector<LoadedModule> loaded_modules() {
    return parse_module_list(read_text_file(kLoadedModulesFile));
}

// Held by insmod and rmmod from reading the table to writing it back, so two of them
// running at once (a test's driver and the start-up Wi-Fi scan's) lose no change, as the
// kernel takes one module request at a time. It locks the table itself (the read-only
// state directory has no room for a lock file beside it), and the table is rewritten in
// place through the lock's descriptor, as nothing can be renamed over a bound file.
class ModuleTableLock {
  public:
    ModuleTableLock() {
        fd_ = open(kLoadedModulesFile, O_RDWR | O_CLOEXEC);
        if (fd_ >= 0) flock(fd_, LOCK_EX);
    }
    ~ModuleTableLock() {
        if (fd_ >= 0) close(fd_);
    }
    ModuleTableLock(const ModuleTableLock&) = delete;
    ModuleTableLock& operator=(const ModuleTableLock&) = delete;

    bool save(const std::vector<LoadedModule>& modules) const {
        if (fd_ < 0) return false;
        std::string text;
        for (const LoadedModule& m : modules) {
            text += m.name;
            for (const std::string& n : m.nodes) text += " " + n;
            text += "\n";
        }
        for (size_t done = 0; done < text.size();) {
            const ssize_t n =
                pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return ftruncate(fd_, static_cast<off_t>(text.size())) == 0;
    }

  private:
    int fd_ = -1;
};

inline std::vector<LoadedModule>::iterator find_module(std::vector<LoadedModule>& modules,
                                                       const std::string& name) {
    return std::find_if(modules.begin(), modules.end(),
                        [&](const LoadedModule& m) { return m.name == name; });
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
