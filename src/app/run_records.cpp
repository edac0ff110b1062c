// The run records, written after the run's verdict with a connection of their own.
// Nothing here may cost a verdict or hold a screen: a file that is locked is waited on
// only briefly, and every failure ends in one log line.
#include "app/run_records.h"

#include <sqlite3.h>
#include <stdio.h>

#include <mutex>

#include "app/result_store.h"
#include "app/test_table.h"
#include "platform/log.h"
#include "platform/properties.h"

namespace {

// A file another process holds is waited on this long, then the record is let go.
constexpr int RECORD_BUSY_MS = 100;
// Guards the boot number and keeps the process's record writes one at a time.
std::mutex s_lock;
// This start's number, one past the last start that wrote a record; 0 until known.
int64_t s_boot = 0;

#define RECORD_FAIL(r, what, db)                                                           \
    LOGE("[run_record] %s run not recorded: %s [%d:%s]\n", test_items[(r)->id].name, what, \
         db ? sqlite3_errcode(db) : SQLITE_NOMEM, db ? sqlite3_errmsg(db) : "out of memory")

bool exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// This start's boot number, read once from the file: one past the last start that
// recorded a run, so numbers only grow while the file keeps its newest records.
bool boot_number(sqlite3* db) {
    if (s_boot != 0) return true;
    sqlite3_stmt* st = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT coalesce(max(boot), 0) + 1 FROM run_records", -1, &st,
                                 nullptr) == SQLITE_OK &&
              sqlite3_step(st) == SQLITE_ROW;
    if (ok) s_boot = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return ok;
}

// Writes one record in its own transaction; called with s_lock held.
void write_record(const RunRecord* r) {
    static char serial[PROPERTY_VALUE_MAX];
    if (serial[0] == '\0') property_read("ro.serialno", serial, "");

    sqlite3* db = nullptr;
    // Never created here: the verdicts' store makes the file, and a record alone in a
    // new file would make one where the phone keeps none.
    if (sqlite3_open_v2(ENG_DB_PATH, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        RECORD_FAIL(r, "cannot open the file", db);
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, RECORD_BUSY_MS);
    const char* step = "cannot begin";
    sqlite3_stmt* st = nullptr;
    bool ok = exec(db, "BEGIN IMMEDIATE");
    if (ok) {
        step = "cannot make its table";
        ok = exec(db, RUN_RECORDS_CREATE);
    }
    if (ok) {
        step = "its table is not the records' own";
        ok = boot_number(db) &&
             sqlite3_prepare_v2(db,
                                "INSERT INTO run_records(boot, serial, test, source, verdict, "
                                "started_ms, ended_ms, measurements) VALUES(?,?,?,?,?,?,?,?)",
                                -1, &st, nullptr) == SQLITE_OK;
    }
    if (ok) {
        step = "cannot add it";
        sqlite3_bind_int64(st, 1, s_boot);
        sqlite3_bind_text(st, 2, serial, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 3, test_items[r->id].name, -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 4, run_source_name(r->source), -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 5, r->verdict);
        sqlite3_bind_int64(st, 6, r->started_ms);
        sqlite3_bind_int64(st, 7, r->ended_ms);
        sqlite3_bind_text(st, 8, r->measurements, r->len, SQLITE_STATIC);
        ok = sqlite3_step(st) == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    if (ok) {
        // The oldest go, so the partition never fills with records.
        step = "cannot drop the oldest";
        char sql[192];
        snprintf(sql, sizeof sql,
                 "DELETE FROM run_records WHERE seq < (SELECT seq FROM run_records ORDER BY "
                 "seq DESC LIMIT 1 OFFSET %d)",
                 RUN_RECORDS_KEPT - 1);
        ok = exec(db, sql);
    }
    if (ok) {
        step = "cannot commit";
        ok = exec(db, "COMMIT");
    }
    if (ok) {
        // Without its seq or boot: a recorded session waits for this line when it is
        // replayed, on a file whose numbers are others.
        LOGD("[run_record] %s run recorded, verdict %d\n", test_items[r->id].name, r->verdict);
    } else {
        RECORD_FAIL(r, step, db);
        if (!sqlite3_get_autocommit(db)) exec(db, "ROLLBACK");
    }
    sqlite3_close(db);
}

}  // namespace

void run_record_begin(int id, RunSource source) {
    measure_begin(id, source);
}

void run_record_end(Verdict v) {
    RunRecord* r = measure_end(v);
    if (r == nullptr) return;
    std::lock_guard<std::mutex> hold(s_lock);
    while (RunRecord* pending = measure_take_pending()) {
        write_record(pending);
        delete pending;
    }
    write_record(r);
    delete r;
}
