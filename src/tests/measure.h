// What a test measured, handed over for the record of its run: each a name, a value
// (number or text), a unit and the limits the test judges it by. The calls go to the
// calling thread's run; a thread without one drops them, so a test's helpers may hand
// over measurements whoever calls them (the menus, the sequence, start-up's threads).
#pragma once

#include <math.h>
#include <stdint.h>

#include "common/types.h"

// How a run came about: the single-test menu, the whole-phone sequence, or the
// background work that start-up begins.
enum RunSource { RUN_SINGLE, RUN_SEQUENCE, RUN_STARTUP };
const char* run_source_name(RunSource source);

// Room for a run's measurements as JSON; a Bluetooth or Wi-Fi scan of a crowded room
// fills it first, and what does not fit is left out, never cut mid-item.
constexpr int MEASUREMENTS_SIZE = 4096;

struct RunRecord {
    bool open = false;
    int id = -1;
    RunSource source = RUN_SINGLE;
    Verdict verdict = VERDICT_UNTESTED;
    int64_t started_ms = 0;
    int64_t ended_ms = 0;
    int len = 0;  // of measurements
    bool truncated = false;
    // A JSON array of {"name", "value", "unit", "low", "high"}; unit and limits only
    // where the test has them.
    char measurements[MEASUREMENTS_SIZE];
};

// A number in unit (may be empty) judged by low and high (either NAN: no such limit).
void measure_limits(const char* name, double value, const char* unit, double low, double high);
void measure_number(const char* name, double value, const char* unit);
// A text: a name, an address, a state line.
void measure_text(const char* name, const char* text);

// The calling thread's run: begun with the test's id, ended with its verdict, which
// hands the record over (the caller owns it) or gives null when none was begun.
void measure_begin(int id, RunSource source);
RunRecord* measure_end(Verdict v);
