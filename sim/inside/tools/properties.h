// The text of the phone's property files (/default.prop, /system/build.prop) as the
// program's property store reads it: NAME=VALUE lines, '#' comments, blanks around a
// name or value not part of it, a later line winning. getprop reads the phone's files
// with it, the adb endpoint the phone root's.
#pragma once

#include <map>
#include <string>

namespace phonesim {

// A property's value holds at most this many bytes on the phone.
constexpr size_t kPropertyValueMax = 91;

// The properties set while the phone runs (setprop, and sys.boot_completed once the
// program's first frame is up), NAME=VALUE lines appended in order, a later one
// winning; emptied at every power-on. getprop reads it after the property files.
constexpr const char kRuntimeProperties[] = "/dev/__properties__";
// Beyond this the property area is full and setprop fails, as a phone's does.
constexpr size_t kRuntimePropertiesMax = 64 * 1024;

inline std::string property_trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

// Adds the properties of one file's text to props, replacing those it sets again.
inline void parse_properties(const std::string& text, std::map<std::string, std::string>* props) {
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = property_trimmed(text.substr(start, nl - start));
        start = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string name = property_trimmed(line.substr(0, eq));
        if (name.empty()) continue;
        std::string value = property_trimmed(line.substr(eq + 1));
        if (value.size() > kPropertyValueMax) value.resize(kPropertyValueMax);
        (*props)[name] = value;
    }
}

}  // namespace phonesim
