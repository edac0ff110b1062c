// engtest-report on the files a line station meets: made with the sqlite3 tool, read
// back with a JSON parser and Python's CSV and XML readers, and left as they were.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "program_run.h"

namespace {

using nlohmann::json;

void write_all(const std::string& path, const std::string& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

Outcome report(std::vector<std::string> args, const std::string& dir = "") {
    args.insert(args.begin(), FT_REPORT_TOOL);
    return run(args, dir);
}

// The sqlite3 tool makes the files, as a person at the station would.
void sqlite_cli(const std::string& db, const std::string& sql) {
    Outcome r = run({"sqlite3", "-batch", db, sql});
    ASSERT_EQ(r.status, 0) << sql << ": " << r.err;
}

const char* const kCreate =
    "CREATE TABLE str2int(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value "
    "INTEGER);CREATE TABLE str2str(id VARCHAR(32) PRIMARY KEY,value VARCHAR(32));";
const char* const kFactoryTest =
    "CREATE TABLE factorytest(id INTEGER PRIMARY KEY, groupid INTEGER,name VARCHAR(32),value "
    "INTEGER);";
const char* const kNames[15] = {
    "TEST_TP",      "TEST_KEY",     "TEST_FCAMERA",        "TEST_BCAMERA",
    "TEST_VB_BL",   "TEST_GSENSOR", "TEST_PHONE_LOOPBACK", "TEST_RECEIVER",
    "TEST_HEADSET", "TEST_FM",      "TEST_CHARGE",         "TEST_SDCARD",
    "TEST_SIMCARD", "TEST_BT",      "TEST_WIFI",
};

// Fifteen rows as start-up leaves them, with the given values (id order).
std::string rows(const std::vector<int>& values) {
    std::string sql = std::string(kCreate) + kFactoryTest;
    for (int i = 0; i < 15; ++i)
        sql += "INSERT INTO factorytest VALUES(" + std::to_string(i) + ",0,'" + kNames[i] + "'," +
               std::to_string(values[i]) + ");";
    return sql;
}

// What a file and the folder around it hold: it must read the same after the tool.
struct Trace {
    std::string bytes;
    mode_t mode = 0;
    timespec mtime{};
    std::vector<std::string> folder;
    bool operator==(const Trace& o) const {
        return bytes == o.bytes && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && folder == o.folder;
    }
};

Trace trace(const std::string& path) {
    Trace t;
    t.bytes = read_all(path);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        t.mode = st.st_mode;
        t.mtime = st.st_mtim;
    }
    const std::string dir = path.substr(0, path.rfind('/'));
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) t.folder.push_back(e->d_name);
        closedir(d);
    }
    std::sort(t.folder.begin(), t.folder.end());
    return t;
}

// The verdict words of a phone of the JSON output, in id order.
std::vector<std::string> verdicts_of(const json& phone) {
    std::vector<std::string> out;
    for (const json& item : phone.at("verdicts")) out.push_back(item.at("verdict"));
    return out;
}

class ReportToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/report_toolXXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        run({"chmod", "-R", "u+w", dir_});
        run({"rm", "-rf", dir_});
    }

    // A phone root of phone-sim holding its database.
    std::string phone_root(const std::string& name, const std::string& sql) {
        const std::string root = dir_ + "/" + name;
        mkdir(root.c_str(), 0755);
        mkdir((root + "/productinfo").c_str(), 0755);
        sqlite_cli(root + "/productinfo/engtest.db", sql);
        return root;
    }

    std::string dir_;
};

// Odd files, each read as start-up reads it and left untouched: the verdicts the JSON
// output shows, or the exit status 2 and a reason naming the file.
TEST_F(ReportToolTest, OddFilesReadAsThePhoneReadsThemAndStayAsTheyWere) {
    struct Case {
        const char* what;
        const char* sql;    // made with sqlite3, or
        const char* bytes;  // written as they are
        int status;
        const char* reason;                                 // in the message for status 2
        std::map<int, std::pair<int, const char*>> expect;  // id -> (value, stored as JSON)
    };
    const std::string dup_key = std::string(kCreate) + kFactoryTest +
                                "INSERT INTO factorytest VALUES(1,0,'TEST_KEY',2),"
                                "(20,0,'TEST_KEY',1),(21,0,'TEST_KEY',7),(3,0,'TEST_BCAMERA',1),"
                                "(22,0,'TEST_BCAMERA',2);";
    const std::string odd_values = std::string(kCreate) + kFactoryTest +
                                   "INSERT INTO factorytest VALUES(9,0,'TEST_FM',7),"
                                   "(10,0,'TEST_CHARGE',-1),(11,0,'TEST_SDCARD',NULL),"
                                   "(12,0,'TEST_SIMCARD','2abc'),(13,0,'TEST_BT','x'),"
                                   "(14,0,'TEST_WIFI',4294967298);";
    const std::string upper = std::string(kCreate) +
                              "CREATE TABLE factorytest(id INTEGER PRIMARY KEY, groupid "
                              "INTEGER,NAME VARCHAR(32),VALUE INTEGER);"
                              "INSERT INTO factorytest VALUES(0,0,'TEST_TP',2);";
    const std::string no_table = std::string(kCreate);
    const Case cases[] = {
        {"garbage", nullptr, "this is no database, only text\n", 2, "not a SQLite file", {}},
        {"empty", nullptr, "", 2, "holds no result table", {}},
        {"no result table", no_table.c_str(), nullptr, 2, "holds no result table", {}},
        {"values outside the verdicts",
         odd_values.c_str(),
         nullptr,
         0,
         nullptr,
         {{9, {0, "7"}},
          {10, {0, "-1"}},
          {11, {0, "0"}},
          {12, {2, "2"}},
          {13, {0, "0"}},
          // Beyond int: no verdict, as the phone reads it, and shown for what it holds.
          {14, {0, "4294967298"}},
          {0, {0, "null"}}}},
        {"duplicate rows", dup_key.c_str(), nullptr, 0, nullptr, {{1, {1, "1"}}, {3, {2, "2"}}}},
        {"upper-case columns", upper.c_str(), nullptr, 0, nullptr, {{0, {2, "2"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string db = dir_ + "/" + std::string(c.what) + ".db";
        if (c.sql) {
            sqlite_cli(db, c.sql);
        } else {
            write_all(db, c.bytes);
        }
        ASSERT_EQ(chmod(db.c_str(), 0640), 0);
        const Trace before = trace(db);
        Outcome r = report({"--format", "json", db});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(trace(db) == before) << "the file or its folder changed";
        if (c.status == 2) {
            EXPECT_NE(r.err.find(db + ": " + c.reason), std::string::npos) << r.err;
            EXPECT_EQ(json::parse(r.out), json::parse(R"({"schema": 2, "phones": []})")) << r.out;
            continue;
        }
        const json phone = json::parse(r.out).at("phones").at(0);
        EXPECT_EQ(phone.at("source"), db);
        ASSERT_EQ(phone.at("verdicts").size(), 15u);
        for (const auto& [id, want] : c.expect) {
            const json& item = phone.at("verdicts").at(id);
            EXPECT_EQ(item.at("id"), id);
            EXPECT_EQ(item.at("name"), kNames[id]);
            EXPECT_EQ(item.at("value"), want.first) << id;
            EXPECT_EQ(item.at("stored").dump(), want.second) << id;
        }
    }
}

// Arguments that name no database: each a message, the exit status 2.
TEST_F(ReportToolTest, ArgumentsThatNameNoDatabase) {
    const std::string not_root = dir_ + "/not-a-root";
    mkdir(not_root.c_str(), 0755);
    const std::string linked = phone_root("linked", rows(std::vector<int>(15, 2)));
    const std::string target = dir_ + "/elsewhere.db";
    ASSERT_EQ(rename((linked + "/productinfo/engtest.db").c_str(), target.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (linked + "/productinfo/engtest.db").c_str()), 0);
    struct Case {
        std::string arg;
        const char* reason;
    };
    const Case cases[] = {
        {dir_ + "/missing.db", "No such file or directory"},
        {not_root, "no result database at productinfo/engtest.db"},
        {linked, "productinfo/engtest.db is a symbolic link, which the phone does not follow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        Outcome r = report({c.arg});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.arg + ": " + c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // A link given as the file itself is what its owner asked to read.
    const std::string alias = dir_ + "/alias.db";
    ASSERT_EQ(symlink(target.c_str(), alias.c_str()), 0);
    EXPECT_EQ(report({"--require-pass", alias}).status, 0);
}

// Every format read back by the common reader of its kind, with a phone name that
// needs quoting and escaping in each.
TEST_F(ReportToolTest, EveryFormatReadsBackWithItsCommonReader) {
    std::vector<int> values(15, 0);
    values[0] = 2;
    values[1] = 2;
    values[4] = 1;
    values[9] = 7;
    const std::string root = phone_root("root", rows(values));
    const std::string name = "line 3, \"A\" <&> ü\x01";
    const std::vector<std::string> verdicts = {"passed",   "passed",   "untested", "untested",
                                               "failed",   "untested", "untested", "untested",
                                               "untested", "untested", "untested", "untested",
                                               "untested", "untested", "untested"};

    Outcome j = report({"--format", "json", "--name", name, root});
    ASSERT_EQ(j.status, 0) << j.err;
    const json doc = json::parse(j.out);
    ASSERT_EQ(doc.at("phones").size(), 1u);
    const json& phone = doc.at("phones").at(0);
    EXPECT_EQ(phone.at("source"), name);
    EXPECT_EQ(verdicts_of(phone), verdicts);
    EXPECT_EQ(phone.at("passed"), 2);
    EXPECT_EQ(phone.at("failed"), 1);
    EXPECT_EQ(phone.at("untested"), 12);

    // -o writes what standard output would have shown.
    const std::string csv_file = dir_ + "/out.csv";
    Outcome c = report({"--format=csv", "-o", csv_file, "--name", name, root});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.out, "");
    const char* const csv_script =
        "import csv, sys\n"
        "for row in csv.reader(open(sys.argv[1], newline='', encoding='utf-8')):\n"
        "    print(repr(row))\n";
    Outcome parsed = run({FT_PYTHON3, "-c", csv_script, csv_file});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    std::string want = "['source', 'id', 'name', 'value', 'verdict']\n";
    for (int i = 0; i < 15; ++i) {
        const int value = verdicts[i] == "passed" ? 2 : verdicts[i] == "failed" ? 1 : 0;
        want += "['line 3, \"A\" <&> ü\\x01', '" + std::to_string(i) + "', '" + kNames[i] + "', '" +
                std::to_string(value) + "', '" + verdicts[i] + "']\n";
    }
    EXPECT_EQ(parsed.out, want);

    const std::string xml_file = dir_ + "/out.xml";
    ASSERT_EQ(report({"-f", "junit", "-o", xml_file, "--name", name, root}).status, 0);
    const char* const xml_script =
        "import sys, xml.etree.ElementTree as ET\n"
        "top = ET.parse(sys.argv[1]).getroot()\n"
        "print(top.tag, top.get('tests'), top.get('failures'), top.get('skipped'))\n"
        "for s in top.findall('testsuite'):\n"
        "    print(repr(s.get('name')), s.get('tests'), s.get('failures'), s.get('skipped'))\n"
        "    for t in s.findall('testcase'):\n"
        "        kind = 'failure' if t.find('failure') is not None else \\\n"
        "               'skipped' if t.find('skipped') is not None else 'pass'\n"
        "        print(t.get('classname'), t.get('name'), kind)\n";
    parsed = run({FT_PYTHON3, "-c", xml_script, xml_file});
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    want = "testsuites 15 1 12\n'line 3, \"A\" <&> ü\xEF\xBF\xBD' 15 1 12\n";
    for (int i = 0; i < 15; ++i) {
        const std::string kind = verdicts[i] == "passed"   ? "pass"
                                 : verdicts[i] == "failed" ? "failure"
                                                           : "skipped";
        want += std::string("factorytest ") + kNames[i] + " " + kind + "\n";
    }
    EXPECT_EQ(parsed.out, want);

    // The table: the fifteen lines in id order with both languages' words.
    Outcome t = report({root});
    ASSERT_EQ(t.status, 0);
    EXPECT_NE(t.out.find("   0  触摸屏        touch panel"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("成功    passed"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("失败    failed"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("  14  WIFI无线网络  Wi-Fi"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("未测试  untested  (stored value 7, no verdict)"), std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("2 passed, 1 failed, 12 untested"), std::string::npos) << t.out;
}

// Several phones: each one reported in the order given, a bad argument among them
// named on standard error; the exit status tells the station what to do.
TEST_F(ReportToolTest, SeveralPhonesWithABadOneAmongThem) {
    const std::string passed = phone_root("passed", rows(std::vector<int>(15, 2)));
    std::vector<int> one_failed(15, 2);
    one_failed[12] = 1;
    const std::string failed = phone_root("failed", rows(one_failed));
    // A pulled copy: the file alone, under a name of its own (one a URI would mangle).
    const std::string pulled = dir_ + "/pulled ?#%41-42.db";
    ASSERT_EQ(run({"cp", passed + "/productinfo/engtest.db", pulled}).status, 0);
    const std::string garbage = dir_ + "/garbage.db";
    write_all(garbage, std::string(4096, 'x'));

    Outcome r = report({"--format", "json", "--require-pass", passed, garbage, failed, pulled});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(garbage + ": not a SQLite file"), std::string::npos) << r.err;
    const json doc = json::parse(r.out);
    ASSERT_EQ(doc.at("phones").size(), 3u);
    EXPECT_EQ(doc["phones"][0]["source"], passed);
    EXPECT_EQ(doc["phones"][1]["source"], failed);
    EXPECT_EQ(doc["phones"][1]["failed"], 1);
    EXPECT_EQ(doc["phones"][1]["verdicts"][12]["verdict"], "failed");
    EXPECT_EQ(doc["phones"][2]["source"], pulled);
    EXPECT_EQ(doc["phones"][2]["passed"], 15);

    struct Gate {
        std::vector<std::string> args;
        int status;
    };
    const Gate gates[] = {
        {{"--require-pass", passed, pulled}, 0},
        {{"--require-pass", passed, failed}, 1},
        {{passed, failed}, 0},
        {{"--require-pass", passed, dir_ + "/missing"}, 2},
    };
    for (const Gate& g : gates) {
        SCOPED_TRACE(::testing::PrintToString(g.args));
        EXPECT_EQ(report(g.args).status, g.status);
    }
}

// The file is only read: in a folder and on a file system that take no write, while
// another program holds it locked for writing, and with an unfinished write beside it.
TEST_F(ReportToolTest, ReadsWithoutWritingOrLocking) {
    const std::string root = phone_root("root", rows(std::vector<int>(15, 2)));
    const std::string db = root + "/productinfo/engtest.db";
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    ASSERT_EQ(chmod((root + "/productinfo").c_str(), 0555), 0);
    const Trace before = trace(db);
    // The whole file system read-only, whoever runs the suite. In a chroot whose / is no
    // mount, bubblewrap needs one: a private bind of it, as the emulated phone makes.
    std::vector<std::string> argv = {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev",
                                     FT_REPORT_TOOL, "--require-pass", root};
    if (geteuid() == 0 && system("mountpoint -q / 2>/dev/null") != 0)
        argv.insert(argv.begin(),
                    {"unshare", "--mount", "--propagation", "unchanged", "--", "/bin/sh", "-c",
                     "mount --make-private /proc && mount --rbind / /proc && exec chroot /proc "
                     "\"$@\"",
                     "sh"});
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("15 passed, 0 failed, 0 untested"), std::string::npos) << r.out;
    EXPECT_TRUE(trace(db) == before);
    ASSERT_EQ(chmod((root + "/productinfo").c_str(), 0755), 0);
    ASSERT_EQ(chmod(db.c_str(), 0644), 0);

    // Held for writing by another connection: the tool neither waits nor fails.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    r = report({"--require-pass", root});
    EXPECT_EQ(r.status, 0) << r.err;
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // A writer cut off in the middle of its transaction, after some of its pages reached
    // the file: the phone's next open puts them back, and the tool reads what it would.
    const std::string committed = read_all(db);
    pid_t pid = fork();
    if (pid == 0) {
        sqlite3* w = nullptr;
        sqlite3_open(db.c_str(), &w);
        sqlite3_exec(w,
                     "PRAGMA cache_size=2; BEGIN; UPDATE factorytest SET value=1;"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<400)"
                     " INSERT INTO str2str SELECT 'k'||i, printf('%.1000c', 'v') FROM n;",
                     nullptr, nullptr, nullptr);
        _exit(0);  // no commit, no rollback: the journal stays
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(access((db + "-journal").c_str(), F_OK), 0);
    ASSERT_NE(read_all(db), committed) << "the writer's pages did not reach the file";
    const Trace cut = trace(db);
    const std::string journal = read_all(db + "-journal");
    r = report({"--format", "json", "--require-pass", root});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(json::parse(r.out)["phones"][0]["passed"], 15);
    EXPECT_TRUE(trace(db) == cut);
    EXPECT_EQ(read_all(db + "-journal"), journal);
    // sqlite3, opening the file as the phone would, agrees.
    Outcome cli = run({"sqlite3", "-batch", db, "SELECT DISTINCT value FROM factorytest"});
    EXPECT_EQ(cli.out, "2\n") << cli.err;
}

TEST_F(ReportToolTest, WrongUseIsTheUsageAndStatus64) {
    const std::string root = phone_root("root", rows(std::vector<int>(15, 0)));
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"--bogus", root},
        {"-x", root},
        {"--format", "xml", root},
        {root, "--format"},
        {"--time-limit", "0", root},
        {"-o"},
        {"--name", "a", root, root},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome r = report(args);
        EXPECT_EQ(r.status, 64);
        EXPECT_NE(r.err.find("usage: engtest-report"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    Outcome help = report({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--format", "--require-pass", "--name", "-o", "Exit status", "64"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;

    // A missing value is named as the option was written.
    for (const char* option : {"--format", "--name", "-f", "-o"}) {
        Outcome r = report({root, option});
        EXPECT_NE(r.err.find(std::string("option ") + option + " needs a value"), std::string::npos)
            << r.err;
    }

    Outcome r = report({"-o", dir_ + "/no/such/folder/out.json", root});
    EXPECT_EQ(r.status, 73);
    EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
}

// -o naming an input, by its name, through a link, or as the database of a root given:
// refused with 73, and the input is as it was.
TEST_F(ReportToolTest, AnOutputThatIsAnInputIsRefused) {
    const std::string root = phone_root("root", rows(std::vector<int>(15, 2)));
    const std::string db = root + "/productinfo/engtest.db";
    const std::string link = dir_ + "/link.db";
    ASSERT_EQ(symlink(db.c_str(), link.c_str()), 0);
    const Trace before = trace(db);
    const std::vector<std::vector<std::string>> cases = {
        {"-o", db, db}, {"-o", link, db}, {"-o", db, root}, {"--format", "json", "-o", link, root}};
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        Outcome r = report(args);
        EXPECT_EQ(r.status, 73);
        EXPECT_NE(r.err.find("one of the inputs"), std::string::npos) << r.err;
        EXPECT_TRUE(trace(db) == before);
    }
}

// A file in WAL mode whose writer died before a checkpoint, its -shm gone: the
// commits in its -wal count, as sqlite3 and the phone read them; both files stay.
TEST_F(ReportToolTest, AWalFileReadsWithItsLastCommits) {
    const std::string db = dir_ + "/wal.db";
    sqlite_cli(db, rows(std::vector<int>(15, 2)));
    pid_t pid = fork();
    if (pid == 0) {
        sqlite3* w = nullptr;
        sqlite3_open(db.c_str(), &w);
        sqlite3_exec(w,
                     "PRAGMA journal_mode=wal; PRAGMA wal_autocheckpoint=0;"
                     "UPDATE factorytest SET value=1 WHERE name='TEST_BCAMERA';",
                     nullptr, nullptr, nullptr);
        _exit(0);  // no close: no checkpoint
    }
    int status = 0;
    waitpid(pid, &status, 0);
    unlink((db + "-shm").c_str());
    ASSERT_GT(read_all(db + "-wal").size(), 0u);
    const Trace before = trace(db);
    const std::string wal = read_all(db + "-wal");
    Outcome r = report({"--format", "json", "--require-pass", db});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(json::parse(r.out)["phones"][0]["verdicts"][3]["verdict"], "failed") << r.out;
    EXPECT_TRUE(trace(db) == before);
    EXPECT_EQ(read_all(db + "-wal"), wal);
}

// A file whose result table is a view that never ends or builds huge values: given up
// after the time limit, named, and the other files still reported.
TEST_F(ReportToolTest, AFileThatNeverEndsIsGivenUp) {
    const std::string good = phone_root("good", rows(std::vector<int>(15, 2)));
    const std::string endless = dir_ + "/endless.db";
    sqlite_cli(endless,
               "CREATE VIEW factorytest AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 "
               "FROM n) SELECT i AS id, 0 AS groupid, 'TEST_TP' AS name, 2 AS value FROM n;");
    const std::string huge = dir_ + "/huge.db";
    sqlite_cli(huge,
               "CREATE VIEW factorytest AS WITH RECURSIVE n(i, b) AS (SELECT 1, x'00' UNION ALL "
               "SELECT i+1, b||b FROM n WHERE i < 40) SELECT i AS id, 0 AS groupid, 'TEST_TP' AS "
               "name, length(b) AS value FROM n;");
    Outcome r = report({"--format", "json", "--time-limit", "1", endless, huge, good});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(endless + ": takes longer than 1 s to read"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(huge + ": cannot be read (string or blob too big)"), std::string::npos)
        << r.err;
    const json doc = json::parse(r.out);
    ASSERT_EQ(doc.at("phones").size(), 1u);
    EXPECT_EQ(doc["phones"][0]["passed"], 15);
}

// Records made with sqlite3 as phones leave them: two phones, one retested, read
// through every format and the summary.
TEST_F(ReportToolTest, RecordsInEveryFormatAndTheSummary) {
    auto run_row = [](int seq, const char* serial, const char* test, int verdict,
                      const char* measurements) {
        return "INSERT INTO run_records VALUES(" + std::to_string(seq) + ",1,'" + serial + "','" +
               test + "','single'," + std::to_string(verdict) + "," +
               std::to_string(1800000000000LL + seq * 1000) + "," +
               std::to_string(1800000000500LL + seq * 1000) + ",'" + measurements + "');";
    };
    const std::string table =
        "CREATE TABLE run_records(seq INTEGER PRIMARY KEY, boot INTEGER NOT NULL, serial TEXT "
        "NOT NULL, test TEXT NOT NULL, source TEXT NOT NULL, verdict INTEGER NOT NULL, "
        "started_ms INTEGER NOT NULL, ended_ms INTEGER NOT NULL, measurements TEXT NOT NULL);";
    const char* weak =
        R"([{"name":"signal strength","value":-110,"unit":"dBm","low":-105,"high":-1}])";
    const char* strong =
        R"([{"name":"signal strength","value":-60,"unit":"dBm","low":-105,"high":-1}])";
    std::vector<int> a_values(15, 0);
    a_values[9] = 2;
    const std::string a =
        phone_root("a", rows(a_values) + table + run_row(1, "VLMR-A", "TEST_FM", 1, weak) +
                            run_row(2, "VLMR-A", "TEST_FM", 2, strong));
    std::vector<int> b_values(15, 0);
    b_values[9] = 1;
    const std::string b =
        phone_root("b", rows(b_values) + table + run_row(1, "VLMR-B", "TEST_FM", 1, weak));
    const std::string old = phone_root("old", rows(std::vector<int>(15, 2)));

    Outcome j = report({"--json", a, b, old});
    ASSERT_EQ(j.status, 0) << j.err;
    const json doc = json::parse(j.out);
    EXPECT_EQ(doc["phones"][0]["serial"], "VLMR-A");
    EXPECT_EQ(doc["phones"][0]["runs"].size(), 2u);
    EXPECT_EQ(doc["phones"][0]["runs"][0]["measurements"][0]["within"], false);
    EXPECT_EQ(doc["phones"][0]["runs"][1]["measurements"][0]["within"], true);
    EXPECT_EQ(doc["phones"][2]["serial"], nullptr);
    EXPECT_EQ(doc["phones"][2]["runs"], json::array());

    Outcome t = report({"--records", a});
    EXPECT_NE(t.out.find("-110 dBm  [-105, -1]  OUTSIDE ITS LIMITS"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("-60 dBm  [-105, -1]\n"), std::string::npos) << t.out;

    const char* const csv_script =
        "import csv, sys\n"
        "for r in csv.DictReader(sys.stdin):\n"
        "    print(r['serial'], r['seq'], r['test'], r['verdict'], r['measurement'], r['value'],\n"
        "          r['low'], r['high'], r['within'])\n";
    const std::string cmd = std::string("'") + FT_REPORT_TOOL + "' --records -f csv '" + a + "' '" +
                            b + "' | '" + FT_PYTHON3 + "' -c \"$0\"";
    Outcome c = run({"sh", "-c", cmd, csv_script});
    EXPECT_EQ(c.out,
              "VLMR-A 1 TEST_FM failed signal strength -110 -105 -1 no\n"
              "VLMR-A 2 TEST_FM passed signal strength -60 -105 -1 yes\n"
              "VLMR-B 1 TEST_FM failed signal strength -110 -105 -1 no\n")
        << c.err;

    const char* const junit_script =
        "import sys, xml.etree.ElementTree as ET\n"
        "for t in ET.parse(sys.stdin).getroot().iter('testcase'):\n"
        "    if not t.get('name').endswith('TEST_FM'): continue\n"
        "    f = t.find('failure')\n"
        "    print(t.get('name'), [p.get('value') for p in t.iter('property')],\n"
        "          f.get('message') if f is not None else 'passed')\n";
    const std::string jcmd = std::string("'") + FT_REPORT_TOOL + "' -f junit '" + a + "' '" + b +
                             "' | '" + FT_PYTHON3 + "' -c \"$0\"";
    Outcome x = run({"sh", "-c", jcmd, junit_script});
    EXPECT_EQ(x.out,
              "VLMR-A.TEST_FM ['-60 dBm [-105, -1]'] passed\n"
              "VLMR-B.TEST_FM ['-110 dBm [-105, -1]'] FM radio (收音机) failed: signal strength "
              "-110 dBm [-105, -1] outside its limits\n")
        << x.err;

    // The same phone in two files counts once; the old file is left out, and said so.
    const std::string a_copy = dir_ + "/a-again.db";
    ASSERT_EQ(run({"cp", a + "/productinfo/engtest.db", a_copy}).status, 0);
    Outcome s = report({"--summary", "--json", a, b, old, a_copy});
    ASSERT_EQ(s.status, 0) << s.err;
    const json summary = json::parse(s.out).at("summary");
    EXPECT_EQ(summary["phones"], 2);
    EXPECT_EQ(summary["without_records"], 1);
    const json& fm = summary["tests"][9];
    EXPECT_EQ(fm["phones"], 2);
    EXPECT_EQ(fm["first_pass"], 0);
    EXPECT_EQ(fm["final_pass"], 1);
    EXPECT_EQ(fm["final_yield"], 0.5);
}

}  // namespace
