// The AT exchange and its line reader over socket pairs, with a scripted modem on
// the other end. The receive buffer is shared by every exchange of the process, as
// on the phone, so a case is a sequence of exchanges; each runs on a channel of its
// own, and what an earlier one left behind must not reach the next.
#include "tests/modem.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Chunk {
    int delay_ms;
    std::string bytes;
};

// One exchange: what the modem answers to cmd, and what modem_send_at gives back.
struct Exchange {
    const char* cmd;
    unsigned out_size;  // 0: no answer buffer
    int timeout;
    std::vector<Chunk> answer;
    bool hang_up;  // the modem closes the channel after its answer
    int rc;
    std::string out;        // the bytes stored into the answer buffer
    std::string waiting{};  // on the channel before the command is written
};

struct Case {
    const char* name;
    std::vector<Exchange> exchanges;
};

// The modem's end of one channel: reads the command up to its carriage return, then
// answers as scripted.
class ScriptedModem {
  public:
    explicit ScriptedModem(const Exchange& x) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        program_fd_ = sv[0];
        modem_fd_ = sv[1];
        EXPECT_EQ(write(modem_fd_, x.waiting.data(), x.waiting.size()),
                  static_cast<ssize_t>(x.waiting.size()));
        thread_ = std::thread([this, x] { serve(x); });
    }
    ~ScriptedModem() {
        if (thread_.joinable()) thread_.join();
        close(program_fd_);
        if (modem_fd_ >= 0) close(modem_fd_);
    }
    int fd() const { return program_fd_; }
    // What the program wrote, once the modem has given its whole answer.
    std::string received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    void serve(const Exchange& x) {
        char c;
        while (read(modem_fd_, &c, 1) == 1) {
            received_ += c;
            if (c == '\r') break;
        }
        for (const Chunk& chunk : x.answer) {
            std::this_thread::sleep_for(std::chrono::milliseconds(chunk.delay_ms));
            EXPECT_EQ(write(modem_fd_, chunk.bytes.data(), chunk.bytes.size()),
                      static_cast<ssize_t>(chunk.bytes.size()));
        }
        if (x.hang_up) {
            close(modem_fd_);
            modem_fd_ = -1;
        }
    }

    int program_fd_ = -1;
    int modem_fd_ = -1;
    std::string received_;
    std::thread thread_;
};

// Runs the exchange; the answer buffer is filled with a guard byte first, so bytes
// written past the stored count show.
void run_exchange(const Exchange& x) {
    ScriptedModem modem(x);
    std::vector<char> out(x.out_size + 1, '#');
    int rc =
        modem_send_at(modem.fd(), x.cmd, x.out_size ? out.data() : nullptr, x.out_size, x.timeout);
    EXPECT_EQ(modem.received(), std::string(x.cmd) + "\r");
    EXPECT_EQ(rc, x.rc);
    if (x.out_size == 0) return;
    EXPECT_EQ(std::string(out.data(), x.out.size()), x.out);
    EXPECT_EQ(out[x.out.size()], '#') << "nothing is written behind the stored bytes";
}

const std::string kOk = "\r\nOK\r\n";

TEST(ModemSendAt, ExchangesAndTheSharedLineReader) {
    const std::string long_run(AT_BUFFER_SIZE, 'x');
    const std::string card = "\r\n+EUICC: 0,0,1\r\n" + kOk;
    const Case cases[] = {
        {"a version line, framed",
         {{"AT+CGMR", 16, 1, {{0, "\r\n1.0.3\r\n" + kOk}}, false, 5, "1.0.3"}}},
        {"lines are stored without separators",
         {{"AT+X", 16, 1, {{0, "\r\nabc\r\n\r\ndef\r\n" + kOk}}, false, 6, "abcdef"}}},
        {"a line arriving in pieces",
         {{"AT+X", 16, 1, {{0, "\r\nab"}, {80, "c\r\nO"}, {80, "K\r\n"}}, false, 3, "abc"}}},
        {"no buffer: lines are dropped", {{"AT", 0, 1, {{0, "\r\nabc\r\n" + kOk}}, false, 0, ""}}},
        {"a CME error", {{"AT+X", 16, 1, {{0, "\r\n+CME ERROR: 10\r\n"}}, false, -1, ""}}},
        {"a CMS error", {{"AT+CMGS", 16, 1, {{0, "\r\n+CMS ERROR: 500\r\n"}}, false, -1, ""}}},
        {"OK or ERROR inside a line ends nothing",
         {{"AT+SGMR",
           64,
           1,
           {{0, "\r\nBIT0:GSM Cali OK\r\n\r\nno ERROR\r\n\r\nOKAY\r\n" + kOk}},
           false,
           28,
           "BIT0:GSM Cali OKno ERROROKAY"}}},
        {"the echo of the command is no answer",
         {{"AT+CGMR", 16, 1, {{0, "AT+CGMR\r\r\n1.0.3\r\n" + kOk}}, false, 5, "1.0.3"}}},
        {"unsolicited lines are passed over",
         {{"AT+CGMR",
           16,
           1,
           {{0, "\r\nRING\r\n\r\n1.0.3\r\n\r\n+CREG: 0\r\n\r\n+CSQ: 20,99\r\n" + kOk}},
           false,
           5,
           "1.0.3"}}},
        {"the command's own result code is its answer",
         {{"AT+CSQ", 16, 1, {{0, "\r\n+CSQ: 20,99\r\n" + kOk}}, false, 11, "+CSQ: 20,99"}}},
        {"exactly the buffer's size",
         {{"AT+X", 6, 1, {{0, "\r\nabc\r\ndef\r\n" + kOk}}, false, 6, "abcdef"}}},
        {"one byte more: the rest is no part of the next answer",
         {{"AT+X", 5, 1, {{0, "\r\nabc\r\ndef\r\n" + kOk}}, false, -1, "abc"},
          {"AT+Y", 16, 1, {{0, "\r\nlate\r\n" + kOk}}, false, 4, "late"}}},
        {"lines after the final one are no part of the next answer",
         {{"AT+X", 16, 1, {{0, kOk + "\r\n+EUICC: 0,0,1\r\n" + kOk}}, false, 0, ""},
          {"AT+Y", 16, 1, {{0, "\r\nv\r\n" + kOk}}, false, 1, "v"}}},
        {"what waits on the channel before the command is no answer",
         {{"AT+EUICC?",
           32,
           1,
           {{0, "\r\n+EUICC: 2,0,255\r\n" + kOk}},
           false,
           15,
           "+EUICC: 2,0,255",
           card + "\r\nRING\r\n"}}},
        {"2048 bytes without a line end are dropped",
         {{"AT+X", 16, 1, {{0, long_run + "yz\r\n" + kOk}}, false, 2, "yz"}}},
        {"the input prompt is a line of its own",
         {{"AT+CMGS", 16, 1, {{0, "\r\n> "}}, false, -1, "> "},
          {"AT+Y", 16, 1, {{0, "\r\nv\r\n" + kOk}}, false, 1, "v"}}},
        {"a NUL byte from the modem hides nothing",
         {{"AT+X", 16, 1, {{0, std::string("\r\na\0b\r\n", 7) + kOk}}, false, 2, "ab"}}},
        {"silence within the wait", {{"AT", 16, 1, {}, false, -1, ""}}},
        {"silence in mid-line: the half line is no part of the next answer",
         {{"AT+X", 16, 1, {{0, "\r\nabc"}}, false, -1, ""},
          {"AT+Y", 16, 1, {{0, "def\r\n" + kOk}}, false, 3, "def"}}},
        {"end of file in mid-line",
         {{"AT+X", 16, 1, {{0, "\r\nab"}}, true, -1, ""},
          {"AT+Y", 16, 1, {{0, "cd\r\n" + kOk}}, false, 2, "cd"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.exchanges.size(); ++i) {
            SCOPED_TRACE("exchange " + std::to_string(i + 1));
            run_exchange(c.exchanges[i]);
        }
    }
}

TEST(ModemSendAt, RefusesWhatCannotBeSent) {
    // No channel is open in this process: a negative descriptor stays negative.
    char out[8];
    EXPECT_EQ(modem_send_at(-1, "AT", out, sizeof out, 1), -1);
    EXPECT_EQ(modem_send_at(0, "AT", out, sizeof out, 1), -1) << "slot never opened";
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(modem_send_at(sv[0], nullptr, out, sizeof out, 1), -1);
    char c;
    EXPECT_EQ(recv(sv[1], &c, 1, MSG_DONTWAIT), -1) << "nothing was written";
    close(sv[0]);
    close(sv[1]);
}

TEST(ModemSendAt, ExchangesFromTwoThreadsDoNotOverlap) {
    // The first modem pauses in mid-line; the second exchange starts meanwhile and
    // must neither read into nor be read by the first.
    const Exchange slow = {"AT+A", 16, 2, {{0, "\r\nab"}, {300, "c\r\n" + kOk}}, false, 3, "abc"};
    const Exchange quick = {"AT+B", 16, 2, {{0, "\r\nxyz\r\n" + kOk}}, false, 3, "xyz"};
    std::thread first([&] { run_exchange(slow); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    run_exchange(quick);
    first.join();
}

TEST(SimCardLine, OnlyAWholeLineOfThreeWholeNumbersIsRead) {
    const struct {
        const char* line;
        bool read;
        int state, pin, type;
    } cases[] = {
        {"+EUICC: 0,0,1", true, 0, 0, 1},
        {"+EUICC:2,0,255", true, 2, 0, 255},
        {"+EUICC: 2, 0, 1", true, 2, 0, 1},
        {"+EUICC: 2,0,1 \t", true, 2, 0, 1},
        {"+EUICC: -1,+0,1", true, -1, 0, 1},
        {"+EUICC: 2,0,-2147483648", true, 2, 0, -2147483647 - 1},
        // The state alone is a form of its own: pin and type unknown.
        {"+EUICC: 0", true, 0, -1, -1},
        {"+EUICC: 2 ", true, 2, -1, -1},
        // Cut short, or fields the program does not know.
        {"+EUICC: 2,0", false, -1, -1, -1},
        {"+EUICC: ", false, -1, -1, -1},
        {"+EUICC: 0,,1", false, -1, -1, -1},
        {"+EUICC: 0,0,1,7", false, -1, -1, -1},
        {"+EUICC: 0,0,", false, -1, -1, -1},
        // Junk in a field is no number, not the number before it.
        {"+EUICC: 0x2,0,255", false, -1, -1, -1},
        {"+EUICC: 0junk", false, -1, -1, -1},
        {"+EUICC: 2,0,255x", false, -1, -1, -1},
        {"+EUICC: 0,0,1 2", false, -1, -1, -1},
        {"+EUICC: 0,-,1", false, -1, -1, -1},
        // Beyond 32 bits: 4294967551 is no 255, nor the largest int.
        {"+EUICC: 2,0,4294967551", false, -1, -1, -1},
        {"+EUICC: 2,0,2147483648", false, -1, -1, -1},
        // Not a card line at all.
        {"EUICC: 0,0,1", false, -1, -1, -1},
        {"+EUICCX: 0,0,1", false, -1, -1, -1},
        {"+CPIN: 0,0,1", false, -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        SimCardStatus status = {7, 7, 7};
        EXPECT_EQ(sim_parse_card_line(c.line, &status), c.read);
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.pin, c.pin);
        EXPECT_EQ(status.type, c.type);
    }
}

TEST(SimQueryCard, CardStatesFromTheAnswer) {
    const std::string long_line = "+EUICC: 0,0,1" + std::string(600, ' ');
    const struct {
        std::string answer;
        int state, pin, type;
        bool passed;
    } cases[] = {
        {"\r\n+EUICC: 0,0,1\r\n", 0, 0, 1, true},
        {"\r\n+EUICC: 2,0,255\r\n", 2, 0, 255, false},
        {"\r\n+EUICC: 2,0,1\r\n", 2, 0, 1, true},
        {"\r\n+EUICC: 1,0,1\r\n", 1, 0, 1, false},
        {"\r\nEUICC 0,0,1\r\n", -1, -1, -1, false},  // no colon
        {"\r\n+CME ERROR: 10\r\n", -1, -1, -1, false},
        {"\r\n+EUICC: 0\r\n", 0, -1, -1, true},  // the state alone
        // A malformed card line fails the card, whatever its fields would read as.
        {"\r\n+EUICC: 2,0\r\n", -1, -1, -1, false},
        {"\r\n+EUICC: 0x2,0,255\r\n", -1, -1, -1, false},
        {"\r\n+EUICC: 0junk\r\n", -1, -1, -1, false},
        {"\r\n+EUICC: x,0,1\r\n", -1, -1, -1, false},
        {"\r\n+EUICC: \r\n", -1, -1, -1, false},
        {"\r\n" + long_line + "\r\n", -1, -1, -1, false},  // more than the answer buffer
        // The state is the +EUICC: line's, whatever other lines come before or after it.
        {"\r\n+CPIN: READY\r\n\r\n+EUICC: 2,0,255\r\n", 2, 0, 255, false},
        {"\r\n+EUICC: 0,0,1\r\n\r\n255\r\n", 0, 0, 1, true},
        {"\r\n+CPIN: READY\r\n", -1, -1, -1, false},
        // Two card lines: one of them came unasked, and nothing tells which.
        {"\r\n+EUICC: 0,0,1\r\n\r\n+EUICC: 2,0,255\r\n", -1, -1, -1, false},
        {"\r\n+EUICC: 0,0,1\r\n\r\n+EUICC: 0,0,1\r\n", -1, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::string answer =
            c.answer + (c.answer.find("ERROR") != std::string::npos ? "" : kOk);
        ScriptedModem modem({"AT+EUICC?", 0, 0, {{0, answer}}, false, 0, ""});
        SimCardStatus status;
        sim_query_card(modem.fd(), &status);
        EXPECT_EQ(modem.received(), "AT+EUICC?\r");
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.pin, c.pin);
        EXPECT_EQ(status.type, c.type);
        EXPECT_EQ(sim_card_passed(status), c.passed);
    }
}

}  // namespace
