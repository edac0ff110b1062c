// The modem's answers as any bytes, through the AT exchange and its line reader, and
// through the SIM query that reads fields out of them. The answer comes over a socket
// that ends after it, so every exchange ends at once: by a final line, by the answer
// running past its buffer, or by the closed channel.
//
// Input: one byte for the answer buffer's size, then the answer.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fuzz.h"
#include "tests/modem.h"

namespace {

// A channel whose modem says text and then says no more; it still takes what the
// program writes, as the phone's channel does.
struct Channel {
    int fd;
    int modem;

    explicit Channel(const std::string& text) {
        int fds[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
        fd = fds[0];
        modem = fds[1];
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(modem, text.data() + done, text.size() - done);
            FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
        shutdown(modem, SHUT_WR);
    }
    ~Channel() {
        close(fd);
        close(modem);
    }
};

// Lines left in the shared receive buffer reach the next exchange, as on the phone;
// between two inputs they are read away, so that each input stands alone.
void drain() {
    Channel c("\r\n");
    char* line;
    while (modem_read_line(c.fd, 0, &line) == AT_READ_LINE) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    const unsigned out_size = static_cast<unsigned>(in.take(0, 255)) * 8;
    const std::string answer = in.rest();

    std::unique_ptr<char[]> out(new char[out_size + 1]);
    int n;
    {
        Channel c(answer);
        n = modem_send_at(c.fd, "AT+CGMR", out_size ? out.get() : nullptr, out_size, 1);
    }
    drain();
    FUZZ_CHECK(n >= -1 && n <= static_cast<int>(out_size));
    if (n > 0) {
        // The answer lines, without their ends.
        FUZZ_CHECK(memchr(out.get(), '\r', static_cast<size_t>(n)) == nullptr);
        FUZZ_CHECK(memchr(out.get(), '\n', static_cast<size_t>(n)) == nullptr);
        FUZZ_CHECK(memchr(out.get(), '\0', static_cast<size_t>(n)) == nullptr);
    }

    {
        Channel c(answer);
        SimCardStatus status;
        sim_query_card(c.fd, &status);
        (void)sim_card_passed(status);
    }
    drain();
    return 0;
}
