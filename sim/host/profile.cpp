// Hardware profiles: JSON documents in sim/profiles, optionally built on a base profile.
#include "profile.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#ifndef PHONESIM_PROFILE_DIR
// The value must stay a string literal, as profile_names joins it to others at compile time. The
// default is relative, so it depends on the working directory.
#define PHONESIM_PROFILE_DIR "sim/profiles"
#endif

namespace phonesim {

namespace {

using nlohmann::json;

// The depth starts at 0 and 8 still passes, so a chain may hold nine documents. A profile that
// names itself as its base ends at this limit too.
constexpr int kMaxBaseDepth = 8;

// "phone.json" and "dir/phone" are paths, "phone" is a name looked up in the profile directory.
// The suffix alone, ".json", counts as a name.
bool is_path(const std::string& s) {
    return s.find('/') != std::string::npos ||
           (s.size() > 5 && s.compare(s.size() - 5, 5, ".json") == 0);
}

// Gives resolve the directory that a relative "base" path starts from: "a/b.json" gives "a", and
// "b.json" gives ".".
std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// "line L, column C: what was wrong", at the last character the parser read or just
// past the end (its own count slips where a token ends a line).
std::string syntax_error(const std::string& text, const json::parse_error& e) {
    const size_t at = std::min<size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
    const size_t line = 1 + std::count(text.begin(), text.begin() + at, '\n');
    // The search starts one before at, so a newline that is itself the fault belongs to the line
    // it ends. At 0 there is nothing before, and at - 1 would wrap round and search the whole
    // text.
    const size_t nl = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    const size_t column = nl == std::string::npos ? at + 1 : at - nl;
    // e.what(): "[json.exception.parse_error.101] parse error at line 3, column 0: ..."
    std::string what = e.what();
    // Drops the library's own prefix with its position. If the wording has no "column ", both
    // searches find nothing and the whole message stays.
    size_t colon = what.find(": ", what.find("column "));
    if (colon != std::string::npos) what = what.substr(colon + 2);
    return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
}

bool read_document(const std::string& path, json* doc, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read profile " + path + ": " + strerror(errno);
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        *doc = json::parse(text.str());
    } catch (const json::parse_error& e) {
        *error = "profile " + path + " is not valid JSON: " + syntax_error(text.str(), e);
        return false;
    } catch (const json::exception& e) {
        // A number beyond what a double holds, say: the parser gives no position.
        std::string what = e.what();
        // The message starts with an identifier in brackets, which is cut off here.
        size_t end = what.find("] ");
        *error = "profile " + path + " is not valid JSON: " +
                 (end == std::string::npos ? what : what.substr(end + 2));
        return false;
    }
    // A list or a bare number is valid JSON as well, but resolve sets doc["name"] and merges by
    // key, which needs an object.
    if (!doc->is_object()) {
        *error = "profile " + path + " is not a JSON object";
        return false;
    }
    return true;
}

// The names of the profiles beside the program, for a name that is none of them.
std::string profile_names() {
    std::vector<std::string> names;
    if (DIR* dir = opendir(PHONESIM_PROFILE_DIR)) {
        while (dirent* e = readdir(dir)) {
            std::string f = e->d_name;
            // The suffix is cut so that the list shows names in the form resolve accepts: "a.json"
            // is listed as "a".
            if (f.size() > 5 && f.compare(f.size() - 5, 5, ".json") == 0)
                names.push_back(f.substr(0, f.size() - 5));
        }
        closedir(dir);
    }
    // Reached when the directory cannot be opened and also when it holds no profile. The text
    // completes the caller's "the profiles are ...".
    if (names.empty()) return "missing (no " PHONESIM_PROFILE_DIR ")";
    // readdir gives no fixed order, so the names are sorted to keep the message stable.
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// Resolves "base" chains: the base document first, this one merged over it.
void note_origin(const std::string& key, const json& value, const std::string& where,
                 std::map<std::string, std::string>* origin) {
    (*origin)[key] = where;
    // Members are recorded one level down as "section.key", the form check_profile_keys looks up.
    // Anything nested deeper is covered by the entry above it.
    if (value.is_object())
        for (auto it = value.begin(); it != value.end(); ++it)
            (*origin)[key + "." + it.key()] = where;
}

// Calls itself for the base before it merges, so the deepest base is laid down first and each
// profile above it overrides both values and origins. *out is assigned only on success, while
// origin may already hold entries from a base when a later step fails.
bool resolve(const std::string& name_or_path, const std::string& relative_to, int depth,
             json* out, std::map<std::string, std::string>* origin, std::string* error) {
    if (depth > kMaxBaseDepth) {
        *error = "profile base chain too deep (a loop?) at " + name_or_path;
        return false;
    }
    std::string path;
    if (is_path(name_or_path)) {
        // The path given by the caller comes with an empty relative_to and is used as it stands.
        // One in "base" starts from the directory of the profile naming it: "../b.json" in
        // "p/a.json" opens "p/../b.json".
        path = name_or_path[0] == '/' || relative_to.empty() ? name_or_path
                                                             : relative_to + "/" + name_or_path;
    } else {
        path = std::string(PHONESIM_PROFILE_DIR) + "/" + name_or_path + ".json";
    }
    json doc;
    // Only a bare name gets the list of profiles. A path that does not exist fails in
    // read_document, with the system's reason.
    if (!is_path(name_or_path) && access(path.c_str(), F_OK) != 0) {
        *error = "no profile named \"" + name_or_path + "\"; the profiles are " +
                 profile_names() + " (or give a JSON file's path)";
        return false;
    }
    if (!read_document(path, &doc, error)) return false;
    // Filled in before the merge, or a profile without a name would take over the name of its
    // base.
    if (!doc.contains("name"))
        doc["name"] = is_path(name_or_path) ? path : name_or_path;
    if (doc.contains("base")) {
        if (!doc["base"].is_string()) {
            *error = "profile " + path + ": \"base\" must be a profile name";
            return false;
        }
        json base;
        if (!resolve(doc["base"].get<std::string>(), dir_of(path), depth + 1, &base, origin,
                     error))
            return false;
        // "base" has done its work, and left in it would reach the merged document and be checked
        // there like a phone key.
        doc.erase("base");
        // Runs after the base has recorded its own origins, so a key set in both is credited to
        // this document, whose value wins.
        for (auto it = doc.begin(); it != doc.end(); ++it)
            note_origin(it.key(), it.value(), "profile " + path, origin);
        // A merge patch joins objects key by key, replaces lists whole and drops keys set to null.
        // A base with files "a" and a profile with files "b" give both, but an "input" list here
        // replaces all the devices of the base.
        base.merge_patch(doc);
        *out = std::move(base);
        return true;
    }
    for (auto it = doc.begin(); it != doc.end(); ++it)
        note_origin(it.key(), it.value(), "profile " + path, origin);
    *out = std::move(doc);
    return true;
}

// Typed field readers: absent keys keep the default, a wrong type is an error.
struct Reader {
    // Held by reference, so the document must outlive the Reader. As it is const, doc[key] must
    // not be used for an absent key, which is why the getters ask contains first.
    const json& doc;
    std::string where;
    std::string* error;
    // Where each top-level key was set, when it is known: the error names it.
    const std::map<std::string, std::string>* origin = nullptr;

    bool fail(const std::string& key, const char* what) {
        // The empty iterator only gives the expression a type. It is not compared when origin is
        // null, because the pointer is tested first.
        auto it = origin ? origin->find(key) : std::map<std::string, std::string>::const_iterator();
        if (origin && it != origin->end())
            *error = "profile key \"" + key + "\" in " + it->second + " must be " + what;
        else
            *error = where + ": \"" + key + "\" must be " + what;
        return false;
    }
    // Like the other getters, returns true without touching *v when the key is absent, so the
    // default already in the struct stands. False means *error is set.
    bool get(const char* key, bool* v) {
        if (!doc.contains(key)) return true;
        if (!doc[key].is_boolean()) return fail(key, "true or false");
        *v = doc[key].get<bool>();
        return true;
    }
    bool get(const char* key, long* v, long lo, long hi) {
        if (!doc.contains(key)) return true;
        // Signed and unsigned integers both pass, while 480.0 is a floating-point number and is
        // refused.
        if (!doc[key].is_number_integer()) return fail(key, "an integer");
        // An unsigned number beyond long would wrap into range ("18446744073709551615"
        // read as -1).
        if (doc[key].is_number_unsigned() && doc[key].get<unsigned long>() > LONG_MAX)
            return fail(key, ("between " + std::to_string(lo) + " and " + std::to_string(hi)).c_str());
        long n = doc[key].get<long>();
        if (n < lo || n > hi)
            return fail(key, ("between " + std::to_string(lo) + " and " + std::to_string(hi)).c_str());
        *v = n;
        return true;
    }
    // Starts from the current value, so an absent key writes the same value back. The cast loses
    // nothing as long as lo and hi lie within int, and callers must keep to that.
    bool get(const char* key, int* v, long lo, long hi) {
        long n = *v;
        if (!get(key, &n, lo, hi)) return false;
        *v = static_cast<int>(n);
        return true;
    }
    bool get(const char* key, std::string* v) {
        // Null counts as absent for strings only, so the override arch=null leaves the default
        // arch. A null boolean or integer is a wrong type.
        if (!doc.contains(key) || doc[key].is_null()) return true;
        if (!doc[key].is_string()) return fail(key, "a string");
        *v = doc[key].get<std::string>();
        return true;
    }
};

// Returns -1 for an unknown name, which no axis code can be. An axis not in this table can still
// be given by its number.
int abs_code_by_name(const std::string& name) {
    static const struct {
        const char* name;
        int code;
    } kCodes[] = {
        {"ABS_X", 0x00},           {"ABS_Y", 0x01},           {"ABS_Z", 0x02},
        {"ABS_MT_SLOT", 0x2f},     {"ABS_MT_TOUCH_MAJOR", 0x30},
        {"ABS_MT_WIDTH_MAJOR", 0x32}, {"ABS_MT_POSITION_X", 0x35},
        {"ABS_MT_POSITION_Y", 0x36}, {"ABS_MT_TRACKING_ID", 0x39},
        {"ABS_MT_PRESSURE", 0x3a},
    };
    for (const auto& c : kCodes)
        if (name == c.name) return c.code;
    return -1;
}

// Fills dev field by field over its defaults, so after a failure it is half filled and the caller
// must drop it.
bool read_input_device(const json& d, const std::string& where, InputDeviceProfile* dev,
                       std::string* error) {
    if (!d.is_object()) {
        *error = where + " must be an object";
        return false;
    }
    Reader r{d, where, error};
    if (!r.get("node", &dev->node) || !r.get("name", &dev->name) || !r.get("kind", &dev->kind) ||
        !r.get("protocol", &dev->protocol))
        return false;
    // The leading dot rules out "." and ".." along with hidden names. An empty node is refused as
    // well, whether it was set so or left so.
    if (dev->node.empty() || dev->node.find('/') != std::string::npos || dev->node[0] == '.') {
        *error = where + ": \"node\" must be a plain file name such as \"event0\"";
        return false;
    }
    static const char* const kKinds[] = {"keypad", "touch", "headset", "rel"};
    bool known_kind = false;
    for (const char* k : kKinds) known_kind = known_kind || dev->kind == k;
    if (!known_kind) {
        *error = where + ": unknown \"kind\" \"" + dev->kind +
                 "\" (one of keypad, touch, headset, rel)";
        return false;
    }
    if (dev->protocol != "A" && dev->protocol != "B") {
        *error = where + ": \"protocol\" must be \"A\" or \"B\"";
        return false;
    }
    // The flag tells a device with an empty key map from one with none: an empty string sets it,
    // null or an absent key does not.
    if (d.contains("virtual_keys") && !d["virtual_keys"].is_null()) {
        if (!r.get("virtual_keys", &dev->virtual_keys)) return false;
        dev->has_virtual_keys = true;
    }
    if (d.contains("abs")) {
        if (!d["abs"].is_array()) {
            *error = where + ": \"abs\" must be a list of axes";
            return false;
        }
        for (size_t i = 0; i < d["abs"].size(); i++) {
            const json& a = d["abs"][i];
            std::string awhere = where + ".abs[" + std::to_string(i) + "]";
            if (!a.is_object()) {
                *error = awhere + " must be an object";
                return false;
            }
            AbsAxis axis;
            // A string is looked up by name, and anything else goes through the number reader,
            // which accepts 0 to 0x3f and keeps the default code when the key is absent.
            if (a.contains("code") && a["code"].is_string()) {
                axis.code = abs_code_by_name(a["code"].get<std::string>());
                if (axis.code < 0) {
                    *error = awhere + ": unknown axis " + a["code"].get<std::string>();
                    return false;
                }
            } else {
                Reader ar{a, awhere, error};
                if (!ar.get("code", &axis.code, 0, 0x3f)) return false;
            }
            Reader ar{a, awhere, error};
            if (!ar.get("min", &axis.min, INT32_MIN, INT32_MAX) ||
                !ar.get("max", &axis.max, INT32_MIN, INT32_MAX) ||
                !ar.get("value", &axis.value, INT32_MIN, INT32_MAX))
                return false;
            dev->abs.push_back(axis);
        }
    }
    return true;
}

}  // namespace

namespace {

// Works on a local Profile and moves it out at the end, so *out keeps its old value on any
// failure. origin may be null, and errors then name the profile instead of the place a key was
// set.
bool read_profile(const json& doc, const std::map<std::string, std::string>* origin, Profile* out,
                  std::string* error) {
    Profile p;
    if (!doc.is_object()) {
        *error = "a profile must be a JSON object";
        return false;
    }
    std::string where = "profile";
    // The name is read first so that the messages below can carry it.
    if (doc.contains("name") && doc["name"].is_string()) {
        p.name = doc["name"].get<std::string>();
        where = "profile " + p.name;
    }
    Reader r{doc, where, error, origin};
    // The limits on xres and yres also bound the page size: 8192 by 8192 at 4 bytes is 268435456
    // bytes, and two such pages still fit a 32-bit long.
    if (!r.get("xres", &p.xres, 1, 8192) || !r.get("yres", &p.yres, 1, 8192) ||
        !r.get("bits_per_pixel", &p.bits_per_pixel, 1, 32) ||
        !r.get("smem_len", &p.smem_len, 0, 1L << 30) ||
        !r.get("has_framebuffer", &p.has_framebuffer) ||
        !r.get("framebuffer_ioctls_fail", &p.framebuffer_ioctls_fail) ||
        !r.get("pan_fails", &p.pan_fails) || !r.get("has_tty0", &p.has_tty0) ||
        !r.get("kdsetmode_fails", &p.kdsetmode_fails) ||
        !r.get("reboot_refused", &p.reboot_refused) || !r.get("productinfo", &p.productinfo) ||
        !r.get("arch", &p.arch))
        return false;
    if (p.arch != "host" && p.arch != "arm32") {
        *error = where + ": \"arch\" must be \"host\" or \"arm32\"";
        return false;
    }
    // The range check above lets through values such as 8 or 17, and this narrows them to the
    // three depths supported.
    if (p.bits_per_pixel != 16 && p.bits_per_pixel != 24 && p.bits_per_pixel != 32) {
        *error = where + ": \"bits_per_pixel\" must be 16, 24 or 32";
        return false;
    }
    if (p.productinfo != "present" && p.productinfo != "missing" && p.productinfo != "readonly") {
        *error = where + ": \"productinfo\" must be \"present\", \"missing\" or \"readonly\"";
        return false;
    }
    if (doc.contains("input")) {
        if (!doc["input"].is_array()) {
            *error = where + ": \"input\" must be a list of devices";
            return false;
        }
        for (size_t i = 0; i < doc["input"].size(); i++) {
            InputDeviceProfile dev;
            // The index goes into the text, so a bad axis is reported as, for example, "profile
            // NAME.input[0].abs[1]".
            if (!read_input_device(doc["input"][i], where + ".input[" + std::to_string(i) + "]",
                                   &dev, error))
                return false;
            p.input.push_back(std::move(dev));
        }
    }
    if (doc.contains("input_other")) {
        const json& o = doc["input_other"];
        if (!o.is_array()) {
            *error = where + ": \"input_other\" must be a list of names";
            return false;
        }
        for (const json& e : o) {
            // The type is tested first because get<std::string> throws on anything that is not a
            // string.
            if (!e.is_string() || e.get<std::string>().empty() ||
                e.get<std::string>().find('/') != std::string::npos) {
                *error = where + ": \"input_other\" entries must be plain file names";
                return false;
            }
            p.input_other.push_back(e.get<std::string>());
        }
    }
    if (doc.contains("files")) {
        const json& f = doc["files"];
        if (!f.is_object()) {
            *error = where + ": \"files\" must map phone-root paths to contents";
            return false;
        }
        for (auto it = f.begin(); it != f.end(); ++it) {
            if (!it.value().is_string()) {
                *error = where + ": contents of file \"" + it.key() + "\" must be a string";
                return false;
            }
            p.files[it.key()] = it.value().get<std::string>();
        }
    }
    // The whole document is kept, including keys not read here, and check_profile_keys walks it
    // later.
    p.raw = doc;
    *out = std::move(p);
    return true;
}

}  // namespace

bool profile_from_json(const json& doc, Profile* out, std::string* error) {
    return read_profile(doc, nullptr, out, error);
}

namespace {

// The library checks the encoding when it writes text out, not when it stores a string, so a trial
// dump is the test. Bad bytes raise type_error.
bool is_utf8(const std::string& text) {
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

}  // namespace

// Overrides are applied in the order given, a later one winning, and before the fields are read,
// so they pass the same type and range checks as values from a file.
bool load_profile(const std::string& name_or_path, const std::vector<std::string>& overrides,
                  Profile* out, std::string* error) {
    json doc;
    std::map<std::string, std::string> origin;
    if (!resolve(name_or_path, "", 0, &doc, &origin, error)) return false;
    for (const std::string& o : overrides) {
        // The split is at the first "=", so a value may hold more of them: "a=b=c" sets a to
        // "b=c".
        size_t eq = o.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "profile override \"" + o + "\" is not KEY=VALUE";
            return false;
        }
        // The profile is written into the phone root as JSON text, which holds UTF-8 only.
        if (!is_utf8(o)) {
            *error = "profile override \"" + o + "\" is not UTF-8 text";
            return false;
        }
        std::string key = o.substr(0, eq);
        std::string value = o.substr(eq + 1);
        // The value is tried as JSON without exceptions, and text that does not parse is kept as a
        // string. "xres=720" gives a number, "arch=arm32" a string, and digits meant as a string
        // need quotes inside the value.
        json v = json::parse(value, nullptr, false);
        if (v.is_discarded()) v = value;
        // SECTION.KEY sets one key of a section and keeps the rest of it.
        const size_t dot = key.find('.');
        if (dot == std::string::npos) {
            // A key without a dot replaces the whole value, sections included: "files={}" drops
            // every file the profile listed.
            doc[key] = v;
            note_origin(key, v, "--set " + o, &origin);
            continue;
        }
        // Only the first dot splits, so the rest may contain dots: "files.etc/a.txt=x" sets the
        // key "etc/a.txt" of "files".
        const std::string section = key.substr(0, dot);
        if (section.empty() || dot + 1 == key.size()) {
            *error = "profile override \"" + o + "\" names no SECTION.KEY";
            return false;
        }
        // Indexing creates an absent section as null, which the next line turns into an empty
        // object.
        json& target = doc[section];
        if (target.is_null()) target = json::object();
        if (!target.is_object()) {
            *error = "profile override \"" + o + "\": \"" + section + "\" is no section";
            return false;
        }
        target[key.substr(dot + 1)] = v;
        // emplace leaves an existing origin alone, as the section's other keys still come from
        // there. Only a section this override creates is credited to it, while the key itself is
        // always credited to the override.
        origin.emplace(section, "--set " + o);
        origin[key] = "--set " + o;
    }
    if (!read_profile(doc, &origin, out, error)) return false;
    // Must follow read_profile, which replaces *out whole and still uses origin for its errors.
    out->origin = std::move(origin);
    return true;
}

const char* profile_dir() { return PHONESIM_PROFILE_DIR; }

// Checks the names that the typed readers pass over in silence. An entry of known is "KEY",
// "SECTION.KEY", or "SECTION.*" for a section whose members may have any name.
bool check_profile_keys(const Profile& profile, const std::vector<std::string>& known,
                        std::string* error) {
    // The keys profile_from_json reads itself, and the one that only describes.
    static const char* const kOwn[] = {
        "name", "description", "xres", "yres", "bits_per_pixel", "smem_len",
        "has_framebuffer", "framebuffer_ioctls_fail", "pan_fails", "has_tty0",
        "kdsetmode_fails", "reboot_refused", "productinfo", "arch", "input", "input_other",
        "files.*"};
    std::set<std::string> keys(known.begin(), known.end());
    keys.insert(std::begin(kOwn), std::end(kOwn));
    std::set<std::string> sections;
    // Whatever stands before a first dot is a section, so "files.*" makes "files" one even though
    // it is not listed by itself.
    for (const std::string& k : keys)
        if (size_t dot = k.find('.'); dot != std::string::npos) sections.insert(k.substr(0, dot));
    auto where = [&](const std::string& key) {
        auto it = profile.origin.find(key);
        return it == profile.origin.end() ? std::string("the profile") : it->second;
    };
    for (auto it = profile.raw.begin(); it != profile.raw.end(); ++it) {
        const std::string& key = it.key();
        const bool section = sections.count(key) != 0;
        if (!section && !keys.count(key)) {
            *error = "unknown profile key \"" + key + "\" in " + where(key) +
                     ": nothing in the phone reads it";
            return false;
        }
        // Nothing to check below a plain key, a section whose value is not an object, or one with
        // a "*" entry.
        if (!section || !it.value().is_object() || keys.count(key + ".*")) continue;
        for (auto sub = it.value().begin(); sub != it.value().end(); ++sub) {
            const std::string full = key + "." + sub.key();
            if (keys.count(full)) continue;
            std::string names;
            // The dot is part of the comparison, so section "a" does not pick up the keys of
            // section "ab".
            for (const std::string& k : keys)
                if (k.compare(0, key.size() + 1, key + ".") == 0)
                    names += (names.empty() ? "" : ", ") + k.substr(key.size() + 1);
            *error = "unknown profile key \"" + full + "\" in " + where(full) + " (the keys of " +
                     key + ": " + names + ")";
            return false;
        }
    }
    return true;
}

bool load_profile(const std::string& name_or_path, Profile* out, std::string* error) {
    return load_profile(name_or_path, {}, out, error);
}

// 24-bit pixels take 4 bytes here, like 32-bit ones: 480 by 800 gives 1536000 bytes at 24 or 32
// bits and 768000 at 16. Widening comes before the multiplication so that it is done in long.
long profile_page_bytes(const Profile& profile) {
    long bytes_per_pixel = profile.bits_per_pixel == 16 ? 2 : 4;
    return static_cast<long>(profile.xres) * profile.yres * bytes_per_pixel;
}

// A smem_len of 0 means not set, and the memory is then two pages: 3072000 bytes for 480 by 800 at
// 32 bits. A value given in the profile is used as it is.
long profile_smem_len(const Profile& profile) {
    return profile.smem_len > 0 ? profile.smem_len : 2 * profile_page_bytes(profile);
}

}  // namespace phonesim
