// Vibrator and backlight test: 2.5 seconds of vibration while both backlights step
// down from their maximum in five halvings; then the display back at its maximum,
// the key light off, and the operator's verdict.
#include "tests/vibrator_backlight.h"

#include <unistd.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "tests/sysfs_attr.h"
#include "tests/tests.h"
#include "ui/menu.h"
#include "ui/screen.h"

namespace {

constexpr const char* kKeyMax = "/sys/class/leds/keyboard-backlight/max_brightness";
constexpr const char* kKeyLevel = "/sys/class/leds/keyboard-backlight/brightness";
constexpr const char* kLcdMax = "/sys/class/backlight/vlmr_backlight/max_brightness";
constexpr const char* kLcdLevel = "/sys/class/backlight/vlmr_backlight/brightness";
constexpr const char* kVibrator = "/sys/class/timed_output/vibrator/enable";

constexpr int kVibrateMs = 2500;
constexpr int kSteps = 5;
constexpr useconds_t kStepUs = 500000;

}  // namespace

int max_key_backlight() {
    return sysfs_read_int(__func__, kKeyMax);
}
int max_lcd_backlight() {
    return sysfs_read_int(__func__, kLcdMax);
}
int en_lcd_backlight(int level) {
    return sysfs_write_int(__func__, kLcdLevel, level);
}
int en_key_backlight(int level) {
    return sysfs_write_int(__func__, kKeyLevel, level);
}
int enable_vibrator(int ms) {
    return sysfs_write_int(__func__, kVibrator, ms);
}

Verdict test_vb_bl_start() {
    const int key_max = max_key_backlight();
    const int lcd_max = max_lcd_backlight();
    LOGD("[%s]: key_max=%d, lcd_max=%d\n\n", __func__, key_max, lcd_max);
    // Without a known maximum the display is left at the level it has: stepping it
    // from 0 and restoring it to 0 would leave the operator at a dark screen.
    const bool step_lcd = lcd_max > 0;
    if (!step_lcd) LOGD("[%s]: no display maximum, its backlight is left as it is\n\n", __func__);

    ui_clear_screen();
    ui_draw_title("- 震动和背光");
    // No pen of its own: the lines take the title's text colour.
    int row = ui_put_text(3, 0, "请观察背光亮度是否变化！");
    row = ui_put_text(row, 0, "震动开始");
    surface_flip();

    enable_vibrator(kVibrateMs);
    for (int i = 0; i < kSteps; ++i) {
        if (step_lcd) en_lcd_backlight(lcd_max >> i);
        en_key_backlight(key_max >> i);
        usleep(kStepUs);
    }
    ui_put_text(row, 0, "震动结束");

    if (step_lcd) en_lcd_backlight(lcd_max);
    en_key_backlight(0);
    return ui_ask_verdict("成功", "失败", "返回");
}
