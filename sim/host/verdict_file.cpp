#include "verdict_file.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <string.h>
#include <errno.h>
#include <unistd.h>

#include <vector>
#include "phone_root.h"

#include <map>

namespace phonesim {

namespace {

// Far beyond fifteen rows; a phone that grows its file without end is refused.
constexpr size_t kDatabaseLimit = 64u << 20;

// A copy of the database and what SQLite would open beside it (a journal a cut left, a
// write-ahead log), in a directory of phone-sim's own that goes with the object. Each
// file is copied through phone_root: a link or a FIFO the phone made in their place is
// an error naming it, never followed and never waited on.
class PrivateCopy {
  public:
    ~PrivateCopy() {
        if (dir_.empty()) return;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((path() + suffix).c_str());
        rmdir(dir_.c_str());
    }
    enum Result { Copied, Missing, Failed };
    Result take(const std::string& dir, const std::string& name, std::string* error) {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/phonesim-verdicts-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            *error = "cannot make a directory for a copy of " + name + ": " + strerror(errno);
            return Failed;
        }
        dir_ = buf.data();
        if (!copy_root_file(dir, name, path(), kDatabaseLimit, error))
            return errno == ENOENT ? Missing : Failed;
        for (const char* suffix : {"-journal", "-wal"}) {
            // A journal gone by the time it is copied was the writer's own, now committed.
            if (!copy_root_file(dir, name + suffix, path() + suffix, kDatabaseLimit, error) &&
                errno != ENOENT)
                return Failed;
        }
        return Copied;
    }
    std::string path() const { return dir_ + "/engtest.db"; }

  private:
    std::string dir_;
};

// Opens the copy as the program's next open would: a journal left by a cut is rolled
// back (in the copy alone).
sqlite3* open_copy(const PrivateCopy& copy, const std::string& name, std::string* error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *error = "cannot open a copy of " + name + ": " + (db ? sqlite3_errmsg(db) : "no memory");
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 200);
    return db;
}

void split_path(const std::string& path, std::string* dir, std::string* name) {
    const size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string verdict_file_path(const std::string& root) {
    return root + "/productinfo/engtest.db";
}

bool read_verdict_file(const std::string& path, VerdictFile* out, std::string* error) {
    *out = VerdictFile();
    // Read from a copy, with the journal a cut may have left: opening it rolls an
    // unfinished transaction back, as the program's next open would, and the phone's
    // own file stays as the cut left it.
    std::string dir, name;
    split_path(path, &dir, &name);
    PrivateCopy copy;
    const PrivateCopy::Result taken = copy.take(dir, name, error);
    if (taken == PrivateCopy::Missing) {
        error->clear();
        return true;
    }
    out->exists = true;
    if (taken == PrivateCopy::Failed) return false;
    sqlite3* db = open_copy(copy, path, error);
    if (!db) return false;
    auto cleanup = [&] { sqlite3_close(db); };
    auto each_row = [&](const char* sql, auto row) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        while (rc == SQLITE_OK && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            row(stmt);
            rc = SQLITE_OK;
        }
        sqlite3_finalize(stmt);
        return rc == SQLITE_DONE;
    };
    auto text = [](sqlite3_stmt* stmt, int col) {
        const unsigned char* t = sqlite3_column_text(stmt, col);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
    };
    std::string integrity;
    if (!each_row("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
            integrity += (integrity.empty() ? "" : "; ") + text(s, 0);
        }))
        integrity += (integrity.empty() ? "" : "; ") + std::string(sqlite3_errmsg(db));
    out->integrity = integrity;
    // Of duplicate rows the last one holding a verdict wins, as the program reads them:
    // a row that holds none never hides a verdict before it.
    std::map<std::string, bool> holds_verdict;
    each_row("SELECT name, value FROM factorytest ORDER BY rowid", [&](sqlite3_stmt* s) {
        out->rows++;
        const std::string name = text(s, 0), value = text(s, 1);
        const bool verdict = sqlite3_column_type(s, 1) == SQLITE_INTEGER &&
                             (value == "0" || value == "1" || value == "2");
        if (!verdict) out->bad_values++;
        bool& held = holds_verdict[name];
        if (verdict || !held) out->values[name] = value;
        held = held || verdict;
    });
    cleanup();
    return true;
}

namespace {

// Hands a private copy of a phone root's result database to read; true with nothing
// read when there is no database.
template <typename Read>
bool read_root_database(const std::string& root, std::string* error, Read read) {
    const std::string name = "productinfo/engtest.db";
    PrivateCopy copy;
    const PrivateCopy::Result taken = copy.take(root, name, error);
    if (taken == PrivateCopy::Missing) {
        error->clear();
        return true;
    }
    if (taken == PrivateCopy::Failed) return false;
    sqlite3* db = open_copy(copy, name, error);
    if (!db) return false;
    read(db);
    sqlite3_close(db);
    return true;
}

std::string column_text(sqlite3_stmt* stmt, int col) {
    const unsigned char* text = sqlite3_column_text(stmt, col);
    return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

bool read_verdict_rows(const std::string& root, std::vector<VerdictRow>* rows, std::string* error) {
    rows->clear();
    return read_root_database(root, error, [&](sqlite3* db) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT id, name, value FROM factorytest ORDER BY id", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows->push_back(
                    {sqlite3_column_int(stmt, 0), column_text(stmt, 1), sqlite3_column_int(stmt, 2)});
        }
        sqlite3_finalize(stmt);
    });
}

bool read_run_records(const std::string& root, int newest, std::vector<RunRecordRow>* rows,
                      std::string* error) {
    rows->clear();
    return read_root_database(root, error, [&](sqlite3* db) {
        // A file without records, or with a table of that name of its own, has none.
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db,
                               "SELECT seq, boot, serial, test, source, verdict, started_ms, "
                               "ended_ms, measurements FROM run_records ORDER BY seq DESC LIMIT ?",
                               -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_bind_int(stmt, 1, newest) == SQLITE_OK) {
            while (sqlite3_step(stmt) == SQLITE_ROW)
                rows->push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1),
                                 column_text(stmt, 2), column_text(stmt, 3), column_text(stmt, 4),
                                 sqlite3_column_int(stmt, 5), sqlite3_column_int64(stmt, 6),
                                 sqlite3_column_int64(stmt, 7), column_text(stmt, 8)});
        }
        sqlite3_finalize(stmt);
    });
}

std::string VerdictFile::describe() const {
    if (!exists) return "no database";
    if (integrity != "ok") return "integrity check: " + integrity;
    int counts[3] = {0, 0, 0};
    for (const auto& [name, value] : values)
        if (value.size() == 1 && value[0] >= '0' && value[0] <= '2') counts[value[0] - '0']++;
    std::string s = std::to_string(rows) + " verdicts (" + std::to_string(counts[0]) +
                    " untested, " + std::to_string(counts[1]) + " failed, " +
                    std::to_string(counts[2]) + " passed)";
    if (bad_values) s += ", " + std::to_string(bad_values) + " values that are no verdict";
    if (values.size() < 15) s += ", " + std::to_string(15 - values.size()) + " tests without a row";
    return s;
}

}  // namespace phonesim
