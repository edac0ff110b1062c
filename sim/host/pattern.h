// The regular expressions of the waits (wait-log, wait-text, wait-write, and the
// Phone's own waits). Their text is the operator's, but what they are matched against
// is the phone's: log records, screen text and sysfs stores of any length. The
// library's default matcher recurses once per character, so a long record would
// overflow phone-sim's stack; the breadth-first matcher (libstdc++'s polynomial mode)
// keeps its depth to the pattern's. It has no back-references, which are refused.
#pragma once

#include <regex>
#include <string>

namespace phonesim {

inline bool compile_pattern(const std::string& pattern, std::regex* out, std::string* error) {
    try {
        *out = std::regex(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
        return true;
    } catch (const std::regex_error& e) {
        if (error) {
            *error = "bad regular expression \"" + pattern + "\": ";
            *error += e.code() == std::regex_constants::error_complexity
                          ? "back-references are not supported"
                          : e.what();
        }
        return false;
    }
}

}  // namespace phonesim
