// What each run of a test measured, kept beside the verdicts in the result file: one
// row per run, written after the run's verdict is stored, in a transaction of its own.
// A record that cannot be written is logged once and costs nothing else.
#pragma once

#include "common/types.h"
#include "tests/measure.h"

// The table, as the line station's tools read it. `measurements` is the run's JSON
// array (tests/measure.h); the times are milliseconds since 1970 (UTC); `verdict` is
// what the run reached, 0 when it was left with back or had no result yet.
constexpr const char* RUN_RECORDS_TABLE = "run_records";
constexpr const char* RUN_RECORDS_CREATE =
    "CREATE TABLE IF NOT EXISTS run_records(seq INTEGER PRIMARY KEY, boot INTEGER NOT NULL, "
    "serial TEXT NOT NULL, test TEXT NOT NULL, source TEXT NOT NULL, verdict INTEGER NOT "
    "NULL, started_ms INTEGER NOT NULL, ended_ms INTEGER NOT NULL, measurements TEXT NOT "
    "NULL)";
// The newest runs a file keeps; older ones go as new ones come.
constexpr int RUN_RECORDS_KEPT = 1000;

// Begins the calling thread's run of test id (its measurements: tests/measure.h).
void run_record_begin(int id, RunSource source);
// Ends it with the verdict it reached and writes its record, after the records of
// start-up's runs that are waiting (tests/measure.h).
void run_record_end(Verdict v);
