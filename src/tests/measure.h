// What a test measured, handed over for the record of its run: each a name, a value
// (number or text), a unit and the limits the test judges it by. A start-up thread's
// calls go to its own run; any other thread's (the main thread, a test's worker) to
// the run the main thread has open; with no run open they are dropped, so a test's
// helpers may hand over measurements whoever calls them.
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

// A run: begun with the test's id (a start-up run on its own thread, any other on the
// main thread), ended on the same thread with its verdict, which hands the record over
// (the caller owns it), or null when none was begun.
void measure_begin(int id, RunSource source);
RunRecord* measure_end(Verdict v);
// A start-up run's verdict is stored only when the whole-phone sequence reads it, so
// ending one keeps its record here, to be taken (oldest first, null when none is left)
// and written before the next record of the process.
RunRecord* measure_take_pending();

// One SIM slot's answer fields (slot from 0), as the SIM rule judges them.
void measure_sim_card(int slot, int state, int pin, int type, bool passed);
