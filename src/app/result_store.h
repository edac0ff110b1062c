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
int eng_sql_factorytest_set(const char* name, int value, int id);
int eng_factorytestcallback(void* context, int count, char** texts, char** names);
