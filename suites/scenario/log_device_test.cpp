// The phone's log device as the program's threads meet it: bursts from several
// threads at once arrive whole, none lost and each thread's in its order, and a record
// written after a quiet spell, when the device has stopped watching for more, still
// comes at once; and a wait for a record that a process wrote just before it ended finds
// it, though the device may not have taken it yet when the process is gone, as does
// one a writer left without its line's end or wrote through a copy a child kept.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <string>
#include <vector>

#include "scenario.h"

namespace {

using phonesim::Phone;
using scenario::records_matching;

const std::string kDriver = FT_DRIVER_DIR "/driver_log_burst";

TEST(LogDevice, BurstsOfManyThreadsArriveWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 4, kRecords = 300;
    // The last record after a quiet spell, when the device has stopped watching for
    // more, and with none, while the device takes the burst's last batch.
    for (const char* quiet_ms : {"400", "0"}) {
        SCOPED_TRACE(std::string("quiet ") + quiet_ms + " ms");
        Phone phone;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(
            phone.exec({kDriver, std::to_string(kThreads), std::to_string(kRecords), quiet_ms}),
            0);
        const double ran =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The last record is in within a moment of the end.
        ASSERT_TRUE(phone.wait_log("^after the quiet$", 1.0)) << "the driver ran " << ran << " s";

        std::vector<int> next(kThreads, 0);
        int bursts = 0;
        for (const std::string& text : records_matching(phone, "^burst ")) {
            int t = -1, i = -1;
            ASSERT_EQ(sscanf(text.c_str(), "burst %d %d", &t, &i), 2) << text;
            ASSERT_TRUE(t >= 0 && t < kThreads) << text;
            ASSERT_EQ(i, next[t]) << "thread " << t
                                  << "'s records out of order or missing: " << text;
            ++next[t];
            ++bursts;
        }
        EXPECT_EQ(bursts, kThreads * kRecords);
        const std::vector<std::string> records = phone.log_records();
        ASSERT_FALSE(records.empty());
        EXPECT_NE(records.back().find(" : after the quiet"), std::string::npos) << records.back();
    }
}

// Records as writers other than the program's log may leave them: a last write without
// its line's end, and a descriptor a child goes on writing to after its parent has let
// its own copy go.
TEST(LogDevice, AWritersLastRecordsArriveHoweverItEnds) {
    const struct {
        const char* what;
        const char* script;
        const char* record;
    } kCases[] = {
        {"no line end", "printf 'no line end' >/dev/log/main", "^no line end$"},
        {"a child's copy",
         "exec 3>/dev/log/main; (sleep 0.3; echo from the child >&3) & exec 3>&-; wait",
         "^from the child$"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Phone phone;
        ASSERT_EQ(phone.exec({"/bin/sh", "-c", c.script}), 0);
        EXPECT_TRUE(phone.wait_log(c.record, 5.0));
    }
}

}  // namespace
