// The touch-panel test's frame, cells and trail on a 480 x 854 screen in memory, fed
// with the controller's events as the worker reads them.
#include "tests/touch_panel.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "event_record.h"
#include "graphics/font.h"
#include "graphics/surface.h"
#include "memory_surface.h"
#include "ui/key_queue.h"
#include "ui/screen.h"

namespace {

uint32_t rgb(int r, int g, int b) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                              static_cast<uint8_t>(b), 255};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

const uint32_t kRed = rgb(255, 0, 0);
const uint32_t kGreen = rgb(0, 255, 0);
const uint32_t kWhite = rgb(255, 255, 255);
constexpr int W = 480, H = 854;

// The posted verdict keys waiting in the queue.
int posted_passes() {
    int n = 0;
    pthread_mutex_lock(&key_lock);
    for (int i = 0; i < key_queue_len; ++i) n += key_queue[i] == KEY_MENU;
    pthread_mutex_unlock(&key_lock);
    return n;
}

class TouchPanel : public ::testing::Test {
  protected:
    void SetUp() override {
        back_.assign(static_cast<size_t>(W) * H, 0);
        page_[0].assign(back_.size(), 0);
        page_[1].assign(back_.size(), 0);
        attach_memory_surface(W, H, PIXEL_RGBA_8888, back_.data(), page_[0].data(),
                              page_[1].data());
        ui_flush_keys();
        ui_drop_posted_verdicts();
        tp_reset(W, H);
        ui_clear_screen();
        tp_draw_grid();
    }
    void TearDown() override {
        detach_memory_surface();
        ui_drop_posted_verdicts();
    }
    uint32_t at(int x, int y) const { return back_[static_cast<size_t>(y) * W + x]; }

    // One protocol-A frame of a contact at screen pixels (the range is the screen's
    // until the worker reads the controller's), and the lift.
    void point(int x, int y) {
        tp_handle_event(ev(EV_ABS, ABS_MT_POSITION_X, x));
        tp_handle_event(ev(EV_ABS, ABS_MT_POSITION_Y, y));
        tp_handle_event(ev(EV_SYN, SYN_MT_REPORT, 0));
        tp_handle_event(ev(EV_SYN, SYN_REPORT, 0));
    }
    void lift() {
        tp_handle_event(ev(EV_SYN, SYN_MT_REPORT, 0));
        tp_handle_event(ev(EV_SYN, SYN_REPORT, 0));
    }
    void stroke(int x0, int y0, int x1, int y1, int step = 4) {
        const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) / step;
        for (int i = 0; i <= n; ++i)
            point(x0 + (x1 - x0) * i / std::max(n, 1), y0 + (y1 - y0) * i / std::max(n, 1));
        lift();
    }

    std::vector<uint32_t> back_, page_[2];
};

TEST_F(TouchPanel, TheFrameHas66CellsOfWhichTheRowsCornersStartCounted) {
    EXPECT_EQ(rect_w, 48);
    EXPECT_EQ(rect_h, 37);
    EXPECT_EQ(rect_cnt, 4);
    EXPECT_EQ(tp_bottom_rects[3].top_left.y, 814);
    EXPECT_EQ(tp_bottom_rects[3].bottom_left.y, 851);
    EXPECT_EQ(tp_right_rects[0].top_right.x, W - 1);
    for (const TouchRect* r :
         {&tp_top_rects[0], &tp_top_rects[9], &tp_bottom_rects[0], &tp_bottom_rects[9]})
        EXPECT_EQ(r->touched, 1);
    EXPECT_EQ(at(24, 37), kRed) << "the left column's second cell's top edge";
    EXPECT_EQ(at(W - 1, 400), kRed) << "the right edge of the frame";
}

TEST_F(TouchPanel, APointMarksTheCellUnderIt) {
    const struct {
        int x, y;
        const TouchRect* cell;  // null: none
    } cases[] = {
        {48, 100, &tp_left_rects[2]},  // x = rect_w still belongs to the left column
        {0, 850, &tp_left_rects[22]},
        {432, 10, &tp_right_rects[0]},  // W - rect_w
        {479, 851, nullptr},            // the right column has no 24th cell
        {100, 37, &tp_top_rects[2]},    // y = rect_h still belongs to the top row
        {100, 814, &tp_bottom_rects[2]},
        {431, 851, &tp_bottom_rects[8]},
        {100, 852, nullptr},  // below the bottom row
        {100, 400, nullptr},  // inside the frame
        {480, 10, nullptr},   // x = W
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        tp_reset(W, H);
        tp_draw_grid();
        tp_mark_rect(c.x, c.y);
        EXPECT_EQ(rect_cnt, c.cell ? 5 : 4);
        if (c.cell) {
            EXPECT_EQ(c.cell->touched, 1);
        }
    }
}

TEST_F(TouchPanel, AMarkedCellIsOutlinedInGreenOnceAndTheCornerCellsNever) {
    tp_mark_rect(100, 20);  // top row cell 2: x 96..144, y 0..37
    EXPECT_EQ(at(120, 37), kGreen) << "bottom edge";
    EXPECT_EQ(at(144, 20), kGreen) << "right edge";
    tp_mark_rect(110, 30);
    EXPECT_EQ(rect_cnt, 5) << "a cell counts once";
    // The rows' corner cells start counted but not outlined; they lie on the columns'
    // cells, which a point there marks.
    EXPECT_EQ(at(24, 37), kRed);
    tp_mark_rect(10, 10);
    EXPECT_EQ(tp_left_rects[0].touched, 1);
    EXPECT_EQ(rect_cnt, 6);
    EXPECT_EQ(at(24, 37), kGreen);
}

TEST_F(TouchPanel, TheFourEdgesCompleteTheFrameAndEveryLaterPointPostsThePass) {
    stroke(10, 5, 10, 850);          // left column
    stroke(W - 10, 5, W - 10, 850);  // right column
    stroke(60, 10, 420, 10);         // top row between the corners
    EXPECT_EQ(posted_passes(), 0);
    stroke(60, 830, 419, 830);  // bottom row
    EXPECT_EQ(rect_cnt, TP_RECT_TOTAL);
    const int posted = posted_passes();
    EXPECT_GE(posted, 1);
    point(200, 400);
    point(210, 400);
    EXPECT_EQ(posted_passes(), posted + 1) << "the point after the start of a stroke";
}

TEST_F(TouchPanel, TheTrailIsWhiteAndStartsAtTheSecondPointOfAStroke) {
    point(200, 300);
    EXPECT_EQ(at(200, 300), static_cast<uint32_t>(rgb(33, 16, 28))) << "a start draws nothing";
    point(200, 340);
    EXPECT_EQ(at(200, 320), kWhite);
    lift();
    // A new stroke does not join the old one.
    point(300, 340);
    EXPECT_NE(at(250, 340), kWhite);
}

// A controller that sends the contact report before the positions: the first report
// of the worker's first stroke finds no position, so that stroke draws nothing.
TEST_F(TouchPanel, AStrokeThatStartsBeforeAnyPositionDrawsNothing) {
    auto report_first = [](int x, int y) {
        tp_handle_event(ev(EV_SYN, SYN_MT_REPORT, 0));
        tp_handle_event(ev(EV_ABS, ABS_MT_POSITION_X, x));
        tp_handle_event(ev(EV_ABS, ABS_MT_POSITION_Y, y));
        tp_handle_event(ev(EV_SYN, SYN_REPORT, 0));
    };
    for (int y = 100; y <= 800; y += 20) report_first(10, y);
    EXPECT_EQ(rect_cnt, 4);
    EXPECT_NE(at(10, 300), kWhite);
    lift();
    for (int y = 100; y <= 800; y += 20) report_first(10, y);
    EXPECT_GT(rect_cnt, 4) << "the next stroke draws";
}

TEST_F(TouchPanel, RawValuesAreScaledOverTheControllersMaximum) {
    tp_range_x = 1023;
    tp_range_y = 2047;
    point(10, 1024);    // the start, at (4, 427)
    point(1023, 1024);  // x 480 = W: no cell
    EXPECT_EQ(rect_cnt, 4);
    point(1000, 1024);  // (469, 427): the right column's cell 11
    EXPECT_EQ(tp_right_rects[11].touched, 1);
    tp_range_x = 0;  // a controller without a range puts every point at x 0
    point(500, 20);
    EXPECT_EQ(tp_left_rects[0].touched, 1);
}

}  // namespace
