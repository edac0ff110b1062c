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
