// The web page's requests as the server answers them, without a socket: every body
// gets JSON with its status and, when refused, the reason, whatever bytes it holds;
// log records of any bytes become event data the page can read.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "access/web/server.h"
#include "host/phone.h"
#include "scenario.h"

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

TEST(WebRequestTest, OnlyThisPhonesAddressAndOwnPageGetIn) {
    const struct {
        const char* bind;
        const char* method;
        const char* host;
        const char* origin;
        const char* fetch_site;
        const char* refused;  // a part of the reason, empty when the request may go on
    } cases[] = {
        {"127.0.0.1", "GET", "127.0.0.1:8754", "", "", ""},
        {"127.0.0.1", "GET", "localhost:8754", "", "", ""},
        {"127.0.0.1", "GET", "LocalHost", "", "", ""},
        {"127.0.0.1", "POST", "127.0.0.1:8754", "http://127.0.0.1:8754", "same-origin", ""},
        // A tunnel's port is the client's business: the name is what rebinding forges.
        {"127.0.0.1", "POST", "localhost:9000", "http://localhost:9000", "", ""},
        {"::1", "GET", "[::1]:8754", "", "", ""},
        {"0.0.0.0", "GET", "192.168.7.20:8754", "", "", ""},
        {"0.0.0.0", "POST", "[fe80::1]:8754", "http://[fe80::1]:8754", "", ""},
        // Clients that are no browser send no Origin and no fetch metadata.
        {"127.0.0.1", "POST", "127.0.0.1:8754", "", "", ""},
        // DNS rebinding: a name of another site resolving to this machine.
        {"127.0.0.1", "GET", "rebind.example:8754", "", "", "is not this phone's address"},
        {"0.0.0.0", "GET", "rebind.example:8754", "", "", "is not this phone's address"},
        {"127.0.0.1", "GET", "127.0.0.2:8754", "", "", "is not this phone's address"},
        {"127.0.0.1", "GET", "", "", "", "is not this phone's address"},
        {"127.0.0.1", "GET", "localhost:80x", "", "", "is not this phone's address"},
        {"127.0.0.1", "GET", "[::1:8754", "", "", "is not this phone's address"},
        // Another origin's form post or no-cors fetch.
        {"127.0.0.1", "POST", "127.0.0.1:8754", "http://127.0.0.1:9999", "same-site",
         "may not change"},
        {"127.0.0.1", "POST", "127.0.0.1:8754", "null", "cross-site", "may not change"},
        {"127.0.0.1", "POST", "127.0.0.1:8754", "https://127.0.0.1:8754", "", "may not change"},
        {"127.0.0.1", "POST", "127.0.0.1:8754", "", "cross-site", "may not change"},
        // Reading stays open to a page's own links (a screenshot opened in a new tab).
        {"127.0.0.1", "GET", "127.0.0.1:8754", "http://127.0.0.1:9999", "cross-site", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bind) + " " + c.method + " " + c.host + " " + c.origin);
        const std::string why =
            phonesim::web_refusal(c.bind, c.method, c.host, c.origin, c.fetch_site);
        if (*c.refused == '\0') {
            EXPECT_EQ(why, "");
        } else {
            EXPECT_NE(why.find(c.refused), std::string::npos) << why;
        }
    }
}

// The address phone-sim prints is one a browser can open: its host is the Host the
// browser sends and its origin the Origin, and neither is refused.
TEST(WebRequestTest, ThePrintedAddressIsAcceptedAsHostAndOrigin) {
    for (const char* bind : {"127.0.0.1", "::1", "0.0.0.0"}) {
        const std::string url = phonesim::web_url(bind, 8754);
        SCOPED_TRACE(url);
        ASSERT_EQ(url.rfind("http://", 0), 0u);
        ASSERT_EQ(url.back(), '/');
        const std::string host = url.substr(7, url.size() - 8);
        EXPECT_EQ(phonesim::web_refusal(bind, "POST", host, "http://" + host, "same-origin"), "");
    }
}

// The server's own limits, made small: a client that sends its request a byte at a
// time, one that never sends one, and one stream too many are each ended, and a request
// in between is answered at once.
class WebLimitsTest : public ::testing::Test {
  protected:
    // The limits of this fixture's server.
    virtual void limit(phonesim::WebLimits& limits) {
        limits.idle_ms = 300;
        limits.request_ms = 600;
        limits.streams = 2;
    }
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // Requests served side by side meet inside cpp-httplib and the C++ library's
        // regex and locale code, Debian's builds without TSan: it cannot see how they
        // synchronise and reports their shared caches. The web suite serves the same
        // crowd to the ordinary build.
        GTEST_SKIP() << "the server's libraries are not built for TSan";
#endif
        ASSERT_TRUE(scenario::boot(phone));
        phonesim::WebOptions options;
        options.port = 0;
        limit(options.limits);
        std::string error;
        ASSERT_TRUE(server.start(phone, options, &error)) << error;
    }

    int connect_to() {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        fds.push_back(fd);
        return fd;
    }
    static void send_text(int fd, const std::string& text) {
        ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // What the server sends until it closes the connection, or until seconds pass.
    static std::string read_until_closed(int fd, double seconds, bool* closed) {
        std::string got;
        *closed = false;
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration<double>(scenario::paced(seconds));
        while (std::chrono::steady_clock::now() < end) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                *closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    std::string get(const std::string& path) {
        int fd = connect_to();
        send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        bool closed = false;
        return read_until_closed(fd, 5, &closed);
    }

    void TearDown() override {
        server.stop();
        for (int fd : fds) close(fd);
    }

    Phone phone;
    phonesim::WebServer server;
    std::vector<int> fds;
};

TEST_F(WebLimitsTest, SlowIdleAndSurplusClientsAreEndedAndTheRestAnswered) {
    const int idle = connect_to();
    const int slow = connect_to();
    send_text(slow, "GET / HTTP/1.1\r\nHo");
    std::vector<int> streams;
    for (int i = 0; i < 2; ++i) {
        streams.push_back(connect_to());
        send_text(streams.back(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    bool closed = false;
    EXPECT_NE(read_until_closed(streams[0], 0.5, &closed).find("200 OK"), std::string::npos);
    EXPECT_NE(read_until_closed(streams[1], 0.5, &closed).find("200 OK"), std::string::npos);

    EXPECT_NE(get("/api/events").find("503"), std::string::npos) << "a third stream is refused";
    EXPECT_NE(get("/").find("200 OK"), std::string::npos) << "the page answers beside them";

    // The slow sender trickles on, yet its request has a deadline.
    for (int i = 0; i < 8 && !closed; ++i) {
        send_text(slow, "s");
        read_until_closed(slow, 0.1, &closed);
    }
    EXPECT_TRUE(closed) << "a request that takes longer than its deadline is ended";
    read_until_closed(idle, 2, &closed);
    EXPECT_TRUE(closed) << "an idle connection is ended";
    read_until_closed(streams[0], 0.2, &closed);
    EXPECT_FALSE(closed) << "a stream that is read lives on";
}

// The server as it is configured for the operator, but for a shorter write timeout.
class WebServerTest : public WebLimitsTest {
  protected:
    void limit(phonesim::WebLimits& limits) override { limits.write_ms = 1000; }
    // The answer to raw request bytes, read until the server closes (or 5 s).
    std::string answer(const std::string& request) {
        int fd = connect_to();
        send_text(fd, request);
        bool closed = false;
        std::string got = read_until_closed(fd, 5, &closed);
        EXPECT_TRUE(closed) << "the connection ends with the refusal";
        return got;
    }
};

// Requests that two readers of HTTP could take for different ones are refused at once
// with their reason, and nothing of them runs.
TEST_F(WebServerTest, AmbiguousRequestsAreRefusedAtOnceAndRunNothing) {
    const std::string post = "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::string unplug = "POST /api/command HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                               "Content-Length: 12\r\n\r\nheadset none";
    const struct {
        const char* what;
        std::string request;
        const char* status;
        const char* reason;
    } cases[] = {
        {"two Hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: rebound.example\r\n\r\n",
         "400 Bad Request", "two Host headers"},
        {"two Origins", post + "Origin: http://127.0.0.1\r\nOrigin: http://other.example\r\n"
                               "Content-Length: 12\r\n\r\nheadset none",
         "400 Bad Request", "two Origin headers"},
        {"two lengths", post + "Content-Length: 12\r\nContent-Length: 4\r\n\r\nheadset none",
         "400 Bad Request", "two Content-Length headers"},
        {"a length that is no number", post + "Content-Length: 4x\r\n\r\nhelp",
         "400 Bad Request", "4x\\\" is no length"},
        {"chunked beside a length",
         post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\nc\r\nheadset none\r\n0\r\n\r\n",
         "400 Bad Request", "both Content-Length and Transfer-Encoding"},
        {"a second request after a short length", post + "Content-Length: 4\r\n\r\nhelp" + unplug,
         "400 Bad Request", "bytes follow the request's body of Content-Length 4"},
        {"a bare carriage return", post + "Content-Length: 12\r\nX-A: 1\rOrigin: x\r\n\r\nheadset none",
         "400 Bad Request", "bare carriage return"},
        {"a folded header", post + "Content-Length: 12\r\nX-A: 1\r\n Origin: x\r\n\r\nheadset none",
         "400 Bad Request", "folded"},
        {"a huge length", "POST /api/replay HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Length: 99999999999\r\n\r\nE: 0.1",
         "413 Payload Too Large", "too large: a recording is at most 512 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = answer(c.request);
        EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u) << got;
        EXPECT_NE(got.find(c.reason), std::string::npos) << got;
    }
    std::string out;
    ASSERT_TRUE(phone.command("headset", &out));
    EXPECT_EQ(out, "mic\n") << "no refused request unplugged the headset";
    // What is plain still runs: a chunked body alone, and a body sent after 100-continue.
    for (const std::string& request :
         {post + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nhelp\r\n0\r\n\r\n",
          post + "Expect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\nhelp"}) {
        const std::string got = answer(request);
        EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
        EXPECT_NE(got.find("\"ok\":true"), std::string::npos) << got;
    }
}

// Streams nobody reads are dropped once they have taken nothing for the write timeout,
// though the kernel's buffers would still hold what they are sent; then a new stream
// gets its place.
TEST_F(WebServerTest, UnreadEventStreamsAreDroppedAndANewStreamGetsIn) {
    std::vector<int> unread;
    for (int i = 0; i < 80; ++i) {
        unread.push_back(connect_to());
        send_text(unread.back(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // Every place is taken once 64 of them have been answered (seen, not read).
    for (int i = 0; i < 500; ++i) {
        size_t answered = 0;
        for (int fd : unread) {
            pollfd p = {fd, POLLIN, 0};
            answered += poll(&p, 1, 0) > 0;
        }
        if (answered >= 64) break;
        usleep(10000);
    }
    const std::string refused = get("/api/events");
    EXPECT_NE(refused.find("too many event streams"), std::string::npos) << refused;
    // A new stream gets in once the unread ones are gone (within a few write timeouts).
    bool got_in = false;
    for (int i = 0; i < 40 && !got_in; ++i) {
        int fd = connect_to();
        send_text(fd, "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        bool closed = false;
        const std::string head = read_until_closed(fd, 0.25, &closed);
        got_in = head.find("200 OK") != std::string::npos;
    }
    EXPECT_TRUE(got_in) << "a new stream still refused";
    // What the unread ones were sent ends with the server closing them: each in its turn
    // (the first freed place let the new stream in), so they are read until closed.
    std::vector<bool> done(unread.size(), false);
    size_t ended = 0;
    for (int round = 0; round < 500 && ended < 64; ++round) {
        for (size_t i = 0; i < unread.size(); ++i) {
            if (done[i]) continue;
            bool closed = false;
            read_until_closed(unread[i], 0.01, &closed);
            if (closed) {
                done[i] = true;
                ++ended;
            }
        }
    }
    EXPECT_GE(ended, 64u) << "every stream that was answered and not read is closed";
}

// Hundreds of clients that send their heads a byte at a time cannot keep the page from
// the operator: each is closed after the head's deadline, or at once when someone waits.
TEST_F(WebServerTest, SlowHeadsCannotKeepThePageFromTheOperator) {
    std::vector<int> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(connect_to());
        send_text(slow.back(), "GET / HTTP/1.1\r\n");
    }
    size_t answered = 0;
    for (int round = 0; round < 6; ++round) {
        for (int fd : slow) send(fd, "X", 1, MSG_NOSIGNAL);
        const std::string page = get("/");
        answered += page.find("HTTP/1.1 200 OK") != std::string::npos;
    }
    EXPECT_EQ(answered, 6u) << "the page answered beside the slow heads every time";
    size_t closed_slow = 0;
    for (int fd : slow) {
        bool closed = false;
        read_until_closed(fd, 0.001, &closed);
        closed_slow += closed;
    }
    EXPECT_GT(closed_slow, 0u);
}

}  // namespace

