// Reading a device's own keys from the resolved profile document without trusting
// their types: a key that is missing, null or of another type gives the fallback.
// Shared by the devices, the phone's tools and the libraries that run in the program.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace phonesim {

// An object member, or an empty object.
inline nlohmann::json profile_section(const nlohmann::json& doc, const char* key) {
    if (!doc.is_object()) return nlohmann::json::object();
    auto it = doc.find(key);
    return it != doc.end() && it->is_object() ? *it : nlohmann::json::object();
}

template <typename T>
T value_or(const nlohmann::json& obj, const char* key, T fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->template get<bool>() : fallback;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return it->is_number() ? it->template get<T>() : fallback;
    } else {
        return it->is_string() ? it->template get<T>() : fallback;
    }
}

// One digit of a profile text that gives bytes in hex, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace phonesim
