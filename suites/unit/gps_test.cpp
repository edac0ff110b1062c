// The GPS callbacks: the threads the module asks for run their own routine with their
// own argument, and the receiver's reports are read no further than they reach.
#include "tests/gps.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"

namespace {

// Records of the call, without those of the probe threads, which may still be ending.
template <typename Fn>
std::vector<std::string> records_of(Fn fn) {
    std::vector<std::string> out;
    for (const std::string& r : record_texts(logged(fn))) {
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        if (r.rfind("gps_thread_callback_stub", 0) != 0) out.push_back(r);
    }
    return out;
}

// Shared by the test and one thread. The plain fields are written by the thread before it sets
// done and read by the test after it has seen done, so the two atomics order the access. ran_with
// starts at -1, which matches neither id.
struct ThreadProbe {
    std::atomic<bool> go{false};
    std::atomic<bool> done{false};
    std::string name;
    int id = 0;
    int ran_with = -1;
};

void probe_routine(void* arg) {
    ThreadProbe* p = static_cast<ThreadProbe*>(arg);
    while (!p->go) sched_yield();
    // Room for 15 characters and the ending zero, the longest name Linux keeps for a thread. If
    // the call fails the name stays empty and the test's comparison fails.
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    p->name = name;
    p->ran_with = p->id;
    // Must stay last: once done is seen the test reads the other fields, and the probe may go out
    // of scope.
    p->done = true;
}

TEST(GpsThreads, EachRequestRunsItsOwnRoutineAndArgument) {
    ThreadProbe a, b;
    a.id = 1;
    b.id = 2;
    // The probes live on this test's stack, so the function passed to logged waits for both
    // threads before it returns.
    logged([&] {
        pthread_t ta = create_thread_callback("vlmr-gnss-worker-thread", probe_routine, &a);
        pthread_t tb = create_thread_callback("vlmr-nmea", probe_routine, &b);
        EXPECT_NE(ta, pthread_t{});
        EXPECT_NE(tb, pthread_t{});
        // Neither routine gets past its wait until both threads have been requested, so a shared
        // slot for routine or argument would already hold the second request and show up as a
        // wrong id.
        a.go = b.go = true;
        while (!a.done || !b.done) sched_yield();
    });
    EXPECT_EQ(a.ran_with, 1);
    EXPECT_EQ(b.ran_with, 2);
    EXPECT_EQ(a.name, "vlmr-gnss-worke");  // cut to the 15 bytes a thread name holds
    EXPECT_EQ(b.name, "vlmr-nmea");
}

TEST(GpsReports, SatelliteCountBeyondTheListReadsOnlyTheList) {
    // Exactly one report's size, so a read past its list is a fault.
    std::unique_ptr<GpsSvStatus> sv(new GpsSvStatus());
    sv->size = sizeof(GpsSvStatus);
    // Numbers from 1 up make each entry distinct and different from the zeroes of an unset one.
    for (int i = 0; i < GPS_MAX_SVS; ++i) sv->sv_list[i].prn = i + 1;

    sv->num_svs = 0;
    std::vector<std::string> none = records_of([&] { sv_status_callback(sv.get()); });
    EXPECT_EQ(none,
              (std::vector<std::string>{"sv_status_callback enter ", "GpsSvStatus: num_svs  = 0",
                                        "sv_status_callback exit "}));

    sv->num_svs = 1000;
    std::vector<std::string> many = records_of([&] { sv_status_callback(sv.get()); });
    // Enter, count and exit make three records, and each satellite adds four.
    ASSERT_EQ(many.size(), 3u + 4u * GPS_MAX_SVS);
    EXPECT_EQ(many[1], "GpsSvStatus: num_svs  = 1000");
    // Counted from the end: the exit record is last, and the four records of the last satellite
    // stand before it. With 32 entries there are 131 records and this is index 126, the satellite
    // with prn 32.
    EXPECT_EQ(many[many.size() - 5], "GpsSvStatus lst[31]: prn       = 32");
}

TEST(GpsReports, SentencesAreReadToTheirLength) {
    const std::string sentence = "$GPGGA,120000.00,2233.1,N,11403.2,E,1,08,0.9,41.0,M,,,*5A";
    // Holds just the characters, without an ending zero, so the length passed along is the one
    // sign of where the sentence ends.
    std::unique_ptr<char[]> unterminated(new char[sentence.size()]);
    memcpy(unterminated.get(), sentence.data(), sentence.size());
    const int len = static_cast<int>(sentence.size());
    std::vector<std::string> lines = records_of([&] { nmea_callback(0, unterminated.get(), len); });
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "length = " + std::to_string(len) + ", nmea = " + sentence);

    // With length 0 the middle record is missing altogether, although the pointer is valid.
    lines = records_of([&] { nmea_callback(0, unterminated.get(), 0); });
    EXPECT_EQ(lines, (std::vector<std::string>{"nmea_callback enter ", "nmea_callback exit "}));
}

TEST(GpsReports, LocationLines) {
    GpsLocation loc = {};
    loc.size = sizeof loc;
    loc.latitude = 22.55;
    loc.longitude = 114.05;
    loc.altitude = 41;
    // Speed, bearing and accuracy have values a float holds exactly, so the six printed decimals
    // show no rounding.
    loc.speed = 0.5f;
    loc.bearing = 90;
    loc.accuracy = 8;
    std::vector<std::string> lines = records_of([&] { location_callback(&loc); });
    EXPECT_EQ(lines,
              (std::vector<std::string>{"location_callback enter ", "loc: latitude  = 22.550000",
                                        "loc: longitude = 114.050000", "loc: altitude  = 41.000000",
                                        "loc: speed     = 0.500000", "loc: bearing   = 90.000000",
                                        "loc: accuracy  = 8.000000", "location_callback exit "}));
}

}  // namespace
