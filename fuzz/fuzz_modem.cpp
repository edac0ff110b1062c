// The modem's answers as any bytes, through the AT exchange and its line reader, and
// through the SIM query that reads fields out of them. Some bytes may already wait on
// the channel before the command goes out, as unsolicited lines or an earlier answer's
// tail do; the answer comes after the command, and then the channel ends, so every
// exchange ends at once: by a final line, by the answer running past its buffer, or
// by the closed channel.
//
// Input: one byte for the answer buffer's size, one for how many of the bytes after
// them wait on the channel, then those bytes and the answer.
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "fuzz.h"
#include "tests/modem.h"

namespace {

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<size_t>(n);
    }
}

// A channel holding `waiting`, whose modem says `answer` once the command is in and
// then says no more.
struct Channel {
    int fd;
    int modem;
    std::thread responder;

    Channel(const std::string& waiting, const std::string& answer) {
        int fds[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        fd = fds[0];
        modem = fds[1];
        write_all(modem, waiting);
        responder = std::thread([this, answer] {
            char c = 0;
            while (c != '\r' && read(modem, &c, 1) == 1) {
            }
            write_all(modem, answer);
            shutdown(modem, SHUT_WR);
        });
    }
    ~Channel() {
        // The program's end closes first, so a responder still waiting for the
        // command reads the end of it.
        shutdown(fd, SHUT_WR);
        responder.join();
        close(fd);
        close(modem);
    }
};

// The answer as the line reader sees it: NUL bytes are taken out as they arrive.
std::string without_nul(const std::string& answer) {
    std::string text;
    for (char c : answer)
        if (c != '\0') text += c;
    return text;
}

bool has_line(const std::string& text, const char* wanted) {
    size_t start = 0;
    for (;;) {
        size_t end = text.find_first_of("\r\n", start);
        if (text.compare(start, end == std::string::npos ? end : end - start, wanted) == 0)
            return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

// The lines that begin with the card's prefix, up to the first whole OK line: those
// of one answer.
int card_lines(const std::string& text) {
    int n = 0;
    for (size_t start = 0; start <= text.size();) {
        const size_t end = text.find_first_of("\r\n", start);
        const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (line == "OK") break;
        n += line.compare(0, 7, "+EUICC:") == 0;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    const unsigned out_size = static_cast<unsigned>(in.take(0, 255)) * 8;
    const size_t waiting_size = static_cast<size_t>(in.take(0, 255));
    const std::string rest = in.rest();
    const std::string waiting = rest.substr(0, waiting_size);
    const std::string answer = rest.substr(waiting.size());
    const std::string seen = without_nul(answer);

    std::unique_ptr<char[]> out(new char[out_size + 1]);
    int n;
    {
        Channel c(waiting, answer);
        n = modem_send_at(c.fd, "AT+CGMR", out_size ? out.get() : nullptr, out_size, 1);
    }
    FUZZ_CHECK(n >= -1 && n <= static_cast<int>(out_size));
    if (n > 0) {
        // The answer lines, without their ends.
        FUZZ_CHECK(memchr(out.get(), '\r', static_cast<size_t>(n)) == nullptr);
        FUZZ_CHECK(memchr(out.get(), '\n', static_cast<size_t>(n)) == nullptr);
        FUZZ_CHECK(memchr(out.get(), '\0', static_cast<size_t>(n)) == nullptr);
    }
    // Only a whole OK line of the answer itself ends an exchange well; what waited
    // before the command never does. (A line past the buffer's 2048 bytes is cut, and
    // its tail may read as OK.)
    if (answer.size() < AT_BUFFER_SIZE && !has_line(seen, "OK")) FUZZ_CHECK(n == -1);

    {
        Channel c(waiting, answer);
        SimCardStatus status;
        sim_query_card(c.fd, &status);
        if (sim_card_passed(status)) {
            FUZZ_CHECK(seen.find("+EUICC:") != std::string::npos);
            // One card line of the answer's own, never one of two.
            FUZZ_CHECK(answer.size() >= AT_BUFFER_SIZE ||
                       (has_line(seen, "OK") && card_lines(seen) == 1));
        }
    }

    {
        // The bytes as a card line: read only when it is one, and then as the three
        // numbers it writes out again.
        const std::string line = without_nul(rest.substr(0, 600));
        SimCardStatus status;
        if (sim_parse_card_line(line.c_str(), &status)) {
            FUZZ_CHECK(line.compare(0, 7, "+EUICC:") == 0);
            char again[64];
            snprintf(again, sizeof again, "+EUICC: %d,%d,%d", static_cast<int>(status.state),
                     static_cast<int>(status.pin), static_cast<int>(status.type));
            SimCardStatus back;
            FUZZ_CHECK(sim_parse_card_line(again, &back));
            FUZZ_CHECK(back.state == status.state && back.pin == status.pin &&
                       back.type == status.type);
        } else {
            FUZZ_CHECK(status.state == -1 && status.pin == -1 && status.type == -1);
        }
    }
    return 0;
}
