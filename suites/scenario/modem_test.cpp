// The modem end to end: the start-up worker on the emulated modem's channels, the SIM
// test, the version and calibration screens, and a modem that is silent or stops in
// the middle of a line.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "scenario.h"

namespace {

using namespace scenario;

// A phone with these "modem" keys (a JSON object).
PhoneOptions modem_options(const std::string& modem_json) {
    // The JSON text is pasted in unchecked behind "modem=", so the caller has to pass a complete
    // object; an empty string would give the bare override "modem=".
    return with({"modem=" + modem_json});
}

// Compares whole strings, so "AT+EUICC?" is not found inside a longer command. The cast turns the
// iterator difference into the int that the expectations compare with.
int count_of(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<int>(std::count(list.begin(), list.end(), item));
}

// The text of a row is used as a regex between anchors, so metacharacters in it keep their regex
// meaning and the row must match from end to end. A missing row is reported and the next one is
// still checked.
void expect_rows(Phone& phone, const std::vector<RowText>& rows) {
    for (const RowText& r : rows) {
        EXPECT_TRUE(phone.wait_text(r.row, "^" + r.text + "$", r.color, kWait))
            << "row " << r.row << " " << r.text << "\n"
            << dump(phone);
    }
}

// A test that ends by itself shows its result for about a second: it is read from the
// test's last frame once the single-test menu is back, so a slow machine cannot miss it.
void expect_last_frame(Phone& phone, int test, const std::vector<RowText>& rows) {
    // The pattern stops at "result=", so a pass, a failure and an abandoned test all end this
    // wait. A failed ASSERT returns from this helper alone; the calling test goes on to its next
    // statement.
    ASSERT_TRUE(phone.wait_log(R"(^\[show_phone_test_menu\] result=)", kBootWait))
        << "the test did not end";
    ASSERT_TRUE(test_menu_on(phone, test));
    EXPECT_TRUE(frame_shows(last_frame(phone), rows));
}

// Drops the space character and nothing else; tabs stay. Expected text has to go through the same
// step, or be written without blanks, before it is compared with these rows.
std::string without_blanks(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != ' ') out += c;
    return out;
}

// The text grid's rows from `from` on, each row's runs joined, blanks left out (the
// wrapping cuts lines at fixed columns).
std::map<int, std::string> rows_without_blanks(Phone& phone, int from) {
    // Joining appends run after run, so the runs are first put in reading order: by row, then by
    // column.
    std::vector<phonesim::TextRun> runs = phone.text();
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    // A row without any run gets no key, which is how a caller recognises an empty row. A run made
    // of blanks alone still creates its key, with an empty string.
    std::map<int, std::string> rows;
    for (const auto& r : runs) {
        if (!r.on_grid || r.row < from) continue;
        rows[r.row] += without_blanks(r.text);
    }
    return rows;
}

// The phone's ro.build.description, as its profile writes build.prop.
std::string build_description(Phone& phone) {
    // at() throws if the profile has no build.prop, while a file without the key gives "".
    const std::string& prop = phone.profile().files.at("system/build.prop");
    const std::string key = "ro.build.description=";
    size_t at = prop.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // Without a closing line feed, find returns npos; the count is then far too large and substr
    // cuts it at the end of the file.
    return prop.substr(at, prop.find('\n', at) - at);
}

// The first row at which the rows' text, read on from there, starts with piece.
int row_of(const std::map<int, std::string>& rows, const std::string& piece) {
    // With rows 5 "abc" and 6 "defg", the piece "abcdef" is found at 5: row 6 is added because
    // three characters are too few, then the first six are compared. A piece that begins in the
    // middle of a row is not found. Empty rows have no key, so the joining steps over them.
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        std::string text;
        for (auto jt = it; jt != rows.end() && text.size() < piece.size(); ++jt) text += jt->second;
        if (text.compare(0, piece.size(), piece) == 0) return it->first;
    }
    // No row has this number, so a piece that was not found fails the caller's comparisons instead
    // of passing for a position.
    return -1;
}

TEST(ModemStartup, TwoChannelsGetTheWholeSetUpAndEveryCardIsQueried) {
    Phone phone;
    // The state line is the worker's last word; reading the command lists before it could catch
    // them half filled.
    ASSERT_TRUE(boot(phone, "^s_sim_state = 2$"));
    // Comparing whole vectors checks the order and rules out extra commands. The order between the
    // two channels is left open, since each list is filtered by channel.
    EXPECT_EQ(modem_commands(phone, "stty_w1"),
              (std::vector<std::string>{"AT", "AT+SMMSWAP=0", "AT+SFUN=2", "AT+CGMR",
                                        "AT+SGMR=0,0,3", "AT+EUICC?"}));
    EXPECT_EQ(modem_commands(phone, "stty_w4"),
              (std::vector<std::string>{"AT+SFUN=2", "AT+EUICC?"}));
    // The pattern ends before the descriptor's value, so it counts attempts to open, failed ones
    // (fd=-1) included.
    EXPECT_EQ(log_count(phone, "open /dev/stty_w[14] fd="), 2);
}

TEST(ModemStartup, OneChannelQueriesOneCardWithoutTheSwap) {
    Phone phone(modem_options(R"({"count": 1})"));
    ASSERT_TRUE(boot(phone, "^s_sim_state = 2$"));
    // The two-channel list less AT+SMMSWAP=0.
    EXPECT_EQ(
        modem_commands(phone, "stty_w1"),
        (std::vector<std::string>{"AT", "AT+SFUN=2", "AT+CGMR", "AT+SGMR=0,0,3", "AT+EUICC?"}));
    EXPECT_TRUE(modem_commands(phone, "stty_w4").empty());
    EXPECT_EQ(log_count(phone, "open /dev/stty_w4"), 0);

    ASSERT_TRUE(open_single_test(phone, kSimTest));
    // A card takes three rows, its title, its result and an empty one, so with a single card the
    // verdict stands at row 7 instead of row 10.
    expect_last_frame(phone, kSimTest,
                      {{2, "检测结果：", kWhite},
                       {4, "检测SIM卡1", kWhite},
                       {5, "成功", kGreen},
                       {7, "测试成功!", kGreen}});
    EXPECT_EQ(stored(phone, "TEST_SIMCARD"), "2");
}

TEST(ModemStartup, ACountOtherThanOneOrTwoOpensNothing) {
    const struct {
        const char* modem;
        int count;
    } cases[] = {{R"({"count": 0})", 0}, {R"({"count": 3})", 3}, {R"({"count": null})", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.modem);
        Phone phone(modem_options(c.modem));
        // No channel is opened in these cases, so the boot waits for the line with the count
        // itself. A null count is logged as 0.
        ASSERT_TRUE(boot(phone, "^get ro.modem.w.count = " + std::to_string(c.count) + "$"));
        EXPECT_EQ(log_count(phone, "open /dev/stty"), 0);
        EXPECT_TRUE(modem_log(phone).empty());
    }
}

// Each of the emulated modem's faults against the start-up worker: what the program
// logs of it, in order.
TEST(ModemFaults, TheStartUpWorkerMeetsEachFault) {
    const struct {
        const char* name;
        const char* modem;
        std::vector<std::string> log;  // regexes, each after the one before
    } cases[] = {
        {"error",
         R"({"faults": [{"command": "AT+CGMR", "kind": "error"}]})",
         {R"(<<<< at_rsp: ERROR$)"}},
        {"cme",
         R"({"faults": [{"command": "AT+CGMR", "kind": "cme", "code": 21}]})",
         {R"(<<<< at_rsp: \+CME ERROR: 21$)"}},
        {"garbage before the answer",
         R"({"faults": [{"command": "AT+CGMR", "kind": "garbage", "text": "#~\u0001"}]})",
         {R"(^get modem version\[37\]: #~\x01vlmr-w-modem V1\.0\.3 build 20150318$)"}},
        {"a line longer than the buffer",
         R"({"faults": [{"command": "AT+CGMR", "kind": "long_line", "bytes": 2100}]})",
         // 2048 bytes are dropped, the line feed and carriage return before the
         // line among them, and the last 54 of the line are a line of their own.
         {R"(^get modem version\[88\]: x{54}vlmr-w-modem)"}},
        {"an answer longer than the caller's buffer",
         R"({"faults": [{"command": "AT+CGMR", "kind": "too_long"}]})",
         {R"(recv too many word, \(1034\) > \(1024\))"}},
        {"lines after the final OK",
         R"({"faults": [{"command": "AT+CGMR", "kind": "after_ok", "lines": ["+SIND: 4"]}]})",
         {"^get modem version", R"(dropped before AT\+SGMR=0,0,3: \+SIND: 4$)",
          R"(^get cali info\[\d+\]: BIT0:)"}},
        {"the input prompt",
         R"({"faults": [{"command": "AT+CGMR", "kind": "prompt"}]})",
         {R"(<<<< at_rsp: > $)", R"(read time out)"}},
        {"the channel closed",
         R"({"faults": [{"command": "AT+CGMR", "kind": "eof"}]})",
         {R"(read err, channel closed)"}},
        {"echo", R"({"echo": true})", {R"(^get modem version\[\d+\]: vlmr-w-modem)"}},
        {"unsolicited lines",
         R"({"faults": [{"command": "AT+CGMR", "kind": "unsolicited", "at": "before"}]})",
         {R"(<<<< unsolicited: \+CSQ: 20,99$)", R"(^get modem version\[\d+\]: vlmr-w-modem)"}},
        {"the late tail of an answer",
         R"({"faults": [{"command": "AT+CGMR", "kind": "late", "tail_ms": 300}]})",
         {R"(^get modem version\[\d+\]: vlmr-w-modem)"}},
        {"a missing channel node",
         R"({"nodes": ["stty_w1"]})",
         {R"(^open /dev/stty_w1 fd=[1-9])", R"(^open /dev/stty_w4 fd=-1$)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so a fault or a closed channel does not carry over into the
        // next one.
        Phone phone(modem_options(c.modem));
        ASSERT_TRUE(phone.boot());
        // A missing line does not end the case; the remaining patterns are still waited for, each
        // with its own time limit.
        for (const std::string& re : c.log) EXPECT_TRUE(phone.wait_log(re, kBootWait)) << re;
    }
}

TEST(SimTest, TwoCardPhonePassesByItself) {
    Phone phone;
    ASSERT_TRUE(boot(phone, "^s_sim_state = 2$"));
    ASSERT_TRUE(open_single_test(phone, kSimTest));
    expect_last_frame(phone, kSimTest,
                      {{2, "检测结果：", kWhite},
                       {4, "检测SIM卡1", kWhite},
                       {5, "成功", kGreen},
                       {7, "检测SIM卡2", kWhite},
                       {8, "成功", kGreen},
                       {10, "测试成功!", kGreen}});
    // No key was pressed: the worker's verdict ended the prompt.
    EXPECT_EQ(stored(phone, "TEST_SIMCARD"), "2");
    // One query comes from the start-up worker and one from the SIM test, which asks the card
    // again instead of relying on the worker's result.
    EXPECT_EQ(count_of(modem_commands(phone, "stty_w4"), "AT+EUICC?"), 2);
}

TEST(SimTest, TheSecondCardFailing) {
    Phone phone(modem_options(R"({"sim": ["+EUICC: 0,0,1", "+EUICC: 2,0,255"]})"));
    // The worker queries the same cards at start-up, so the second card's answer already brings
    // its state down to 1.
    ASSERT_TRUE(boot(phone, "^s_sim_state = 1$"));
    ASSERT_TRUE(open_single_test(phone, kSimTest));
    expect_last_frame(phone, kSimTest,
                      {{5, "成功", kGreen}, {8, "失败", kRed}, {10, "测试失败!", kRed}});
    EXPECT_EQ(stored(phone, "TEST_SIMCARD"), "1");
}

TEST(SimTest, AMissingChannelFailsItsCardWithoutAskingTheOther) {
    Phone phone(modem_options(R"({"nodes": ["stty_w1"]})"));
    ASSERT_TRUE(boot(phone, "^open /dev/stty_w4 fd=-1$"));
    ASSERT_TRUE(open_single_test(phone, kSimTest));
    expect_last_frame(phone, kSimTest,
                      {{5, "成功", kGreen}, {8, "失败", kRed}, {10, "测试失败!", kRed}});
    // The list holds a single query, the SIM test's own for the first card: with the second node
    // missing, the start-up worker sends nothing on the first channel either.
    EXPECT_EQ(modem_commands(phone, "stty_w1"), std::vector<std::string>{"AT+EUICC?"})
        << "the second card's query must not go to the first channel";
}

TEST(SimTest, BackDuringTheFirstQueryStoresNothingAndSkipsTheSecondCard) {
    // The delay holds back the first card's answer for two seconds, which leaves time for the back
    // key to arrive while the query is still open.
    Phone phone(
        modem_options(R"({"faults": [{"command": "AT+EUICC?", "channel": 0, "delay_ms": 2000}]})"));
    ASSERT_TRUE(boot(phone, "^s_sim_state = 2$"));
    ASSERT_TRUE(open_single_test(phone, kSimTest));
    ASSERT_TRUE(phone.wait_log(R"(>>>> at_cmd: AT\+EUICC\?)", kWait));
    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(phone.wait_log(R"(^\[show_phone_test_menu\] result=0, value=0)", kWait));
    ASSERT_TRUE(test_menu_on(phone, kSimTest));
    EXPECT_EQ(count_of(modem_commands(phone, "stty_w4"), "AT+EUICC?"), 1)
        << "only the start-up worker asked the second card";
    // A pass is stored as "2" and a failure as "1" in the other tests; "0" is neither, so leaving
    // early gives no verdict.
    EXPECT_EQ(stored(phone, "TEST_SIMCARD"), "0");
}

// A card line sent unasked between the command and its answer: two card lines, and
// nothing tells which is the card's, so neither the start-up worker nor the test
// passes the card on the unasked one.
TEST(SimTest, AnUnaskedCardLineBeforeTheAnswerFailsTheCard) {
    Phone phone(with({R"(modem.sim=["+EUICC: 2,0,255","+EUICC: 2,0,255"])",
                      R"(modem.faults=[{"command":"AT+EUICC?","kind":"unsolicited",)"
                      R"("at":"before","lines":["+EUICC: 0,0,1"]}])"}));
    ASSERT_TRUE(boot(phone, "^s_sim_state = 1$"));
    EXPECT_EQ(log_count(phone, R"(^get sim[01], state=-1, pin=-1, type=-1$)"), 2);
    ASSERT_TRUE(open_single_test(phone, kSimTest));
    expect_last_frame(phone, kSimTest,
                      {{5, "失败", kRed}, {8, "失败", kRed}, {10, "测试失败!", kRed}});
    EXPECT_EQ(stored(phone, "TEST_SIMCARD"), "1");
    // Each of the four queries logged the line it could not take.
    EXPECT_EQ(log_count(phone, R"(^\[sim_query_card\], another \+EUICC: line in the answer: )"
                               R"(\+EUICC: 2,0,255$)"),
              4);
}

// The card's answer as the modem gives it on both channels, one run of the test each,
// on one phone: only a whole, well-formed line passes.
TEST(SimTest, OnlyAWellFormedCardLinePasses) {
    const struct {
        const char* line;
        bool passed;
    } cases[] = {
        {"+EUICC: 2,0", false},        // cut before its type: no "type is not 255"
        {"+EUICC: 0x2,0,255", false},  // not read as the 0 before the junk
        {"+EUICC: 0junk", false},
        {"+EUICC: 0", true},           // the state alone: pin and type unknown, a present card
        {"+EUICC: 2, 0, 1", true},
    };
    Phone phone;
    ASSERT_TRUE(boot(phone, "^s_sim_state = 2$"));
    ASSERT_TRUE(open_test_menu(phone));
    int highlighted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(phone.command(std::string("modem-answer AT+EUICC? '") + c.line + "'"));
        ASSERT_TRUE(start_test(phone, kSimTest, highlighted));
        highlighted = kSimTest;
        const char* const card = c.passed ? "成功" : "失败";
        const uint32_t pen = c.passed ? kGreen : kRed;
        expect_last_frame(
            phone, kSimTest,
            {{5, card, pen}, {8, card, pen}, {10, c.passed ? "测试成功!" : "测试失败!", pen}});
        EXPECT_EQ(stored(phone, "TEST_SIMCARD"), c.passed ? "2" : "1");
        EXPECT_EQ(log_count(phone, "^\\[sim_query_card\\], malformed \\+EUICC: line: " +
                                       regex_escape(c.line) + "$"),
                  c.passed ? 0 : 2);
    }
}

TEST(SilentModem, TheWorkerStopsAtItsFirstTimeOutAndTheSimTestEndsAfterItsWaits) {
    // The fault names no command, so it applies to whatever is sent, the very first "AT" included.
    Phone phone(modem_options(R"({"faults": [{"kind": "silent"}]})"));
    ASSERT_TRUE(boot(phone, R"(^\[modem_send_at\], select time out)"));
    EXPECT_EQ(modem_commands(phone), std::vector<std::string>{"AT"});
    EXPECT_EQ(log_count(phone, "get modem version"), 0);

    ASSERT_TRUE(open_single_test(phone, kSimTest));
    expect_last_frame(phone, kSimTest,
                      {{5, "失败", kRed}, {8, "失败", kRed}, {10, "测试失败!", kRed}});
    // One time-out is the start-up worker's, the other two are the SIM test's, one for each card.
    EXPECT_EQ(log_count(phone, R"(\[modem_send_at\], select time out)"), 3);
    EXPECT_EQ(stored(phone, "TEST_SIMCARD"), "1");
}

TEST(SilentModem, AModemThatStopsInMidLineReleasesTheChannel) {
    Phone phone(modem_options(R"({"faults": [{"command": "AT+CGMR", "kind": "mid_line"}]})"));
    // Here the log says "read time out", not the "select time out" of a modem that sends nothing:
    // part of the answer had arrived. That part must not be logged as a version.
    ASSERT_TRUE(boot(phone, R"(^\[modem_send_at\], read time out)"));
    EXPECT_EQ(log_count(phone, "get modem version"), 0);
    // The next user of the channel is served: the SIM test passes.
    ASSERT_TRUE(open_single_test(phone, kSimTest));
    // The verdict row is enough, because one failing card would turn it into the failure text.
    expect_last_frame(phone, kSimTest, {{10, "测试成功!", kGreen}});
}

TEST(InfoScreens, VersionScreenShowsReleaseBuildKernelAndModem) {
    Phone phone;
    // The worker asks for the calibration after the version, so once this line is logged the
    // version is known too.
    ASSERT_TRUE(boot(phone, "^get cali info"));
    ASSERT_TRUE(choose(phone, kRootVersion));
    ASSERT_TRUE(phone.wait_text(3, "^Android 4\\.4\\.4$", kWhite, kWait)) << dump(phone);
    // The modem version is the lowest block on the screen, so waiting for it means the rows above
    // are drawn before they are read. Its row is not given, as it depends on how the texts above
    // wrap.
    ASSERT_TRUE(phone.wait_text("^vlmr-w-modem", kWait)) << dump(phone);
    const auto rows = rows_without_blanks(phone, 4);
    const int build = row_of(rows, without_blanks(build_description(phone)));
    const int kernel = row_of(rows, "Linuxversion3.10.65-vlmr(builder@velmora-build)");
    const int modem = row_of(rows, "vlmr-w-modemV1.0.3build20150318");
    EXPECT_EQ(build, 5) << dump(phone);
    // A description that fits on row 5 leaves row 6 empty and puts the kernel at row 7 or below; a
    // wrapped one pushes it further down, hence the lower bound instead of a fixed row.
    EXPECT_GT(kernel, build + 1) << "one empty row after the build description";
    EXPECT_GT(modem, kernel + 1);
    EXPECT_EQ(rows.count(modem - 1), 0u) << "one empty row before the modem version";

    ASSERT_TRUE(phone.press(KEY_BACK));
    ASSERT_TRUE(root_menu_on(phone, kRootVersion));
}

TEST(InfoScreens, CalibrationScreenShowsWhatFollowsEachColon) {
    Phone phone(modem_options(R"({"answers": {"AT+SGMR": "AB:x BITc:y"}})"));
    ASSERT_TRUE(boot(phone, "^get cali info"));
    ASSERT_TRUE(choose(phone, kRootCalibration));
    // The answer "AB:x BITc:y" has two colons and gives two rows, with the labels left out. In the
    // first pattern " ?" is an optional blank, so the row may read "x" with or without the space
    // that came before the next label.
    expect_rows(phone, {{2, "x ?", kWhite}, {3, "y", kWhite}});
    // Read after both rows have appeared, so an empty result shows that nothing follows them and
    // not that the screen is still undrawn.
    EXPECT_EQ(rows_without_blanks(phone, 4).size(), 0u) << dump(phone);
    ASSERT_TRUE(phone.press(KEY_MENU));
    ASSERT_TRUE(root_menu_on(phone, kRootCalibration));
}

}  // namespace
