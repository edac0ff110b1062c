// Files of phone-sim's own state directory (the phone's /dev/.phonesim) that a device
// shares with the libraries and tools acting for it inside the phone: documents it
// replaces whole (the air of the radios), which the phone only reads, and records the
// phone appends to, which its commands print.
//
// The directory lies outside the phone root and the sandbox binds it read-only; a file
// the phone writes is bound writable over its own place, so the phone can change what it
// holds but never put a link, a FIFO or another file there. What the phone wrote is
// still read as any phone-made text is: through phone_root, bounded, never trusted.
#pragma once

#include <stdio.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "devices/device.h"
#include "host/phone_root.h"
#include "host/profile_value.h"

namespace phonesim {

// Where the sandbox binds the state directory.
constexpr const char kPhoneStateDir[] = "/dev/.phonesim";

// A file the phone's tools or libraries write: empty at every boot, and bound writable.
inline bool make_phone_written_file(const DeviceContext& ctx, const std::string& name,
                                    std::string* error) {
    return write_root_file(ctx.state, name, "", false, error);
}
inline void bind_phone_written_file(const DeviceContext& ctx, const std::string& name,
                                    std::vector<std::string>* args) {
    args->insert(args->end(),
                 {"--bind", ctx.state + "/" + name, std::string(kPhoneStateDir) + "/" + name});
}

// Replaces a state document in one step, so a reader inside the phone sees the old one
// or the new one, never half of either.
inline bool write_state_document(const std::string& state, const std::string& name,
                                 const nlohmann::json& doc, std::string* error) {
    std::string text;
    try {
        text = doc.dump(2) + "\n";
    } catch (const nlohmann::json::type_error&) {
        // A name or text given to a command that is not UTF-8: the document stays as it was.
        *error = "names and texts must be UTF-8, and one given is not";
        return false;
    }
    return replace_root_file(state, name, text, error);
}

inline nlohmann::json parse_state_document(const std::string& text) {
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_discarded() ? nlohmann::json(nullptr) : doc;
}

inline nlohmann::json read_state_document(const std::string& state, const std::string& name) {
    return parse_state_document(root_text(state, name));
}

// What the phone wrote to one of its files of the state directory, for a command that
// prints it: false, with the reason naming the file, when it cannot be read whole.
inline bool read_state_text(const std::string& state, const std::string& name,
                            std::string* text, std::string* error) {
    if (read_root_file(state, name, text, error)) return true;
    *error = std::string(kPhoneStateDir) + "/" + *error;
    return false;
}

// Changes the list under `key` of a state document ({"key": [...]}) in place.
template <typename Change>
bool change_state_list(const std::string& state, const std::string& name, const char* key,
                       Change change, std::string* error) {
    nlohmann::json doc = read_state_document(state, name);
    nlohmann::json list = doc.is_object() && doc.contains(key) && doc[key].is_array()
                              ? doc[key]
                              : nlohmann::json::array();
    change(list);
    return write_state_document(state, name, nlohmann::json{{key, list}}, error);
}

// The list under `key` of a state document as text, an entry a line: its fields in
// the order named, a missing one as "-", a text with blanks or quotes quoted as a
// command line reads it.
inline std::string state_list_text(const nlohmann::json& doc, const char* key,
                                   std::initializer_list<const char*> fields) {
    std::string out;
    if (!doc.is_object() || !doc.contains(key) || !doc[key].is_array()) return out;
    for (const nlohmann::json& entry : doc[key]) {
        std::string line;
        for (const char* field : fields) {
            std::string word = "-";
            if (entry.is_object() && entry.contains(field)) {
                const nlohmann::json& v = entry[field];
                word = v.is_string()
                           ? v.get<std::string>()
                           : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
            if (word.empty() || word.find_first_of(" \t\"'\\") != std::string::npos) {
                std::string quoted = "\"";
                for (char c : word)
                    quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
                word = quoted + "\"";
            }
            line += (line.empty() ? "" : " ") + word;
        }
        out += line + "\n";
    }
    return out;
}

inline std::string state_list_lines(const std::string& state, const std::string& name,
                                    const char* key, std::initializer_list<const char*> fields) {
    return state_list_text(read_state_document(state, name), key, fields);
}

// The tool log's lines of one tool ("MS NAME ARGS..."), or every line for an empty name.
inline std::string tool_log_lines(const std::string& text, const std::string& tool) {
    std::string out;
    for (size_t start = 0; start < text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(start, nl - start);
        start = nl + 1;
        const size_t sp = line.find(' ');
        const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (tool.empty() || rest.substr(0, rest.find(' ')) == tool) out += line + "\n";
    }
    return out;
}

}  // namespace phonesim
