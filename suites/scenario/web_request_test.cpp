// The web page's requests as the server answers them, without a socket: every body
// gets JSON with its status and, when refused, the reason, whatever bytes it holds;
// log records of any bytes become event data the page can read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "phone.h"
#include "web/server.h"

namespace {

using phonesim::Phone;
using phonesim::WebReply;

struct BodyCase {
    std::string body;
    int status;
    std::string error;  // a part of the reason given, empty for a command that ran
};

TEST(WebRequestTest, EveryBodyGetsJsonWithItsStatusAndReason) {
    Phone phone;
    ASSERT_TRUE(phone.boot());
    const BodyCase cases[] = {
        {"key power", 200, ""},
        {"touch 240 427", 200, ""},
        {"", 400, "1 to 4096 bytes"},
        {std::string(4097, 'x'), 400, "1 to 4096 bytes"},
        {"key power\nkey back", 400, "one line of text"},
        {std::string("key\0power", 9), 400, "one line of text"},
        {"key \"open", 400, "not a command line"},
        {"shot /tmp/anywhere.png", 403, "for the prompt only"},
        {"frobnicate 1 2", 400, "unknown command \"frobnicate\""},
        {"touch 1", 400, "usage: touch X Y"},
        // Bytes that are no UTF-8 come back in the reason as U+FFFD, not as a failed
        // answer.
        {"key \xff\xfe", 400, "unknown key \"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xc3\x28 1", 400, "unknown command \"\xEF\xBF\xBD(\""},
        // A network or device name that is no UTF-8 is refused, the air left as it was.
        {"wifi-add )wifi-cmear\xedwait\xdcttg", 400, "must be UTF-8"},
        {"bt-add \xff 5C:F3:70:0A:B1:01", 400, "must be UTF-8"},
        {"wifi-add velmora-after", 200, ""},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        const WebReply reply = phonesim::web_command(phone, c.body, [] { return false; });
        EXPECT_EQ(reply.status, c.status);
        const nlohmann::json answer = nlohmann::json::parse(reply.json, nullptr, false);
        ASSERT_TRUE(answer.is_object()) << reply.json;
        EXPECT_EQ(answer.value("ok", !c.error.empty()), c.error.empty());
        if (!c.error.empty()) {
            EXPECT_NE(answer.value("error", std::string()).find(c.error), std::string::npos)
                << answer.value("error", std::string());
        }
    }
    EXPECT_TRUE(phone.running());
}

TEST(WebRequestTest, LogRecordsOfAnyBytesBecomeEventData) {
    const struct {
        std::string record;
        std::string text;  // what the page reads back
    } cases[] = {
        {"<1>-TEST_KEY,2", "<1>-TEST_KEY,2"},
        {"[show_root_menu] select menu = <- 手机单项测试>",
         "[show_root_menu] select menu = <- 手机单项测试>"},
        // A record cut inside a character, or a modem's garbage, as the log gives it.
        {"answer \xe6\xb5", "answer \xEF\xBF\xBD"},
        {"\xfe", "\xEF\xBF\xBD"},
        {"two\nlines", "two\nlines"},
    };
    for (const auto& c : cases) {
        const std::string data = phonesim::web_log_data(c.record);
        EXPECT_EQ(data.find('\n'), std::string::npos) << "an event's data is one line";
        const nlohmann::json back = nlohmann::json::parse(data, nullptr, false);
        ASSERT_TRUE(back.is_string()) << data;
        EXPECT_EQ(back.get<std::string>(), c.text);
    }
}

}  // namespace
