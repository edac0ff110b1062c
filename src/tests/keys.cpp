// Key test: every one of the six keys must be pressed once. There is no way out but
// pressing them all; the back key is one of the keys under test.
#include <linux/input.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "tests/measure.h"
#include "tests/tests.h"
#include "ui/key_queue.h"
#include "ui/screen.h"

namespace {

struct KeyTestItem {
    int code;
    int pressed;
    const char* label;
};

KeyTestItem key_test_items[] = {
    {KEY_VOLUMEDOWN, 0, "音量下键"}, {KEY_VOLUMEUP, 0, "音量上键"}, {KEY_POWER, 0, "电源键"},
    {KEY_MENU, 0, "菜单键"},         {KEY_BACK, 0, "返回键"},       {KEY_HOMEPAGE, 0, "主页键"},
};
constexpr int KEY_TEST_COUNT = sizeof key_test_items / sizeof key_test_items[0];

}  // namespace

Verdict test_key_start() {
    LOGD("[%s]: start\n\n", __func__);
    ui_clear_screen();
    ui_draw_title("- 按键");
    ui_set_pen(UI_WHITE);
    ui_put_text(2, 0, "请分别点击如下按键：");

    for (KeyTestItem& item : key_test_items) item.pressed = 0;
    int count = 0;
    int row;
    for (;;) {
        row = 3;
        for (const KeyTestItem& item : key_test_items) {
            ui_set_pen(item.pressed ? UI_GREEN : UI_RED);
            row = ui_put_text(row, 0, item.label);
        }
        surface_flip();
        if (count == KEY_TEST_COUNT) break;

        int key = ui_wait_key();
        LOGD("[%s]:key = %d\n\n", __func__, key);
        for (KeyTestItem& item : key_test_items) {
            if (item.code == key && !item.pressed) {
                item.pressed = 1;
                ++count;
            }
        }
    }

    measure_limits("keys seen", count, "", KEY_TEST_COUNT, NAN);
    measure_number("keys", KEY_TEST_COUNT, "");
    ui_set_pen(UI_GREEN);
    ui_put_text(row + 2, 0, "测试成功!");
    surface_flip();
    return VERDICT_PASS;
}
