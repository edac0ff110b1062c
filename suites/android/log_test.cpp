// The Android backend of the log, linked against the platform's liblog: every record
// reaches liblog whole, with the priority and the tag the program gave it.
#include "platform/log.h"

#include <android/log.h>
#include <gtest/gtest.h>

#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "app/result_store.h"

namespace {

struct Record {
    int priority;
    std::string tag;
    std::string text;
};

std::mutex s_mu;
std::vector<Record> s_records;

void capture(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(s_mu);
    s_records.push_back({data->priority, data->tag ? data->tag : "", message ? message : ""});
}

// liblog hands every record to the logger installed here instead of its default sink;
// the suite lets every priority through, as the phone's log does by default.
class LiblogTest : public testing::Test {
  protected:
    void SetUp() override {
        __android_log_set_logger(capture);
        __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
        std::lock_guard<std::mutex> lock(s_mu);
        s_records.clear();
    }
    void TearDown() override { __android_log_set_logger(__android_log_stderr_logger); }

    static std::vector<Record> records() {
        std::lock_guard<std::mutex> lock(s_mu);
        return s_records;
    }
};

TEST_F(LiblogTest, RecordsCarryTheirPriorityTagAndFormattedText) {
    LOGD("[%s] %d %x %ld %.2f %02X\n\n", "eng_fm", -7, 0xbeef, 123456789L, 1.5, 0x0a);
    LOGI("[Touch] Loading virtual keys file: %s\n\n", "/sys/board_properties/virtualkeys.x");
    LOGE("MMI wifi error: no result!\n\n");
    log_print(LOG_PRIO_DEBUG, "RODEX", "%s: line one\nline two", "eng_sqlite_create");
    const Record expected[] = {
        {ANDROID_LOG_DEBUG, "FACTORY", "[eng_fm] -7 beef 123456789 1.50 0A\n\n"},
        {ANDROID_LOG_INFO, "FACTORY",
         "[Touch] Loading virtual keys file: /sys/board_properties/virtualkeys.x\n\n"},
        {ANDROID_LOG_ERROR, "FACTORY", "MMI wifi error: no result!\n\n"},
        {ANDROID_LOG_DEBUG, "RODEX", "eng_sqlite_create: line one\nline two"},
    };
    const std::vector<Record> got = records();
    ASSERT_EQ(got.size(), std::size(expected));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].priority, expected[i].priority) << i;
        EXPECT_EQ(got[i].tag, expected[i].tag) << i;
        EXPECT_EQ(got[i].text, expected[i].text) << i;
    }
}

// The result store logs under its own tag: a refused name is an error of "RODEX".
TEST_F(LiblogTest, TheResultStoreLogsUnderItsOwnTag) {
    EXPECT_EQ(eng_sql_factorytest_set("TEST_NOSUCH", 2, 0), -1);
    const std::vector<Record> got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].priority, ANDROID_LOG_ERROR);
    EXPECT_EQ(got[0].tag, "RODEX");
    EXPECT_EQ(got[0].text,
              "eng_sql_factorytest_set: refused name 'TEST_NOSUCH': not a test name\n");
}

// liblog keeps a record to its own limit; a longer one is cut there, never overrun.
TEST_F(LiblogTest, ALongRecordIsCutByLiblog) {
    const std::string text(3000, 'x');
    LOGD("%s", text.c_str());
    const std::vector<Record> got = records();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_GE(got[0].text.size(), 1000u);
    EXPECT_LT(got[0].text.size(), text.size());
    EXPECT_EQ(got[0].text, std::string(got[0].text.size(), 'x'));
}

}  // namespace
