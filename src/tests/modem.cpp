// The modem's AT channels. Every user (the start-up worker, the SIM test, the loopback
// and headset tests) goes through modem_send_at, and all of them share one receive
// buffer. An exchange owns the buffer from its write to its return, under one lock.
//
// A real modem's channel carries more than the answer asked for: unsolicited lines
// ("RING", "+CREG: 0") at any time, the echo of the command, a doubled answer, the late
// tail of an answer that timed out. So whatever is waiting before a command goes out
// is read off and logged, never taken as its answer; only a whole final-result line
// ends an exchange; and the echo and unsolicited lines are logged and passed over.
#include "tests/modem.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "app/fields.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "tests/measure.h"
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

bool starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool is_final_ok(const char* line) {
    return strcmp(line, "OK") == 0;
}

bool is_final_error(const char* line) {
    return strcmp(line, "ERROR") == 0 || starts_with(line, "+CME ERROR:") ||
           starts_with(line, "+CMS ERROR:");
}

// The unsolicited result codes of the standard command set that a phone's modem sends
// unasked: calls, registration, signal, messages, supplementary services.
const char* const kUnsolicitedPrefixes[] = {
    "+CRING:", "+CREG:", "+CGREG:", "+CEREG:", "+CSQ:",  "+CLIP:", "+CCWA:", "+CMTI:",
    "+CMT:",   "+CDS:",  "+CBM:",   "+CUSD:",  "+CIEV:", "+CTZV:", "+CGEV:",
};

// A line of cmd's channel that is not its answer. The command's own result code (the
// "+CSQ:" line of "AT+CSQ") is its answer, whatever else sends it unasked.
bool is_unsolicited(const char* line, const char* cmd) {
    if (strcmp(line, "RING") == 0) return true;
    for (const char* prefix : kUnsolicitedPrefixes) {
        if (!starts_with(line, prefix)) continue;
        const size_t name = strlen(prefix) - 1;  // "+CSQ"
        if (starts_with(cmd, "AT") && strncmp(cmd + 2, prefix, name) == 0) {
            const char after = cmd[2 + name];
            if (after == '\0' || after == '=' || after == '?') return false;
        }
        return true;
    }
    return false;
}

// Logs each line of what sits in the buffer from the cursor, then empties the buffer.
void drop_buffered(int fd, const char* cmd) {
    char* p = s_at_cursor;
    for (;;) {
        skip_line_ends(&p);
        if (*p == '\0') break;
        char* eol = strpbrk(p, "\r\n");
        if (eol) *eol = '\0';
        LOGD("[fd:%d] <<<< dropped before %s: %s\n\n", fd, cmd, p);
        if (!eol) break;
        p = eol + 1;
    }
    s_at_cursor = s_at_buffer;
    s_at_buffer[0] = '\0';
}

// What came in on fd, or was left in the buffer, before cmd goes out belongs to no
// answer of cmd's: an unsolicited line, the rest of an earlier answer (lines after its
// final one, its doubled copy, the tail of one that timed out). It is read off and
// logged. A modem that never stops talking gets a bounded drain, so the command
// still goes out.
void drain_channel(int fd, const char* cmd) {
    constexpr int kMaxDrainReads = 16;
    drop_buffered(fd, cmd);
    for (int i = 0; i < kMaxDrainReads && wait_readable(fd, 0) > 0; ++i) {
        ssize_t n;
        do {
            n = read(fd, s_at_buffer, AT_BUFFER_SIZE);
        } while (n < 0 && errno == EINTR);
        // End of file or an error: the exchange itself finds and reports it.
        if (n <= 0) break;
        s_at_buffer[drop_nul_bytes(s_at_buffer, n)] = '\0';
        drop_buffered(fd, cmd);
    }
}

// Called with each answer line of an exchange; false ends the exchange with -1.
using AnswerLineFn = bool (*)(char* line, void* ctx);

// One exchange: cmd out on fd, then its answer lines to on_line up to the final
// result. 0 for OK, -1 for an error result or any failure.
int modem_exchange(int fd, const char* cmd, int timeout, AnswerLineFn on_line, void* ctx) {
    if (fd < 0) {
        const int fd0 = s_modem_fd[0];
        if (fd0 > 0) fd = fd0;
    }
    if (cmd == nullptr) {
        LOGD("[%s], error param\n\n", "modem_send_at");
        return -1;
    }
    if (timeout < 1) timeout = AT_DEFAULT_TIMEOUT;

    std::lock_guard<std::mutex> lock(s_at_lock);
    // A slot that was never opened holds 0, the program's standard input: no channel.
    if (fd > 0) drain_channel(fd, cmd);
    LOGD("[fd:%d] >>>> at_cmd: %s\n\n", fd, cmd);
    const size_t len = strlen(cmd);
    const ssize_t ret = fd > 0 ? write(fd, cmd, len) : -1;
    if (ret != static_cast<ssize_t>(len)) {
        LOGD("[%s], write err, ret=%d, cmd_len=%d\n\n", "modem_send_at", static_cast<int>(ret),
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
            LOGD("[%s], select time out\n\n", "modem_send_at");
            return -1;
        }
        LOGD("[%s], select err:%s \n\n", "modem_send_at", strerror(errno));
        if (errno != EINTR && errno != EAGAIN) return -1;
    }

    // The rest of the answer gets as long as the first data had: a modem that stops
    // in the middle of a line must not hold the channel, and every later user of it.
    const int64_t deadline = now_ms() + static_cast<int64_t>(timeout) * 1000;
    for (;;) {
        char* line = nullptr;
        int r = modem_read_line(fd, deadline, &line);
        if (r == AT_READ_TIMEOUT) {
            LOGD("[%s], read time out\n\n", "modem_send_at");
            return -1;
        }
        if (r != AT_READ_LINE) {
            LOGD("[%s], read err, channel closed\n\n", "modem_send_at");
            return -1;
        }
        if (strcmp(line, cmd) == 0) {
            LOGD("[fd:%d] <<<< echo: %s\n\n", fd, line);
            continue;
        }
        if (is_unsolicited(line, cmd)) {
            LOGD("[fd:%d] <<<< unsolicited: %s\n\n", fd, line);
            continue;
        }
        LOGD("[fd:%d] <<<< at_rsp: %s\n\n", fd, line);
        if (is_final_ok(line)) return 0;
        if (is_final_error(line)) return -1;
        if (on_line && !on_line(line, ctx)) return -1;
    }
}

struct StoredAnswer {
    char* out;
    unsigned out_size;
    unsigned stored;
};

bool store_answer_line(char* line, void* ctx) {
    StoredAnswer* a = static_cast<StoredAnswer*>(ctx);
    const size_t n = strlen(line);
    if (a->stored + n > a->out_size) {
        LOGD("[%s], recv too many word, (%d) > (%d)\n\n", "modem_send_at",
             static_cast<int>(a->stored + n), static_cast<int>(a->out_size));
        return false;
    }
    memcpy(a->out + a->stored, line, n);
    a->stored += static_cast<unsigned>(n);
    return true;
}

// The card's "+EUICC:" line, kept whole; every other answer line is passed over. A
// second card line (one sent unasked between the command and its answer, a doubled
// answer) leaves no way to tell which is the card's, so it is counted and the card
// fails on it.
struct CardLine {
    char text[kSimAnswerSize + 1];
    int count;
    bool cut;  // longer than the answer buffer: not the whole line
};

bool keep_card_line(char* line, void* ctx) {
    CardLine* c = static_cast<CardLine*>(ctx);
    if (!starts_with(line, "+EUICC:")) return true;
    if (++c->count > 1) {
        LOGD("[%s], another +EUICC: line in the answer: %s\n\n", "sim_query_card", line);
        return true;
    }
    c->cut = strlen(line) > kSimAnswerSize;
    snprintf(c->text, sizeof c->text, "%s", line);
    return true;
}

// A field of the card line as a whole number: digits with an optional sign, blanks
// around them; false for anything else ("0x2", "0junk", "", a number beyond 32 bits).
bool whole_number(const char* field, int32_t* out) {
    while (*field == ' ' || *field == '\t') ++field;
    const char* digits = field + (*field == '-' || *field == '+');
    if (!isdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(field, &end, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end != '\0') return false;
    *out = static_cast<int32_t>(v);
    return true;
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
    if (out == nullptr || out_size == 0) return modem_exchange(fd, cmd, timeout, nullptr, nullptr);
    StoredAnswer answer = {out, out_size, 0};
    if (modem_exchange(fd, cmd, timeout, store_answer_line, &answer) != 0) return -1;
    return static_cast<int>(answer.stored);
}

bool sim_parse_card_line(const char* line, SimCardStatus* status) {
    SimCardStatus parsed = {-1, -1, -1};
    *status = parsed;
    if (!starts_with(line, "+EUICC:") || strlen(line) > kSimAnswerSize) return false;
    char text[kSimAnswerSize + 1];
    snprintf(text, sizeof text, "%s", line);
    char* cursor = text;
    if (tok_start(&cursor) != 0) return false;
    int32_t* const fields[] = {&parsed.state, &parsed.pin, &parsed.type};
    for (int32_t* field : fields) {
        const char* f = tok_next(&cursor);
        if (f == nullptr || !whole_number(f, field)) return false;
        // A modem may report the state alone ("+EUICC: 0"), pin and type left unknown;
        // a line that starts the pin but stops before the type is cut, not that form.
        if (field == &parsed.state && cursor == nullptr) {
            *status = parsed;
            return true;
        }
    }
    // A fourth field is no card line this program knows.
    if (cursor != nullptr) return false;
    *status = parsed;
    return true;
}

void sim_query_card(int fd, SimCardStatus* status) {
    *status = {-1, -1, -1};
    CardLine card = {};
    if (modem_exchange(fd, "AT+EUICC?", 0, keep_card_line, &card) != 0) return;
    if (card.count == 0) {
        LOGD("[%s], no +EUICC: line in the answer\n\n", __func__);
        return;
    }
    if (card.count > 1) {
        LOGD("[%s], %d +EUICC: lines in the answer, the first: %s\n\n", __func__, card.count,
             card.text);
        return;
    }
    if (card.cut || !sim_parse_card_line(card.text, status)) {
        // A card passes only on a reading of each field: a missing field, or one that
        // is not a whole number, must not be read as the number before its junk.
        LOGD("[%s], malformed +EUICC: line: %s\n\n", __func__, card.text);
    }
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

    measure_begin(TEST_SIMCARD, RUN_STARTUP);
    measure_text("modem version", s_modem_version);
    int passed = 0;
    for (int k = 0; k < count; ++k) {
        SimCardStatus status;
        sim_query_card(s_modem_fd[k], &status);
        LOGD("get sim%d, state=%d, pin=%d, type=%d\n\n", k, status.state, status.pin, status.type);
        measure_sim_card(k, status.state, status.pin, status.type, sim_card_passed(status));
        if (sim_card_passed(status)) ++passed;
    }
    s_sim_state = passed == count ? VERDICT_PASS : VERDICT_FAIL;
    LOGD("s_sim_state = %d\n\n", s_sim_state.load());
    measure_end(s_sim_state);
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
