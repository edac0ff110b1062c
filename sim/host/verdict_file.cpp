#include "verdict_file.h"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

namespace phonesim {

namespace {

// Empty files too: a cut can leave the file or its journal with no bytes.
bool copy_file(const std::string& from, const std::string& to) {
    FILE* in = fopen(from.c_str(), "rb");
    FILE* out = in ? fopen(to.c_str(), "wb") : nullptr;
    bool ok = in && out;
    char buf[65536];
    for (size_t n; ok && (n = fread(buf, 1, sizeof buf, in)) > 0;) ok = fwrite(buf, 1, n, out) == n;
    ok = ok && !ferror(in);
    if (in) fclose(in);
    if (out && fclose(out) != 0) ok = false;
    return ok;
}

}  // namespace

std::string verdict_file_path(const std::string& root) {
    return root + "/productinfo/engtest.db";
}

bool read_verdict_file(const std::string& path, VerdictFile* out, std::string* error) {
    *out = VerdictFile();
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return true;
    out->exists = true;
    if (!S_ISREG(st.st_mode)) {
        *error = path + " is no plain file";
        return false;
    }
    // Read from a copy, with the journal a cut may have left: opening it rolls an
    // unfinished transaction back, as the program's next open would, and the phone's
    // own file stays as the cut left it.
    char dir[] = "/tmp/phonesim-verdicts-XXXXXX";
    if (!mkdtemp(dir)) {
        *error = "cannot make a directory for a copy of " + path;
        return false;
    }
    const std::string copy = std::string(dir) + "/engtest.db";
    bool copied = copy_file(path, copy);
    if (copied && lstat((path + "-journal").c_str(), &st) == 0)
        copied = copy_file(path + "-journal", copy + "-journal");
    sqlite3* db = nullptr;
    auto cleanup = [&] {
        sqlite3_close(db);
        unlink((copy + "-journal").c_str());
        unlink(copy.c_str());
        rmdir(dir);
    };
    if (!copied ||
        sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *error = "cannot open a copy of " + path + ": " + (db ? sqlite3_errmsg(db) : "copy failed");
        cleanup();
        return false;
    }
    sqlite3_busy_timeout(db, 2000);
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
