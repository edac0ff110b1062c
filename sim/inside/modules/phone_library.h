// What the emulated phone's in-process libraries share: the profile as phone-sim
// resolved it, a clock, and a record of what they did that their device's command
// prints. They run inside the program, so they never throw into it and never end it.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "host/profile_value.h"

namespace phonesim_lib {

constexpr const char* kStateDir = "/dev/.phonesim";

// A file of the state directory read whole, false when it cannot be opened. Read with
// the system's calls: a stream would bring up the C++ runtime's locales in the
// program's process, many pages of it that the program itself never touches.
inline bool read_state_file(const std::string& path, std::string* text) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text->clear();
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

// The resolved profile, or an empty object when it cannot be read.
inline nlohmann::json read_profile() {
    std::string text;
    if (!read_state_file(std::string(kStateDir) + "/profile.json", &text))
        return nlohmann::json::object();
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
    return doc;
}

// A JSON document of the state directory (the air the devices keep), or null.
inline nlohmann::json read_state_json(const char* name) {
    std::string text;
    if (!read_state_file(std::string(kStateDir) + "/" + name, &text)) return nullptr;
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_discarded() ? nlohmann::json(nullptr) : doc;
}

using phonesim::profile_section;
using phonesim::value_or;

inline int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Appends one line, "MS TEXT", to a record file of the state directory.
inline void record(const char* file, const std::string& text) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    std::string path = std::string(kStateDir) + "/" + file;
    FILE* f = fopen(path.c_str(), "ae");
    if (!f) return;
    fprintf(f, "%lld %s\n", static_cast<long long>(monotonic_ms()), text.c_str());
    fclose(f);
}

}  // namespace phonesim_lib
