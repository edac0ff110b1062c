// A run's measurements are built as the JSON text its record's column holds, in the
// record's own bounded buffer, as the test hands them over.
#include "tests/measure.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "platform/log.h"

namespace {

// A start-up thread's run is its own; every other thread hands its measurements to
// the run the main thread has open, so a test's worker needs no record of its own.
thread_local RunRecord* s_own = nullptr;
RunRecord* s_foreground = nullptr;
std::mutex s_foreground_lock;
// Start-up runs end before their verdicts are stored (the whole-phone sequence stores
// them when it reads them), so their records wait here for the next write.
constexpr int PENDING_MAX = 4;
RunRecord* s_pending[PENDING_MAX];
int s_pending_count = 0;

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Appends to the run's measurements; false (and nothing appended) when it does not fit.
bool append(RunRecord* r, const char* text, int n) {
    if (r->len + n + 1 >= MEASUREMENTS_SIZE) return false;
    memcpy(r->measurements + r->len, text, static_cast<size_t>(n));
    r->len += n;
    r->measurements[r->len] = '\0';
    return true;
}

// Length of the valid UTF-8 sequence at s, or 0: names and SSIDs come off the air.
int utf8_length(const unsigned char* s) {
    const int len = s[0] < 0x80         ? 1
                    : (s[0] >> 5) == 6  ? 2
                    : (s[0] >> 4) == 14 ? 3
                    : (s[0] >> 3) == 30 ? 4
                                        : 0;
    if (len == 0 || s[0] == 0xC0 || s[0] == 0xC1 || s[0] > 0xF4) return 0;
    for (int k = 1; k < len; ++k) {
        if ((s[k] & 0xC0) != 0x80) return 0;
    }
    return len;
}

// A JSON string of text into out (size bytes); false when it does not fit. Bytes that
// are not UTF-8 become '?', so the column stays JSON whatever a device calls itself.
bool json_quote(const char* text, char* out, int size) {
    int n = 0;
    auto put = [&](const char* s, int k) {
        if (n + k + 2 > size) return false;
        memcpy(out + n, s, static_cast<size_t>(k));
        n += k;
        return true;
    };
    if (!put("\"", 1)) return false;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p;) {
        char esc[8];
        if (*p == '"' || *p == '\\') {
            esc[0] = '\\';
            esc[1] = static_cast<char>(*p);
            if (!put(esc, 2)) return false;
            ++p;
        } else if (*p < 0x20 || *p == 0x7F) {
            snprintf(esc, sizeof esc, "\\u%04x", *p);
            if (!put(esc, 6)) return false;
            ++p;
        } else if (int len = utf8_length(p); len > 0) {
            if (!put(reinterpret_cast<const char*>(p), len)) return false;
            p += len;
        } else {
            if (!put("?", 1)) return false;
            ++p;
        }
    }
    if (!put("\"", 1)) return false;
    out[n] = '\0';
    return true;
}

// A number as JSON: integers as they are, others with the digits a reading has.
void json_number(double v, char* out, int size) {
    if (!isfinite(v)) {
        snprintf(out, static_cast<size_t>(size), "null");
    } else if (v == floor(v) && fabs(v) < 1e15) {
        snprintf(out, static_cast<size_t>(size), "%lld", static_cast<long long>(v));
    } else {
        snprintf(out, static_cast<size_t>(size), "%.6g", v);
    }
}

// One measurement: the value already as JSON, the unit and limits optional.
void add_measurement(const char* name, const char* value_json, const char* unit, double low,
                     double high) {
    std::unique_lock<std::mutex> hold(s_foreground_lock, std::defer_lock);
    RunRecord* r = s_own;
    if (r == nullptr) {
        hold.lock();
        r = s_foreground;
    }
    if (r == nullptr || !r->open || r->truncated) return;
    char qname[96];
    char qunit[32];
    // Room for the longest name, text value and unit the quoting lets through.
    char item[1024];
    if (!json_quote(name, qname, sizeof qname)) return;
    int n = 0;
    auto add = [&](const char* fmt, const char* text) {
        if (n < 0 || n >= static_cast<int>(sizeof item)) return;
        const int k = snprintf(item + n, sizeof item - static_cast<size_t>(n), fmt, text);
        n = k < 0 ? -1 : n + k;
    };
    add(r->len > 1 ? ",{\"name\":%s" : "{\"name\":%s", qname);
    add(",\"value\":%s", value_json);
    if (unit && *unit && json_quote(unit, qunit, sizeof qunit)) add(",\"unit\":%s", qunit);
    char num[32];
    if (!isnan(low)) {
        json_number(low, num, sizeof num);
        add(",\"low\":%s", num);
    }
    if (!isnan(high)) {
        json_number(high, num, sizeof num);
        add(",\"high\":%s", num);
    }
    add("%s", "}");
    if (n < 0 || n >= static_cast<int>(sizeof item) || !append(r, item, n)) {
        r->truncated = true;
        LOGD("[measure] run of test %d: measurements past %d bytes left out\n", r->id,
             MEASUREMENTS_SIZE);
    }
}

}  // namespace

const char* run_source_name(RunSource source) {
    switch (source) {
        case RUN_SEQUENCE:
            return "sequence";
        case RUN_STARTUP:
            return "startup";
        case RUN_SINGLE:
            break;
    }
    return "single";
}

void measure_limits(const char* name, double value, const char* unit, double low, double high) {
    char num[32];
    json_number(value, num, sizeof num);
    add_measurement(name, num, unit, low, high);
}

void measure_number(const char* name, double value, const char* unit) {
    measure_limits(name, value, unit, NAN, NAN);
}

void measure_text(const char* name, const char* text) {
    char quoted[384];
    if (json_quote(text, quoted, sizeof quoted)) add_measurement(name, quoted, nullptr, NAN, NAN);
}

void measure_begin(int id, RunSource source) {
    if (id < 0 || id >= TEST_COUNT) return;
    RunRecord* r = new RunRecord;
    r->open = true;
    r->id = id;
    r->source = source;
    r->started_ms = now_ms();
    r->measurements[0] = '[';
    r->measurements[1] = '\0';
    r->len = 1;
    if (source == RUN_STARTUP) {
        delete s_own;
        s_own = r;
        return;
    }
    std::lock_guard<std::mutex> hold(s_foreground_lock);
    delete s_foreground;
    s_foreground = r;
}

RunRecord* measure_end(Verdict v) {
    RunRecord* r = s_own;
    s_own = nullptr;
    std::lock_guard<std::mutex> hold(s_foreground_lock);
    if (r == nullptr) {
        r = s_foreground;
        s_foreground = nullptr;
    }
    if (r == nullptr) return nullptr;
    r->open = false;
    r->verdict = v;
    r->ended_ms = now_ms();
    // append() always leaves room for the closing bracket.
    r->measurements[r->len++] = ']';
    if (r->source != RUN_STARTUP) return r;
    if (s_pending_count < PENDING_MAX) {
        s_pending[s_pending_count++] = r;
    } else {
        delete r;
    }
    return nullptr;
}

RunRecord* measure_take_pending() {
    std::lock_guard<std::mutex> hold(s_foreground_lock);
    if (s_pending_count == 0) return nullptr;
    RunRecord* r = s_pending[0];
    for (int i = 1; i < s_pending_count; ++i) s_pending[i - 1] = s_pending[i];
    --s_pending_count;
    return r;
}

void measure_sim_card(int slot, int state, int pin, int type, bool passed) {
    static const char* const fields[] = {"state", "pin", "type", "passed"};
    const int values[] = {state, pin, type, passed ? 1 : 0};
    for (int k = 0; k < 4; ++k) {
        char name[32];
        snprintf(name, sizeof name, "sim%d %s", slot + 1, fields[k]);
        measure_number(name, values[k], "");
    }
}
