// The Wi-Fi results file read into the table: one row per line, the client's header
// and any line with a '/' read as the short header, tab-separated networks cut into
// fields, short lines and the client's "Selected" line left empty.
#include "tests/wifi.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using Row = std::vector<std::string>;  // the fields up to the first null

// Runs the parser on text and returns one Row for each of the WIFI_ROWS rows, so a test may index
// the last row even when its text has fewer lines. A row is cut at its first null pointer, so an
// unused row comes back as an empty vector.
std::vector<Row> parse(const std::string& text) {
    static WifiTable table;  // the table keeps the text until the next parse
    // The static table still holds the pointers of the previous call. Without clearing them, a
    // cell the parser leaves alone would show up as a field of the text before.
    memset(table.fields, 0, sizeof table.fields);
    // The parser gets its own heap copy because text is const and belongs to the caller. The
    // captured log is dropped here; LogsEveryField checks it.
    logged([&] { eng_wifi_parse_text(&table, strdup(text.c_str())); });
    std::vector<Row> rows;
    for (int i = 0; i < WIFI_ROWS; ++i) {
        Row row;
        for (int j = 0; j < WIFI_FIELDS && table.fields[i][j]; ++j)
            row.push_back(table.fields[i][j]);
        rows.push_back(row);
    }
    return rows;
}

const Row kHeader = {"bssid", "freq", "signal", "ssid"};
const Row kEmpty = {};

TEST(WifiParse, RowsFollowTheLinesOfTheFile) {
    const struct {
        const char* name;
        std::string text;
        std::vector<Row> rows;  // the first rows; the rest of the ten are empty
    } cases[] = {
        {"address line, header and networks",
         "MAC: 02:7a:9c:31:5e:08\n"
         "bssid / frequency / signal level / flags / ssid\n"
         "5c:f3:70:0a:b1:01\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tvelmora-lab\n"
         "5c:f3:70:0a:b1:02\t5180\t-71\t[ESS]\tvlmr-guest\n",
         {{"MAC: 02:7a:9c:31:5e:08"},
          kHeader,
          {"5c:f3:70:0a:b1:01", "2412", "-45", "[WPA2-PSK-CCMP][ESS]", "velmora-lab"},
          {"5c:f3:70:0a:b1:02", "5180", "-71", "[ESS]", "vlmr-guest"}}},
        {"an SSID with a '/' makes its line a header",
         "MAC: x1\n5c:f3:70:0a:b1:03\t2437\t-60\t[ESS]\tvelmora/lab\n",
         {{"MAC: x1"}, kHeader}},
        {"a short line with a '/' gets the whole header text", "a/b\n", {kHeader}},
        {"the Selected line, short and empty lines use rows but stay empty",
         "Selected interface 'wlan0'\n12345\n\nMAC: 02:00:00:00:00:01\n",
         {kEmpty, kEmpty, kEmpty, {"MAC: 02:00:00:00:00:01"}}},
        {"format characters are data", "%s%n%x\t%d\tvlmr-%p\n", {{"%s%n%x", "%d", "vlmr-%p"}}},
        {"the last line needs no line feed",
         "MAC: 02:00:00:00:00:02",
         {{"MAC: 02:00:00:00:00:02"}}},
    };
    for (const auto& c : cases) {
        std::vector<Row> rows = parse(c.text);
        for (size_t i = 0; i < rows.size(); ++i) {
            // Rows past the listed ones must be empty, so a case checks the whole table: "a/b\n"
            // lists one row, and rows 1 to 9 are compared with kEmpty.
            const Row& expected = i < c.rows.size() ? c.rows[i] : kEmpty;
            EXPECT_EQ(rows[i], expected) << c.name << ", row " << i;
        }
    }
}

TEST(WifiParse, OnlyTenLinesAndTenFields) {
    std::string text;
    // Twelve lines, numbered 0 to 11, are two more than the table has rows, so the last two must
    // not be stored over row 9.
    for (int i = 0; i < 12; ++i) text += "line number " + std::to_string(i) + "\n";
    std::vector<Row> rows = parse(text);
    EXPECT_EQ(rows[9], Row{"line number 9"});

    std::string wide;
    // Fourteen fields, f0 to f13, against room for ten: f9 must be the last one kept.
    for (int j = 0; j < 14; ++j) wide += "f" + std::to_string(j) + "\t";
    rows = parse(wide + "\n");
    // ASSERT ends the test on a wrong size, because the next check would index past the end of a
    // shorter row.
    ASSERT_EQ(rows[0].size(), 10u);
    EXPECT_EQ(rows[0][9], "f9");
}

TEST(WifiParse, LogsEveryField) {
    // Static storage lets the lambda use the table without capturing it.
    static WifiTable table;
    const std::string log = logged([] {
        eng_wifi_parse_text(&table, strdup("MAC: 02\nbssid / f\n5c\t2412\t-40\t[ESS]\tv\n"));
    });
    const std::vector<std::string> records = record_texts(log);
    // The list is compared whole, so a record for an empty cell would fail the test too. The line
    // "bssid / f" must be logged as the four header fields, not as its own text.
    const std::vector<std::string> expected = {
        "MMI wifi wifitest resort data:",
        "i=0 j=0:MAC: 02",
        "i=1 j=0:bssid",
        "i=1 j=1:freq",
        "i=1 j=2:signal",
        "i=1 j=3:ssid",
        "i=2 j=0:5c",
        "i=2 j=1:2412",
        "i=2 j=2:-40",
        "i=2 j=3:[ESS]",
        "i=2 j=4:v",
    };
    EXPECT_EQ(records, expected);
}

}  // namespace
