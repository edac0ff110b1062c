// Start-up, the root menu and power-off. Start-up never stops on a failure: without a
// database every verdict starts as not tested and the menus work all the same.
#include "app/startup.h"

#include <errno.h>
#include <linux/reboot.h>
#include <pthread.h>
#include <string.h>
#include <sys/reboot.h>
#include <unistd.h>

#include "app/result_store.h"
#include "app/test_table.h"
#include "platform/log.h"
#include "tests/modem.h"
#include "tests/tests.h"
#include "ui/menu.h"
#include "ui/screen.h"

const MenuEntry root_menu_items[6] = {
    {"- 手机整机测试", auto_all_test},         {"- 手机单项测试", show_phone_test_menu},
    {"- 测试报告", show_test_report},          {"- 软件版本信息", show_version_info},
    {"- 手机校准信息", show_calibration_info}, {"< 关闭手机", phone_power_off},
};

namespace {

constexpr int ROOT_ITEM_COUNT = sizeof root_menu_items / sizeof root_menu_items[0];
const char* s_root_items[ROOT_ITEM_COUNT + 1];

void load_verdicts() {
    LOGD("=== show test result ===\n\n");
    for (int i = 0; i < TEST_COUNT; ++i) {
        int value = ENG_NOT_FOUND;
        if (eng_sql_factorytest_read(test_items[i].name, &value) != 0) {
            // A read that failed (a lock held too long, a broken file) says nothing about
            // the row: the test starts as not tested and the row is left as it is.
            value = VERDICT_UNTESTED;
        } else if (verdict_of_stored(value) != value) {
            // Not found (0x7FFFFFFF), negative and unknown values start as not tested,
            // and the file is put right too.
            eng_sql_factorytest_set(test_items[i].name, VERDICT_UNTESTED, i);
            value = VERDICT_UNTESTED;
        }
        test_items[i].value = value;
        LOGD("<%d>-%s,%d\n\n", i, test_items[i].name, test_items[i].value);
    }
}

pthread_t s_bt_wifi_thread;
pthread_t s_gps_thread;

void start_thread(pthread_t* thread, void* (*body)(void*), const char* name) {
    if (pthread_create(thread, nullptr, body, nullptr) != 0) {
        LOGD("[%s]: cannot start %s\n\n", __func__, name);
        return;
    }
    pthread_detach(*thread);  // nothing joins it: it ends by itself, or with the process
}

void start_background_work() {
    // Started here, in this order, once their code is in the build: the modem
    // information thread, the Wi-Fi and Bluetooth scan thread, and the GPS start-up.
    // Nothing joins them; the getters of the test table read what they leave.
    modem_info_start();
    start_thread(&s_bt_wifi_thread, eng_bt_wifi_thread, "eng_bt_wifi_thread");
    start_thread(&s_gps_thread, test_gps_open, "test_gps_open");
}

}  // namespace

void test_init() {
    LOGD("==== factory test start ====\n\n");
    ui_setup();
    ui_reset_background();
    if (eng_sqlite_create() != 0) LOGD("[%s]: sqilte create failed!\n", __func__);
    load_verdicts();
    start_background_work();
    ui_set_text_visible(1);
    for (int i = 0; i < ROOT_ITEM_COUNT; ++i) s_root_items[i] = root_menu_items[i].label;
    s_root_items[ROOT_ITEM_COUNT] = nullptr;
}

void show_root_menu() {
    int chosen = -1;
    for (;;) {
        chosen = ui_menu_run(" Velmora工厂测试模式 ", s_root_items, 1, chosen);
        LOGD("[%s] chosen_item = %d\n\n", __func__, chosen);
        if (static_cast<unsigned>(chosen) >= static_cast<unsigned>(ROOT_ITEM_COUNT)) continue;
        const MenuEntry& entry = root_menu_items[chosen];
        if (entry.handler == nullptr) continue;
        LOGD("[%s] select menu = <%s>\n\n", __func__, entry.label);
        entry.handler();
    }
}

void* test_gps_open(void*) {
    int result = gpsOpen();
    if (result < 0) {
        LOGD("%s gps open error = %d \n\n", __func__, result);
    } else {
        LOGD("%s gps open success \n\n", __func__);
    }
    return nullptr;
}

int phone_power_off() {
    sync();
    if (reboot(LINUX_REBOOT_CMD_POWER_OFF) != 0) {
        LOGD("[%s]: power off refused: %s\n\n", __func__, strerror(errno));
    }
    return 0;
}
