// The single-test menu, the whole-phone sequence and the report.
#include "app/test_table.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "app/run_records.h"
#include "graphics/surface.h"
#include "platform/log.h"
#include "tests/measure.h"
#include "tests/tests.h"
#include "ui/key_queue.h"
#include "ui/menu.h"
#include "ui/screen.h"

// Runs the phone's tests singly from a menu or as one sequence, and draws their verdicts. Both
// paths go through run_test, which calls the test's handler, stores its verdict and then writes
// the run's record. A row's position in this table must equal its test id, because the same index
// picks the handler and label here and the name and verdict in test_items. The sequence leaves the
// tests of background_tests to the end, where it asks their getters for a verdict instead of
// running a handler.
const MenuEntry phone_test_menu_items[PHONE_TEST_MENU_COUNT] = {
    {TEST_LABELS[TEST_TP], test_tp_start},
    {TEST_LABELS[TEST_KEY], test_key_start},
    {TEST_LABELS[TEST_FCAMERA], test_fcamera_start},
    {TEST_LABELS[TEST_BCAMERA], test_bcamera_start},
    {TEST_LABELS[TEST_VB_BL], test_vb_bl_start},
    {TEST_LABELS[TEST_GSENSOR], test_gsensor_start},
    {TEST_LABELS[TEST_PHONE_LOOPBACK], test_phone_loopback_start},
    {TEST_LABELS[TEST_RECEIVER], test_receiver_start},
    {TEST_LABELS[TEST_HEADSET], test_headset_start},
    {TEST_LABELS[TEST_FM], test_fm_start},
    {TEST_LABELS[TEST_CHARGE], test_charge_start},
    {TEST_LABELS[TEST_SDCARD], test_sdcard_start},
    {TEST_LABELS[TEST_SIMCARD], test_sim_start},
    {TEST_LABELS[TEST_BT], test_bt_start},
    {TEST_LABELS[TEST_WIFI], test_wifi_start},
    {"< 返回", nullptr},
};

// The sequence's result screen lists its lines in this order, not by id, so Wi-Fi comes before
// Bluetooth.
const BackgroundTest background_tests[BACKGROUND_TEST_COUNT] = {
    {TEST_SDCARD, sdcard_get_result},
    {TEST_SIMCARD, sim_get_state},
    {TEST_WIFI, wifi_get_result},
    {TEST_BT, bt_get_result},
};

namespace {

// The back row has no handler, so it must stay last, beyond every test id, and never reach
// run_test.
constexpr int BACK_ITEM = PHONE_TEST_MENU_COUNT - 1;
constexpr int LINE_SIZE = 128;

bool is_background_test(int id) {
    for (const BackgroundTest& t : background_tests) {
        if (t.id == id) return true;
    }
    return false;
}

// " 触摸屏: 成功": the label without its leading "-", then the verdict's text.
void format_result_line(char (&line)[LINE_SIZE], int id, const char* text) {
    snprintf(line, sizeof line, "%s: %s", phone_test_menu_items[id].label + 1, text);
}

// The operator's key that ended the test's prompt, for the run's record: none when the
// test decided by itself (its worker's verdict) or ended without a prompt.
void measure_operator_choice(Verdict v) {
    if (ui_last_key_source() != KEY_FROM_OPERATOR) return;
    measure_text("operator's choice", v == VERDICT_PASS   ? "passed"
                                      : v == VERDICT_FAIL ? "failed"
                                                          : "back");
}

void run_test(const char* caller, int id) {
    // The source is told by the caller's function name, passed as __func__: renaming auto_all_test
    // without changing this string would record its runs as single ones.
    run_record_begin(id, strcmp(caller, "auto_all_test") == 0 ? RUN_SEQUENCE : RUN_SINGLE);
    // Otherwise a key pressed before this run, such as the one that picked it in the menu, could
    // be recorded as the operator's choice.
    ui_forget_last_key();
    Verdict v = phone_test_menu_items[id].handler();
    measure_operator_choice(v);
    // The test's workers have ended: what they posted and no prompt took is void.
    ui_drop_posted_verdicts();
    // The value logged is still the previous verdict, as the new one is stored only on the next
    // line.
    LOGD("[%s] result=%d, value=%d\n\n", caller, v, test_items[id].value);
    store_verdict(id, v);
    run_record_end(v);
}

}  // namespace

int show_phone_test_menu() {
    const char* items[PHONE_TEST_MENU_COUNT + 1];
    for (int i = 0; i < PHONE_TEST_MENU_COUNT; ++i) items[i] = phone_test_menu_items[i].label;
    items[PHONE_TEST_MENU_COUNT] = nullptr;

    int chosen = -1;
    for (;;) {
        chosen = ui_menu_run(" 手机测试项 ", items, 0, chosen);
        LOGD("[%s] chosen_item = %d\n\n", __func__, chosen);
        // Both range checks come before the label is read, since chosen indexes the table there.
        if (chosen < 0) return 0;
        if (chosen >= PHONE_TEST_MENU_COUNT) continue;
        LOGD("[%s] select menu = <%s>\n\n", __func__, phone_test_menu_items[chosen].label);
        if (chosen == BACK_ITEM) return 0;
        run_test(__func__, chosen);
    }
}

int auto_all_test() {
    for (int i = 0; i < TEST_COUNT; ++i) {
        if (is_background_test(i)) {
            LOGD("break, id=%d\n", i);
            continue;
        }
        LOGD("Do, id=%d\n", i);
        run_test(__func__, i);
    }

    ui_clear_screen();
    ui_draw_title("- 多项测试结果");
    surface_flip();
    int row = 3;
    for (const BackgroundTest& t : background_tests) {
        run_record_begin(t.id, RUN_SEQUENCE);
        Verdict v = t.get_result();
        store_verdict(t.id, v);
        run_record_end(v);
        const bool passed = v == VERDICT_PASS;
        ui_set_pen(passed ? UI_GREEN : UI_RED);
        char line[LINE_SIZE];
        format_result_line(line, t.id, passed ? "成功" : "失败");
        row = ui_put_text(row, 0, line);
        // Flipped after each line, so a finished result shows while the next getter is still
        // working.
        surface_flip();
    }
    // Keeps the results visible for a second before the root menu draws again.
    sleep(1);
    return 0;
}

int show_test_report() {
    ui_clear_screen();
    ui_draw_title("- 测试报告");
    int row = 2;
    for (int i = 0; i < TEST_COUNT; ++i) {
        // Read from memory, not the database, so a verdict whose write failed is still reported.
        const int value = test_items[i].value;
        LOGD("<%d>-%s,%d\n\n", i, test_items[i].name, value);
        const char* text = "未测试";
        int pen = UI_WHITE;
        if (value == VERDICT_FAIL) {
            pen = UI_RED;
            text = "失败";
        } else if (value == VERDICT_PASS) {
            pen = UI_GREEN;
            text = "成功";
        }
        ui_set_pen(pen);
        char line[LINE_SIZE];
        format_result_line(line, i, text);
        row = ui_put_text(row, 0, line);
    }
    surface_flip();
    ui_wait_key();
    return 0;
}
