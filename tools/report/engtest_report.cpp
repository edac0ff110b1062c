// engtest-report: the fifteen verdicts of each phone, off the phone, for a line
// station. An argument is a result database (as pulled with adb) or a phone root of
// phone-sim; the file is read by the result store's own code, read-only and without a
// lock, so what the tool prints is what the phone's report would show.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/result_store.h"
#include "app/run_records.h"
#include "app/test_table.h"
#include "platform/log.h"

namespace {

// Exit statuses (sysexits.h for the last three).
constexpr int EXIT_ALL_READ = 0;
constexpr int EXIT_NOT_PASSED = 1;
constexpr int EXIT_UNREADABLE = 2;
constexpr int EXIT_USAGE = 64;
constexpr int EXIT_CANTCREAT = 73;
constexpr int EXIT_IOERR = 74;

const char* const USAGE =
    "usage: engtest-report [--format table|json|csv|junit] [--json] [-o FILE] [--require-pass]\n"
    "                      [--records] [--summary] [--name NAME] [--time-limit SECONDS]\n"
    "                      [--verbose] ROOT_OR_DB...\n";

const char* const HELP =
    "\n"
    "Prints the fifteen factory test verdicts of each phone: one block per phone as a\n"
    "table, or JSON, CSV or JUnit XML for other systems.\n"
    "\n"
    "Each ROOT_OR_DB is one phone: a result database (adb pull /productinfo/engtest.db)\n"
    "or a phone root of phone-sim (its productinfo/engtest.db). The verdicts are read by\n"
    "the factory test's own code and rules: a value outside 0 to 2 or a missing row is\n"
    "untested, and of several rows for a test the last one holding a verdict counts.\n"
    "Files are only read: never written, locked or created.\n"
    "\n"
    "  -f, --format FORMAT  table (the default), json, csv or junit\n"
    "      --json           the same as --format json\n"
    "  -o, --output FILE    write to FILE instead of standard output; never one of\n"
    "                       the inputs (exit 73)\n"
    "      --records        every recorded run of each phone, in order, with its\n"
    "                       measurements against their limits (table and CSV: one\n"
    "                       line per measurement; JSON and JUnit always carry them)\n"
    "      --summary        per test over all phones: the first-pass yield (each\n"
    "                       phone's first run) and the final yield (its last run)\n"
    "      --time-limit S   give up a file that takes longer than S seconds to read\n"
    "                       (default 10): it is reported unreadable\n"
    "      --require-pass   exit 1 unless every verdict of every phone passed\n"
    "      --name NAME      the phone's name in the output (one argument only);\n"
    "                       otherwise each phone is named by its argument as given\n"
    "  -v, --verbose        the result store's log records on standard error\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status:\n"
    "  0   every argument read (and, with --require-pass, every verdict passed)\n"
    "  1   --require-pass, and some verdict failed or was not tested\n"
    "  2   an argument is missing, is not a SQLite file, holds no result table or\n"
    "      takes too long to read; a message names it and the reason, the other\n"
    "      arguments are still reported\n"
    "  64  a wrong option or no argument (the usage is printed)\n"
    "  73  the output file cannot be created, or is one of the inputs\n"
    "  74  the output cannot be written\n";

// Set by -v and read by log_print alone; without it the store's log records are dropped.
bool s_verbose = false;
// Set by --records. print_table then adds the run lines and print_csv switches to one line per
// measurement; print_json and print_junit do not look at it.
bool s_records = false;

// The tests' English names, in id order.
const char* const GLOSSES[TEST_COUNT] = {
    "touch panel",
    "keys",
    "front camera",
    "back camera",
    "vibration and backlight",
    "acceleration sensor",
    "microphone-to-speaker loop",
    "receiver",
    "headset",
    "FM radio",
    "charging",
    "memory card",
    "SIM card",
    "Bluetooth",
    "Wi-Fi",
};

// Both arrays are indexed by the verdict value itself, so their order has to follow the VERDICT_
// constants, as Phone::count does.
const char* const VERDICT_ZH[3] = {"未测试", "失败", "成功"};
const char* const VERDICT_EN[3] = {"untested", "failed", "passed"};

// One entry of a run's measurements column. read_runs lets in a number or a string as the value
// and a number as a limit, so the formatters below need no further type checks than number or not.
struct Measurement {
    std::string name;
    nlohmann::json value;  // a number or a text
    std::string unit;
    nlohmann::json low, high;  // null: no such limit
    // Outside its limits: a number below low or above high.
    bool outside() const {
        // A text value has no order against a limit, so it counts as within. The limits themselves
        // are still inside: with high 5, a value of 5 passes and 5.1 is outside.
        if (!value.is_number()) return false;
        const double v = value.get<double>();
        return (low.is_number() && v < low.get<double>()) ||
               (high.is_number() && v > high.get<double>());
    }
};

// One row of the run_records table. Times are milliseconds since the epoch, which iso_time turns
// into UTC text.
struct Run {
    long long seq = 0, boot = 0;
    std::string serial, test, source;
    int verdict = 0;
    long long started_ms = 0, ended_ms = 0;
    std::vector<Measurement> measurements;
    // Set when the column is not a JSON array or when one of its entries is malformed. The entries
    // that could be read are kept beside the flag.
    bool measurements_unreadable = false;
};

// What read_phone gathers for one argument. The stored and verdict arrays have no initial values
// and a failed read can leave them part filled, so main keeps a Phone only when read_phone
// returned true.
struct Phone {
    std::string source;
    int stored[TEST_COUNT];   // as read; ENG_NOT_FOUND where there is no row
    int verdict[TEST_COUNT];  // as start-up takes it
    // Indexed by verdict. After a complete read the three add up to TEST_COUNT, which lets main
    // test --require-pass by comparing the passed count with TEST_COUNT.
    int count[3] = {0, 0, 0};
    // What a row the store reads as not found holds (a number beyond int): JSON text,
    // empty when there is no row at all.
    std::string raw[TEST_COUNT];
    std::string serial;  // of the last recorded run; empty without records
    std::vector<Run> runs;
};

// ---- a bound on each file's read

// A file's views and values are the file's to choose: a view over an endless query, or
// one that builds huge values, must not hold the station. Every connection the tool
// opens (the store's own among them) is stopped past the file's deadline and refuses
// values beyond any a result file holds.
constexpr int MAX_VALUE_BYTES = 1 << 20;
long long s_time_limit_ms = 10000;
// The monotonic time at which the current file's read is given up; 0 means no bound is set.
// read_phone sets it for one file and clears it when done.
long long s_deadline_ms = 0;
// Tells a read stopped by the deadline from one that failed by itself. past_deadline sets it and
// read_phone clears it before the next file.
bool s_timed_out = false;

// The monotonic clock does not jump when the station's time of day is set, so a clock change
// neither cuts a read short nor prolongs it. Seconds 12 and 345678901 ns give 12345.
long long monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// SQLite's progress callback: a return of 1 interrupts the running statement, whose step or exec
// then fails. The flag is left behind because the store's code passes back its own error, not the
// cause.
int past_deadline(void*) {
    if (s_deadline_ms == 0 || monotonic_ms() < s_deadline_ms) return 0;
    s_timed_out = true;
    return 1;
}

// Has the signature of an extension's entry point, because main registers it with
// sqlite3_auto_extension and SQLite then calls it for each connection it opens. That is how the
// store's connection gets the bounds without the store knowing of them.
int bound_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    // The callback runs about once per 1000 virtual machine instructions, often enough to stop an
    // endless query near its deadline without reading the clock at each step.
    sqlite3_progress_handler(db, 1000, past_deadline, nullptr);
    // A value longer than 1 << 20 = 1048576 bytes makes the statement fail instead of filling
    // memory. A single huge value could be built between two progress calls, so the deadline does
    // not replace this limit.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, MAX_VALUE_BYTES);
    return SQLITE_OK;
}

// The file as a URI declared unchanging, as the store opens it: no lock, no journal
// looked for, nothing created beside it.
std::string immutable_uri(const std::string& path) {
    std::string uri = "file:";
    static const char hex[] = "0123456789ABCDEF";
    // A '?' or '#' in a path would end the file part of the URI, so bytes outside the short list
    // are percent-encoded: "/a b?.db" becomes "/a%20b%3F.db". The byte is unsigned, so ch >> 4
    // stays within 0 to 15 for non-ASCII names too.
    for (unsigned char ch : path) {
        if (isalnum(ch) || strchr("/._~-", ch) != nullptr) {
            uri += static_cast<char>(ch);
        } else {
            uri += '%';
            uri += hex[ch >> 4];
            uri += hex[ch & 15];
        }
    }
    // With immutable=1 SQLite ignores a journal or -wal beside the file, so read_phone has to pass
    // a file that has either of them through Snapshot first.
    return uri + "?mode=ro&immutable=1";
}

// Declared apart from its definition to carry the format attribute, with which the compiler checks
// the arguments against fmt. Messages go to standard error and so do not mix with a report on
// standard output.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("engtest-report: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
}

// ---- finding the file

// A power cut leaves a journal beside the file, whose pages the phone's next open puts
// back before it reads; a file in WAL mode keeps its last commits in its -wal until a
// checkpoint. A read without them could see half a write or miss a verdict, and the
// file itself must not be touched: the file and its journal or WAL are copied aside,
// SQLite opens the copy as the phone would (rolling back, or reading the WAL), and the
// copy is read.
class Snapshot {
  public:
    // The copy lives as long as this object, so the object must outlast the connections that read
    // the copy. The files are removed by name because rmdir takes an empty folder only; those that
    // do not exist are passed over. SQLite itself may have made the -shm when it opened a WAL
    // copy.
    ~Snapshot() {
        if (dir_.empty()) return;
        unlink((dir_ + "/engtest.db").c_str());
        unlink((dir_ + "/engtest.db-journal").c_str());
        unlink((dir_ + "/engtest.db-wal").c_str());
        unlink((dir_ + "/engtest.db-shm").c_str());
        rmdir(dir_.c_str());
    }

    // db by value: *copy may be the caller's db.
    bool take(std::string db, std::string* copy, std::string* reason) {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/engtest-report.XXXXXX";
        // mkdtemp writes the folder's final name over the XXXXXX, so it needs a writable,
        // zero-terminated buffer rather than the string's constant text.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            *reason =
                std::string("cannot make a folder for its unfinished write: ") + strerror(errno);
            return false;
        }
        // Stored as soon as the folder exists, so the destructor clears up after a failure in the
        // steps below as well. The companions are then copied under the copy's own name plus their
        // suffix, which is where SQLite looks for them.
        dir_ = buf.data();
        *copy = dir_ + "/engtest.db";
        // A journal gone by the time it is copied was the writer's own, now committed.
        if (!copy_file(db, *copy, reason) ||
            (!copy_file(db + "-journal", *copy + "-journal", reason) && errno != ENOENT) ||
            (!copy_file(db + "-wal", *copy + "-wal", reason) && errno != ENOENT))
            return false;
        sqlite3* conn = nullptr;
        // Opened for writing, since rolling back a journal changes the database file. Opening
        // alone does not touch the file's pages; the SELECT below is the first read, and that is
        // what makes SQLite find the journal or the WAL and recover.
        int rc = sqlite3_open_v2(copy->c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
        if (rc == SQLITE_OK)
            rc =
                sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            *reason = s_timed_out ? "takes too long to read"
                                  : std::string("its unfinished write cannot be rolled back: ") +
                                        (conn ? sqlite3_errmsg(conn) : "out of memory");
            // Comes after the message is taken from the connection, which a failed open usually
            // still hands back. A null connection is allowed here.
            sqlite3_close(conn);
            return false;
        }
        // When the last connection to a WAL database closes, SQLite moves the WAL's commits into
        // the database file. The later opens are immutable and look at no -wal, so the commits
        // have to be in the file by then.
        sqlite3_close(conn);
        return true;
    }

  private:
    // Copies one file into a new one. On failure errno is that of the failed call, from which take
    // tells a companion that does not exist (ENOENT, accepted) from one that could not be copied.
    static bool copy_file(const std::string& from, const std::string& to, std::string* reason) {
        int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        // The target is created after the source has opened, so a missing companion leaves no
        // empty file in the folder. O_EXCL refuses a target that already exists.
        int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = in >= 0 && out >= 0;
        char buf[65536];
        // Ends at a read of 0, the end of the file. A read error (-1) and a write shorter than
        // what was read both end the loop with ok false.
        for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) {
            ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
        }
        // Saved at once, because the calls to strerror and close below may change errno before the
        // caller looks at it.
        const int error = errno;
        if (!ok) *reason = "cannot copy " + from + ": " + strerror(error);
        if (in >= 0) close(in);
        if (out >= 0 && close(out) != 0) ok = false;
        errno = error;
        return ok;
    }

    // Empty until mkdtemp has succeeded, and then the destructor has nothing to remove.
    std::string dir_;
};

// An empty journal or -wal holds nothing to put back, so read_phone makes no copy for it. lstat
// makes a symbolic link fail the regular-file test.
bool non_empty_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The absolute path of the database an argument names, or false with the reason.
bool database_of(const std::string& arg, std::string* db, std::string* reason) {
    // stat follows links, so an argument may itself be a link to a database or to a phone root.
    // The stricter lstat further down concerns the engtest.db inside a root.
    struct stat st;
    if (stat(arg.c_str(), &st) != 0) {
        *reason = strerror(errno);
        return false;
    }
    char real[PATH_MAX];
    if (S_ISDIR(st.st_mode)) {
        // A phone root: the phone opens its file without following a link.
        const std::string dir = arg + "/productinfo";
        struct stat lst;
        if (lstat((dir + "/engtest.db").c_str(), &lst) != 0) {
            *reason =
                "no result database at productinfo/engtest.db (not a phone root, or "
                "the phone has not started on it)";
            return false;
        }
        if (S_ISLNK(lst.st_mode)) {
            *reason = "productinfo/engtest.db is a symbolic link, which the phone does not follow";
            return false;
        }
        // The folder is resolved, not the file: the file was just shown to be no link, and its
        // parents may be.
        if (realpath(dir.c_str(), real) == nullptr) {
            *reason = strerror(errno);
            return false;
        }
        *db = std::string(real) + "/engtest.db";
    } else {
        // The resolved path has no links left in it, which read_phone needs because it opens with
        // SQLITE_OPEN_NOFOLLOW.
        if (realpath(arg.c_str(), real) == nullptr) {
            *reason = strerror(errno);
            return false;
        }
        *db = real;
    }
    // Turns down a directory, FIFO or device, where an open or read could block or make no sense.
    // In the branch for a phone root this is the first test of what kind of file engtest.db is.
    if (stat(db->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = "not a file";
        return false;
    }
    return true;
}

// Why the store could not read the file, in the station's words.
std::string read_failure() {
    int code = 0;
    const std::string msg = eng_sql_session_error(&code);
    // An extended result code keeps its primary code in the low byte: 266 (a read error) & 0xff is
    // 10, SQLITE_IOERR. The mask makes the comparison hold for both forms.
    if ((code & 0xff) == SQLITE_NOTADB) return "not a SQLite file (" + msg + ")";
    // SQLite reports a missing table with its general error code, so the message text is what sets
    // it apart.
    if (msg.find("no such table") != std::string::npos)
        return "holds no result table (" + msg + ")";
    return "cannot be read (" + msg + ")";
}

// What the last row of a test holds, as JSON, when the store found no verdict in it.
std::string raw_value(sqlite3* db, const char* name) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    // The value goes into print_json's output without quoting, so each case below has to leave a
    // complete JSON literal in out.
    if (sqlite3_prepare_v2(db, "SELECT value FROM factorytest WHERE name=?1", -1, &st, nullptr) !=
        SQLITE_OK)
        return out;
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    // out is overwritten on each row, so the last row the query gives is the one that stays, in
    // line with the last row counting for the verdict.
    while (sqlite3_step(st) == SQLITE_ROW) {
        switch (sqlite3_column_type(st, 0)) {
            case SQLITE_INTEGER:
                out = std::to_string(sqlite3_column_int64(st, 0));
                break;
            case SQLITE_FLOAT:
                out = nlohmann::json(sqlite3_column_double(st, 0)).dump();
                break;
            case SQLITE_NULL:
                out = "null";
                break;
            default: {
                const unsigned char* t = sqlite3_column_text(st, 0);
                // The replace handler puts U+FFFD for bytes that are not UTF-8; the default
                // handler would throw. dump also adds the quotes, so a stored text abc comes back
                // as "abc" with them.
                out = nlohmann::json(std::string(t ? reinterpret_cast<const char*>(t) : ""))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            }
        }
    }
    sqlite3_finalize(st);
    return out;
}

// A NULL column becomes an empty string; building a std::string from the null pointer would be
// undefined.
std::string column_text(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// The runs the file records, oldest first. A file without the table has none; a table
// of that name that is not the records' own is said and left out.
bool read_runs(sqlite3* db, const std::string& arg, Phone* phone) {
    sqlite3_stmt* st = nullptr;
    // The table is looked up first so that a file without records can be told from one whose
    // records fail to read. A view of that name does not count, since the type must be table.
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1,
                           &st, nullptr) != SQLITE_OK)
        return false;
    sqlite3_bind_text(st, 1, RUN_RECORDS_TABLE, -1, SQLITE_STATIC);
    const int found = sqlite3_step(st);
    sqlite3_finalize(st);
    // No row means no such table, which is a good read with no runs. Anything but a row or the
    // end, such as an interrupt at the deadline, is a failure.
    if (found == SQLITE_DONE) return true;
    if (found != SQLITE_ROW) return false;
    if (sqlite3_prepare_v2(db,
                           "SELECT seq, boot, serial, test, source, verdict, started_ms, ended_ms, "
                           "measurements FROM run_records ORDER BY seq",
                           -1, &st, nullptr) != SQLITE_OK) {
        // A prepare stopped by the deadline fails the phone. Otherwise the columns do not fit: the
        // station is told, and the verdicts already read still stand.
        if (s_timed_out) return false;
        fail("%s: its run_records table is not one of records (%s); left out", arg.c_str(),
             sqlite3_errmsg(db));
        return true;
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Run run;
        run.seq = sqlite3_column_int64(st, 0);
        run.boot = sqlite3_column_int64(st, 1);
        run.serial = column_text(st, 2);
        run.test = column_text(st, 3);
        run.source = column_text(st, 4);
        run.verdict = sqlite3_column_int(st, 5);
        run.started_ms = sqlite3_column_int64(st, 6);
        run.ended_ms = sqlite3_column_int64(st, 7);
        // With exceptions off, text that does not parse gives a discarded value, for which
        // is_array is false. An empty or NULL column therefore ends up as unreadable rather than
        // as an error thrown.
        const nlohmann::json items = nlohmann::json::parse(column_text(st, 8), nullptr, false);
        run.measurements_unreadable = !items.is_array();
        for (const nlohmann::json& m :
             run.measurements_unreadable ? nlohmann::json::array() : items) {
            // An entry needs a string name and a number or string value. {"name": "x"} alone is
            // dropped and sets the flag, while the entries around it are kept. A unit or limit of
            // the wrong type is treated as absent.
            if (!m.is_object() || !m.contains("name") || !m["name"].is_string() ||
                !m.contains("value") || !(m["value"].is_number() || m["value"].is_string())) {
                run.measurements_unreadable = true;
                continue;
            }
            Measurement x;
            x.name = m["name"];
            x.value = m["value"];
            if (m.contains("unit") && m["unit"].is_string()) x.unit = m["unit"];
            if (m.contains("low") && m["low"].is_number()) x.low = m["low"];
            if (m.contains("high") && m["high"].is_number()) x.high = m["high"];
            run.measurements.push_back(x);
        }
        // The rows come by ascending seq, so the last assignment leaves the newest run's serial.
        // It has to precede the move below, which takes the strings out of run.
        phone->serial = run.serial;
        phone->runs.push_back(std::move(run));
    }
    sqlite3_finalize(st);
    // The loop also ends on an interrupt or a damaged page; SQLITE_DONE alone means the rows were
    // read to their end.
    return rc == SQLITE_DONE;
}

// Reads one argument in two passes: the store's session gives the verdicts, then a connection of
// the tool's own fetches what the store does not return, the odd raw values and the runs. On
// false, reason holds the text main prints and phone must not be used.
bool read_phone(const std::string& arg, Phone* phone, std::string* reason) {
    std::string db;
    if (!database_of(arg, &db, reason)) return false;
    s_timed_out = false;
    // One deadline covers the snapshot's recovery, the store's queries and the tool's own, as
    // bound_connection is attached to all of these connections.
    s_deadline_ms = monotonic_ms() + s_time_limit_ms;
    Snapshot snapshot;
    // take may point db at its copy, so from here on db can be a temporary file. snapshot is
    // declared at function level to keep that file until both connections are closed.
    if ((non_empty_file(db + "-journal") || non_empty_file(db + "-wal")) &&
        !snapshot.take(db, &db, reason))
        return false;
    if (eng_sql_session_open_readonly(db.c_str()) != 0) {
        *reason = "cannot be opened";
        return false;
    }
    bool ok = true;
    for (int i = 0; i < TEST_COUNT && ok; ++i) {
        ok = eng_sql_factorytest_read(test_items[i].name, &phone->stored[i]) == 0;
        if (!ok) break;
        phone->verdict[i] = verdict_of_stored(phone->stored[i]);
        phone->count[phone->verdict[i]]++;
    }
    // Taken before the session is closed below, while its error is still that of the failed read.
    if (!ok) *reason = read_failure();
    eng_sql_session_close();

    sqlite3* conn = nullptr;
    if (ok && sqlite3_open_v2(immutable_uri(db).c_str(), &conn,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                              nullptr) == SQLITE_OK) {
        for (int i = 0; i < TEST_COUNT; ++i) {
            // Where the store gave a number there is nothing to add. Not found covers both no row
            // and a value it could not return as an int, and raw_value tells these apart.
            if (phone->stored[i] == ENG_NOT_FOUND)
                phone->raw[i] = raw_value(conn, test_items[i].name);
        }
        if (!read_runs(conn, arg, phone)) {
            ok = false;
            *reason = std::string("its records cannot be read (") + sqlite3_errmsg(conn) + ")";
        }
    }
    sqlite3_close(conn);
    // Checked last so that its reason replaces the plainer one of whichever query was interrupted.
    // It also catches a stop inside raw_value, which returns no error of its own.
    if (s_timed_out) {
        ok = false;
        *reason = "takes longer than " + std::to_string(s_time_limit_ms / 1000) +
                  " s to read (stopped: a view or value that never ends?)";
    }
    s_deadline_ms = 0;
    return ok;
}

// ---- text helpers

// Valid UTF-8 as it is; each byte that is not is replaced by U+FFFD, so every output
// stays valid text whatever bytes a file name holds.
std::string valid_utf8(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The length comes from the lead byte's high bits: 110 gives 2, 1110 gives 3 and 11110
        // gives 4. A stray continuation byte gives 0 and is replaced.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Refuses a sequence cut off by the end of the text, the lead bytes C0 and C1, which could
        // only start overlong forms, and those above F4, which lie past U+10FFFF.
        bool ok = len > 0 && i + len <= s.size() && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogate
        }
        if (ok && len == 4) {
            const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            // After F0 a second byte below 0x90 would be an overlong form; after F4 one from 0x90
            // up would pass U+10FFFF.
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Steps one byte, not the expected length, so good text after a broken start survives:
            // E4 B8 41 gives two U+FFFD and then "A".
            i += 1;
        }
    }
    return out;
}

// Terminal columns of UTF-8 text: the wide East Asian characters take two.
int columns(const char* s) {
    int n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p;) {
        unsigned cp = *p;
        int len = cp < 0x80 ? 1 : cp < 0xE0 ? 2 : cp < 0xF0 ? 3 : 4;
        if (len > 1) {
            // Keeps the lead byte's payload bits: 5, 4 or 3 of them for lengths 2, 3 and 4. E6 9C
            // AA gives 6, then 0x19C, then 0x672A, which lies in the range 2E80 to A4CF and counts
            // two columns.
            cp &= 0x3F >> (len - 1);
            for (int k = 1; k < len && p[k]; ++k) cp = (cp << 6) | (p[k] & 0x3F);
        }
        n += (cp >= 0x1100 &&
              (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
               (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF60)))
                 ? 2
                 : 1;
        // Steps byte by byte and stops at the terminator, so a sequence cut short does not carry p
        // past the end of the string.
        for (int k = 0; k < len && *p; ++k) ++p;
    }
    return n;
}

// printf's own width counts bytes, which would misalign Chinese text: 未测试 is 9 bytes but 6
// columns, so a width of 8 adds two spaces. Text wider than the width is returned uncut.
std::string padded(const char* s, int width) {
    std::string out = s;
    for (int n = columns(s); n < width; ++n) out += ' ';
    return out;
}

std::string json_string(const std::string& raw) {
    std::string out = "\"";
    for (unsigned char c : valid_utf8(raw)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string csv_field(const std::string& raw) {
    const std::string s = valid_utf8(raw);
    // Quotes are added only where a comma, quote or line break needs them, and a quote inside is
    // doubled: a"b,c becomes "a""b,c".
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// XML 1.0 allows no control characters but tab and line breaks, not even escaped.
std::string xml_text(const std::string& raw) {
    std::string out;
    for (unsigned char c : valid_utf8(raw)) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\t':
                // Tab and line breaks are written as character references because an XML parser
                // turns the bare characters into spaces inside an attribute value, where most of
                // this text goes.
                out += "&#9;";
                break;
            case '\n':
                out += "&#10;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += "\xEF\xBF\xBD";
                else
                    out += static_cast<char>(c);
        }
    }
    return out;
}

// How a value that is no verdict came about, for the reader who wonders.
std::string stored_note(int stored, const std::string& raw) {
    // raw is filled only for tests the store reads as not found, so an empty raw there means no
    // row. A stored 7 gives "stored value 7, no verdict"; a number beyond int is shown from raw.
    if (stored == ENG_NOT_FOUND && raw.empty()) return "no row";
    return "stored value " + (stored == ENG_NOT_FOUND ? raw : std::to_string(stored)) +
           ", no verdict";
}

// ---- runs

const char* run_verdict(int v) {
    return v == VERDICT_PASS ? "passed" : v == VERDICT_FAIL ? "failed" : "no verdict";
}

// UTC, to the millisecond: "2027-01-04T21:33:00.123Z".
std::string iso_time(long long ms) {
    // Rounds down for times before 1970 too: -1 ms gives second -1, and the millisecond part below
    // becomes 999, so the text reads 1969-12-31T23:59:59.999Z.
    const time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    struct tm tm;
    char buf[40];
    // gmtime_r fails when the year does not fit its field, as a damaged record could cause; the
    // bare number of milliseconds is shown then.
    if (gmtime_r(&secs, &tm) == nullptr) return std::to_string(ms);
    const size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(buf + n, sizeof buf - n, ".%03lldZ", ((ms % 1000) + 1000) % 1000);
    return buf;
}

std::string number_text(const nlohmann::json& v) {
    // Integers are printed in full, other numbers with six significant digits, so 0.1234567 gives
    // 0.123457. v must be a number, because get<double> throws on a text; the callers check this
    // first.
    if (v.is_number_integer()) return v.dump();
    char buf[32];
    snprintf(buf, sizeof buf, "%g", v.get<double>());
    return buf;
}

std::string value_text(const Measurement& m) {
    std::string s = m.value.is_string() ? m.value.get<std::string>() : number_text(m.value);
    if (!m.unit.empty()) s += " " + m.unit;
    return s;
}

// "[-105, -1]", "[>= 111]", "[<= 5]", or empty without limits.
std::string limits_text(const Measurement& m) {
    if (m.low.is_number() && m.high.is_number())
        return "[" + number_text(m.low) + ", " + number_text(m.high) + "]";
    if (m.low.is_number()) return "[>= " + number_text(m.low) + "]";
    if (m.high.is_number()) return "[<= " + number_text(m.high) + "]";
    return "";
}

// Control bytes in text taken from a file become '?', so they cannot move the cursor or break a
// line of the table.
std::string printable(const std::string& raw) {
    std::string out;
    for (unsigned char c : valid_utf8(raw))
        out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
    return out;
}

// The last run of a test, or null.
const Run* last_run(const Phone& p, const char* test) {
    // Relies on read_runs having stored the runs by seq. The run's verdict is not looked at, so a
    // run that reached none can be the one returned.
    const Run* last = nullptr;
    for (const Run& r : p.runs) {
        if (r.test == test) last = &r;
    }
    return last;
}

// ---- the formats

void print_table(FILE* out, const std::vector<Phone>& phones) {
    bool first = true;
    for (const Phone& p : phones) {
        if (!first) fputc('\n', out);
        first = false;
        // The source as a terminal shows it safely: no control bytes.
        std::string source;
        for (unsigned char c : valid_utf8(p.source))
            source += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
        fprintf(out, "%s\n", source.c_str());
        for (int i = 0; i < TEST_COUNT; ++i) {
            const int v = p.verdict[i];
            std::string note;
            // The two differ when verdict_of_stored did not take the stored number as it is, so a
            // row holding a plain 0, 1 or 2 gets no note.
            if (v != p.stored[i]) note = "  (" + stored_note(p.stored[i], p.raw[i]) + ")";
            // Drops the first two bytes of the label, so a label must hold at least two. Padding
            // is by terminal columns, which keeps the Chinese and English columns lined up.
            fprintf(out, "  %2d  %s%s%s%s%s\n", i, padded(TEST_LABELS[i] + 2, 14).c_str(),
                    padded(GLOSSES[i], 28).c_str(), padded(VERDICT_ZH[v], 8).c_str(), VERDICT_EN[v],
                    note.c_str());
        }
        fprintf(out, "  %d passed, %d failed, %d untested\n", p.count[VERDICT_PASS],
                p.count[VERDICT_FAIL], p.count[VERDICT_UNTESTED]);
        if (!s_records) continue;
        if (p.runs.empty()) {
            fputs("  no recorded runs\n", out);
            continue;
        }
        fprintf(out, "  %zu recorded runs of %s:\n", p.runs.size(), printable(p.serial).c_str());
        for (const Run& r : p.runs) {
            fprintf(out, "  run %lld  boot %lld  %s  %-20s %-9s %s  (%.1f s)\n", r.seq, r.boot,
                    iso_time(r.started_ms).c_str(), printable(r.test).c_str(),
                    printable(r.source).c_str(), run_verdict(r.verdict),
                    static_cast<double>(r.ended_ms - r.started_ms) / 1000.0);
            for (const Measurement& m : r.measurements) {
                const std::string limits = limits_text(m);
                fprintf(out, "      %s %s%s%s%s\n", padded(printable(m.name).c_str(), 22).c_str(),
                        printable(value_text(m)).c_str(), limits.empty() ? "" : "  ",
                        limits.c_str(), m.outside() ? "  OUTSIDE ITS LIMITS" : "");
            }
            if (r.measurements_unreadable) fputs("      (measurements that cannot be read)\n", out);
        }
    }
}

nlohmann::json run_json(const Run& r) {
    nlohmann::json ms = nlohmann::json::array();
    for (const Measurement& m : r.measurements) {
        // A text value is reported as within. The unit and the limits are left out of the object
        // when absent instead of being written as null.
        nlohmann::json j = {{"name", m.name}, {"value", m.value}, {"within", !m.outside()}};
        if (!m.unit.empty()) j["unit"] = m.unit;
        if (!m.low.is_null()) j["low"] = m.low;
        if (!m.high.is_null()) j["high"] = m.high;
        ms.push_back(j);
    }
    return {{"seq", r.seq},
            {"boot", r.boot},
            {"serial", r.serial},
            {"test", r.test},
            {"source", r.source},
            {"verdict", r.verdict},
            {"result", run_verdict(r.verdict)},
            {"started", iso_time(r.started_ms)},
            {"ended", iso_time(r.ended_ms)},
            {"started_ms", r.started_ms},
            {"ended_ms", r.ended_ms},
            {"measurements", ms}};
}

// Strings from the database may hold bytes that are not UTF-8, on which a plain dump() would
// throw; here they are replaced by U+FFFD.
std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void print_json(FILE* out, const std::vector<Phone>& phones) {
    fputs("{\"schema\": 2, \"phones\": [", out);
    for (size_t n = 0; n < phones.size(); ++n) {
        const Phone& p = phones[n];
        fprintf(out, "%s\n  {\"source\": %s, \"verdicts\": [", n ? "," : "",
                json_string(p.source).c_str());
        for (int i = 0; i < TEST_COUNT; ++i) {
            // Three cases: a number the store returned, null for no row, and otherwise the raw
            // value, which raw_value made valid JSON and which therefore goes in unquoted.
            const std::string stored = p.stored[i] != ENG_NOT_FOUND ? std::to_string(p.stored[i])
                                       : p.raw[i].empty()           ? "null"
                                                                    : p.raw[i];
            fprintf(out,
                    "%s\n    {\"id\": %d, \"name\": \"%s\", \"value\": %d, \"verdict\": \"%s\", "
                    "\"stored\": %s}",
                    i ? "," : "", i, test_items[i].name, p.verdict[i], VERDICT_EN[p.verdict[i]],
                    stored.c_str());
        }
        fprintf(out, "\n  ], \"passed\": %d, \"failed\": %d, \"untested\": %d, \"serial\": %s,",
                p.count[VERDICT_PASS], p.count[VERDICT_FAIL], p.count[VERDICT_UNTESTED],
                p.runs.empty() ? "null" : json_string(p.serial).c_str());
        fputs(" \"runs\": [", out);
        for (size_t k = 0; k < p.runs.size(); ++k)
            fprintf(out, "%s\n    %s", k ? "," : "", dump(run_json(p.runs[k])).c_str());
        fputs(p.runs.empty() ? "]}" : "\n  ]}", out);
    }
    fputs(phones.empty() ? "]}\n" : "\n]}\n", out);
}

void print_records_csv(FILE* out, const std::vector<Phone>& phones) {
    fputs(
        "source,serial,boot,seq,test,run_source,verdict,started,ended,measurement,value,unit,"
        "low,high,within\n",
        out);
    for (const Phone& p : phones) {
        const std::string source = csv_field(p.source);
        for (const Run& r : p.runs) {
            const std::string head =
                source + "," + csv_field(r.serial) + "," + std::to_string(r.boot) + "," +
                std::to_string(r.seq) + "," + csv_field(r.test) + "," + csv_field(r.source) + "," +
                run_verdict(r.verdict) + "," + iso_time(r.started_ms) + "," + iso_time(r.ended_ms);
            // The head fills nine columns and the six commas add six empty ones, so a run without
            // measurements still has the header's fifteen. A phone without runs has no line.
            if (r.measurements.empty()) fprintf(out, "%s,,,,,,\n", head.c_str());
            for (const Measurement& m : r.measurements) {
                const std::string value =
                    m.value.is_string() ? m.value.get<std::string>() : number_text(m.value);
                fprintf(out, "%s,%s,%s,%s,%s,%s,%s\n", head.c_str(), csv_field(m.name).c_str(),
                        csv_field(value).c_str(), csv_field(m.unit).c_str(),
                        m.low.is_number() ? number_text(m.low).c_str() : "",
                        m.high.is_number() ? number_text(m.high).c_str() : "",
                        m.outside() ? "no" : "yes");
            }
        }
    }
}

void print_csv(FILE* out, const std::vector<Phone>& phones) {
    // With --records the CSV has another header and other columns, not extra ones; the plain
    // verdict lines are not printed.
    if (s_records) return print_records_csv(out, phones);
    fputs("source,id,name,value,verdict\n", out);
    for (const Phone& p : phones) {
        const std::string source = csv_field(p.source);
        for (int i = 0; i < TEST_COUNT; ++i)
            fprintf(out, "%s,%d,%s,%d,%s\n", source.c_str(), i, test_items[i].name, p.verdict[i],
                    VERDICT_EN[p.verdict[i]]);
    }
}

void print_junit(FILE* out, const std::vector<Phone>& phones) {
    // The totals stand in the opening testsuites tag, ahead of the cases they count, so they are
    // summed in a pass of their own.
    int failed = 0;
    int skipped = 0;
    for (const Phone& p : phones) {
        failed += p.count[VERDICT_FAIL];
        skipped += p.count[VERDICT_UNTESTED];
    }
    fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", out);
    fprintf(out,
            "<testsuites name=\"engtest-report\" tests=\"%zu\" failures=\"%d\" errors=\"0\" "
            "skipped=\"%d\">\n",
            phones.size() * TEST_COUNT, failed, skipped);
    for (const Phone& p : phones) {
        fprintf(out,
                "  <testsuite name=\"%s\" tests=\"%d\" failures=\"%d\" errors=\"0\" "
                "skipped=\"%d\">\n",
                xml_text(p.source).c_str(), TEST_COUNT, p.count[VERDICT_FAIL],
                p.count[VERDICT_UNTESTED]);
        for (int i = 0; i < TEST_COUNT; ++i) {
            const char* label = TEST_LABELS[i] + 2;
            // Many phones in one file stay apart by their serials.
            const std::string name =
                p.serial.empty() ? test_items[i].name : p.serial + "." + test_items[i].name;
            fprintf(out, "    <testcase classname=\"factorytest\" name=\"%s\"",
                    xml_text(name).c_str());
            // The verdict of the case comes from the result table, while the measurements come
            // from this last recorded run of the same test.
            const Run* run = last_run(p, test_items[i].name);
            std::string properties;
            std::string measured;
            if (run != nullptr && !run->measurements.empty()) {
                properties = "      <properties>\n";
                for (const Measurement& m : run->measurements) {
                    const std::string limits = limits_text(m);
                    properties += "        <property name=\"" + xml_text(m.name) + "\" value=\"" +
                                  xml_text(value_text(m) + (limits.empty() ? "" : " " + limits)) +
                                  "\"/>\n";
                    // Only measurements with a limit go into the failure message, joined as ": a 5
                    // V [<= 4] outside its limits; b 2 [>= 1]". The properties carry those without
                    // limits too.
                    if (!limits.empty() || m.outside())
                        measured += std::string(measured.empty() ? ": " : "; ") + m.name + " " +
                                    value_text(m) + " " + limits +
                                    (m.outside() ? " outside its limits" : "");
                }
                properties += "      </properties>\n";
            }
            if (p.verdict[i] == VERDICT_PASS) {
                if (properties.empty()) {
                    fputs("/>\n", out);
                } else {
                    fprintf(out, ">\n%s    </testcase>\n", properties.c_str());
                }
            } else if (p.verdict[i] == VERDICT_FAIL) {
                const std::string message =
                    std::string(GLOSSES[i]) + " (" + label + ") failed" + measured;
                fprintf(out,
                        ">\n%s      <failure type=\"verdict\" message=\"%s\">%s: "
                        "%s</failure>\n    </testcase>\n",
                        properties.c_str(), xml_text(message).c_str(), label,
                        VERDICT_ZH[VERDICT_FAIL]);
            } else {
                std::string why = "not tested";
                // A stored untested value needs no explanation. A missing row or an odd value gets
                // one, such as "not tested (no row)".
                if (p.stored[i] != VERDICT_UNTESTED)
                    why += " (" + stored_note(p.stored[i], p.raw[i]) + ")";
                fprintf(out, ">\n%s      <skipped message=\"%s\"/>\n    </testcase>\n",
                        properties.c_str(), xml_text(why).c_str());
            }
        }
        fputs("  </testsuite>\n", out);
    }
    fputs("</testsuites>\n", out);
}

// First-pass and final yield per test over every phone (one per serial, whatever the
// number of files it comes in): its first and its last run of the test that reached a
// verdict.
void print_summary(FILE* out, const std::vector<Phone>& phones, bool as_json) {
    // Groups runs by serial, so two files of the same phone count as one. The pointers refer into
    // phones, which must stay unchanged while the map is in use.
    std::map<std::string, std::vector<const Run*>> by_serial;
    int without = 0;
    for (const Phone& p : phones) {
        // Counts arguments, not serials, since a phone without runs has no known serial.
        if (p.runs.empty()) ++without;
        for (const Run& r : p.runs) by_serial[r.serial].push_back(&r);
    }
    nlohmann::json tests = nlohmann::json::array();
    if (!as_json) {
        fprintf(out, "%zu phones with records", by_serial.size());
        if (without) fprintf(out, ", %d without (left out)", without);
        fprintf(out, "\n\n  %s%s  %-16s  %s\n", padded("test", 20).c_str(), "phones", "first pass",
                "final");
    }
    for (int i = 0; i < TEST_COUNT; ++i) {
        int tested = 0, first_pass = 0, final_pass = 0;
        for (auto& [serial, runs] : by_serial) {
            const Run* first = nullptr;
            const Run* last = nullptr;
            for (const Run* r : runs) {
                if (r->test != test_items[i].name ||
                    (r->verdict != VERDICT_PASS && r->verdict != VERDICT_FAIL))
                    continue;
                // Compared by start time because the runs of one serial may come from several
                // files, given in whatever order. On equal times the strict < keeps the run met
                // first as the first, and >= below takes the one met last as the last.
                if (first == nullptr || r->started_ms < first->started_ms) first = r;
                if (last == nullptr || r->started_ms >= last->started_ms) last = r;
            }
            // A phone without a finished run of this test is left out of the yield instead of
            // counting as a failure.
            if (first == nullptr) continue;
            ++tested;
            first_pass += first->verdict == VERDICT_PASS;
            final_pass += last->verdict == VERDICT_PASS;
        }
        // With 8 phones tested and 7 passed this gives 87.5, printed as "7 (87.5%)"; the JSON
        // divides by 100 and holds 0.875. The check avoids dividing by zero, and a test nobody ran
        // shows "-" or null.
        auto yield = [&](int n) { return tested ? 100.0 * n / tested : 0.0; };
        if (as_json) {
            tests.push_back(
                {{"test", test_items[i].name},
                 {"phones", tested},
                 {"first_pass", first_pass},
                 {"final_pass", final_pass},
                 {"first_pass_yield", tested ? nlohmann::json(yield(first_pass) / 100) : nullptr},
                 {"final_yield", tested ? nlohmann::json(yield(final_pass) / 100) : nullptr}});
            continue;
        }
        char first[32] = "-", last[32] = "-";
        if (tested) {
            snprintf(first, sizeof first, "%d (%.1f%%)", first_pass, yield(first_pass));
            snprintf(last, sizeof last, "%d (%.1f%%)", final_pass, yield(final_pass));
        }
        fprintf(out, "  %s%6d  %-16s  %s\n", padded(test_items[i].name, 20).c_str(), tested, first,
                last);
    }
    if (as_json) {
        const nlohmann::json doc = {
            {"schema", 2},
            {"summary",
             {{"phones", by_serial.size()}, {"without_records", without}, {"tests", tests}}}};
        fprintf(out, "%s\n", dump(doc).c_str());
    }
}

struct Format {
    const char* name;
    void (*print)(FILE*, const std::vector<Phone>&);
};
// The order matters: main takes entry 0 as the default and entry 1 for --json, and allows
// --summary with these two alone.
const Format FORMATS[] = {
    {"table", print_table}, {"json", print_json}, {"csv", print_csv}, {"junit", print_junit}};

// Called with null when the caller has already printed its own message, so that just the usage
// follows. Returns the status for main to exit with.
int usage_error(const char* what) {
    if (what) fail("%s", what);
    fputs(USAGE, stderr);
    return EXIT_USAGE;
}

}  // namespace

// The store's records: dropped, or with --verbose shown on standard error.
void log_print(int prio, const char* tag, const char* fmt, ...) {
    // Checked before any formatting, so dropped records cost next to nothing. Shown ones are cut
    // at 1023 bytes by the buffer below.
    if (!s_verbose) return;
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Line feeds at the end are trimmed because the fprintf below adds its own.
    size_t len = strlen(msg);
    while (len > 0 && msg[len - 1] == '\n') msg[--len] = '\0';
    fprintf(stderr, "%c %s: %s\n",
            prio == LOG_PRIO_ERROR  ? 'E'
            : prio == LOG_PRIO_INFO ? 'I'
                                    : 'D',
            tag ? tag : "", msg);
}

int main(int argc, char** argv) {
    // Options without a short form are numbered from 256, past any character value, so they cannot
    // be mistaken for a letter in the switch.
    enum { OPT_REQUIRE_PASS = 256, OPT_NAME, OPT_RECORDS, OPT_SUMMARY, OPT_JSON, OPT_TIME_LIMIT };
    static const option options[] = {
        {"format", required_argument, nullptr, 'f'},
        {"json", no_argument, nullptr, OPT_JSON},
        {"records", no_argument, nullptr, OPT_RECORDS},
        {"summary", no_argument, nullptr, OPT_SUMMARY},
        {"time-limit", required_argument, nullptr, OPT_TIME_LIMIT},
        {"output", required_argument, nullptr, 'o'},
        {"require-pass", no_argument, nullptr, OPT_REQUIRE_PASS},
        {"name", required_argument, nullptr, OPT_NAME},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const Format* format = &FORMATS[0];
    const char* output = nullptr;
    const char* name = nullptr;
    bool require_pass = false;
    bool summary = false;
    opterr = 0;
    // opterr = 0 silences getopt's own messages. The leading ':' makes a missing value come back
    // as ':' instead of '?', and the default case words its message by that.
    for (int c; (c = getopt_long(argc, argv, ":f:o:vh", options, nullptr)) != -1;) {
        switch (c) {
            case 'f': {
                format = nullptr;
                for (const Format& f : FORMATS) {
                    if (strcmp(f.name, optarg) == 0) format = &f;
                }
                if (format == nullptr) {
                    fail("unknown format '%s' (table, json, csv or junit)", optarg);
                    return usage_error(nullptr);
                }
                break;
            }
            case 'o':
                output = optarg;
                break;
            case OPT_REQUIRE_PASS:
                require_pass = true;
                break;
            case OPT_NAME:
                name = optarg;
                break;
            case OPT_JSON:
                format = &FORMATS[1];
                break;
            case OPT_RECORDS:
                s_records = true;
                break;
            case OPT_SUMMARY:
                summary = true;
                break;
            case OPT_TIME_LIMIT: {
                char* end = nullptr;
                errno = 0;
                const long secs = strtol(optarg, &end, 10);
                // Refuses an empty number (end == optarg), trailing text as in "10s", overflow
                // through errno, and values out of range. The upper limit of 86400 gives 86400000
                // ms, which fits even a 32-bit long.
                if (errno != 0 || end == optarg || *end != '\0' || secs < 1 || secs > 86400) {
                    fail("--time-limit takes whole seconds from 1 to 86400, not '%s'", optarg);
                    return usage_error(nullptr);
                }
                s_time_limit_ms = secs * 1000;
                break;
            }
            case 'v':
                s_verbose = true;
                break;
            case 'h':
                fputs(USAGE, stdout);
                fputs(HELP, stdout);
                return EXIT_ALL_READ;
            default: {
                // The option as it was written: a long one by its name (without any
                // "=value"), a short one by its letter, also inside a group (-vf).
                const char* given = optind > 0 && optind <= argc ? argv[optind - 1] : "";
                std::string opt;
                if (strncmp(given, "--", 2) == 0) {
                    opt.assign(given, strcspn(given, "="));
                } else if (optopt > 0 && optopt < 256) {
                    opt = std::string("-") + static_cast<char>(optopt);
                } else {
                    opt = given;
                }
                const std::string what =
                    c == ':' ? "option " + opt + " needs a value" : "unknown option " + opt;
                return usage_error(what.c_str());
            }
        }
    }
    // getopt_long has moved the arguments that are not options behind the options, so they run
    // from optind to argc wherever they were typed.
    const int count = argc - optind;
    if (count == 0) return usage_error("no result database or phone root given");
    if (name != nullptr && count != 1) return usage_error("--name names a single phone");
    if (summary && format != &FORMATS[0] && format != &FORMATS[1])
        return usage_error("--summary prints a table or JSON");

    // The report must never land on what it reads: -o naming an input (also through a
    // link or another name) would overwrite a phone's results.
    if (output != nullptr) {
        struct stat out_st;
        // If the output does not exist yet it cannot be an input. This check has to come before
        // the fopen below, whose "w" would already have emptied the file.
        if (stat(output, &out_st) == 0) {
            for (int i = optind; i < argc; ++i) {
                std::string db, why;
                // An argument that names no database is passed over here; the reading loop below
                // reports it with its reason.
                if (!database_of(argv[i], &db, &why)) continue;
                // The journal and -wal are inputs as well, since Snapshot copies them. Device and
                // inode are compared instead of names, so hard links and symbolic links are
                // recognised.
                for (const char* companion : {"", "-journal", "-wal", "-shm"}) {
                    struct stat in_st;
                    if (stat((db + companion).c_str(), &in_st) == 0 &&
                        in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
                        fail("%s: is one of the inputs (%s%s); nothing written", output, db.c_str(),
                             companion);
                        return EXIT_CANTCREAT;
                    }
                }
            }
        }
    }
    // Must run before the first connection is opened, as it affects later opens only. The cast
    // gives the parameterless form that the SQLite call takes for any entry point.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(bound_connection));

    std::vector<Phone> phones;
    bool unreadable = false;
    for (int i = optind; i < argc; ++i) {
        Phone phone;
        phone.source = name ? name : argv[i];
        std::string reason;
        if (read_phone(argv[i], &phone, &reason)) {
            phones.push_back(phone);
        } else {
            fail("%s: %s", argv[i], reason.c_str());
            unreadable = true;
        }
    }

    FILE* out = stdout;
    // Opened after the inputs have been read, so an existing report keeps its old content until
    // the new one is ready to be written.
    if (output != nullptr && (out = fopen(output, "w")) == nullptr) {
        fail("%s: cannot create: %s", output, strerror(errno));
        return EXIT_CANTCREAT;
    }
    if (summary) {
        print_summary(out, phones, format == &FORMATS[1]);
    } else {
        format->print(out, phones);
    }
    // Buffered output may fail only when it is flushed, for example on a full disk, so the flush
    // and the stream's error flag are both checked before success is reported. A file's close is
    // checked as well; standard output is left open.
    const bool written = fflush(out) == 0 && !ferror(out);
    if ((out != stdout && fclose(out) != 0) || !written) {
        fail("%s: cannot write: %s", output ? output : "standard output", strerror(errno));
        return EXIT_IOERR;
    }

    // Outranks --require-pass: with an unreadable argument the status is 2 even if another phone
    // has a failed verdict. The report of the phones that could be read is already written.
    if (unreadable) return EXIT_UNREADABLE;
    if (require_pass) {
        for (const Phone& p : phones) {
            // An untested verdict fails the requirement just as a failed one does, since the
            // passed count must reach TEST_COUNT.
            if (p.count[VERDICT_PASS] != TEST_COUNT) return EXIT_NOT_PASSED;
        }
    }
    return EXIT_ALL_READ;
}
