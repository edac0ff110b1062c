// Types shared by every layer of the factory test: verdicts, test ids, menu entries
// and the screen geometry that text layout is built on.
#pragma once

// A test's outcome. Stored as a plain int in the test table and the database.
using Verdict = int;
constexpr Verdict VERDICT_UNTESTED = 0;
constexpr Verdict VERDICT_FAIL = 1;
constexpr Verdict VERDICT_PASS = 2;

// Test ids: the index of the test table and of the single-test menu.
enum TestId : int {
    TEST_TP = 0,
    TEST_KEY = 1,
    TEST_FCAMERA = 2,
    TEST_BCAMERA = 3,
    TEST_VB_BL = 4,
    TEST_GSENSOR = 5,
    TEST_PHONE_LOOPBACK = 6,
    TEST_RECEIVER = 7,
    TEST_HEADSET = 8,
    TEST_FM = 9,
    TEST_CHARGE = 10,
    TEST_SDCARD = 11,
    TEST_SIMCARD = 12,
    TEST_BT = 13,
    TEST_WIFI = 14,
};
constexpr int TEST_COUNT = 15;

// One row of the root menu and of the single-test menu.
struct MenuEntry {
    const char* label;
    int (*handler)();
};

// Text grid: rows are 35 pixels high with the baseline at row * 35 + 34; a cell
// (the ASCII glyph width) is 18 pixels wide; the bars are 70 pixels high.
constexpr int ROW_HEIGHT = 35;
constexpr int CELL_WIDTH = 18;
constexpr int WIDE_CELL_WIDTH = 29;
constexpr int BAR_HEIGHT = 70;
constexpr int row_baseline(int row) { return row * ROW_HEIGHT + 34; }
