// Receiver test: the sample plays over and over through the earpiece while the
// operator listens; the operator gives the verdict.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "platform/log.h"
#include "platform/shell.h"
#include "tests/tests.h"
#include "ui/menu.h"
#include "ui/screen.h"

namespace {

constexpr const char* SOUND_CARD_NAME = "vlmrphone";
constexpr const char* SAMPLE_FILE = "/system/media/engtest_sample.wav";
constexpr size_t COMMAND_SIZE = 1024;
constexpr int RECEIVER_MODE = 1;

struct PlaybackRequest {
    int mode;
    // Written by the menu thread when the verdict is in, read by the worker between
    // playbacks.
    std::atomic<int> stop;
};

void* playback_thread(void* arg) {
    PlaybackRequest* req = static_cast<PlaybackRequest*>(arg);
    char* cmd = static_cast<char*>(calloc(COMMAND_SIZE, 1));
    if (!cmd) {
        LOGD("%s: no memory for the command\n", __func__);
        return nullptr;
    }
    const int card = get_card_num_by_name(SOUND_CARD_NAME);

    // The mixer lines run again before every playback, so a route that something else
    // changed meanwhile is set back.
    size_t len = 0;
    len += snprintf(cmd + len, COMMAND_SIZE - len, "tinymix -D %d 0 2;", card);
    len += snprintf(cmd + len, COMMAND_SIZE - len, "tinymix -D %d 89 1;", card);
    snprintf(cmd + len, COMMAND_SIZE - len, "%s %s -D %d", "tinyplay", SAMPLE_FILE, card);

    while (req->stop.load() != 1) {
        int rc = shell_run(cmd);
        if (rc < 0) {
            LOGD("%s: Error[%d] [%s]\n", __func__, rc, strerror(errno));
        } else {
            LOGD("%s: OK\n", __func__);
        }
    }

    memset(cmd, 0, COMMAND_SIZE);
    snprintf(cmd, COMMAND_SIZE, "tinymix -D %d 89 0;", card);
    shell_run(cmd);
    free(cmd);
    return nullptr;
}

}  // namespace

int get_card_num_by_name(const char* name) {
    char path[128];
    snprintf(path, sizeof path, "/proc/asound/%.99s", name);
    // One byte more than the link may fill, so the text always ends.
    char link[101];
    memset(link, 0, sizeof link);
    ssize_t len = readlink(path, link, sizeof link - 1);
    LOGD("%s: open %s len %d\n", __func__, link, static_cast<int>(len));
    if (len == 5 && strncmp(link, "card", 4) == 0 && link[4] >= '0' && link[4] <= '9') {
        return link[4] - '0';
    }
    return -1;
}

Verdict test_receiver_start() {
    PlaybackRequest req;
    req.mode = RECEIVER_MODE;
    req.stop.store(0);

    ui_clear_screen();
    ui_draw_title("- 听筒");
    ui_set_pen(UI_WHITE);
    ui_put_text(3, 0, "听筒中正在播放...");

    pthread_t worker;
    const bool started = pthread_create(&worker, nullptr, playback_thread, &req) == 0;
    if (!started) LOGD("%s: playback thread not started\n", __func__);

    Verdict v = ui_ask_verdict("成功", "失败", "返回");
    req.stop.store(1);
    if (started) pthread_join(worker, nullptr);
    return v;
}
