// The result database: the verdicts of the fifteen tests across restarts.
#pragma once

constexpr const char* ENG_DB_PATH = "/productinfo/engtest.db";
constexpr int ENG_NOT_FOUND = 0x7FFFFFFF;

struct FactoryTestRow {
    const char* name;
    int value;
};

int eng_sqlite_create();
int eng_sql_factorytest_get(const char* name);
// The same read, telling a failed read apart: 0 with *value set to the stored value
// (ENG_NOT_FOUND when there is no row), or -1 when the file or the table could not be
// read, which says nothing about what is stored.
int eng_sql_factorytest_read(const char* name, int* value);
int eng_sql_factorytest_set(const char* name, int value, int id);
int eng_factorytestcallback(void* context, int count, char** texts, char** names);

// For readers off the phone: the calls between the open and the close read the file at
// path (absolute) through one connection instead of the phone's own file. It is opened
// read-only as a file nothing changes, so it is never written, locked or created, and
// nothing is created beside it; a write fails. A symbolic link is refused as for the
// phone's own file. The phone itself never opens one: each of its calls has its own
// connection.
int eng_sql_session_open_readonly(const char* path);
int eng_sql_session_close();
// What the session's connection last failed with: SQLite's message, its code in *code.
const char* eng_sql_session_error(int* code);

// The verdict a stored value stands for, as start-up takes it: a value outside 0 to 2
// (and the not-found result) is no verdict, and the test counts as not tested.
int verdict_of_stored(int value);
