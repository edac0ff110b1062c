// The one way phone-sim reaches into a directory the phone writes: what the phone
// leaves in the place of a file (a link out, a FIFO, a directory, a file without end)
// is an error naming it at once, a removal never follows a linked parent, and a write
// replaces what stood in its place instead of going through it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "host/phone_root.h"

namespace {

using namespace phonesim;

struct Dirs {
    std::string top, root, outside;
    Dirs() {
        char templ[] = "/tmp/phonesim-root-test-XXXXXX";
        top = mkdtemp(templ);
        root = top + "/root";
        outside = top + "/outside";
        mkdir(root.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        std::ofstream(outside + "/secret") << "host\n";
        mkdir((outside + "/asound").c_str(), 0755);
        std::ofstream(outside + "/asound/id") << "host\n";
        mkdir((root + "/dir").c_str(), 0755);
        std::ofstream(root + "/dir/file") << "phone\n";
        symlink((outside + "/secret").c_str(), (root + "/dir/link").c_str());
        symlink(outside.c_str(), (root + "/linked").c_str());
        mkfifo((root + "/dir/fifo").c_str(), 0644);
        std::ofstream(root + "/dir/big") << std::string(100, 'x');
    }
    ~Dirs() { remove_tree(top); }
    bool outside_intact() const {
        std::ifstream a(outside + "/secret"), b(outside + "/asound/id");
        std::string x, y;
        return std::getline(a, x) && x == "host" && std::getline(b, y) && y == "host";
    }
};

TEST(PhoneRootReads, WhatIsNoRegularFileOfTheRootIsAnErrorNamingIt) {
    Dirs d;
    struct Case {
        const char* path;
        bool ok;
        const char* reason;  // a part of the error
    } const cases[] = {
        {"dir/file", true, ""},
        {"/dir/file", true, ""},  // as the phone names it
        {"dir/link", false, "symbolic link"},
        {"linked/secret", false, "symbolic link"},
        {"dir/fifo", false, "dir/fifo is no regular file"},
        {"dir", false, "dir is no regular file"},
        {"dir/big", false, "larger than 64 bytes"},
        {"../outside/secret", false, "no path inside"},
        {"dir/missing", false, "No such file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string text, error;
        EXPECT_EQ(read_root_file(d.root, c.path, &text, &error, 64), c.ok) << error;
        if (c.ok) EXPECT_EQ(text, "phone\n");
        else EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(text.find("host"), std::string::npos);
        EXPECT_FALSE(root_file_holds(d.root, c.path, "host\n"));
    }
}

TEST(PhoneRootWrites, ALinkOrFifoInThePlaceOfAFileIsReplacedNeverFollowed) {
    Dirs d;
    std::string error;
    for (const char* path : {"dir/link", "dir/fifo", "linked/secret"}) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(write_root_file(d.root, path, "new\n", false, &error)) << error;
        struct stat st;
        ASSERT_EQ(lstat((d.root + "/" + path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    EXPECT_TRUE(replace_root_file(d.root, "dir/file", "replaced\n", &error)) << error;
    EXPECT_EQ(root_text(d.root, "dir/file"), "replaced\n");
    EXPECT_TRUE(d.outside_intact());
}

TEST(PhoneRootRemovals, NeverFollowALinkedParent) {
    Dirs d;
    remove_root_tree(d.root, "linked/asound");  // "linked" is a link to a host directory
    EXPECT_FALSE(remove_root_file(d.root, "linked/secret"));
    EXPECT_TRUE(d.outside_intact());
    // The whole root goes, its links with it, what they point at stays.
    remove_tree(d.root);
    struct stat st;
    EXPECT_NE(lstat(d.root.c_str(), &st), 0);
    EXPECT_TRUE(d.outside_intact());
}

}  // namespace
