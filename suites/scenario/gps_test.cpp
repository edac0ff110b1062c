// GPS start-up end to end: the vendor tool runs, the module of the emulated phone is
// opened and started, and everything it reports on its own thread goes to the log;
// the wake lock is taken and dropped only when the module asks. A module that cannot
// be had gives the failure in the log and no wake lock.
#include <fstream>

#include "scenario.h"

namespace scenario {
namespace {

// The records of one thread of the program, in order.
std::vector<std::string> thread_records(Phone& phone, const std::string& first_text) {
    std::vector<std::string> lines = phone.log_records();
    std::string tid;
    std::vector<std::string> out;
    static const std::regex head(R"(^\S+ \S+ +(\d+) +(\d+) \w \S+ *: (.*)$)");
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, head)) continue;
        if (tid.empty() && m[3] == first_text) tid = m[2];
        if (!tid.empty() && m[2] == tid) out.push_back(m[3]);
    }
    return out;
}

// Whether `expected` appears in `lines` in this order (other lines between).
::testing::AssertionResult in_order(const std::vector<std::string>& lines,
                                    const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const std::string& want : expected) {
        std::regex re(want);
        while (at < lines.size() && !std::regex_match(lines[at], re)) ++at;
        if (at == lines.size())
            return ::testing::AssertionFailure() << "missing, in order: " << want;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// The stores into a wake-lock file: seconds since boot and the lock's name.
std::vector<std::pair<double, std::string>> stores(Phone& phone, const std::string& path) {
    std::vector<std::pair<double, std::string>> out;
    for (const std::string& line : command_lines(phone, "writes " + path)) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos) out.push_back({atof(line.c_str()), line.substr(sp + 1)});
    }
    return out;
}

// The stores once there are `count` of them, or what there is after kWait. Each open of
// the file is a connection of its own to the device, whose thread may take the store a
// moment after the program has logged what follows it.
std::vector<std::pair<double, std::string>> stores(Phone& phone, const std::string& path,
                                                   size_t count) {
    std::vector<std::pair<double, std::string>> out = stores(phone, path);
    for (int i = 0; out.size() < count && i < kWait * 50; ++i) {
        usleep(20000);
        out = stores(phone, path);
    }
    return out;
}

class Gps : public ProfileScenario {};

TEST_F(Gps, ReceiverStartedAndItsReportsLoggedInOrder) {
    boot();
    ASSERT_TRUE(phone().wait_log("^test_gps_open gps open success $", kBootWait)) << dump(phone());
    // Three rounds of reports, each under the wake lock, the last one dropped.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(phone().wait_log("^release_wakelock_callback exit $", kWait));

    EXPECT_TRUE(in_order(thread_records(phone(), "gpsOpen enter "),
                         {
                             "gpsOpen enter ",
                             "gpsOpen call hw_get_module\\(\\) success ",
                             "gpsOpencall open\\(\\) GPS MODULE success ",
                             "gpsOpencall get_gps_interface\\(\\) success ",
                             "set_capabilities_callback enter ",
                             "set_capabilities_callback cap = 23",
                             "set_capabilities_callback exit ",
                             "create_thread_callback enter ",
                             "create_thread_callback exit ",
                             "sGpsIntrfc->start\\(\\)  success ",
                             "gOpenTime=\\d+ ",
                             "gpsOpen exit ",
                             "test_gps_open gps open success ",
                         }));
    EXPECT_TRUE(in_order(thread_records(phone(), "gps_thread_callback_stub enter "),
                         {
                             "gps_thread_callback_stub enter ",
                             "acquire_wakelock_callback enter ",
                             "acquire_wakelock_callback exit ",
                             "status_callback enter ",
                             "GpsStatus: status  = 1",
                             "status_callback exit ",
                             "sv_status_callback enter ",
                             "GpsSvStatus: num_svs  = 3",
                             "GpsSvStatus lst\\[0\\]: prn       = 3",
                             "GpsSvStatus lst\\[0\\]: snr       = 41.500000",
                             "GpsSvStatus lst\\[2\\]: azimuth   = 317.000000",
                             "sv_status_callback exit ",
                             "nmea_callback enter ",
                             "length = 69, nmea = \\$GPGGA,.*\\*4E",
                             "nmea_callback exit ",
                             "location_callback enter ",
                             "loc: latitude  = 22.543100",
                             "loc: longitude = 114.057900",
                             "loc: altitude  = 41.500000",
                             "loc: speed     = 0.000000",
                             "loc: bearing   = 0.000000",
                             "loc: accuracy  = 8.000000",
                             "location_callback exit ",
                             "release_wakelock_callback enter ",
                             "release_wakelock_callback exit ",
                         }));

    // Taken and dropped once a round, each round's drop before the next round's take.
    // Within a round the program's own records above give the order: the two files'
    // stores are timed by two connections' threads, which a loaded machine may run in
    // either order, but rounds lie a second apart.
    auto locks = stores(phone(), "/sys/power/wake_lock", 3);
    auto unlocks = stores(phone(), "/sys/power/wake_unlock", 3);
    ASSERT_EQ(locks.size(), 3u);
    ASSERT_EQ(unlocks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(locks[i].second, "gps_native_test");
        EXPECT_EQ(unlocks[i].second, "gps_native_test");
        if (i + 1 < 3) {
            EXPECT_LE(unlocks[i].first, locks[i + 1].first);
        }
    }

    std::vector<std::string> calls = tool_calls(phone());
    EXPECT_NE(std::find(calls.begin(), calls.end(),
                        "glgps -c /system/etc/gpsconfig.xml Factory_High_SNR"),
              calls.end());
    std::ifstream out(phone().root() + "/data/gps_outdirfile.txt");
    std::string first;
    std::getline(out, first);
    EXPECT_EQ(first, "vlmr-gnss factory tool");
}

struct GpsFault {
    const char* name;
    const char* keys;              // of the profile's "gps" section
    std::vector<std::string> log;  // in order, the last the outcome of test_gps_open
    bool wake_lock;                // the module asks for it all the same
};
void PrintTo(const GpsFault& f, std::ostream* os) {
    *os << f.name;
}

class GpsFaults : public ProfileScenario, public ::testing::WithParamInterface<GpsFault> {};

TEST_P(GpsFaults, LogTheDocumentedOutcome) {
    const GpsFault& f = GetParam();
    boot(std::string("\"gps\": {") + f.keys + "}");
    ASSERT_TRUE(phone().wait_log("^test_gps_open gps open ", kBootWait)) << dump(phone());
    EXPECT_TRUE(in_order(thread_records(phone(), "gpsOpen enter "), f.log));
    if (!f.wake_lock) {
        // A receiver at work has reported by then: its first round is due at 0.5 s.
        EXPECT_FALSE(phone().wait_log("^acquire_wakelock_callback", 1.5));
        EXPECT_TRUE(stores(phone(), "/sys/power/wake_lock").empty());
    } else {
        ASSERT_TRUE(phone().wait_log("^release_wakelock_callback exit $", kWait));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, GpsFaults,
    ::testing::Values(GpsFault{"absent",
                               "\"module\": false",
                               {"gpsOpen enter ", "gpsOpencall get_gps_interface\\(\\) failed ",
                                "test_gps_open gps open error = -1 "},
                               false},
                      GpsFault{"open_fails",
                               "\"open_fails\": true",
                               {"gpsOpen call hw_get_module\\(\\) success ",
                                "gpsOpencall get_gps_interface\\(\\) failed ",
                                "test_gps_open gps open error = -1 "},
                               false},
                      GpsFault{"init_fails",
                               "\"init_fails\": true",
                               {"gpsOpencall get_gps_interface\\(\\) success ",
                                "sGpsIntrfc->init\\(&sGpsCallbacks\\) failed ",
                                "test_gps_open gps open error = -1 "},
                               false},
                      // A refused start still counts as started; the receiver never reports.
                      GpsFault{"start_fails",
                               "\"start_fails\": true",
                               {"sGpsIntrfc->start\\(\\) failed ret = -1 ", "gOpenTime=\\d+ ",
                                "test_gps_open gps open success "},
                               false},
                      // Started, and then the receiver says nothing.
                      GpsFault{"silent",
                               "\"silent\": true",
                               {"sGpsIntrfc->start\\(\\)  success ", "gOpenTime=\\d+ ",
                                "test_gps_open gps open success "},
                               false},
                      // The vendor tool's own failure is not looked at.
                      GpsFault{
                          "glgps_fails",
                          "\"glgps_fails\": true",
                          {"sGpsIntrfc->start\\(\\)  success ", "test_gps_open gps open success "},
                          true}),
    [](const ::testing::TestParamInfo<GpsFault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace scenario
