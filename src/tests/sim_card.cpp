// SIM card test: the modem is asked card by card for the state of each SIM card; the
// worker shows every card's result and the overall one, and gives the verdict itself.
// A run replaces the SIM verdict that the start-up worker gathered.
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "graphics/surface.h"
#include "platform/log.h"
#include "tests/measure.h"
#include "tests/modem.h"
#include "tests/tests.h"
#include "ui/key_queue.h"
#include "ui/menu.h"
#include "ui/screen.h"

namespace {

const char* const kCardLabels[MODEM_MAX_CHANNELS] = {"检测SIM卡1", "检测SIM卡2"};

// 1 while the prompt waits; the worker looks at it before each card.
std::atomic<int> s_sim_running{0};

}  // namespace

void* sim_check_thread(void*) {
    usleep(200 * 1000);
    int row = 3;
    int passed = 0;
    const int count = s_modem_count;
    for (int i = 0; i < count && i < MODEM_MAX_CHANNELS; ++i) {
        if (s_sim_running != 1) return nullptr;
        SimCardStatus status;
        sim_query_card(s_modem_fd[i], &status);
        LOGD("get sim%d, state=%d, pin=%d, type=%d\n\n", i, status.state, status.pin, status.type);
        measure_sim_card(i, status.state, status.pin, status.type, sim_card_passed(status));
        ui_set_pen(UI_WHITE);
        row = ui_put_text(row + 1, 0, kCardLabels[i]);
        if (sim_card_passed(status)) {
            ui_set_pen(UI_GREEN);
            row = ui_put_text(row, 0, "成功");
            ++passed;
        } else {
            ui_set_pen(UI_RED);
            row = ui_put_text(row, 0, "失败");
        }
    }

    if (passed < count) {
        s_sim_state = VERDICT_FAIL;
        ui_set_pen(UI_RED);
        ui_put_text(row + 1, 0, "测试失败!");
    } else {
        s_sim_state = VERDICT_PASS;
        ui_set_pen(UI_GREEN);
        ui_put_text(row + 1, 0, "测试成功!");
    }
    ui_post_verdict(s_sim_state);
    ui_erase_rows(2, 1);
    ui_set_pen(UI_WHITE);
    ui_put_text(2, 0, "检测结果：");
    surface_flip();
    // Keeps the result on the screen while the entry joins.
    sleep(1);
    return nullptr;
}

Verdict test_sim_start() {
    ui_clear_screen();
    ui_draw_title("- SIM卡");
    ui_put_text(2, 0, "检测SIM卡中...");
    // The buttons are drawn before the worker exists: drawing shares one pen and the
    // worker draws as soon as its first answer is in.
    ui_draw_button_bar("成功", "失败", "返回");
    surface_flip();

    measure_text("modem version", modem_get_version());
    s_sim_running = 1;
    pthread_t worker;
    const bool started = pthread_create(&worker, nullptr, sim_check_thread, nullptr) == 0;
    if (!started) LOGD("[%s]: sim_check_thread not started\n\n", __func__);
    Verdict verdict = ui_ask_verdict(nullptr, nullptr, nullptr);
    s_sim_running = 0;
    if (started) pthread_join(worker, nullptr);
    return verdict;
}
