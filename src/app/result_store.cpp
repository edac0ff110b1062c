// The verdicts across restarts: one SQLite file and a connection of its own for every
// call, start-up's fifteen reads included, so that no call ever depends on another's
// connection or transaction. Off the phone, a reader of a copied file reads it through
// one read-only session instead. Only the fixed test names
// ever reach a statement, and a statement that does not fit its buffer is refused
// rather than run cut short. Other processes of the phone may hold the file locked for
// a moment, so a connection waits a short lock out, and a read that still fails is
// told apart from a row that is not there.
#include "app/result_store.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "app/fields.h"
#include "app/test_table.h"
#include "platform/log.h"

namespace {

constexpr const char* TAG = "RODEX";
constexpr int SQL_BUF_SIZE = 128;
constexpr const char* FACTORYTEST_TABLE = "factorytest";
// Long enough for another process's transaction, short enough that a file held
// locked for good costs start-up seconds, not minutes.
constexpr int BUSY_TIMEOUT_MS = 1000;
// Every user of the phone may read and write the file.
constexpr mode_t DB_FILE_MODE = 0777;

constexpr const char* CREATE_INT_TABLE =
    "CREATE TABLE %s(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value INTEGER);";
constexpr const char* CREATE_STR_TABLE =
    "CREATE TABLE %s(id VARCHAR(32) PRIMARY KEY,value VARCHAR(32));";
constexpr const char* SELECT_SQL = "SELECT * FROM %s WHERE name='%s'";
constexpr const char* UPDATE_SQL = "UPDATE %s SET value=%d where name='%s';";
constexpr const char* INSERT_SQL = "INSERT INTO %s VALUES(%d,0,'%s',%d);";

// Set by the row callback of the last read.
int s_found = 0;

// The open read-only session's connection, or null: each call then opens its own.
sqlite3* s_session = nullptr;

#define RLOG(...) log_print(LOG_PRIO_DEBUG, TAG, __VA_ARGS__)

// Closes the call's own connection on every way out of it; the session's stays open.
struct Connection {
    sqlite3* db = nullptr;
    bool own = true;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (own) sqlite3_close(db);
    }
};

int errcode(sqlite3* db) {
    return db ? sqlite3_errcode(db) : SQLITE_NOMEM;
}
const char* errmsg(sqlite3* db) {
    return db ? sqlite3_errmsg(db) : "out of memory";
}
const char* or_null(const char* s) {
    return s ? s : "(null)";
}

// Every connection lives for a statement or two on a file of a few pages, yet SQLite
// would give each one a bulk of page-cache lines and a lookaside pool, carved up (and
// so made resident) at every open. Without them a connection takes from the heap the
// few pages and small blocks it uses. Set while the process starts, before any thread
// of it can use SQLite (its configuration must not race with its first use); a process
// that used SQLite before (a tool linking this store) keeps its own settings.
const bool connections_configured = [] {
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, 0, 0);
    return true;
}();

// The database is opened only where it is: a symbolic link in its place is refused,
// as a file that cannot be opened, rather than followed to whatever it names.
bool open_file(const char* fn, const char* path, const char* shown, int flags, sqlite3** db) {
    if (sqlite3_open_v2(path, db, flags, nullptr) != SQLITE_OK) {
        RLOG("%s: open %s fail [%d:%s]\n", fn, shown, errcode(*db), errmsg(*db));
        if (*db && sqlite3_extended_errcode(*db) == SQLITE_CANTOPEN_SYMLINK) {
            log_print(LOG_PRIO_ERROR, TAG, "%s: %s is a symbolic link, not followed\n", fn, shown);
        }
        sqlite3_close(*db);
        *db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(*db, BUSY_TIMEOUT_MS);
    RLOG("%s: open %s success\n", fn, shown);
    return true;
}

constexpr int DB_OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;

bool open_db(const char* fn, Connection* c) {
    if (s_session != nullptr) {
        c->db = s_session;
        c->own = false;
        return true;
    }
    return open_file(fn, ENG_DB_PATH, ENG_DB_PATH, DB_OPEN_FLAGS, &c->db);
}

bool format_sql(const char* fn, char (&buf)[SQL_BUF_SIZE], const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

bool format_sql(const char* fn, char (&buf)[SQL_BUF_SIZE], const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0 || n >= SQL_BUF_SIZE) {
        log_print(LOG_PRIO_ERROR, TAG, "%s: statement does not fit %d bytes, not run\n", fn,
                  SQL_BUF_SIZE);
        return false;
    }
    return true;
}

bool known_name(const char* fn, const char* name) {
    if (test_id_by_name(name) >= 0) return true;
    log_print(LOG_PRIO_ERROR, TAG, "%s: refused name '%.32s': not a test name\n", fn,
              name ? name : "(null)");
    return false;
}

bool is_verdict(int value) {
    return static_cast<unsigned>(value) <= static_cast<unsigned>(VERDICT_PASS);
}

// The mode goes on the file itself, never through a link, and only on a plain file.
// Set once the connection is closed: closing a second descriptor of the file would
// drop the connection's locks on it.
void make_file_shared(const char* fn) {
    int fd = open(ENG_DB_PATH, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st;
    const char* why = nullptr;
    if (fd < 0 || fstat(fd, &st) != 0) {
        why = strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a plain file";
    } else if (fchmod(fd, DB_FILE_MODE) != 0) {
        why = strerror(errno);
    }
    if (why) RLOG("%s: cannot set the mode of %s [%s]\n", fn, ENG_DB_PATH, why);
    if (fd >= 0) close(fd);
}

int create_tables(const char* fn) {
    struct TableDef {
        const char* name;
        const char* create;
    };
    static const TableDef tables[] = {
        {"str2int", CREATE_INT_TABLE},
        {"str2str", CREATE_STR_TABLE},
        {FACTORYTEST_TABLE, CREATE_INT_TABLE},
    };

    Connection c;
    if (!open_db(fn, &c)) return -1;
    for (const TableDef& t : tables) {
        char sql[SQL_BUF_SIZE];
        if (!format_sql(fn, sql, t.create, t.name)) return -1;
        char* err = nullptr;
        int rc = sqlite3_exec(c.db, sql, nullptr, nullptr, &err);
        if (rc == SQLITE_ERROR) {
            RLOG("%s: %s already exists\n", fn, t.name);
        } else if (rc == SQLITE_OK) {
            RLOG("%s: create table %s success\n", fn, t.name);
        } else {
            RLOG("%s: create table fail, errmsg=%s [%d:%s]\n", fn, or_null(err), errcode(c.db),
                 errmsg(c.db));
            sqlite3_free(err);
            return -1;
        }
        sqlite3_free(err);
    }
    return 0;
}

}  // namespace

int eng_sqlite_create() {
    static const char* const fn = "eng_sqlite_create";
    if (create_tables(fn) != 0) return -1;
    make_file_shared(fn);
    return 0;
}

int eng_factorytestcallback(void* context, int count, char** texts, char** names) {
    static const char* const fn = "eng_factorytestcallback";
    FactoryTestRow* row = static_cast<FactoryTestRow*>(context);
    for (int i = 0; i < count; ++i) {
        // Column names are matched as SQL matches them, whatever their case.
        if (names[i] == nullptr || sqlite3_stricmp(names[i], "value") != 0) continue;
        RLOG("%s: value=%s\n", fn, or_null(texts[i]));
        // Text without leading digits, and NULL, read as 0. A number beyond int must not
        // wrap into a verdict (4294967298 is no 2).
        const int value = texts[i] ? decimal_int(texts[i], nullptr) : 0;
        // Of several rows with the name the last one counts, passing over rows that
        // hold no verdict, so a stray row beside a valid one cannot have it reset.
        if (row != nullptr && (s_found == 0 || is_verdict(value) || !is_verdict(row->value)))
            row->value = value;
        s_found = 1;
    }
    return 0;
}

int eng_sql_factorytest_read(const char* name, int* value) {
    static const char* const fn = "eng_sql_factorytest_get";
    if (!known_name(fn, name)) return -1;
    RLOG("%s: name=%s;\n", fn, name);

    Connection c;
    if (!open_db(fn, &c)) return -1;
    char sql[SQL_BUF_SIZE];
    if (!format_sql(fn, sql, SELECT_SQL, FACTORYTEST_TABLE, name)) return -1;
    RLOG("%s: sqlbuf=%s\n", fn, sql);

    s_found = 0;
    FactoryTestRow row{name, 0};
    char* err = nullptr;
    int result = 0;
    if (sqlite3_exec(c.db, sql, eng_factorytestcallback, &row, &err) != SQLITE_OK) {
        RLOG("%s: select table fail, errmsg=%s [%d:%s]\n", fn, or_null(err), errcode(c.db),
             errmsg(c.db));
        result = -1;
    } else {
        *value = s_found == 1 ? row.value : ENG_NOT_FOUND;
        RLOG("%s: select table %s success, ret=0x%x\n", fn, FACTORYTEST_TABLE,
             static_cast<unsigned>(*value));
    }
    sqlite3_free(err);
    return result;
}

int eng_sql_factorytest_get(const char* name) {
    int value = ENG_NOT_FOUND;
    return eng_sql_factorytest_read(name, &value) == 0 ? value : ENG_NOT_FOUND;
}

int eng_sql_factorytest_set(const char* name, int value, int id) {
    static const char* const fn = "eng_sql_factorytest_set";
    if (!known_name(fn, name)) return -1;
    RLOG("%s: name=%s; value=%d\n", fn, name, value);

    Connection c;
    if (!open_db(fn, &c)) return -1;
    char sql[SQL_BUF_SIZE];
    if (!format_sql(fn, sql, SELECT_SQL, FACTORYTEST_TABLE, name)) return -1;

    // Only the row count matters. A count that could not be read writes nothing: taken
    // as no rows, it would add a second row for the name beside the one that is there.
    char** table = nullptr;
    int rows = 0;
    int cols = 0;
    char* err = nullptr;
    if (sqlite3_get_table(c.db, sql, &table, &rows, &cols, &err) != SQLITE_OK) {
        RLOG("%s: select table fail, errmsg=%s [%d:%s]\n", fn, or_null(err), errcode(c.db),
             errmsg(c.db));
        sqlite3_free_table(table);
        sqlite3_free(err);
        return -1;
    }
    sqlite3_free_table(table);
    RLOG("%s: rownum=%d\n", fn, rows);

    const bool update = rows > 0;
    bool formatted = update ? format_sql(fn, sql, UPDATE_SQL, FACTORYTEST_TABLE, value, name)
                            : format_sql(fn, sql, INSERT_SQL, FACTORYTEST_TABLE, id, name, value);
    if (!formatted) return -1;
    RLOG("%s: sqlbuf=%s\n", fn, sql);

    int result = 0;
    if (sqlite3_exec(c.db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        RLOG("%s: %s table fail, errmsg=%s [%d:%s]\n", fn, update ? "update" : "insert",
             or_null(err), errcode(c.db), errmsg(c.db));
        result = -1;
    } else {
        RLOG("%s: %s table %s success\n", fn, update ? "update" : "insert", FACTORYTEST_TABLE);
    }
    sqlite3_free(err);
    return result;
}

int eng_sql_session_open_readonly(const char* path) {
    static const char* const fn = "eng_sql_session_open_readonly";
    if (s_session != nullptr || path == nullptr || path[0] != '/') return -1;
    // As a URI, so the file can be declared unchanging: SQLite then takes no lock and
    // looks for no journal, and a read-only open creates nothing beside the file.
    std::string uri = "file:";
    static const char hex[] = "0123456789ABCDEF";
    for (const char* p = path; *p; ++p) {
        const unsigned char ch = static_cast<unsigned char>(*p);
        if (isalnum(ch) || strchr("/._~-", ch) != nullptr) {
            uri += static_cast<char>(ch);
        } else {
            uri += '%';
            uri += hex[ch >> 4];
            uri += hex[ch & 15];
        }
    }
    uri += "?mode=ro&immutable=1";
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW;
    return open_file(fn, uri.c_str(), path, flags, &s_session) ? 0 : -1;
}

int eng_sql_session_close() {
    if (s_session == nullptr) return -1;
    sqlite3_close(s_session);
    s_session = nullptr;
    return 0;
}

const char* eng_sql_session_error(int* code) {
    if (code) *code = s_session ? sqlite3_errcode(s_session) : SQLITE_MISUSE;
    return s_session ? sqlite3_errmsg(s_session) : "no session";
}

int verdict_of_stored(int value) {
    return is_verdict(value) ? value : VERDICT_UNTESTED;
}
