// The fifteen verdicts and the rule by which a verdict enters them. Kept apart from
// the menus so that the result store can check names without pulling in the UI.
#include <string.h>

#include "app/result_store.h"
#include "app/test_table.h"

TestItem test_items[TEST_COUNT] = {
    {"TEST_TP", 0},      {"TEST_KEY", 0},     {"TEST_FCAMERA", 0},        {"TEST_BCAMERA", 0},
    {"TEST_VB_BL", 0},   {"TEST_GSENSOR", 0}, {"TEST_PHONE_LOOPBACK", 0}, {"TEST_RECEIVER", 0},
    {"TEST_HEADSET", 0}, {"TEST_FM", 0},      {"TEST_CHARGE", 0},         {"TEST_SDCARD", 0},
    {"TEST_SIMCARD", 0}, {"TEST_BT", 0},      {"TEST_WIFI", 0},
};

int test_id_by_name(const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < TEST_COUNT; ++i) {
        if (strcmp(test_items[i].name, name) == 0) return i;
    }
    return -1;
}

void store_verdict(int id, Verdict v) {
    if (id < 0 || id >= TEST_COUNT) return;
    if (v != VERDICT_FAIL && v != VERDICT_PASS) return;  // back key: keep what is stored
    if (v == test_items[id].value) return;
    // The table first: a failed write still leaves the verdict for the report.
    test_items[id].value = v;
    eng_sql_factorytest_set(test_items[id].name, v, id);
}
