// engtest-report: the fifteen verdicts of each phone, off the phone, for a line
// station. An argument is a result database (as pulled with adb) or a phone root of
// phone-sim; the file is read by the result store's own code, read-only and without a
// lock, so what the tool prints is what the phone's report would show.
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
#include <unistd.h>

#include <string>
#include <vector>

#include "app/result_store.h"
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
    "usage: engtest-report [--format table|json|csv|junit] [-o FILE] [--require-pass]\n"
    "                      [--name NAME] [--verbose] ROOT_OR_DB...\n";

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
    "  -o, --output FILE    write to FILE instead of standard output\n"
    "      --require-pass   exit 1 unless every verdict of every phone passed\n"
    "      --name NAME      the phone's name in the output (one argument only);\n"
    "                       otherwise each phone is named by its argument as given\n"
    "  -v, --verbose        the result store's log records on standard error\n"
    "  -h, --help           this text\n"
    "\n"
    "Exit status:\n"
    "  0   every argument read (and, with --require-pass, every verdict passed)\n"
    "  1   --require-pass, and some verdict failed or was not tested\n"
    "  2   an argument is missing, is not a SQLite file or holds no result table;\n"
    "      a message names it and the reason, the other arguments are still reported\n"
    "  64  a wrong option or no argument (the usage is printed)\n"
    "  73  the output file cannot be created\n"
    "  74  the output cannot be written\n";

// Set while main reads the options, before the first phone is read, and looked at by log_print
// each time the store logs something.
bool s_verbose = false;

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

// Both arrays are indexed by the verdict, the same number that JSON and CSV print as the value, so
// their order has to agree with the VERDICT_ constants.
const char* const VERDICT_ZH[3] = {"未测试", "失败", "成功"};
const char* const VERDICT_EN[3] = {"untested", "failed", "passed"};

// Filled by read_phone. The two arrays start out uninitialized and are complete only when
// read_phone returns true, which is why main keeps a Phone only in that case. The three counts
// then add up to TEST_COUNT.
struct Phone {
    std::string source;
    int stored[TEST_COUNT];   // as read; ENG_NOT_FOUND where there is no row
    int verdict[TEST_COUNT];  // as start-up takes it
    int count[3] = {0, 0, 0};
};

// The attribute makes the compiler check the arguments against the format string. It sits on a
// separate declaration because GCC does not take it in this place on a definition.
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
// back before it reads. A read without it could see half a write, and the file itself
// must not be touched: the file and its journal are copied aside, SQLite rolls the copy
// back as the phone would, and the copy is read.
class Snapshot {
  public:
    // Runs on each way out of read_phone. rmdir removes only an empty folder, so the files go
    // first; unlinking a journal that SQLite has already deleted just fails without effect. An
    // empty dir_ means that take made no folder.
    ~Snapshot() {
        if (dir_.empty()) return;
        unlink((dir_ + "/engtest.db").c_str());
        unlink((dir_ + "/engtest.db-journal").c_str());
        rmdir(dir_.c_str());
    }

    // db by value: *copy may be the caller's db.
    bool take(std::string db, std::string* copy, std::string* reason) {
        const char* tmp = getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp; an empty one would otherwise put
        // the folder in the root directory.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/engtest-report.XXXXXX";
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer
        // with its own terminating null.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr) {
            *reason =
                std::string("cannot make a folder for its unfinished write: ") + strerror(errno);
            return false;
        }
        // Stored before anything is copied, so the destructor also cleans up after a copy that
        // failed halfway.
        dir_ = buf.data();
        *copy = dir_ + "/engtest.db";
        // A journal gone by the time it is copied was the writer's own, now committed.
        if (!copy_file(db, *copy, reason) ||
            (!copy_file(db + "-journal", *copy + "-journal", reason) && errno != ENOENT))
            return false;
        sqlite3* conn = nullptr;
        // Read-write because the rollback changes the copy, and without the create flag so that a
        // missing copy is an error rather than a new, empty database.
        int rc = sqlite3_open_v2(copy->c_str(), &conn, SQLITE_OPEN_READWRITE, nullptr);
        // Opening alone reads nothing from the file. The first query makes SQLite look for the
        // journal, which it finds by name beside the copy, and roll it back; any statement that
        // reads the database would do.
        if (rc == SQLITE_OK)
            rc =
                sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            *reason = std::string("its unfinished write cannot be rolled back: ") +
                      (conn ? sqlite3_errmsg(conn) : "out of memory");
            // A failed open can still leave a connection that has to be closed, and closing a null
            // one does nothing.
            sqlite3_close(conn);
            return false;
        }
        sqlite3_close(conn);
        return true;
    }

  private:
    // Copies one file into a new one; O_EXCL refuses a target that already exists. After a failed
    // open, errno tells the caller why, which take needs to tell a vanished journal (ENOENT) from
    // a real failure.
    static bool copy_file(const std::string& from, const std::string& to, std::string* reason) {
        int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
        int out = in < 0 ? -1 : open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        bool ok = in >= 0 && out >= 0;
        char buf[65536];
        // read returns 0 at the end of the file, which ends the loop with ok still true. A read
        // error (-1) or a write shorter than n turns ok false and ends it as well.
        for (ssize_t n; ok && (n = read(in, buf, sizeof buf)) != 0;) {
            ok = n > 0 && write(out, buf, static_cast<size_t>(n)) == n;
        }
        // The close calls below may change errno, so the value is kept here and put back before
        // returning.
        const int error = errno;
        if (!ok) *reason = "cannot copy " + from + ": " + strerror(error);
        if (in >= 0) close(in);
        if (out >= 0 && close(out) != 0) ok = false;
        errno = error;
        return ok;
    }

    std::string dir_;
};

// True only for a regular file with something in it. An empty journal has no pages to put back,
// and lstat makes a symbolic link count as no journal.
bool non_empty_file(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The absolute path of the database an argument names, or false with the reason.
bool database_of(const std::string& arg, std::string* db, std::string* reason) {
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
        // Only the folder is resolved. The file name is added afterwards, so the journal is looked
        // for under the name engtest.db-journal in the same folder.
        if (realpath(dir.c_str(), real) == nullptr) {
            *reason = strerror(errno);
            return false;
        }
        *db = std::string(real) + "/engtest.db";
    } else {
        // Here a link is followed to the file itself, so that the journal is looked for beside the
        // real database: a link x.db to /data/y.db gives /data/y.db and /data/y.db-journal.
        if (realpath(arg.c_str(), real) == nullptr) {
            *reason = strerror(errno);
            return false;
        }
        *db = real;
    }
    // Applies to both branches: it turns away a device or pipe given as an argument, and a folder
    // that happens to be called engtest.db in a phone root.
    if (stat(db->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *reason = "not a file";
        return false;
    }
    return true;
}

// Why the store could not read the file, in the station's words.
std::string read_failure() {
    int code = 0;
    // SQLite's extended codes keep the primary code in their low byte, hence the mask in the test
    // below. For example, SQLITE_IOERR_READ is 266, and 266 & 0xff is 10, plain SQLITE_IOERR.
    const std::string msg = eng_sql_session_error(&code);
    if ((code & 0xff) == SQLITE_NOTADB) return "not a SQLite file (" + msg + ")";
    if (msg.find("no such table") != std::string::npos)
        return "holds no result table (" + msg + ")";
    return "cannot be read (" + msg + ")";
}

// Resolves the argument, takes a copy if a journal is waiting, then reads all tests in one store
// session. False comes with a reason and may leave phone partly filled.
bool read_phone(const std::string& arg, Phone* phone, std::string* reason) {
    std::string db;
    if (!database_of(arg, &db, reason)) return false;
    // Declared outside the branch that uses it because its destructor deletes the copy, which must
    // exist until the session is closed.
    Snapshot snapshot;
    // After a successful take, db holds the path of the copy, so the session below opens that and
    // not the phone's own file.
    if (non_empty_file(db + "-journal") && !snapshot.take(db, &db, reason)) return false;
    if (eng_sql_session_open_readonly(db.c_str()) != 0) {
        *reason = "cannot be opened";
        return false;
    }
    bool ok = true;
    // A missing row is not an error: it arrives as ENG_NOT_FOUND and is turned into a verdict like
    // any other value. Only a failed read ends the loop.
    for (int i = 0; i < TEST_COUNT && ok; ++i) {
        ok = eng_sql_factorytest_read(test_items[i].name, &phone->stored[i]) == 0;
        if (!ok) break;
        phone->verdict[i] = verdict_of_stored(phone->stored[i]);
        phone->count[phone->verdict[i]]++;
    }
    // The store's error is fetched while its session is still open; closing comes after.
    if (!ok) *reason = read_failure();
    eng_sql_session_close();
    return ok;
}

// ---- text helpers

// Valid UTF-8 as it is; each byte that is not is replaced by U+FFFD, so every output
// stays valid text whatever bytes a file name holds.
std::string valid_utf8(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length through its top bits: 0xE6 >> 4 is 14, so three bytes. A
        // continuation byte such as 0x80 matches none of the patterns, gets length 0 and is
        // replaced.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // 0xC0 and 0xC1 could only start overlong forms of ASCII, and lead bytes above 0xF4 would
        // pass U+10FFFF. The size test comes before the loop that reads the following bytes.
        bool ok = len > 0 && i + len <= s.size() && !(c == 0xC0 || c == 0xC1 || c > 0xF4);
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (ok && len == 3) {
            const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogate
        }
        if (ok && len == 4) {
            const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            // F0 followed by a byte below 0x90 is an overlong form of a code point under U+10000;
            // F4 followed by 0x90 or more lies beyond U+10FFFF.
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on by a single byte, so the next one is judged afresh: C3 28 becomes U+FFFD
            // followed by "(", and the parenthesis is not lost.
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
            // Strips the length bits from the lead byte: the mask is 0x1F for two bytes, 0x0F for
            // three and 0x07 for four.
            cp &= 0x3F >> (len - 1);
            for (int k = 1; k < len && p[k]; ++k) cp = (cp << 6) | (p[k] & 0x3F);
        }
        n += (cp >= 0x1100 &&
              (cp <= 0x115F || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
               (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFF00 && cp <= 0xFF60)))
                 ? 2
                 : 1;
        // Stops at the terminating null, so a sequence cut off at the end of the string cannot
        // carry p past it.
        for (int k = 0; k < len && *p; ++k) ++p;
    }
    return n;
}

// A printf width counts bytes, which would misalign the Chinese columns. "失败" is six bytes but
// four columns, so at width 8 it gets four spaces. Text that is already too wide is returned
// whole.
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
    // Quotes are added only where a comma, quote or line break needs them, and inner quotes are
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
            // Tabs and line breaks are written as character references because an XML parser turns
            // literal ones inside an attribute into spaces, and the results are used in
            // attributes.
            case '\t':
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
std::string stored_note(int stored) {
    if (stored == ENG_NOT_FOUND) return "no row";
    return "stored value " + std::to_string(stored) + ", no verdict";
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
            // The note appears only where the verdict is not the stored number itself, as with a
            // missing row or a value outside the verdicts.
            if (v != p.stored[i]) note = "  (" + stored_note(p.stored[i]) + ")";
            // The first two bytes of the label are left out, so each entry of TEST_LABELS must be
            // at least two bytes long. print_junit does the same.
            fprintf(out, "  %2d  %s%s%s%s%s\n", i, padded(TEST_LABELS[i] + 2, 14).c_str(),
                    padded(GLOSSES[i], 28).c_str(), padded(VERDICT_ZH[v], 8).c_str(), VERDICT_EN[v],
                    note.c_str());
        }
        fprintf(out, "  %d passed, %d failed, %d untested\n", p.count[VERDICT_PASS],
                p.count[VERDICT_FAIL], p.count[VERDICT_UNTESTED]);
    }
}

void print_json(FILE* out, const std::vector<Phone>& phones) {
    fputs("{\"phones\": [", out);
    for (size_t n = 0; n < phones.size(); ++n) {
        const Phone& p = phones[n];
        fprintf(out, "%s\n  {\"source\": %s, \"verdicts\": [", n ? "," : "",
                json_string(p.source).c_str());
        for (int i = 0; i < TEST_COUNT; ++i) {
            // A missing row is written as null, so a reader can tell it from a stored 0, although
            // both may carry the same verdict.
            const std::string stored =
                p.stored[i] == ENG_NOT_FOUND ? "null" : std::to_string(p.stored[i]);
            // The test name goes out without escaping, here and in the CSV and JUnit output, so
            // the names in test_items must stay free of quotes, commas and markup characters.
            fprintf(out,
                    "%s\n    {\"id\": %d, \"name\": \"%s\", \"value\": %d, \"verdict\": \"%s\", "
                    "\"stored\": %s}",
                    i ? "," : "", i, test_items[i].name, p.verdict[i], VERDICT_EN[p.verdict[i]],
                    stored.c_str());
        }
        fprintf(out, "\n  ], \"passed\": %d, \"failed\": %d, \"untested\": %d}",
                p.count[VERDICT_PASS], p.count[VERDICT_FAIL], p.count[VERDICT_UNTESTED]);
    }
    // With no phone read, the brackets close on the same line and the result is still valid JSON:
    // {"phones": []}.
    fputs(phones.empty() ? "]}\n" : "\n]}\n", out);
}

void print_csv(FILE* out, const std::vector<Phone>& phones) {
    fputs("source,id,name,value,verdict\n", out);
    for (const Phone& p : phones) {
        const std::string source = csv_field(p.source);
        for (int i = 0; i < TEST_COUNT; ++i)
            fprintf(out, "%s,%d,%s,%d,%s\n", source.c_str(), i, test_items[i].name, p.verdict[i],
                    VERDICT_EN[p.verdict[i]]);
    }
}

void print_junit(FILE* out, const std::vector<Phone>& phones) {
    // The totals stand in the opening tag, ahead of the suites, so they are summed in a pass of
    // their own. An untested verdict counts as skipped. A phone that could not be read is not in
    // the list and shows only in the messages and the exit status.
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
            fprintf(out, "    <testcase classname=\"factorytest\" name=\"%s\"", test_items[i].name);
            if (p.verdict[i] == VERDICT_PASS) {
                fputs("/>\n", out);
            } else if (p.verdict[i] == VERDICT_FAIL) {
                fprintf(out,
                        ">\n      <failure type=\"verdict\" message=\"%s (%s) failed\">%s: "
                        "%s</failure>\n    </testcase>\n",
                        GLOSSES[i], label, label, VERDICT_ZH[VERDICT_FAIL]);
            } else {
                std::string why = "not tested";
                // A stored value that itself means untested needs no explanation; a missing row or
                // an odd value gets the same note as in the table.
                if (p.stored[i] != VERDICT_UNTESTED) why += " (" + stored_note(p.stored[i]) + ")";
                fprintf(out, ">\n      <skipped message=\"%s\"/>\n    </testcase>\n",
                        xml_text(why).c_str());
            }
        }
        fputs("  </testsuite>\n", out);
    }
    fputs("</testsuites>\n", out);
}

struct Format {
    const char* name;
    void (*print)(FILE*, const std::vector<Phone>&);
};
// The first entry is the default that main starts with. A new format needs a printer of the same
// signature and an entry here; the usage, the help and the unknown-format message list the names
// separately.
const Format FORMATS[] = {
    {"table", print_table}, {"json", print_json}, {"csv", print_csv}, {"junit", print_junit}};

// what is null when the caller has already printed its own message, as for an unknown format.
// Returns the status so that main can return the call directly.
int usage_error(const char* what) {
    if (what) fail("%s", what);
    fputs(USAGE, stderr);
    return EXIT_USAGE;
}

}  // namespace

// The store's records: dropped, or with --verbose shown on standard error.
void log_print(int prio, const char* tag, const char* fmt, ...) {
    if (!s_verbose) return;
    // A longer record is cut to 1023 characters by vsnprintf, which still ends it with a null.
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    // Trailing line feeds are removed because the output below adds its own, which would leave
    // blank lines between records.
    size_t len = strlen(msg);
    while (len > 0 && msg[len - 1] == '\n') msg[--len] = '\0';
    fprintf(stderr, "%c %s: %s\n",
            prio == LOG_PRIO_ERROR  ? 'E'
            : prio == LOG_PRIO_INFO ? 'I'
                                    : 'D',
            tag ? tag : "", msg);
}

int main(int argc, char** argv) {
    // Options without a short form start at 256, above the range of a character, so they cannot
    // collide with a letter such as 'f'.
    enum { OPT_REQUIRE_PASS = 256, OPT_NAME };
    static const option options[] = {
        {"format", required_argument, nullptr, 'f'},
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
    // Silences getopt's own messages, since this tool prints them itself. The leading colon in the
    // option string makes a missing value come back as ':' instead of '?'.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, ":f:o:vh", options, nullptr)) != -1;) {
        switch (c) {
            case 'f': {
                // Cleared first so that a name matching no entry leaves it null. When the option
                // is repeated, the last one counts.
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
            case 'v':
                s_verbose = true;
                break;
            case 'h':
                fputs(USAGE, stdout);
                fputs(HELP, stdout);
                return EXIT_ALL_READ;
            default: {
                // optopt is 0 for an unknown long option, and then the word just read is quoted
                // instead: --bogus gives "unknown option --bogus".
                const std::string opt = optopt ? std::string("-") + static_cast<char>(optopt)
                                               : std::string(argv[optind - 1]);
                const std::string what =
                    c == ':' ? "option " + opt + " needs a value" : "unknown option " + opt;
                return usage_error(what.c_str());
            }
        }
    }
    const int count = argc - optind;
    if (count == 0) return usage_error("no result database or phone root given");
    if (name != nullptr && count != 1) return usage_error("--name names a single phone");

    std::vector<Phone> phones;
    bool unreadable = false;
    for (int i = optind; i < argc; ++i) {
        Phone phone;
        phone.source = name ? name : argv[i];
        std::string reason;
        // A failed argument is reported and noted, and the loop goes on, so one bad file does not
        // cost the station the other phones' results.
        if (read_phone(argv[i], &phone, &reason)) {
            phones.push_back(phone);
        } else {
            fail("%s: %s", argv[i], reason.c_str());
            unreadable = true;
        }
    }

    FILE* out = stdout;
    // Opening with "w" empties an existing file, so it happens only after the options are checked
    // and the phones read. A usage error leaves an earlier report as it was.
    if (output != nullptr && (out = fopen(output, "w")) == nullptr) {
        fail("%s: cannot create: %s", output, strerror(errno));
        return EXIT_CANTCREAT;
    }
    format->print(out, phones);
    // Output is buffered, so a full disk may show only at the flush; ferror also catches a write
    // that failed earlier. The fclose below comes after this and can report a failure of its own.
    const bool written = fflush(out) == 0 && !ferror(out);
    if ((out != stdout && fclose(out) != 0) || !written) {
        fail("%s: cannot write: %s", output ? output : "standard output", strerror(errno));
        return EXIT_IOERR;
    }

    // An unreadable argument takes precedence over --require-pass: with one missing file and one
    // failed phone the status is 2, not 1.
    if (unreadable) return EXIT_UNREADABLE;
    if (require_pass) {
        for (const Phone& p : phones) {
            // Comparing the passes with TEST_COUNT catches failed and untested verdicts alike: 14
            // passed and 1 untested is not a pass.
            if (p.count[VERDICT_PASS] != TEST_COUNT) return EXIT_NOT_PASSED;
        }
    }
    return EXIT_ALL_READ;
}
