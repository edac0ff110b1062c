// Phone loopback test: the modem plays the microphone on the loudspeaker while the
// operator speaks and listens, and gives the verdict.
#include <unistd.h>

#include "graphics/surface.h"
#include "tests/modem.h"
#include "tests/tests.h"
#include "ui/menu.h"
#include "ui/screen.h"

Verdict test_phone_loopback_start() {
    ui_clear_screen();
    ui_draw_title("- 手机回路");
    ui_set_pen(UI_WHITE);
    ui_erase_rows(3, 2);
    ui_set_pen(UI_WHITE);
    ui_put_text(3, 0, "麦克风与扬声器回路测试中...");
    surface_flip();

    at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
    usleep(500 * 1000);
    at_cmd_audio_loop(1, 1, 8, 2, 3, 0);
    Verdict verdict = ui_ask_verdict("成功", "失败", "返回");
    at_cmd_audio_loop(0, 0, 0, 0, 0, 0);
    return verdict;
}
