// What each profile value may be: its type, its range, the fields of its objects. Every
// device gives the rules of the keys it reads (Device::profile_rules), and the phone
// checks the whole profile against them once, when it loads, naming the key and the
// file or --set it came from. So no reader of a value, on the host or inside the phone,
// meets a type it does not expect or a number it cannot hold.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/profile.h"

namespace phonesim {

class ValueRule {
  public:
    // False for a value that breaks the rule: *at gets where below the value it breaks
    // ("[2].code"), *want what it must be there.
    using Check = std::function<bool(const nlohmann::json& value, std::string* at,
                                     std::string* want)>;
    ValueRule() = default;  // anything at all
    explicit ValueRule(Check check) : check_(std::move(check)) {}
    bool check(const nlohmann::json& value, std::string* at, std::string* want) const {
        return !check_ || check_(value, at, want);
    }

  private:
    Check check_;
};

ValueRule boolean_value();
ValueRule whole_number(long long lo, long long hi);
ValueRule real_number(double lo, double hi);
// Text of at most max_bytes; one_line: without a line break.
ValueRule text_value(size_t max_bytes = 1 << 20, bool one_line = false);
ValueRule one_of(std::vector<std::string> texts);
inline ValueRule one_of(std::initializer_list<const char*> texts) {
    return one_of(std::vector<std::string>(texts.begin(), texts.end()));
}
ValueRule list_of(ValueRule element, size_t max_items = 4096, size_t min_items = 0);
// An object of any keys, each value following the rule.
ValueRule map_of(ValueRule value);
// An object of these fields, each optional; another field is refused (a typo).
ValueRule object_of(std::vector<std::pair<std::string, ValueRule>> fields);
// The value follows one of the rules; want says what they allow together.
ValueRule either(std::vector<ValueRule> rules, std::string want);
// Text, a number, true or false, or null: what a reader takes as its text.
ValueRule scalar_value();
// The longest delay a profile gives a device, in milliseconds.
constexpr long long kMaxProfileDelayMs = 600000;
inline ValueRule delay_ms() { return whole_number(0, kMaxProfileDelayMs); }

class ProfileRules {
  public:
    // key: a top-level key ("battery_mv"), one key of a section ("modem.faults"), or
    // "SECTION.*" for every key of a section.
    void add(const std::string& key, ValueRule rule) { rules_[key] = std::move(rule); }
    bool has(const std::string& key) const { return rules_.count(key) != 0; }
    // Checks every value of the profile that has a rule (a null top-level value is the
    // key left out); false with the first fault, its key, where it was set, what it
    // must be and what it is.
    bool check(const Profile& profile, std::string* error) const;

  private:
    std::map<std::string, ValueRule> rules_;
};

}  // namespace phonesim
