// Files of the phone's own state directory (/dev/.phonesim) that a device shares with
// the libraries and tools acting for it inside the phone: documents it replaces whole
// (the air of the radios), and records they append to, which its commands print.
#pragma once

#include <stdio.h>

#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "host/profile_value.h"
#include "host/sandbox.h"

namespace phonesim {

inline std::string state_path(const std::string& name) {
    return "dev/.phonesim/" + name;
}

// Replaces a state document in one step, so a reader inside the phone sees the old one
// or the new one, never half of either.
inline bool write_state_document(const std::string& root, const std::string& name,
                                 const nlohmann::json& doc, std::string* error) {
    std::string text;
    try {
        text = doc.dump(2) + "\n";
    } catch (const nlohmann::json::type_error&) {
        // A name or text given to a command that is not UTF-8: the document stays as it was.
        *error = "names and texts must be UTF-8, and one given is not";
        return false;
    }
    const std::string tmp = state_path(name + ".new");
    if (!write_root_file(root, tmp, text, false, error)) return false;
    if (rename((root + "/" + tmp).c_str(), (root + "/" + state_path(name)).c_str()) != 0) {
        *error = "cannot replace " + state_path(name);
        return false;
    }
    return true;
}

inline nlohmann::json read_state_document(const std::string& root, const std::string& name) {
    std::ifstream in(root + "/" + state_path(name));
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_discarded() ? nlohmann::json(nullptr) : doc;
}

inline std::string read_state_text(const std::string& root, const std::string& name) {
    std::ifstream in(root + "/" + state_path(name));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Changes the list under `key` of a state document ({"key": [...]}) in place.
template <typename Change>
bool change_state_list(const std::string& root, const std::string& name, const char* key,
                       Change change, std::string* error) {
    nlohmann::json doc = read_state_document(root, name);
    nlohmann::json list = doc.is_object() && doc.contains(key) && doc[key].is_array()
                              ? doc[key]
                              : nlohmann::json::array();
    change(list);
    return write_state_document(root, name, nlohmann::json{{key, list}}, error);
}

// The list under `key` of a state document as text, an entry a line: its fields in
// the order named, a missing one as "-", a text with blanks or quotes quoted as a
// command line reads it.
inline std::string state_list_lines(const std::string& root, const std::string& name,
                                    const char* key, std::initializer_list<const char*> fields) {
    const nlohmann::json doc = read_state_document(root, name);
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

}  // namespace phonesim
