/*
 * Turns the text of a captured input recording, as evemu-record, getevent or evtest prints it,
 * into a Recording of events, their sources and the axis ranges. parse_recording cuts the text
 * into lines and feeds them in order to one Parser, which offers each non-blank line to the three
 * formats' recognisers until one claims it. A recogniser's return value says whether the line is
 * its own; its ok flag says whether the line was good. Event lines of the three formats meet in
 * event(), where the first one fixes the format for the rest. finish() comes last, since it can
 * name the format only after the events are in.
 */
#include "recording.h"

#include <errno.h>
#include <linux/input.h>
#include <stdint.h>
#include <stdlib.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace phonesim {

namespace {

// The lookup table keeps views of these names, so they must live as long as the program; string
// literals do.
struct NamedCode {
    const char* name;
    int code;
};

// Made from the kernel's input-event-codes.h at configure time.
constexpr NamedCode kNames[] = {
#include "input_names.inc"
};

// Returns a view into the same text, nothing copied. The casts matter: isspace is undefined for a
// negative char, which a byte above 0x7F can be. The '\r' of a CRLF line goes here too.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The words are views into s, so they are good only as long as the text behind s.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
        size_t j = i;
        while (j < s.size() && !isspace(static_cast<unsigned char>(s[j]))) ++j;
        // With trailing blanks the last round finds no word and i == j; the test keeps an empty
        // word out of the list.
        if (j > i) words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

// Whole-word number parsers; false for anything else or a value beyond 32 bits.
bool parse_hex(std::string_view s, size_t max_digits, uint32_t* out) {
    // The digit limit is what prevents overflow: up to 8 digits fit in 32 bits, and callers pass 4
    // or 8. A sign or "0x" is refused, and *out is untouched on failure. "0035" gives 3 * 16 + 5 =
    // 53.
    if (s.empty() || s.size() > max_digits) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
        v = v * 16 + static_cast<uint32_t>(isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : (tolower(c) - 'a' + 10));
    }
    *out = v;
    return true;
}

bool parse_decimal(std::string_view s, long long* out) {
    // strtoll needs a terminated string, which a view is not, hence the copy. Twenty characters
    // are enough for the longest 64-bit value, "-9223372036854775808".
    std::string word(s);
    if (word.empty() || word.size() > 20) return false;
    char* end = nullptr;
    // strtoll sets errno only on overflow and never clears it, so an old ERANGE would refuse a
    // good number.
    errno = 0;
    long long v = strtoll(word.c_str(), &end, 10);
    if (*end || end == word.c_str() || errno == ERANGE) return false;
    *out = v;
    return true;
}

bool parse_int32(std::string_view s, int* out) {
    long long v;
    if (!parse_decimal(s, &v) || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// "SEC.USEC" as the tools print their stamps.
bool parse_time(std::string_view s, double* out) {
    // Without a dot, substr(0, npos) is the whole word and the stamp is whole seconds.
    size_t dot = s.find('.');
    long long sec, usec = 0;
    if (!parse_decimal(s.substr(0, dot), &sec) || sec < 0) return false;
    if (dot != std::string_view::npos) {
        std::string_view frac = s.substr(dot + 1);
        if (frac.empty() || frac.size() > 9 || !parse_decimal(frac, &usec) || usec < 0)
            return false;
        // The scale follows the number of digits, so leading zeros count: "12.000345" has the
        // fraction 345 over 10^6, and "1.5" has 5 over 10.
        double scale = 1;
        for (size_t i = 0; i < frac.size(); ++i) scale *= 10;
        *out = static_cast<double>(sec) + static_cast<double>(usec) / scale;
        return true;
    }
    *out = static_cast<double>(sec);
    return true;
}

// The name prefixes of each event type's codes.
bool code_name_fits(int type, std::string_view name) {
    // Codes of different types share numbers, so a name under the wrong type would pass as another
    // code: ABS_X and REL_X are both 0. A type without a prefix here takes its codes only as
    // numbers.
    switch (type) {
        case EV_SYN:
            return starts_with(name, "SYN_");
        case EV_KEY:
            return starts_with(name, "KEY_") || starts_with(name, "BTN_");
        case EV_REL:
            return starts_with(name, "REL_");
        case EV_ABS:
            return starts_with(name, "ABS_");
        case EV_MSC:
            return starts_with(name, "MSC_");
        case EV_SW:
            return starts_with(name, "SW_");
        case EV_LED:
            return starts_with(name, "LED_");
        case EV_SND:
            return starts_with(name, "SND_");
        case EV_REP:
            return starts_with(name, "REP_");
        default:
            return false;
    }
}

// None lasts until the first event; description lines do not choose a format.
enum class Family { None, Evemu, Getevent, Evtest };

const char* family_name(Family f) {
    switch (f) {
        case Family::Evemu:
            return "evemu-record";
        case Family::Getevent:
            return "getevent";
        case Family::Evtest:
            return "evtest";
        default:
            return "";
    }
}

// Call line() for each line in order, stop at the first false, then call finish() once. The
// Recording belongs to the caller and is filled as the lines come, so after an error it holds what
// was read before it.
class Parser {
  public:
    explicit Parser(Recording* out) : out_(out) {}

    // The line number and the error pointer are kept for fail(), which the recognisers reach at
    // any depth.
    bool line(std::string_view raw, size_t number, std::string* error) {
        number_ = number;
        error_ = error;
        std::string_view s = trim(raw);
        if (s.empty()) return true;
        bool ok = true;
        if (evemu(s, &ok) || evtest(s, &ok) || getevent(s, &ok)) return ok;
        // A line that no format claims is counted, not refused, so shell output around a capture
        // does no harm. The count is told only if no event was found.
        ++out_->skipped;
        return true;
    }

    bool finish(std::string* error) {
        // A recording with descriptions but no events fails too. If no line was skipped, the
        // message is that the recording is empty.
        if (out_->events.empty()) {
            *error = out_->skipped
                         ? "no input event in the recording (" + std::to_string(out_->skipped) +
                               " lines of no known format: evemu-record, getevent or "
                               "evtest)"
                         : "the recording is empty";
            return false;
        }
        out_->format = family_name(family_);
        // One name in place of a number, anywhere in the events, is enough for "getevent -l".
        if (family_ == Family::Getevent && labels_) out_->format += " -l";
        if (out_->sources.empty()) out_->sources.emplace_back();
        return true;
    }

  private:
    // Returns false so that a caller can report and give its result in one statement.
    bool fail(const std::string& why) {
        *error_ = "line " + std::to_string(number_) + ": " + why;
        return false;
    }

    // An "add device" line and the event lines with the same path get the same index. Sources are
    // only appended, so the indices stored in events stay good.
    int source_for(std::string_view path) {
        for (size_t i = 0; i < out_->sources.size(); ++i)
            if (out_->sources[i].path == path) return static_cast<int>(i);
        out_->sources.emplace_back();
        out_->sources.back().path = std::string(path);
        return static_cast<int>(out_->sources.size() - 1);
    }

    // evemu and evtest descriptions name no device path, so the first one makes source 0 here. Use
    // the reference at once: adding another source may move the list.
    RecordedSource& current_source() {
        if (out_->sources.empty()) out_->sources.emplace_back();
        return out_->sources[static_cast<size_t>(current_)];
    }

    // The one way into the event list. A refused event is not appended, and the checks come before
    // the casts to int, so a huge decimal type or code from evtest cannot wrap into range.
    bool event(Family family, bool timed, double time, int source, long long type, long long code,
               int value) {
        if (family_ != Family::None && family_ != family)
            return fail(std::string("a line of ") + family_name(family) + " in a recording of " +
                        family_name(family_));
        // The first event decides whether the recording has time stamps; getevent() holds its
        // later lines to that.
        if (family_ == Family::None) out_->timed = timed;
        family_ = family;
        // A gap beyond any real capture (a stamp garbled, or epoch times mixed with
        // times since boot) would make the replay wait for ages, or past what the clock
        // can count.
        if (timed && !out_->events.empty() &&
            std::fabs(time - out_->events.front().time) > kMaxRecordingSpan)
            return fail("time stamp " + std::to_string(static_cast<long long>(time)) +
                        " s lies more than 24 hours from the recording's first");
        if (type < 0 || type > EV_MAX)
            return fail("event type " + std::to_string(type) + " is no event type");
        // KEY_MAX is the end of the key codes, the widest range, and serves as the bound for every
        // type.
        if (code < 0 || code > KEY_MAX)
            return fail("event code " + std::to_string(code) + " is out of range");
        // Events without a device path carry source 0, which must exist even if no description
        // came before them.
        if (out_->sources.empty()) out_->sources.emplace_back();
        out_->events.push_back(
            {timed ? time : 0, source, static_cast<int>(type), static_cast<int>(code), value});
        return true;
    }

    // evemu-record: description lines "N: name", "A: code min max fuzz flat res", the
    // other letters' bit maps, and events "E: sec.usec type code value".
    bool evemu(std::string_view s, bool* ok) {
        // The strchr would also match a NUL in s[0], its terminator; parse_recording has refused
        // such lines before they get here.
        if (s.size() < 2 || s[1] != ':' || !strchr("NIPBALSE", s[0])) return false;
        if (s[0] == 'E' && starts_with(s, "E: ")) {
            std::string_view body = s.substr(3);
            // Drops the remark evemu-record puts after '#'. Type and code are hex but the value is
            // decimal: "E: 0.500000 0001 0072 1" is type 1, code 114, value 1 at 0.5 s.
            body = body.substr(0, body.find('#'));
            auto w = split_words(body);
            uint32_t type, code;
            double time;
            int value;
            if (w.size() != 4 || !parse_time(w[0], &time) || !parse_hex(w[1], 4, &type) ||
                !parse_hex(w[2], 4, &code) || !parse_int32(w[3], &value)) {
                *ok = fail("not an evemu event line (E: SEC.USEC TYPE CODE VALUE)");
                return true;
            }
            *ok = event(Family::Evemu, true, time, 0, type, code, value);
            return true;
        }
        if (s[0] == 'N') {
            current_source().name = std::string(trim(s.substr(2)));
        } else if (s[0] == 'A') {
            // The code is hex, the limits decimal: "A: 35 0 479 0 0 0" gives axis 53 the range 0
            // to 479. Words after the third are ignored, and a repeated axis replaces the earlier
            // range.
            auto w = split_words(s.substr(2));
            uint32_t code;
            int min, max;
            if (w.size() < 3 || !parse_hex(w[0], 4, &code) || !parse_int32(w[1], &min) ||
                !parse_int32(w[2], &max)) {
                *ok = fail("not an evemu axis line (A: CODE MIN MAX ...)");
                return true;
            }
            current_source().ranges[static_cast<int>(code)] = {min, max};
        }
        // The bit maps and other descriptions are claimed but not kept, so they do not count as
        // skipped.
        return true;
    }

    // evtest: "Event: time S.U, type T (EV_X), code C (NAME), value V", its SYN lines
    // "Event: time S.U, ---- SYN_REPORT ----", and the header's axis descriptions.
    bool evtest(std::string_view s, bool* ok) {
        if (starts_with(s, "Event: time ")) {
            std::string_view rest = s.substr(12);
            size_t comma = rest.find(',');
            double time;
            if (comma == std::string_view::npos ||
                !parse_time(trim(rest.substr(0, comma)), &time)) {
                *ok = fail("not an evtest event line (Event: time SEC.USEC, ...)");
                return true;
            }
            rest = trim(rest.substr(comma + 1));
            if (!starts_with(rest, "type ")) {
                // The synchronisation lines name their code between dashes or pluses.
                for (int code : {SYN_REPORT, SYN_CONFIG, SYN_MT_REPORT, SYN_DROPPED}) {
                    // Indexed by the code itself, so the order must be that of the kernel's
                    // numbers, SYN_REPORT = 0 to SYN_DROPPED = 3.
                    const char* names[] = {"SYN_REPORT", "SYN_CONFIG", "SYN_MT_REPORT",
                                           "SYN_DROPPED"};
                    std::string_view name = names[code];
                    size_t at = rest.find(name);
                    if (at != std::string_view::npos &&
                        (at + name.size() == rest.size() || rest[at + name.size()] == ' ')) {
                        *ok = event(Family::Evtest, true, time, 0, EV_SYN, code, 0);
                        return true;
                    }
                }
                *ok = fail("not an evtest event line (no type and no SYN_ code)");
                return true;
            }
            long long type = -1, code = -1;
            int value = 0;
            bool good = false;
            // type T (NAME), code C (NAME), value V
            auto field = [&](std::string_view key, std::string_view* text) {
                // Takes the text after the key up to a blank or comma. From "type 3 (EV_ABS), code
                // 53 (ABS_MT_POSITION_X), value 240" come 3, 53 and 240; the names in parentheses
                // are not checked against the numbers.
                size_t at = rest.find(key);
                if (at == std::string_view::npos) return false;
                std::string_view t = rest.substr(at + key.size());
                size_t end = t.find_first_of(" ,");
                *text = t.substr(0, end);
                return true;
            };
            std::string_view t, c, v;
            if (field("type ", &t) && field("code ", &c) && field("value ", &v))
                good = parse_decimal(t, &type) && parse_decimal(c, &code) && parse_int32(v, &value);
            if (!good) {
                *ok = fail("not an evtest event line (type T (NAME), code C (NAME), value V)");
                return true;
            }
            *ok = event(Family::Evtest, true, time, 0, type, code, value);
            return true;
        }
        if (starts_with(s, "Input device name: ")) {
            std::string_view name = trim(s.substr(19));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                name = name.substr(1, name.size() - 2);
            current_source().name = std::string(name);
            return true;
        }
        if (starts_with(s, "Event type ")) {
            long long type;
            auto w = split_words(s.substr(11));
            // The header is read with a little state: a type line, its code lines, and under each
            // code its values. A new type clears the code, so that a value line cannot go to an
            // axis of the type before.
            evtest_type_ = !w.empty() && parse_decimal(w[0], &type) ? static_cast<int>(type) : -1;
            evtest_code_ = -1;
            return true;
        }
        if (starts_with(s, "Event code ")) {
            long long code;
            auto w = split_words(s.substr(11));
            evtest_code_ = !w.empty() && parse_decimal(w[0], &code) ? static_cast<int>(code) : -1;
            return true;
        }
        auto w = split_words(s);
        // Counts only below an "Event code" line; elsewhere two such words are unknown text. "Min
        // 0" and "Max 479" under type 3, code 53 fill that axis's range one side at a time; the
        // other words are claimed and dropped.
        if (w.size() == 2 && evtest_code_ >= 0 &&
            (w[0] == "Value" || w[0] == "Min" || w[0] == "Max" || w[0] == "Fuzz" ||
             w[0] == "Flat" || w[0] == "Resolution")) {
            int v;
            if (!parse_int32(w[1], &v)) return false;
            if (evtest_type_ == EV_ABS) {
                auto& ranges = current_source().ranges;
                if (w[0] == "Min") ranges[evtest_code_].min = v;
                if (w[0] == "Max") ranges[evtest_code_].max = v;
            }
            return true;
        }
        return false;
    }

    // getevent: "[   SEC.USEC] /dev/input/eventN: TTTT CCCC VVVVVVVV", each part but
    // the numbers optional, the numbers in hex or (-l) as names; its device lines
    // "add device N: PATH" and "name: "..."", and -p's axis lines ": value V, min A,
    // max B, ...".
    bool getevent(std::string_view s, bool* ok) {
        if (starts_with(s, "add device ")) {
            size_t colon = s.find(": ");
            if (colon == std::string_view::npos) return false;
            // Names and axis lines that follow describe this device until the next "add device".
            // Event lines carry their own path and do not change it.
            current_ = source_for(trim(s.substr(colon + 2)));
            return true;
        }
        if (starts_with(s, "name:")) {
            std::string_view name = trim(s.substr(5));
            if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
                name = name.substr(1, name.size() - 2);
            current_source().name = std::string(name);
            return true;
        }
        size_t value_at = s.find(": value ");
        if (value_at != std::string_view::npos) return axis_line(s, value_at, ok);
        // A line of codes can have three words like a bare event, "0072 0073 0074" against "0001
        // 0072 00000001". The value's eight digits, or a state such as DOWN, which is no input
        // code name, make capability_line refuse the event.
        if (capability_line(s)) return true;

        double time = 0;
        bool timed = false;
        if (s.front() == '[') {
            size_t close = s.find(']');
            // Other output may start with a bracket too, so one without a time stamp leaves the
            // line unclaimed rather than failing the recording. The trim takes the padding inside
            // "[   12.000345]".
            if (close == std::string_view::npos || !parse_time(trim(s.substr(1, close - 1)), &time))
                return false;
            timed = true;
            s = trim(s.substr(close + 1));
        }
        int source = 0;
        bool named_source = false;
        auto w = split_words(s);
        // The device word is a path with a colon at its end. Without one the event goes to source
        // 0.
        if (!w.empty() && w[0].size() > 1 && w[0].front() == '/' && w[0].back() == ':') {
            source = source_for(w[0].substr(0, w[0].size() - 1));
            named_source = true;
            w.erase(w.begin());
        }
        if (w.size() != 3) {
            // A stamp or a device path shows that the line was meant as an event, so a wrong word
            // count is an error. Without either it may be any text and is left to be skipped.
            if (timed || named_source) {
                *ok = fail("not a getevent event line ([SEC.USEC] DEVICE: TYPE CODE VALUE)");
                return true;
            }
            return false;
        }
        uint32_t type, code, value;
        bool labelled = false;
        bool good = true;
        // getevent pads its numbers, so exactly four digits are asked for and anything else is
        // looked up as a name. The EV_ test is needed because the table holds the names of codes
        // as well. A failed lookup stores -1 in type, but good is then false and it goes unused.
        if (!parse_hex(w[0], 4, &type) || w[0].size() != 4) {
            int t = input_code_by_name(w[0]);
            good = starts_with(w[0], "EV_") && t >= 0;
            type = static_cast<uint32_t>(t);
            labelled = true;
        }
        if (good && (!parse_hex(w[1], 4, &code) || w[1].size() != 4)) {
            int c = input_code_by_name(w[1]);
            good = c >= 0 && code_name_fits(static_cast<int>(type), w[1]);
            code = static_cast<uint32_t>(c);
            labelled = true;
        }
        // The eight hex digits are the 32 bits of a signed value: ffffffff becomes -1 in the cast
        // to int below, as a touch's tracking id has when the finger lifts.
        if (good && (!parse_hex(w[2], 8, &value) || w[2].size() != 8)) {
            // -l names a key's state.
            static constexpr NamedCode kKeyValues[] = {{"UP", 0}, {"DOWN", 1}, {"REPEAT", 2}};
            good = false;
            for (const NamedCode& k : kKeyValues)
                if (w[2] == k.name) {
                    value = static_cast<uint32_t>(k.code);
                    good = true;
                }
            labelled = true;
        }
        if (!good) {
            if (timed || named_source) {
                *ok = fail("not a getevent event line ([SEC.USEC] DEVICE: TYPE CODE VALUE)");
                return true;
            }
            return false;
        }
        // Replay needs stamps on all events or on none. The format is tested first so that a line
        // amid another tool's events gets event()'s message about mixed formats instead.
        if (!out_->events.empty() && family_ == Family::Getevent && timed != out_->timed) {
            *ok = fail(timed ? "a time stamp on a line of a recording without them"
                             : "no time stamp on a line of a recording with them");
            return true;
        }
        labels_ = labels_ || labelled;
        *ok = event(Family::Getevent, timed, time, source, type, code, static_cast<int>(value));
        return true;
    }

    // The rest of -p's description: "events:", a type's codes ("KEY (0001): 0072 0073",
    // and the lines of codes that go on), "input props:" and the properties.
    static bool capability_line(std::string_view s) {
        // Nothing here is stored; claiming these lines only keeps them out of the skipped count.
        if (s == "events:" || s == "input props:" || s == "<none>" || starts_with(s, "INPUT_PROP_"))
            return true;
        auto w = split_words(s);
        size_t first = 0;
        // The type in parentheses has a fixed shape: "(0001):" is 7 characters, the digits at 1 to
        // 4 and "):" from 5.
        if (w.size() >= 2 && w[1].size() == 7 && w[1].front() == '(' && w[1].substr(5) == "):") {
            uint32_t type;
            if (!parse_hex(w[1].substr(1, 4), 4, &type)) return false;
            first = 2;
        }
        // A type with no codes after it is still a capability line.
        if (first == w.size()) return first > 0;
        // Every word must be a four-digit code or a known name; one stranger and the line is left
        // to the event parser.
        for (size_t i = first; i < w.size(); ++i) {
            uint32_t code;
            if (!(w[i].size() == 4 && parse_hex(w[i], 4, &code)) && input_code_by_name(w[i]) < 0)
                return false;
        }
        return true;
    }

    // "    ABS (0003): 0035  : value 0, min 0, max 479, fuzz 0, flat 0, resolution 0",
    // the continuation lines holding only the code, and -l's names for it.
    bool axis_line(std::string_view s, size_t value_at, bool* ok) {
        auto before = split_words(s.substr(0, value_at));
        if (before.empty()) return false;
        // The code is the last word before ": value ", which holds for the first line, "ABS
        // (0003): 0035", and for a continuation with the code alone. 0035 is axis 53.
        std::string_view name = before.back();
        uint32_t code;
        if (!parse_hex(name, 4, &code)) {
            int c = input_code_by_name(name);
            if (c < 0 || !starts_with(name, "ABS_")) return false;
            code = static_cast<uint32_t>(c);
        }
        std::string_view rest = s.substr(value_at);
        // Reads from the key to the next comma, or to the end of the line for the last field: "max
        // 479, fuzz 0" gives 479.
        auto number_after = [&](std::string_view key, int* v) {
            size_t at = rest.find(key);
            if (at == std::string_view::npos) return false;
            std::string_view t = rest.substr(at + key.size());
            return parse_int32(t.substr(0, t.find(',')), v);
        };
        int min, max;
        // With a valid axis code in front this can only be an axis line, so a missing limit is an
        // error, not a line to skip.
        if (!number_after("min ", &min) || !number_after("max ", &max)) {
            *ok = fail("an axis line without its min and max");
            return true;
        }
        // The range belongs to the device of the latest "add device" line.
        current_source().ranges[static_cast<int>(code)] = {min, max};
        return true;
    }

    Recording* out_;
    size_t number_ = 0;
    // Set anew by each line() call, and used only by fail() during it.
    std::string* error_ = nullptr;
    Family family_ = Family::None;
    bool labels_ = false;
    int current_ = 0;  // the source the description lines describe
    // Where the evtest header stands; -1 means no type or code line has been read, or its number
    // was bad.
    int evtest_type_ = -1;
    int evtest_code_ = -1;
};

}  // namespace

// Gives -1 for an unknown name; the match is exact, case included. Types and the codes of all
// types share the table, so the caller must check that the name has the right prefix.
int input_code_by_name(std::string_view name) {
    // getevent -l names two words of every line: looked up in a table made once.
    static const std::unordered_map<std::string_view, int> table = [] {
        std::unordered_map<std::string_view, int> t;
        // emplace keeps the first entry if a name comes twice.
        for (const NamedCode& n : kNames) t.emplace(n.name, n.code);
        return t;
    }();
    auto it = table.find(name);
    return it == table.end() ? -1 : it->second;
}

bool parse_recording(std::string_view text, Recording* out, std::string* error) {
    *out = Recording();
    // The parser writes into *out, which has just been emptied, so nothing of an earlier recording
    // stays even if this one fails.
    Parser parser(out);
    size_t number = 0;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // After a final newline the rest is empty and the loop ends, so no extra line is counted.
        // A last line without a newline is still read.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // A NUL means a binary file or UTF-16 text. It must be caught before the parser, whose C
        // string calls would stop at it.
        if (line.find('\0') != std::string_view::npos) {
            *error = "line " + std::to_string(number + 1) + ": the recording is not text";
            return false;
        }
        // Lines count from 1, blank and skipped ones included, so the number in a message is the
        // one an editor shows.
        if (!parser.line(line, ++number, error)) return false;
    }
    return parser.finish(error);
}

}  // namespace phonesim
