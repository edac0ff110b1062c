// The phone's result database as the emulated phone checks it after a soak, a fault or
// a power cut: sound as SQLite sees it, and every stored verdict 0, 1 or 2.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace phonesim {

struct VerdictFile {
    bool exists = false;
    std::string integrity;                      // what PRAGMA integrity_check said
    std::map<std::string, std::string> values;  // test name -> value as stored (the last row holding a verdict)
    int rows = 0;
    int bad_values = 0;  // stored values that are no verdict

    // Sound, and no stored value outside 0, 1, 2.
    bool intact() const { return exists && integrity == "ok" && bad_values == 0; }
    // A row for each of the fifteen tests, as start-up leaves it.
    bool complete() const { return intact() && values.size() >= 15; }
    std::string describe()
        const;  // "15 verdicts (9 untested, 3 failed, 3 passed)" or what is wrong
};

// Reads the file at path (on the host) as the program's next open would find it,
// without changing it and never through a link. Returns false only when the file
// exists but cannot be read at all (a FIFO or a link where it or its journal should be
// among the reasons).
bool read_verdict_file(const std::string& path, VerdictFile* out, std::string* error);

// One row of the factorytest table, as the web page shows it.
struct VerdictRow {
    int id = 0;
    std::string name;
    int value = 0;
};
// The rows of a phone root's result database, ordered by id, from a private copy of it
// and its journal (so SQLite never opens a file the phone made): none when there is no
// database; false, with the reason naming the file, when it cannot be read.
bool read_verdict_rows(const std::string& root, std::vector<VerdictRow>* rows, std::string* error);

// One run of a test as the program recorded it (the run_records table), newest first.
struct RunRecordRow {
    long long seq = 0;
    long long boot = 0;
    std::string serial;
    std::string test;
    std::string source;
    int verdict = 0;
    long long started_ms = 0;
    long long ended_ms = 0;
    std::string measurements;  // JSON, as the program stored it
};
// The newest runs of a phone root's result database, from a private copy as above.
bool read_run_records(const std::string& root, int newest, std::vector<RunRecordRow>* rows,
                      std::string* error);

// The database of a phone root.
std::string verdict_file_path(const std::string& root);

}  // namespace phonesim
