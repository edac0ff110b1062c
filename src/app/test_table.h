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

// The tests' labels in the single-test menu, in id order; the report shows each
// without its leading "-".
constexpr const char* TEST_LABELS[TEST_COUNT] = {
    "- 触摸屏",       "- 按键",     "- 前置摄像头", "- 后置摄像头", "- 震动和背光",
    "- 加速度传感器", "- 手机回路", "- 听筒",       "- 耳机",       "- 收音机",
    "- 充电",         "- 存储卡",   "- SIM卡",      "- 蓝牙",       "- WIFI无线网络",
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
