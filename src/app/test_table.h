// The test table, the single-test menu, the whole-phone sequence and the report.
#pragma once

#include "common/types.h"

struct TestItem {
    const char* name;
    int value;
};

struct BackgroundTest {
    int id;
    Verdict (*get_result)();
};

constexpr int PHONE_TEST_MENU_COUNT = TEST_COUNT + 1;
constexpr int BACKGROUND_TEST_COUNT = 4;

extern TestItem test_items[TEST_COUNT];
extern const MenuEntry phone_test_menu_items[PHONE_TEST_MENU_COUNT];
extern const BackgroundTest background_tests[BACKGROUND_TEST_COUNT];

// The storing rule: a verdict of 1 or 2 that differs from the table's enters the
// table and then the database.
void store_verdict(int id, Verdict v);
// Index of the test with that name, or -1: only these names reach a statement.
int test_id_by_name(const char* name);

int show_phone_test_menu();
int auto_all_test();
int show_test_report();
