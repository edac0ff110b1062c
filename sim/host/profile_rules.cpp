#include "profile_rules.h"

#include <math.h>

namespace phonesim {

namespace {

using nlohmann::json;

bool refuse(std::string* want, std::string what) {
    *want = std::move(what);
    return false;
}

// The value as a reader of the error sees it, cut short where it is long.
std::string shown(const json& value) {
    std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 60) text = text.substr(0, 57) + "...";
    return text;
}

}  // namespace

ValueRule boolean_value() {
    return ValueRule([](const json& v, std::string*, std::string* want) {
        return v.is_boolean() || refuse(want, "true or false");
    });
}

ValueRule whole_number(long long lo, long long hi) {
    return ValueRule([lo, hi](const json& v, std::string*, std::string* want) {
        const bool fits =
            (v.is_number_unsigned() && v.get<unsigned long long>() <= static_cast<unsigned long long>(hi) &&
             (lo <= 0 || v.get<unsigned long long>() >= static_cast<unsigned long long>(lo))) ||
            (v.is_number_integer() && !v.is_number_unsigned() && v.get<long long>() >= lo &&
             v.get<long long>() <= hi);
        return fits || refuse(want, "a whole number from " + std::to_string(lo) + " to " +
                                        std::to_string(hi));
    });
}

ValueRule real_number(double lo, double hi) {
    return ValueRule([lo, hi](const json& v, std::string*, std::string* want) {
        const bool fits = v.is_number() && isfinite(v.get<double>()) && v.get<double>() >= lo &&
                          v.get<double>() <= hi;
        char range[96];
        snprintf(range, sizeof range, "a number from %g to %g", lo, hi);
        return fits || refuse(want, range);
    });
}

ValueRule text_value(size_t max_bytes, bool one_line) {
    return ValueRule([max_bytes, one_line](const json& v, std::string*, std::string* want) {
        const std::string what = std::string(one_line ? "one line of text" : "a text") +
                                 " of at most " + std::to_string(max_bytes) + " bytes";
        if (!v.is_string()) return refuse(want, what);
        const std::string& s = v.get_ref<const std::string&>();
        return (s.size() <= max_bytes && (!one_line || s.find_first_of("\r\n") == std::string::npos)) ||
               refuse(want, what);
    });
}

ValueRule one_of(std::vector<std::string> allowed) {
    return ValueRule([allowed](const json& v, std::string*, std::string* want) {
        for (const std::string& a : allowed)
            if (v.is_string() && v.get_ref<const std::string&>() == a) return true;
        std::string what;
        for (size_t i = 0; i < allowed.size(); ++i)
            what += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + ("\"" + allowed[i] + "\"");
        return refuse(want, what);
    });
}

ValueRule list_of(ValueRule element, size_t max_items, size_t min_items) {
    return ValueRule([element, max_items, min_items](const json& v, std::string* at,
                                                     std::string* want) {
        if (!v.is_array() || v.size() > max_items || v.size() < min_items)
            return refuse(want, min_items == max_items
                                    ? "a list of " + std::to_string(max_items) + " items"
                                    : "a list of " + std::to_string(min_items) + " to " +
                                          std::to_string(max_items) + " items");
        for (size_t i = 0; i < v.size(); ++i) {
            std::string below;
            if (!element.check(v[i], &below, want)) {
                *at = "[" + std::to_string(i) + "]" + below;
                return false;
            }
        }
        return true;
    });
}

ValueRule map_of(ValueRule value) {
    return ValueRule([value](const json& v, std::string* at, std::string* want) {
        if (!v.is_object()) return refuse(want, "an object");
        for (auto it = v.begin(); it != v.end(); ++it) {
            std::string below;
            if (!value.check(it.value(), &below, want)) {
                *at = "." + it.key() + below;
                return false;
            }
        }
        return true;
    });
}

ValueRule object_of(std::vector<std::pair<std::string, ValueRule>> fields) {
    return ValueRule([fields](const json& v, std::string* at, std::string* want) {
        std::string names;
        for (const auto& f : fields) names += (names.empty() ? "" : ", ") + f.first;
        if (!v.is_object()) return refuse(want, "an object of " + names);
        for (auto it = v.begin(); it != v.end(); ++it) {
            const ValueRule* rule = nullptr;
            for (const auto& f : fields)
                if (f.first == it.key()) rule = &f.second;
            std::string below;
            if (!rule) {
                *at = "." + it.key();
                return refuse(want, "one of the fields " + names + ", and it is none");
            }
            if (!rule->check(it.value(), &below, want)) {
                *at = "." + it.key() + below;
                return false;
            }
        }
        return true;
    });
}

ValueRule either(std::vector<ValueRule> rules, std::string what) {
    return ValueRule([rules, what](const json& v, std::string*, std::string* want) {
        for (const ValueRule& r : rules) {
            std::string at, ignored;
            if (r.check(v, &at, &ignored)) return true;
        }
        return refuse(want, what);
    });
}

ValueRule scalar_value() {
    return ValueRule([](const json& v, std::string*, std::string* want) {
        return v.is_primitive() || refuse(want, "a text, a number, true, false or null");
    });
}

bool ProfileRules::check(const Profile& profile, std::string* error) const {
    auto where = [&](const std::string& key) {
        auto it = profile.origin.find(key);
        if (it == profile.origin.end()) it = profile.origin.find(key.substr(0, key.find('.')));
        return it == profile.origin.end() ? std::string("the profile") : it->second;
    };
    auto apply = [&](const std::string& key, const ValueRule& rule, const json& value) {
        std::string at, want;
        if (rule.check(value, &at, &want)) return true;
        // The element that broke the rule, found again by its path below the key.
        const json* bad = &value;
        try {
            if (!at.empty()) {
                std::string pointer;
                for (size_t i = 0; i < at.size();) {
                    size_t end = at.find_first_of(".[", i + 1);
                    if (end == std::string::npos) end = at.size();
                    std::string part = at.substr(i + 1, end - i - 1);
                    if (at[i] == '[') part.pop_back();
                    for (size_t p = 0; (p = part.find('~', p)) != std::string::npos; p += 2)
                        part.replace(p, 1, "~0");
                    for (size_t p = 0; (p = part.find('/', p)) != std::string::npos; p += 2)
                        part.replace(p, 1, "~1");
                    pointer += "/" + part;
                    i = end;
                }
                const json* found = &value.at(json::json_pointer(pointer));
                bad = found;
            }
        } catch (const json::exception&) {
            // An unknown field names itself: no value below it to show.
        }
        *error = "profile key \"" + key + at + "\" in " + where(key) + " must be " + want +
                 ", not " + shown(*bad);
        return false;
    };
    for (auto it = profile.raw.begin(); it != profile.raw.end(); ++it) {
        const std::string& key = it.key();
        if (it.value().is_null()) continue;
        auto rule = rules_.find(key);
        if (rule != rules_.end()) {
            if (!apply(key, rule->second, it.value())) return false;
            continue;
        }
        auto first = rules_.lower_bound(key + ".");
        const bool section = first != rules_.end() && first->first.compare(0, key.size() + 1, key + ".") == 0;
        if (!section) continue;
        if (!it.value().is_object()) {
            *error = "profile key \"" + key + "\" in " + where(key) + " must be an object, not " +
                     shown(it.value());
            return false;
        }
        auto any = rules_.find(key + ".*");
        for (auto sub = it.value().begin(); sub != it.value().end(); ++sub) {
            if (sub.value().is_null()) continue;  // the key left out
            const std::string full = key + "." + sub.key();
            auto r = rules_.find(full);
            if (r == rules_.end()) r = any;
            if (r != rules_.end() && !apply(full, r->second, sub.value())) return false;
        }
    }
    return true;
}

}  // namespace phonesim
