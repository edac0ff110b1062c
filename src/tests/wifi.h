// The Wi-Fi test: the Wi-Fi module and the supplicant brought up through the shell,
// a scan through the supplicant's client, its results file parsed into a table.
#pragma once

#include <stddef.h>

#include <atomic>
#include <mutex>

#include "common/types.h"

constexpr int WIFI_ROWS = 10;
constexpr int WIFI_FIELDS = 10;
// What a line that holds a '/' (the client's header) is read as.
constexpr char WIFI_HEADER_TEXT[] = "bssid\tfreq\tsignal\tssid";

// Row i holds the i-th line of the results file, cut into fields; a row whose first
// field is null is empty. The fields point into text, or into the row's own copy of
// the header text, so the table owns both.
struct WifiTable {
    char* fields[WIFI_ROWS][WIFI_FIELDS];
    char* text;
    char header[WIFI_ROWS][sizeof WIFI_HEADER_TEXT];
};

// Guarded by sWifiLock; wifi_get_result reads the state alone, without it.
extern WifiTable sWifiTable;
extern std::atomic<int> sWifiState;  // 0 no scan yet, 1 last scan passed, -1 failed
extern std::mutex sWifiLock;

int eng_wifi_scan_start();
int eng_wifi_test();
int eng_wifi_parse_results(WifiTable* table);
// The parse itself: takes text (n bytes and a NUL, from malloc) into the table, which
// frees it with the next parse.
void eng_wifi_parse_text(WifiTable* table, char* text);
void eng_wifi_show(WifiTable* table);
size_t eng_file_size(const char* path);
size_t eng_file_read(const char* path, char* buffer, size_t n);
