// The key queue, the event thread's per-event rule, menus and the verdict prompt, on
// a 480 x 800 surface held in memory. A flip toggles active_page, which is how these
// tests see whether a screen was redrawn.
#include "ui/menu.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "event_record.h"
#include "graphics/font.h"
#include "graphics/surface.h"
#include "ui/key_queue.h"
#include "ui/screen.h"

namespace {

// Drives the key queue, event handler, menus and verdict prompt by direct calls, then checks
// return values and the globals those calls share: key_queue under key_lock, show_menu and
// menu_sel, and active_page as the sign of a redraw. The key tests need no screen, while the menu
// and prompt tests use a fixture that builds the surface once and resets the globals around each
// test. Calls that block until a key arrives need a second thread to feed them, unless the answer
// is already queued. drain_queue takes what is left in the queue, in order, and empties it under
// the same lock.
std::vector<int> drain_queue() {
    std::vector<int> keys;
    pthread_mutex_lock(&key_lock);
    keys.assign(key_queue, key_queue + key_queue_len);
    key_queue_len = 0;
    pthread_mutex_unlock(&key_lock);
    return keys;
}

// ---------------------------------------------------------------- keys

TEST(DeviceHandleKey, MapsTheMenuKeysOnlyWhileTextIsVisible) {
    // Each key is tried with text visible and hidden. The volume keys move the highlight; KEY_UP
    // and KEY_DOWN, which the event handler makes out of movement, have no action here.
    const struct {
        int key, action;
    } cases[] = {
        {KEY_VOLUMEDOWN, HIGHLIGHT_DOWN},
        {KEY_VOLUMEUP, HIGHLIGHT_UP},
        {KEY_POWER, SELECT_ITEM},
        {KEY_BACK, GO_BACK},
        {KEY_UP, NO_ACTION},
        {KEY_DOWN, NO_ACTION},
        {KEY_MENU, NO_ACTION},
        {KEY_HOMEPAGE, NO_ACTION},
        {-1, NO_ACTION},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device_handle_key(c.key, 1), c.action) << c.key;
        EXPECT_EQ(device_handle_key(c.key, 0), NO_ACTION) << c.key;
    }
}

TEST(EventThread, TurnsEventsIntoQueuedKeys) {
    // Movement along Y adds up until the sum passes 3 in either direction: 2 + 2 = 4 gives
    // KEY_DOWN, 3 alone gives nothing. The step then clears the sum. With 5, 2, -7 the 5 steps
    // down, and 2 - 7 = -5 steps up; were the 5 kept, 5 + 2 = 7 would step down a second time. In
    // the extreme case 3 + 2147483647 does not fit an int, yet one step down must come out.
    const struct {
        const char* name;
        std::vector<InputEventRecord> events;
        std::vector<int> queued;
    } cases[] = {
        {"+2 +2 is one step down", {ev(EV_REL, REL_Y, 2), ev(EV_REL, REL_Y, 2)}, {KEY_DOWN}},
        {"-1 four times is one step up",
         {ev(EV_REL, REL_Y, -1), ev(EV_REL, REL_Y, -1), ev(EV_REL, REL_Y, -1),
          ev(EV_REL, REL_Y, -1)},
         {KEY_UP}},
        {"+3 is not yet a step", {ev(EV_REL, REL_Y, 3)}, {}},
        {"a key between restarts the sum",
         {ev(EV_REL, REL_Y, 2), ev(EV_KEY, KEY_POWER, 0), ev(EV_REL, REL_Y, 2)},
         {}},
        {"synchronisation and other axes keep the sum",
         {ev(EV_REL, REL_Y, 2), ev(EV_SYN, SYN_REPORT, 0), ev(EV_REL, REL_X, 9),
          ev(EV_REL, REL_Y, 2)},
         {KEY_DOWN}},
        {"the sum restarts after a step",
         {ev(EV_REL, REL_Y, 5), ev(EV_REL, REL_Y, 2), ev(EV_REL, REL_Y, -7)},
         {KEY_DOWN, KEY_UP}},
        {"no overflow on extreme movement",
         {ev(EV_REL, REL_Y, 3), ev(EV_REL, REL_Y, 2147483647)},
         {KEY_DOWN}},
        {"presses and repeats queue, releases do not",
         {ev(EV_KEY, KEY_VOLUMEUP, 1), ev(EV_KEY, KEY_VOLUMEUP, 2), ev(EV_KEY, KEY_VOLUMEUP, 2),
          ev(EV_KEY, KEY_VOLUMEUP, 0)},
         {KEY_VOLUMEUP, KEY_VOLUMEUP, KEY_VOLUMEUP}},
        {"codes from 768 up are dropped",
         {ev(EV_KEY, 767, 1), ev(EV_KEY, 768, 1), ev(EV_KEY, 0xFFFF, 1)},
         {767}},
        {"other event types queue nothing", {ev(EV_ABS, ABS_X, 1), ev(EV_MSC, MSC_SCAN, 116)}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ui_flush_keys();
        // The running sum belongs to the caller and is carried from event to event, so it starts
        // at 0 once per case and not once per event.
        int sum = 0;
        for (InputEventRecord e : c.events) ui_handle_event(-1, &e, &sum);
        EXPECT_EQ(drain_queue(), c.queued);
    }
}

TEST(KeyQueue, AFullQueueDropsKeysWithoutBlocking) {
    ui_flush_keys();
    // The remainder keeps the codes below 768, since the event handler drops codes from there up.
    // The first three queued are 0, 1 and 2, which the order checks below rely on.
    for (int i = 0; i < KEY_QUEUE_SIZE; ++i) ASSERT_EQ(ui_queue_key(i % 700), 0) << i;
    EXPECT_EQ(ui_queue_key(KEY_POWER), -1);
    // A verdict gets no reserved place: on a full queue it is dropped like a key, and the length
    // stays as it was.
    ui_post_verdict(VERDICT_PASS);
    EXPECT_EQ(key_queue_len, KEY_QUEUE_SIZE);

    // Two keys leave from the front and one joins at the back, so SIZE - 2 + 1 = SIZE - 1 remain,
    // from key 2 to KEY_BACK.
    EXPECT_EQ(ui_wait_key(), 0);
    EXPECT_EQ(ui_wait_key(), 1);
    EXPECT_EQ(ui_queue_key(KEY_BACK), 0);
    std::vector<int> rest = drain_queue();
    // Must stop the test on failure, because front() and back() are undefined on an empty vector.
    ASSERT_EQ(rest.size(), static_cast<size_t>(KEY_QUEUE_SIZE - 1));
    EXPECT_EQ(rest.front(), 2);
    EXPECT_EQ(rest.back(), KEY_BACK);
}

TEST(KeyQueue, FlushEmptiesAndPostedVerdictsBecomeTheirKeys) {
    ui_queue_key(KEY_POWER);
    ui_queue_key(KEY_BACK);
    ui_flush_keys();
    EXPECT_EQ(key_queue_len, 0);

    // A flush keeps posted verdicts, in order; dropping them keeps the rest.
    ui_queue_key(KEY_POWER);
    // The queue holds power, pass, back, fail. The flush leaves pass and fail, and volume-up joins
    // behind them. The wait takes the pass as KEY_MENU, the drop removes the fail, and volume-up
    // alone remains.
    ui_post_verdict(VERDICT_PASS);
    ui_queue_key(KEY_BACK);
    ui_post_verdict(VERDICT_FAIL);
    ui_flush_keys();
    ui_queue_key(KEY_VOLUMEUP);
    EXPECT_EQ(ui_wait_key(), KEY_MENU);
    ui_drop_posted_verdicts();
    EXPECT_EQ(drain_queue(), std::vector<int>{KEY_VOLUMEUP});

    // Verdict 1 travels as KEY_HOMEPAGE and 2 as KEY_MENU; the other values tried, negative ones
    // included, become KEY_BACK.
    const struct {
        int verdict, key;
    } cases[] = {{1, KEY_HOMEPAGE}, {2, KEY_MENU}, {0, KEY_BACK}, {7, KEY_BACK}, {-1, KEY_BACK}};
    for (const auto& c : cases) {
        ui_post_verdict(c.verdict);
        EXPECT_EQ(drain_queue(), std::vector<int>{c.key}) << c.verdict;
    }
}

TEST(KeyQueue, WaitKeyBlocksUntilAKeyArrives) {
    ui_flush_keys();
    std::atomic<bool> taken{false};
    std::thread consumer([&] {
        EXPECT_EQ(ui_wait_key(), KEY_VOLUMEDOWN);
        taken = true;
    });
    // Gives the consumer time to reach the wait. A ui_wait_key that returned on an empty queue
    // would set the flag in these 20 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken);
    ui_queue_key(KEY_VOLUMEDOWN);
    consumer.join();
    EXPECT_TRUE(taken);
}

// ---------------------------------------------------------------- menus and prompt

class MenuScreen : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        font_load();
        raster_ctx = raster_create();
        // Static because the descriptors keep bare pointers into these vectors after this function
        // returns.
        static std::vector<uint8_t> pixels[3];
        SurfaceDesc* descs[3] = {&back_buffer, &fb_pages[0], &fb_pages[1]};
        for (int i = 0; i < 3; ++i) {
            // Four bytes a pixel make 480 * 800 * 4 = 1536000 bytes. The size is set before data()
            // is taken, since assign may move the storage. The stride below counts pixels, not
            // bytes.
            pixels[i].assign(480 * 800 * 4, 0);
            SurfaceDesc& d = *descs[i];
            memset(&d, 0, sizeof d);
            d.size = SURFACE_DESC_SIZE;
            d.width = 480;
            d.height = 800;
            d.stride = 480;
            d.data = pixels[i].data();
            d.format = PIXEL_RGBA_8888;
        }
        raster_color_buffer(raster_ctx, &back_buffer);
        raster_enable(raster_ctx, RASTER_BLEND);
        raster_blend_func(raster_ctx, RASTER_SRC_ALPHA, RASTER_ONE_MINUS_SRC_ALPHA);
    }
    void SetUp() override {
        // Tests change the grid, the visibility and the menu state, so each starts again from the
        // same values.
        text_rows = 22;
        text_cols = 26;
        ui_set_text_visible(1);
        show_menu = 0;
        menu_sel = 0;
        // Both calls are needed: a flush keeps posted verdicts, and the drop removes only those.
        ui_flush_keys();
        ui_drop_posted_verdicts();
    }
    void TearDown() override {
        show_menu = 0;
        ui_flush_keys();
        ui_drop_posted_verdicts();
    }
    // Each flip moves the display to the other page.
    int page() const { return active_page; }
};

// The null pointer ends the list; the menu finds its six items by it.
const char* const kSixItems[] = {"- a", "- b", "- c", "- d", "- e", "- f", nullptr};

TEST_F(MenuScreen, OpenHighlightsTheInitialItemOrElseTheFirst) {
    // An initial item outside 0 to 5 falls back to 0; 6 is the first value past the end.
    const struct {
        int initial, sel;
    } cases[] = {{-1, 0}, {0, 0}, {3, 3}, {5, 5}, {6, 0}, {100, 0}};
    for (const auto& c : cases) {
        // With two pages, an even number of flips ends where it began, so the page checks count on
        // one flip per redraw.
        int before = page();
        EXPECT_EQ(ui_menu_open("t", kSixItems, c.initial), c.sel) << c.initial;
        EXPECT_EQ(menu_items, 6);
        EXPECT_EQ(show_menu, 1);
        EXPECT_NE(page(), before) << "opening shows the menu";
    }
}

TEST_F(MenuScreen, TitlesAndItemsAreCutToTheScreen) {
    const std::string long_text(80, 'x');
    const char* items[] = {long_text.c_str(), nullptr};
    // An item keeps one column less than the grid, and a title at most 31 bytes as well: 63
    // columns give 31 and 62, 33 give 31 and 32, and a single column leaves both empty.
    const struct {
        int cols;
        size_t title_bytes, item_bytes;
    } cases[] = {{26, 25, 25}, {63, 31, 62}, {33, 31, 32}, {5, 4, 4}, {1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cols);
        text_cols = c.cols;
        // Wipes terminators left by the previous case, so the one found afterwards was written by
        // this call. Only then may strlen read the title.
        memset(menu_title, 'z', sizeof menu_title);
        ui_menu_open(long_text.c_str(), items, 0);
        ASSERT_NE(memchr(menu_title, 0, sizeof menu_title), nullptr) << "title unterminated";
        EXPECT_EQ(strlen(menu_title), c.title_bytes);
        EXPECT_EQ(strlen(menu_rows[2]), c.item_bytes);
    }
}

TEST_F(MenuScreen, OnlyAsManyItemsAsRowsBelowTheTitle) {
    text_rows = 5;
    // Two of the five rows go to the title part, which leaves three items in menu_rows[2] to
    // menu_rows[4]. The initial item 4 was cut off, so the first is highlighted.
    EXPECT_EQ(ui_menu_open("t", kSixItems, 4), 0);
    EXPECT_EQ(menu_items, 3);
    EXPECT_STREQ(menu_rows[4], "- c");

    // Without a text grid nothing changes.
    text_rows = 0;
    show_menu = 0;
    int before = page();
    ui_menu_open("t", kSixItems, 1);
    EXPECT_EQ(show_menu, 0);
    EXPECT_EQ(page(), before);
}

TEST_F(MenuScreen, UpdateWrapsAroundAndRedrawsOnlyOnChange) {
    // One step past either end wraps, and a redraw follows only if the selection differs. From 5,
    // a request for -1 wraps to 5 again, so nothing is drawn.
    const struct {
        int from, to, sel;
        bool redraw;
    } cases[] = {
        {0, 1, 1, true},  {0, -1, 5, true}, {5, 6, 0, true},
        {5, 5, 5, false}, {0, 0, 0, false}, {5, -1, 5, false},  // already on the last item
    };
    for (const auto& c : cases) {
        // Folds both numbers into one label that differs for each row: 5 to 6 reads 506, 5 to -1
        // reads 499.
        SCOPED_TRACE(c.from * 100 + c.to);
        ui_menu_open("t", kSixItems, c.from);
        int before = page();
        EXPECT_EQ(ui_update_menu(c.to), c.sel);
        EXPECT_EQ(menu_sel, c.sel);
        EXPECT_EQ(page() != before, c.redraw);
    }
    ui_menu_close();
    // Read after the close, which flips the page itself.
    int before = page();
    EXPECT_EQ(ui_update_menu(-1), -1) << "no menu shown: the value comes back unchanged";
    EXPECT_EQ(page(), before);
}

TEST_F(MenuScreen, CloseLeavesThePlainBackgroundOnce) {
    ui_menu_open("t", kSixItems, 0);
    int before = page();
    ui_menu_close();
    EXPECT_EQ(show_menu, 0);
    EXPECT_NE(page(), before);
    before = page();
    ui_menu_close();
    EXPECT_EQ(page(), before);
}

// Feeds keys once the menu is on the screen; ui_menu_run drops what came before.
void feed_when_shown(std::vector<int> keys) {
    for (;;) {
        // The lock is let go before each sleep, so the menu thread can take it to open the menu.
        pthread_mutex_lock(&ui_lock);
        int shown = show_menu;
        pthread_mutex_unlock(&ui_lock);
        if (shown) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (int k : keys) ui_queue_key(k);
}

TEST_F(MenuScreen, RunMovesWithTheVolumeKeysAndSelectsWithPower) {
    // The result is the selected index, or -1 when back leaves a menu that is not the root, even
    // if the highlight had moved. Two steps down from 0 select 2.
    const struct {
        const char* name;
        int is_root, initial;
        std::vector<int> keys;
        int result;
    } cases[] = {
        {"down then select", 1, 0, {KEY_VOLUMEDOWN, KEY_VOLUMEDOWN, KEY_POWER}, 2},
        {"up from the first wraps to the last", 1, 0, {KEY_VOLUMEUP, KEY_POWER}, 5},
        {"down from the last wraps to the first", 0, 5, {KEY_VOLUMEDOWN, KEY_POWER}, 0},
        {"back does nothing in the root menu", 1, 3, {KEY_BACK, KEY_UP, KEY_MENU, KEY_POWER}, 3},
        {"back leaves another menu", 0, 3, {KEY_VOLUMEDOWN, KEY_BACK}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread feeder(feed_when_shown, c.keys);
        EXPECT_EQ(ui_menu_run("t", kSixItems, c.is_root, c.initial), c.result);
        // Joined before the next case, so no late key reaches the next menu.
        feeder.join();
        EXPECT_EQ(show_menu, 0) << "the menu is closed on return";
    }
}

TEST_F(MenuScreen, KeysDoNothingInAMenuWhileTextIsHidden) {
    ui_set_text_visible(0);
    std::thread feeder([] {
        // The back key goes last because it does nothing in a root menu, even if the text becomes
        // visible between its being taken and handled. Had the hidden power key counted, the run
        // would return 0 instead of 1.
        feed_when_shown({KEY_POWER, KEY_BACK});
        // Once the back key is taken the power key has been handled, hidden.
        for (;;) {
            pthread_mutex_lock(&key_lock);
            int waiting = key_queue_len;
            pthread_mutex_unlock(&key_lock);
            if (waiting == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ui_set_text_visible(1);
        ui_queue_key(KEY_VOLUMEDOWN);
        ui_queue_key(KEY_POWER);
    });
    EXPECT_EQ(ui_menu_run("t", kSixItems, 1, 0), 1);
    feeder.join();
}

// A test worker deciding the verdict while the prompt waits, with keys the prompt
// must ignore before it.
class Poster {
  public:
    // The thread starts at construction and captures only the verdict. The destructor joins it, so
    // a Poster must be created before the prompt call and outlive it.
    explicit Poster(int verdict)
        : thread_([verdict] {
              while (!prompt_waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              ui_queue_key(KEY_UP);
              ui_queue_key(KEY_VOLUMEUP);
              ui_post_verdict(verdict);
          }) {}
    ~Poster() { thread_.join(); }

  private:
    // The prompt has emptied the queue and sleeps on it.
    static bool prompt_waiting() {
        pthread_mutex_lock(&key_lock);
        bool empty = key_queue_len == 0;
        pthread_mutex_unlock(&key_lock);
        return empty;
    }
    std::thread thread_;
};

TEST_F(MenuScreen, AskVerdictReturnsWhatAWorkerPosts) {
    const struct {
        int posted;
        Verdict result;
    } cases[] = {
        {1, VERDICT_FAIL}, {2, VERDICT_PASS}, {7, VERDICT_UNTESTED}, {0, VERDICT_UNTESTED}};
    for (const auto& c : cases) {
        // The key also holds the worker back until the prompt empties the queue. It is the code
        // that verdict 1 travels as, so if it survived, the prompt would answer fail in every
        // case.
        ui_queue_key(KEY_HOMEPAGE);  // pressed before the prompt: not an answer
        Poster worker(c.posted);
        EXPECT_EQ(ui_ask_verdict(nullptr, nullptr, nullptr), c.result) << c.posted;
    }
}

// A worker that decides before the prompt has started waiting (a missing device),
// or just before a lift empties the queue, still answers the prompt.
TEST_F(MenuScreen, AVerdictPostedBeforeTheQueueIsEmptiedStillAnswers) {
    for (bool lifted : {false, true}) {
        SCOPED_TRACE(lifted ? "emptied by a lift, then the prompt" : "emptied by the prompt");
        // Pressed KEY_MENU stands on both sides of the posted fail. If either were taken as an
        // answer it would read as a pass, so the flush must tell posted verdicts from pressed
        // keys. No second thread is needed, as the answer is already queued.
        ui_queue_key(KEY_MENU);
        ui_post_verdict(VERDICT_FAIL);
        ui_queue_key(KEY_MENU);
        if (lifted) ui_flush_keys();
        EXPECT_EQ(ui_ask_verdict(nullptr, nullptr, nullptr), VERDICT_FAIL);
        EXPECT_EQ(key_queue_len, 0);
    }
}

// What a finished test's worker posted after its prompt returned answers no later one.
TEST_F(MenuScreen, VerdictsLeftOverFromAFinishedTestAreDropped) {
    ui_post_verdict(VERDICT_PASS);
    ui_post_verdict(VERDICT_PASS);
    // Takes the first pass and leaves the second queued. With the one posted next, two leftovers
    // must go while the volume key stays.
    EXPECT_EQ(ui_ask_verdict(nullptr, nullptr, nullptr), VERDICT_PASS);
    ui_post_verdict(VERDICT_PASS);  // once more, before the worker is joined
    ui_queue_key(KEY_VOLUMEDOWN);   // an operator's key stays for whoever reads next
    ui_drop_posted_verdicts();
    EXPECT_EQ(drain_queue(), std::vector<int>{KEY_VOLUMEDOWN});
}

TEST_F(MenuScreen, AskVerdictDrawsTheButtonBarOnlyWithALabel) {
    int before = page();
    {
        // The inner block joins the worker before the pages are compared.
        Poster worker(VERDICT_PASS);
        EXPECT_EQ(ui_ask_verdict(nullptr, nullptr, nullptr), VERDICT_PASS);
    }
    EXPECT_EQ(page(), before);
    {
        Poster worker(VERDICT_FAIL);
        // The middle argument alone is enough to have the bar drawn.
        EXPECT_EQ(ui_ask_verdict(nullptr, "失败", nullptr), VERDICT_FAIL);
    }
    EXPECT_NE(page(), before);
}

}  // namespace
