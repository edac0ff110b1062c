// The modem's AT channels. Every user (the start-up worker, the SIM test, the loopback
// and headset tests) goes through modem_send_at, and all of them share one receive
// buffer: lines that arrive after the final line of one exchange are the first lines
// the next exchange sees, on whichever channel it runs. An exchange therefore owns the
// buffer from its write to its return, under one lock.
#include "tests/modem.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "app/fields.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "tests/tests.h"

std::atomic<int> s_modem_count{0};
std::atomic<int> s_modem_fd[MODEM_MAX_CHANNELS] = {};
std::atomic<int> s_sim_state{VERDICT_UNTESTED};

namespace {

const char* const kChannelPaths[MODEM_MAX_CHANNELS] = {"/dev/stty_w1", "/dev/stty_w4"};
constexpr const char* kCountProperty = "ro.modem.w.count";
constexpr int kSfunTimeout = 30;
constexpr unsigned kSimAnswerSize = 512;
// A channel that cannot be opened is tried again this many seconds later.
constexpr unsigned kOpenRetrySeconds = 1000;

char s_at_buffer[AT_BUFFER_SIZE + 1];
char* s_at_cursor = s_at_buffer;
std::mutex s_at_lock;

// The texts are written once by the worker and shown by the menu thread; a text is
// only handed out once it is complete, so a failed read leaves it empty.
char s_modem_version[MODEM_VERSION_SIZE + 1];
char s_cali_info[CALI_INFO_SIZE + 1];
std::atomic<bool> s_modem_version_ready{false};
std::atomic<bool> s_cali_info_ready{false};

pthread_t s_modem_info_tid;

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void skip_line_ends(char** p) {
    while (**p == '\r' || **p == '\n') ++*p;
}

// Waits until fd is readable: 1 readable, 0 time out, -1 a failed wait (errno set).
int wait_readable(int fd, int timeout_ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms);
}

// A NUL byte from the modem would end the buffered text early and hide every line
// after it; such bytes are taken out as they arrive.
ssize_t drop_nul_bytes(char* data, ssize_t n) {
    ssize_t kept = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (data[i] != '\0') data[kept++] = data[i];
    }
    return kept;
}

}  // namespace

char* modem_find_eol(char* pos) {
    if (pos[0] == '>' && pos[1] == ' ' && pos[2] == '\0') return pos + 2;
    return strpbrk(pos, "\r\n");
}

int modem_read_line(int fd, int64_t deadline_ms, char** line) {
    char* const buf = s_at_buffer;
    char* const end = s_at_buffer + AT_BUFFER_SIZE;
    char* read_pos = buf;
    char* eol = nullptr;

    if (*s_at_cursor == '\0') {
        s_at_cursor = buf;
        buf[0] = '\0';
    } else {
        skip_line_ends(&s_at_cursor);
        eol = modem_find_eol(s_at_cursor);
        if (eol == nullptr) {
            size_t len = strlen(s_at_cursor);
            memmove(buf, s_at_cursor, len + 1);
            s_at_cursor = buf;
            read_pos = buf + len;
        }
    }

    while (eol == nullptr) {
        if (read_pos == end) {
            // A line longer than the buffer: what came of it so far is dropped.
            s_at_cursor = buf;
            read_pos = buf;
            buf[0] = '\0';
        }
        for (;;) {
            int64_t left = deadline_ms - now_ms();
            int ready = left > 0 ? wait_readable(fd, static_cast<int>(left)) : 0;
            if (ready > 0) break;
            if (ready == 0) return AT_READ_TIMEOUT;
            if (errno != EINTR && errno != EAGAIN) return AT_READ_CLOSED;
        }
        ssize_t n;
        do {
            n = read(fd, read_pos, static_cast<size_t>(end - read_pos));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return AT_READ_CLOSED;
        read_pos += drop_nul_bytes(read_pos, n);
        *read_pos = '\0';
        skip_line_ends(&s_at_cursor);
        eol = modem_find_eol(s_at_cursor);
    }

    *line = s_at_cursor;
    if (*eol == '\0') {
        s_at_cursor = eol;  // the prompt: everything buffered is taken
    } else {
        *eol = '\0';
        s_at_cursor = eol + 1;
    }
    return AT_READ_LINE;
}

int modem_send_at(int fd, const char* cmd, char* out, unsigned out_size, int timeout) {
    if (fd < 0) {
        const int fd0 = s_modem_fd[0];
        if (fd0 > 0) fd = fd0;
    }
    if (cmd == nullptr) {
        LOGD("[%s], error param\n\n", __func__);
        return -1;
    }
    if (timeout < 1) timeout = AT_DEFAULT_TIMEOUT;

    std::lock_guard<std::mutex> lock(s_at_lock);
    LOGD("[fd:%d] >>>> at_cmd: %s\n\n", fd, cmd);
    const size_t len = strlen(cmd);
    // A slot that was never opened holds 0, the program's standard input: no channel.
    const ssize_t ret = fd > 0 ? write(fd, cmd, len) : -1;
    if (ret != static_cast<ssize_t>(len)) {
        LOGD("[%s], write err, ret=%d, cmd_len=%d\n\n", __func__, static_cast<int>(ret),
             static_cast<int>(len));
        return -1;
    }
    if (write(fd, "\r", 1) < 0) {
        // The command is out; a lost line end shows as the modem's silence below.
    }

    for (;;) {
        int ready = wait_readable(fd, timeout * 1000);
        if (ready > 0) break;
        if (ready == 0) {
            LOGD("[%s], select time out\n\n", __func__);
            return -1;
        }
        LOGD("[%s], select err:%s \n\n", __func__, strerror(errno));
        if (errno != EINTR && errno != EAGAIN) return -1;
    }

    // The rest of the answer gets as long as the first data had: a modem that stops
    // in the middle of a line must not hold the channel, and every later user of it.
    const int64_t deadline = now_ms() + static_cast<int64_t>(timeout) * 1000;
    unsigned stored = 0;
    for (;;) {
        char* line = nullptr;
        int r = modem_read_line(fd, deadline, &line);
        if (r == AT_READ_TIMEOUT) {
            LOGD("[%s], read time out\n\n", __func__);
            return -1;
        }
        if (r != AT_READ_LINE) {
            LOGD("[%s], read err, channel closed\n\n", __func__);
            return -1;
        }
        LOGD("[fd:%d] <<<< at_rsp: %s\n\n", fd, line);
        if (strstr(line, "OK") != nullptr) return static_cast<int>(stored);
        if (strstr(line, "ERROR") != nullptr) return -1;
        if (out == nullptr || out_size == 0) continue;
        const size_t n = strlen(line);
        if (stored + n > out_size) {
            LOGD("[%s], recv too many word, (%d) > (%d)\n\n", __func__,
                 static_cast<int>(stored + n), static_cast<int>(out_size));
            return -1;
        }
        memcpy(out + stored, line, n);
        stored += static_cast<unsigned>(n);
    }
}

void sim_query_card(int fd, SimCardStatus* status) {
    status->state = -1;
    status->pin = -1;
    status->type = -1;
    char answer[kSimAnswerSize + 1];
    int n = modem_send_at(fd, "AT+EUICC?", answer, kSimAnswerSize, 0);
    if (n < 0) return;
    answer[n] = '\0';
    char* cursor = answer;
    tok_start(&cursor);
    tok_next_int(&cursor, &status->state);
    tok_next_int(&cursor, &status->pin);
    tok_next_int(&cursor, &status->type);
}

bool sim_card_passed(const SimCardStatus& status) {
    return status.state == 0 || (status.state == 2 && status.type != 255);
}

void* modem_info_thread(void*) {
    char value[PROPERTY_VALUE_MAX];
    property_read(kCountProperty, value, "");
    const int count = decimal_int(value, nullptr);
    s_modem_count = count;
    LOGD("get %s = %d\n\n", kCountProperty, count);
    if (count != 1 && count != 2) return nullptr;

    for (int i = 0; i < count; ++i) {
        for (;;) {
            int fd = open(kChannelPaths[i], O_RDWR);
            LOGD("open %s fd=%d\n\n", kChannelPaths[i], fd);
            // Only a usable descriptor enters the slot: a failed open left there would
            // read as "channel 0" to modem_send_at and query the wrong card.
            if (fd > 0) {
                s_modem_fd[i] = fd;
                break;
            }
            sleep(kOpenRetrySeconds);
        }
    }

    const int fd0 = s_modem_fd[0];
    if (modem_send_at(fd0, "AT", nullptr, 0, AT_DEFAULT_TIMEOUT) < 0) return nullptr;
    if (count == 2 && modem_send_at(fd0, "AT+SMMSWAP=0", nullptr, 0, AT_DEFAULT_TIMEOUT) < 0) {
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        if (modem_send_at(s_modem_fd[i], "AT+SFUN=2", nullptr, 0, kSfunTimeout) < 0) return nullptr;
    }

    int n = modem_send_at(fd0, "AT+CGMR", s_modem_version, MODEM_VERSION_SIZE, AT_DEFAULT_TIMEOUT);
    if (n < 0) return nullptr;
    s_modem_version[n] = '\0';
    s_modem_version_ready = true;
    LOGD("get modem version[%d]: %s\n\n", static_cast<int>(strlen(s_modem_version)),
         s_modem_version);

    n = modem_send_at(fd0, "AT+SGMR=0,0,3", s_cali_info, CALI_INFO_SIZE, AT_DEFAULT_TIMEOUT);
    if (n < 0) return nullptr;
    s_cali_info[n] = '\0';
    s_cali_info_ready = true;
    LOGD("get cali info[%d]: %s\n\n", static_cast<int>(strlen(s_cali_info)), s_cali_info);

    int passed = 0;
    for (int k = 0; k < count; ++k) {
        SimCardStatus status;
        sim_query_card(s_modem_fd[k], &status);
        LOGD("get sim%d, state=%d, pin=%d, type=%d\n\n", k, status.state, status.pin, status.type);
        if (sim_card_passed(status)) ++passed;
    }
    s_sim_state = passed == count ? VERDICT_PASS : VERDICT_FAIL;
    LOGD("s_sim_state = %d\n\n", s_sim_state.load());
    return nullptr;
}

int modem_info_start() {
    // Nothing joins the start-up worker: it ends by itself, or with the process.
    if (pthread_create(&s_modem_info_tid, nullptr, modem_info_thread, nullptr) != 0) return -1;
    pthread_detach(s_modem_info_tid);
    return 0;
}

const char* modem_get_version() {
    return s_modem_version_ready ? s_modem_version : "";
}

const char* modem_get_cali_info() {
    return s_cali_info_ready ? s_cali_info : "";
}

Verdict sim_get_state() {
    const int state = s_sim_state;
    LOGD("get s_sim_state = %d\n\n", state);
    return state;
}

int at_cmd_audio_loop(int en, int mode, int vol, int type, int format, int delay) {
    if (vol > 9) vol = 9;
    LOGD("[%s]:en:%d,mode:%d,vol:%d,type:%d,format:%d,delay:%d\n\n", __func__, en, mode, vol, type,
         format, delay);
    char cmd[89];
    snprintf(cmd, sizeof cmd, "AT+SPVLOOP=%d,%d,%d,%d,%d,%d", en, mode, vol, type, format, delay);
    modem_send_at(-1, cmd, nullptr, 0, 0);
    return 0;
}
