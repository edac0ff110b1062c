// The modem's AT channels: the one exchange every modem user calls, the line reader
// behind it, and the start-up worker that reads the modem's version, its calibration
// data and the state of the SIM cards once in the background.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/types.h"

constexpr int MODEM_MAX_CHANNELS = 2;
constexpr int AT_BUFFER_SIZE = 2048;
constexpr int MODEM_VERSION_SIZE = 1024;
constexpr int CALI_INFO_SIZE = 512;
// Seconds to wait for the first answer data when the caller gives no time.
constexpr int AT_DEFAULT_TIMEOUT = 5;

// One SIM card as the modem reports it; -1 in a field the answer did not supply.
struct SimCardStatus {
    int32_t state;
    int32_t pin;
    int32_t type;
};

// Written by the start-up worker (and the SIM test for the state), read by the SIM
// test and the test table. A channel is usable when its descriptor is above 0.
extern std::atomic<int> s_modem_count;
extern std::atomic<int> s_modem_fd[MODEM_MAX_CHANNELS];
extern std::atomic<int> s_sim_state;

// Sends cmd and a carriage return on fd (negative: channel 0) and collects the answer
// lines up to the final result into out, without separators or terminator. Returns
// the bytes stored (final result OK), or -1 (ERROR, +CME ERROR: n, +CMS ERROR: n, or
// a failure). What was waiting on the channel before the command, its echo and the
// modem's unsolicited lines are logged, never stored. timeout: seconds for the first
// answer data (below 1: 5 s); the rest of the answer must follow within as long again.
int modem_send_at(int fd, const char* cmd, char* out, unsigned out_size, int timeout);

// Results of modem_read_line besides a line.
constexpr int AT_READ_LINE = 0;
constexpr int AT_READ_CLOSED = -1;   // end of file or a read error
constexpr int AT_READ_TIMEOUT = -2;  // nothing more before the deadline

// Takes the next line from the shared receive buffer, reading from fd as needed until
// deadline_ms (CLOCK_MONOTONIC milliseconds). *line points into the buffer.
int modem_read_line(int fd, int64_t deadline_ms, char** line);
// The end of the line starting at pos: its first carriage return or line feed, or,
// for the modem's input prompt "> " at the end of the data, the terminating NUL.
// Null when the data ends before a line does.
char* modem_find_eol(char* pos);

int modem_info_start();
void* modem_info_thread(void*);
// Empty until the start-up worker has read them.
const char* modem_get_version();
const char* modem_get_cali_info();

// Sends "AT+EUICC?" on fd and fills status from the answer's one "+EUICC:" line. An
// answer without one, with two, or whose line is malformed leaves all three at -1
// (the card fails), and the line is logged.
void sim_query_card(int fd, SimCardStatus* status);
// Reads a whole card line, "+EUICC: STATE,PIN,TYPE": each field a whole number that
// fits 32 bits, blanks around it allowed, nothing else. False (status all -1) for any
// other line.
bool sim_parse_card_line(const char* line, SimCardStatus* status);
// A card passes in state 0, or in state 2 unless its type is 255.
bool sim_card_passed(const SimCardStatus& status);

// Switches the modem's audio loop on or off ("AT+SPVLOOP=..." on channel 0); vol is
// held to 9 at most. Always returns 0: the exchange logs its own failure.
int at_cmd_audio_loop(int en, int mode, int vol, int type, int format, int delay);
