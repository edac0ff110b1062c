// Wi-Fi test: prepare the supplicant's files, reload the Wi-Fi module, start the
// supplicant, scan with its client and pass when the results file has grown past a
// few lines. Everything goes through the shell; the module and the supplicant are
// taken down again at the end of every scan. What came from the air (SSIDs) is only
// ever drawn or logged as data.
#include "tests/wifi.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "graphics/surface.h"
#include "platform/log.h"
#include "platform/shell.h"
#include "tests/bluetooth.h"
#include "tests/measure.h"
#include "tests/scan_wait.h"
#include "tests/tests.h"
#include "ui/screen.h"

// Zeroed static storage gives the first parse null pointers, which free accepts. A scan updates
// the table and the state together under sWifiLock, and test_wifi_start checks the state and draws
// the table under that same lock, so both come from one scan.
WifiTable sWifiTable;
std::atomic<int> sWifiState{0};
std::mutex sWifiLock;

namespace {

// The shell commands below spell this path out themselves, so a change here has to be made there
// as well.
const char* const kResultsFile = "/data/misc/wifi/wifi_test.txt";
// A results file must be larger than this to count: more than the address line and
// the client's header.
constexpr size_t WIFI_MIN_RESULTS = 110;
constexpr int WIFI_SCAN_ATTEMPTS = 5;

// One scan at a time, whether the start-up thread or a menu test runs it.
std::mutex s_wifi_run_lock;

// Run in order with every exit status ignored, since mkdir fails when the directory is already
// there. The directories come before the files put into them, and the last chmod needs those files
// in place.
const char* const kPrepareCommands[] = {
    "mkdir /data/misc/",
    "chown system.misc /data/misc/",
    "chmod 1777 /data/misc",
    "mkdir /data/misc/wifi",
    "chown wifi.wifi /data/misc/wifi",
    "chmod 0777 /data/misc/wifi",
    "mkdir /data/misc/wifi/sockets",
    "chown wifi.wifi /data/misc/wifi/sockets",
    "chmod 0777 /data/misc/wifi/sockets",
    "cp /system/etc/wifi/wpa_supplicant.conf /data/misc/wifi/",
    "chown system.wifi /data/misc/wifi/wpa_supplicant.conf",
    "echo \"sta_mode\" > /data/misc/wifi/fwpath",
    "chown wifi.wifi /data/misc/wifi/fwpath",
    "chmod 0777 /data/misc/wifi/*",
};

// A client command fails only when the shell cannot run it. The client's own exit
// status is logged and no more: it is non-zero while the supplicant's socket is not up
// yet, and the scan's attempts are there to outlast that.
bool wpa_cli_run(const char* command) {
    const int status = shell_run(command);
    if (status > 0) LOGD("MMI wifi: \"%s\" exited with %d\n\n", command, status);
    return status >= 0;
}

}  // namespace

// Returns 0 for a file that is missing, empty or cannot be examined; callers treat all three as no
// results.
size_t eng_file_size(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    size_t size = 0;
    if (fstat(fd, &st) == 0 && st.st_size > 0) size = static_cast<size_t>(st.st_size);
    close(fd);
    return size;
}

// All or nothing: returns n, or 0 when fewer bytes could be read, in which case the buffer may
// still be partly filled.
size_t eng_file_read(const char* path, char* buffer, size_t n) {
    if (!buffer) return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buffer + got, n - got);
        // A signal may interrupt the read before any data arrives; that is retried, while end of
        // file or a real error ends the loop.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    close(fd);
    return got == n ? n : 0;
}

namespace {

// The last scan's result size, and what the table holds, for the run's record.
size_t s_wifi_results_size = 0;

void measure_wifi(const WifiTable& table) {
    measure_limits("scan result size", static_cast<double>(s_wifi_results_size), "bytes",
                   WIFI_MIN_RESULTS + 1, NAN);
    int networks = 0;
    for (int i = 0; i < WIFI_ROWS; ++i) {
        char* const* f = table.fields[i];
        // bssid, frequency, signal level, flags, ssid; the header row is no network.
        if (!f[0] || !f[1] || strstr(f[0], "bssid")) continue;
        ++networks;
        char name[32];
        snprintf(name, sizeof name, "network %d ssid", networks);
        measure_text(name, f[4] ? f[4] : "");
        snprintf(name, sizeof name, "network %d signal", networks);
        measure_number(name, f[2] ? atoi(f[2]) : 0, "dBm");
    }
    measure_number("networks found", networks, "");
}

}  // namespace

int eng_wifi_test() {
    s_wifi_results_size = 0;
    for (const char* command : kPrepareCommands) shell_run(command);
    if (access("/data/misc/wifi/fwpath", F_OK) != 0 ||
        access("/data/misc/wifi/wpa_supplicant.conf", F_OK) != 0) {
        shell_run("echo \"Wifi cfg file err\n\" > /data/local/tmp/wifi_test.txt");
        LOGD("Wifi cfg file err\n\n");
        return -1;
    }

    shell_run("rmmod ittiam");
    shell_run("insmod /system/lib/modules/ittiam.ko");
    shell_run("wpa_supplicant -iwlan0 -Dnl80211 -c/data/misc/wifi/wpa_supplicant.conf -dd &");
    sleep(2);

    for (int attempt = 0; attempt < WIFI_SCAN_ATTEMPTS; ++attempt) {
        if (!wpa_cli_run("wpa_cli -iwlan0 -p/data/misc/wifi/sockets scan")) {
            LOGE("MMI wifi error: wpa_cli scan!\n\n");
            return -1;
        }
        sleep(1);
        shell_run("echo -n \"MAC: \" > /data/misc/wifi/wifi_test.txt");
        shell_run("cat /sys/class/net/wlan0/address >> /data/misc/wifi/wifi_test.txt");
        if (!wpa_cli_run("wpa_cli -iwlan0 -p/data/misc/wifi/sockets scan_results >> "
                         "/data/misc/wifi/wifi_test.txt")) {
            LOGE("MMI wifi error: wpa_cli scan_results!\n\n");
            return -1;
        }
        s_wifi_results_size = eng_file_size(kResultsFile);
        if (s_wifi_results_size > WIFI_MIN_RESULTS) return 0;
    }
    LOGE("MMI wifi error: no result!\n\n");
    return -1;
}

// Cuts the text in place: strsep overwrites separators with NULs and the fields point between
// them. Rows are filled but not cleared here, so the caller must zero the fields first, as
// eng_wifi_parse_results does.
void eng_wifi_parse_text(WifiTable* table, char* text) {
    free(table->text);
    table->text = text;
    char* cursor = text;
    // The row counts lines, including those that store nothing, so gaps can remain in the table.
    // strsep sets the cursor to null after a last line without a newline; after a trailing newline
    // it points at the NUL.
    for (int row = 0; row < WIFI_ROWS && cursor && *cursor; ++row) {
        char* line = strsep(&cursor, "\n");
        if (strchr(line, '/')) {
            // Each row needs a writable copy, since strsep cuts this text too.
            memcpy(table->header[row], WIFI_HEADER_TEXT, sizeof WIFI_HEADER_TEXT);
            line = table->header[row];
        }
        if (strchr(line, '\t')) {
            char* rest = line;
            for (int j = 0; j < WIFI_FIELDS && rest; ++j)
                table->fields[row][j] = strsep(&rest, "\t");
        } else if (strlen(line) > 5 && !strstr(line, "Selected")) {
            // The address line ends up here: no tab, so it stays whole in field 0 with field 1
            // null, which eng_wifi_show draws as a single line.
            table->fields[row][0] = line;
        }
    }

    LOGD("MMI wifi wifitest resort data:\n\n");
    for (int i = 0; i < WIFI_ROWS; ++i) {
        for (int j = 0; j < WIFI_FIELDS; ++j) {
            if (table->fields[i][j]) LOGD("i=%d j=%d:%s\n", i, j, table->fields[i][j]);
        }
    }
}

int eng_wifi_parse_results(WifiTable* table) {
    // Clearing before anything can fail means that an early return leaves an empty table, not
    // pointers into freed text.
    memset(table->fields, 0, sizeof table->fields);
    // Nothing points into the old text any more.
    free(table->text);
    table->text = nullptr;

    const size_t n = eng_file_size(kResultsFile);
    if (n == 0) return -1;
    char* text = static_cast<char*>(malloc(n + 1));
    if (!text) {
        LOGD("MMI wifi wifitest malloc fail!\n\n");
        return -1;
    }
    memset(text, 0, n + 1);
    // The table does not own the buffer until eng_wifi_parse_text takes it, so this path must free
    // it.
    if (eng_file_read(kResultsFile, text, n) != n) {
        free(text);
        return -1;
    }
    LOGD("MMI wifi wifitest filedata: %s\n\n", text);
    eng_wifi_parse_text(table, text);
    return 0;
}

int eng_wifi_scan_start() {
    std::lock_guard<std::mutex> run(s_wifi_run_lock);
    const int r = eng_wifi_test();
    {
        std::lock_guard<std::mutex> lock(sWifiLock);
        if (r == 0) {
            eng_wifi_parse_results(&sWifiTable);
            sWifiState = 1;
            measure_wifi(sWifiTable);
        } else {
            sWifiState = -1;
        }
    }
    if (r != 0) LOGE("MMI:eng_wifi_test fail!\n\n");
    LOGD("%s End\n", __func__);

    if (!wpa_cli_run("wpa_cli -iwlan0 -p/data/misc/wifi/sockets terminate")) {
        LOGE("MMI wifi error: wpa_cli terminate!\n\n");
    }
    if (shell_run("rmmod ittiam") != 0) LOGE("MMI wifi error: rmmod ittiam!\n\n");
    shell_run("rm -f /data/misc/wifi/wifi_test.txt");
    return 0;
}

// The caller holds sWifiLock, because the fields point into text that another parse would free.
void eng_wifi_show(WifiTable* table) {
    int d = 2;
    for (int i = 0; i < WIFI_ROWS; ++i) {
        char* const* fields = table->fields[i];
        if (!fields[0]) continue;
        // Red, blue, green in turn, by table row.
        ui_set_pen(i % 3 + UI_RED);
        if (!fields[1]) {
            ui_put_text(d, 1, fields[0]);
        } else {
            // The header stays on one screen row: bssid at column 1, freq at 1+5+2=8, signal at
            // 14, ssid at 22. A network takes two: a 17-character address at 1 and the frequency
            // at 19, then on the next row a signal of "-50" at 1 and the name at 5, with the
            // bracketed flags skipped.
            const bool header = strstr(fields[0], "bssid") != nullptr;
            int col = 1;
            for (int j = 0; j < WIFI_FIELDS && fields[j]; ++j) {
                if (fields[j][0] == '[') continue;
                ui_put_text(d, col, fields[j]);
                const int len = static_cast<int>(strlen(fields[j]));
                if (header) {
                    col += len + 2;
                } else if (j == 1) {
                    ++d;
                    col = 1;
                } else {
                    col += len + 1;
                }
            }
        }
        ++d;
        surface_flip();
    }
}

Verdict wifi_get_result() {
    return sWifiState == 1 ? VERDICT_PASS : VERDICT_FAIL;
}

Verdict test_wifi_start() {
    LOGD("%s enter\n", __func__);
    const int centre_row = surface_height() / (2 * ROW_HEIGHT);
    const int centre_col = surface_width() / (2 * CELL_WIDTH);
    ui_clear_screen();
    ui_draw_title("Velmora WIFI Test....");
    ui_set_pen(UI_WHITE);
    ui_put_text(2, 0, "扫描中...");
    surface_flip();

    // eng_wifi_scan_start locks s_wifi_run_lock itself and the mutex is not recursive, so this
    // thread must not still hold it after the wait.
    eng_wait_startup_scan(s_wifi_run_lock, 3, __func__);
    eng_wifi_scan_start();

    std::unique_lock<std::mutex> lock(sWifiLock);
    if (sWifiState != 1) {
        lock.unlock();
        LOGE("MMI wifi: system fun error!\n\n");
        ui_set_pen(UI_WHITE);
        // Backs up about half the message's length to centre it, and starts at column 0 when the
        // surface is too narrow for that.
        ui_put_text(centre_row, centre_col > 8 ? centre_col - 8 : 0, "WIFI Test Error!!");
        surface_flip();
        return VERDICT_FAIL;
    }
    LOGD("MMI wifi in eng_wifi_show\n\n");
    eng_wifi_show(&sWifiTable);
    shell_run("rm -f /data/misc/wifi/wifi_test.txt");
    lock.unlock();
    // eng_wifi_show leaves the pen in the colour of the last row it drew.
    ui_set_pen(UI_WHITE);
    ui_put_text(centre_row, centre_col > 6 ? centre_col - 6 : 0, "WIFI PASS...");
    surface_flip();
    sleep(1);
    return VERDICT_PASS;
}

void* eng_bt_wifi_thread(void*) {
    LOGD("==== eng_bt_wifi_start ====\n\n");
    measure_begin(TEST_WIFI, RUN_STARTUP);
    eng_wifi_scan_start();
    measure_end(wifi_get_result());
    measure_begin(TEST_BT, RUN_STARTUP);
    eng_bt_scan_start();
    measure_bt_devices();
    measure_end(bt_get_result());
    LOGD("==== eng_bt_wifi_end ====\n\n");
    return nullptr;
}
