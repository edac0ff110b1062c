// Writes bursts of log records through the program's own log call: THREADS threads
// (argument 1, default 4) write RECORDS records each (argument 2, default 300) as fast
// as they can, "burst THREAD INDEX"; once all are done and the log has been quiet for
// longer than the phone's log device keeps watching a busy writer (argument 3, in ms,
// default 400), one record "after the quiet".
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/log.h"

int main(int argc, char** argv) {
    const int threads = argc > 1 ? atoi(argv[1]) : 4;
    const int records = argc > 2 ? atoi(argv[2]) : 300;
    const int quiet_ms = argc > 3 ? atoi(argv[3]) : 400;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t, records] {
            for (int i = 0; i < records; ++i) LOGD("burst %d %d\n\n", t, i);
        });
    for (std::thread& w : writers) w.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
    LOGD("after the quiet\n");
    return 0;
}
