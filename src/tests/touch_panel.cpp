// Touch-panel test. The worker reads the controller through a descriptor of its own,
// draws the finger's trail in white and outlines each cell of the frame it reaches in
// green; once every cell has been reached it posts the pass. It posts the fail when
// no controller opens or the controller's ranges cannot be read.
#include "tests/touch_panel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/abi_checks.h"
#include "graphics/surface.h"
#include "platform/log.h"
#include "tests/measure.h"
#include "tests/tests.h"
#include "ui/key_queue.h"
#include "ui/menu.h"
#include "ui/screen.h"

TouchRect tp_left_rects[TP_COLUMN_RECTS];
TouchRect tp_right_rects[TP_COLUMN_RECTS];
TouchRect tp_top_rects[TP_ROW_RECTS];
TouchRect tp_bottom_rects[TP_ROW_RECTS];
int rect_w = 0, rect_h = 0, rect_cnt = 0;
int tp_range_x = 0, tp_range_y = 0;
std::atomic<int> tp_running{0};

// The range requests as the phone's kernel numbers them.
PHONE_IOCTL_NUMBER(EVIOCGABS(ABS_MT_POSITION_X), 0x80184575);
PHONE_IOCTL_NUMBER(EVIOCGABS(ABS_MT_POSITION_Y), 0x80184576);

namespace {

// Controllers in the order they are tried; the first that opens is read.
constexpr const char* kControllers[] = {"focaltech_ts", "AW5x0x_ts"};
constexpr int kWaitMs = 1000;
// A device that has gone away reads nothing at once; this keeps the loop from spinning.
constexpr useconds_t kGoneDeviceUs = 200000;

int s_width = 0, s_height = 0;

struct Stroke {
    TouchPoint current, previous;
    int in_stroke;
    int x_seen, y_seen, mt_seen;
};
Stroke s_stroke;

TouchRect make_rect(int x0, int y0, int x1, int y1) {
    return TouchRect{{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}, 0};
}

void outline(const TouchRect& r) {
    ui_draw_line(r.top_left.x, r.top_left.y, r.top_right.x, r.top_right.y);
    ui_draw_line(r.top_left.x, r.top_left.y, r.bottom_left.x, r.bottom_left.y);
    ui_draw_line(r.top_right.x, r.top_right.y, r.bottom_right.x, r.bottom_right.y);
    ui_draw_line(r.bottom_left.x, r.bottom_left.y, r.bottom_right.x, r.bottom_right.y);
}

// The cell under a point, or null.
TouchRect* rect_at(int x, int y) {
    // Screens too small for a cell have none.
    if (rect_w <= 0 || rect_h <= 0) return nullptr;
    TouchRect* cells = nullptr;
    int count = 0;
    int index = 0;
    if (x >= 0 && x <= rect_w) {
        cells = tp_left_rects;
        count = TP_COLUMN_RECTS;
        index = y / rect_h;
    } else if (x >= s_width - rect_w && x < s_width) {
        cells = tp_right_rects;
        count = TP_COLUMN_RECTS;
        index = y / rect_h;
    } else {
        index = x / rect_w;
        count = TP_ROW_RECTS;
        if (y >= 0 && y <= rect_h) {
            cells = tp_top_rects;
        } else if (y >= (TP_COLUMN_RECTS - 1) * rect_h && y <= TP_COLUMN_RECTS * rect_h) {
            cells = tp_bottom_rects;
        }
    }
    if (cells == nullptr || index < 0 || index >= count) return nullptr;
    return &cells[index];
}

// Raw controller value to screen pixels over the controller's range.
int scale(int value, int pixels, int range) {
    if (range == 0) return 0;
    return static_cast<int>(static_cast<long long>(value) * pixels / range);
}

void read_events(int fd) {
    while (tp_running.load() == 1) {
        struct pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, kWaitMs);
        if (ready < 0) {
            LOGD("[%s]: error from select (%d): %s\n", "tp_thread", fd, strerror(errno));
            continue;
        }
        if (ready == 0) {
            LOGD("[%s]: timeout, %d\n", "tp_thread", 0);
            continue;
        }
        InputEventRecord event;
        ssize_t n = read(fd, &event, sizeof event);
        if (n != static_cast<ssize_t>(sizeof event)) {
            LOGD("[%s]: read event too small %d\n", "tp_thread", static_cast<int>(n));
            if (n <= 0) usleep(kGoneDeviceUs);
            continue;
        }
        tp_handle_event(event);
    }
}

}  // namespace

void tp_reset(int width, int height) {
    s_width = width;
    s_height = height;
    tp_range_x = width;
    tp_range_y = height;
    rect_w = width / TP_ROW_RECTS;
    rect_h = height / TP_COLUMN_RECTS;
    rect_cnt = 0;
    memset(&s_stroke, 0, sizeof s_stroke);
}

void tp_draw_grid() {
    const int w = s_width, h = s_height;
    LOGD("width=%d, height=%d\n\n", w, h);
    LOGD("rect_w=%d, rect_h=%d\n\n", rect_w, rect_h);
    ui_set_pen(UI_RED);

    ui_draw_line(0, 0, 0, h);
    ui_draw_line(rect_w, 0, rect_w, h);
    for (int i = 0; i < TP_COLUMN_RECTS; ++i) {
        tp_left_rects[i] = make_rect(0, i * rect_h, rect_w, (i + 1) * rect_h);
        ui_draw_line(0, i * rect_h, rect_w, i * rect_h);
    }

    ui_draw_line(w - rect_w, 0, w - rect_w, h);
    ui_draw_line(w - 1, 0, w - 1, h);
    for (int i = 0; i < TP_COLUMN_RECTS; ++i) {
        tp_right_rects[i] = make_rect(w - rect_w, i * rect_h, w - 1, (i + 1) * rect_h);
        ui_draw_line(w - rect_w, i * rect_h, w - 1, i * rect_h);
    }

    ui_draw_line(0, 0, w, 0);
    ui_draw_line(0, rect_h, w, rect_h);
    for (int i = 0; i < TP_ROW_RECTS; ++i) {
        tp_top_rects[i] = make_rect(i * rect_w, 0, (i + 1) * rect_w, rect_h);
        ui_draw_line(i * rect_w, 0, i * rect_w, rect_h);
    }
    tp_top_rects[0].touched = 1;
    tp_top_rects[TP_ROW_RECTS - 1].touched = 1;

    const int bottom = (TP_COLUMN_RECTS - 1) * rect_h;
    ui_draw_line(0, bottom, w, bottom);
    ui_draw_line(0, bottom + rect_h, w, bottom + rect_h);
    for (int i = 0; i < TP_ROW_RECTS; ++i) {
        tp_bottom_rects[i] = make_rect(i * rect_w, bottom, (i + 1) * rect_w, bottom + rect_h);
        ui_draw_line(i * rect_w, bottom, i * rect_w, bottom + rect_h);
    }
    tp_bottom_rects[0].touched = 1;
    tp_bottom_rects[TP_ROW_RECTS - 1].touched = 1;

    rect_cnt = TP_PRESET_RECTS;
    surface_flip();
}

void tp_mark_rect(int x, int y) {
    TouchRect* r = rect_at(x, y);
    if (r != nullptr && !r->touched) {
        r->touched = 1;
        ui_set_pen(UI_GREEN);
        outline(*r);
        ++rect_cnt;
        LOGD("rect_cnt=%d\n\n", rect_cnt);
    }
    // Every point after the frame is complete posts the pass again.
    if (rect_cnt >= TP_RECT_TOTAL) ui_post_verdict(VERDICT_PASS);
}

void tp_handle_event(const InputEventRecord& event) {
    Stroke& s = s_stroke;
    if (event.type == EV_ABS) {
        if (event.code == ABS_MT_POSITION_X) {
            s.x_seen = 1;
            s.current.x = scale(event.value, s_width, tp_range_x);
        } else if (event.code == ABS_MT_POSITION_Y) {
            s.y_seen = 1;
            s.current.y = scale(event.value, s_height, tp_range_y);
        }
    } else if (event.type == EV_SYN && event.code == SYN_MT_REPORT) {
        s.mt_seen = 1;
        if (!s.in_stroke) {
            // A new stroke starts here; its first point is only where it starts.
            s.in_stroke = 1;
            s.previous = s.current;
        } else if (s.current.x != s.previous.x || s.current.y != s.previous.y) {
            ui_set_pen(UI_WHITE);
            // A stroke whose start had no position yet draws nothing.
            if (s.previous.x != 0 || s.previous.y != 0) {
                ui_draw_line(s.previous.x, s.previous.y, s.current.x, s.current.y);
                tp_mark_rect(s.current.x, s.current.y);
                s.previous = s.current;
                surface_flip();
            }
        }
    } else if (event.type == EV_SYN && event.code == SYN_REPORT) {
        // A contact report with no position: the finger has been lifted.
        if (s.mt_seen && !s.x_seen && !s.y_seen) s.in_stroke = 0;
        s.x_seen = s.y_seen = s.mt_seen = 0;
    }
}

void* tp_thread(void*) {
    int fd = -1;
    const char* name = nullptr;
    for (const char* controller : kControllers) {
        int opened = input_open_by_name(O_RDONLY, controller);
        if (opened < 0) {
            LOGD("[%s]: open %s fail\n", "tp_thread", controller);
        } else if (fd < 0) {
            fd = opened;
            name = controller;
        } else {
            close(opened);  // the first controller is the one read
        }
    }
    if (fd < 0) {
        LOGD("[%s]: open all ts devfail\n", "tp_thread");
        ui_post_verdict(VERDICT_FAIL);
        return nullptr;
    }
    LOGD("[%s]: got %s pass\n", "tp_thread", name);

    s_stroke.current = s_stroke.previous = TouchPoint{0, 0};
    struct input_absinfo ax, ay;
    if (ioctl(fd, EVIOCGABS(ABS_MT_POSITION_X), &ax) < 0 ||
        ioctl(fd, EVIOCGABS(ABS_MT_POSITION_Y), &ay) < 0) {
        LOGD("can not get absinfo\n\n");
        ui_post_verdict(VERDICT_FAIL);
        close(fd);
        return nullptr;
    }
    tp_range_x = ax.maximum;
    tp_range_y = ay.maximum;
    LOGD("[%s]tp width=%d, height=%d\n\n", "tp_thread", tp_range_x, tp_range_y);

    read_events(fd);
    close(fd);
    return nullptr;
}

Verdict test_tp_start() {
    tp_reset(surface_width(), surface_height());
    ui_clear_screen();
    tp_draw_grid();

    tp_running = 1;
    pthread_t worker;
    const bool started = pthread_create(&worker, nullptr, tp_thread, nullptr) == 0;
    if (!started) LOGD("[%s]: worker not started\n\n", __func__);
    // No labels: the prompt only waits for a verdict key, posted or pressed.
    Verdict verdict = ui_ask_verdict(nullptr, nullptr, nullptr);
    tp_running = 0;
    if (started) pthread_join(worker, nullptr);
    measure_limits("cells traced", rect_cnt, "", TP_RECT_TOTAL, NAN);
    measure_number("cells", TP_RECT_TOTAL, "");
    sleep(1);
    return verdict;
}
