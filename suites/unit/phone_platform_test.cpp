// The host backends of the platform layer, inside the emulated phone: properties
// come from the phone's own property files, log records go to standard error in
// logcat's threadtime layout.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/properties.h"
#include "platform/shell.h"

// The phone's C library has no posix_spawn: every shell line must go through system(),
// which this suite watches on its way to the C library's.
namespace {
std::vector<std::string> s_system_calls;
}  // namespace

extern "C" int system(const char* command) {
    using SystemFn = int (*)(const char*);
    static const SystemFn real = reinterpret_cast<SystemFn>(dlsym(RTLD_NEXT, "system"));
    if (command) s_system_calls.push_back(command);
    return real(command);
}

namespace {

void write_file(const char* path, const std::string& text) {
    FILE* f = fopen(path, "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

TEST(Properties, ReadFromThePhonesFilesWithDefaults) {
    write_file("/default.prop", "# comment\nro.a=from-default\nro.b = spaced \nro.c=first\n");
    // The rest of an over-long line is no line of its own.
    write_file("/system/build.prop", "ro.c=second\nro.long=" + std::string(200, 'x') + "\n" +
                                         "ro.pad=" + std::string(504, 'y') + "ro.tail=bogus\n");
    struct Case {
        const char* name;
        const char* fallback;
        std::string expected;
    } cases[] = {
        {"ro.a", "none", "from-default"},
        {"ro.b", nullptr, "spaced"},                 // blanks around the value are dropped
        {"ro.c", nullptr, "second"},                 // the later file wins
        {"ro.long", nullptr, std::string(91, 'x')},  // cut to the value buffer
        {"ro.missing", "fallback", "fallback"},
        {"ro.missing", nullptr, ""},
        {"ro", "prefix only", "prefix only"},  // a name is matched whole
        {"ro.tail", "none", "none"},
    };
    for (const Case& c : cases) {
        char value[PROPERTY_VALUE_MAX];
        memset(value, 'z', sizeof value);
        int n = property_read(c.name, value, c.fallback);
        EXPECT_EQ(value, c.expected) << c.name;
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.name;
    }
}

TEST(Properties, MissingFilesGiveTheDefault) {
    unlink("/default.prop");
    unlink("/system/build.prop");
    char value[PROPERTY_VALUE_MAX];
    property_read("ro.build.version.release", value, "");
    EXPECT_STREQ(value, "");
}

// Without the phone's log device the records go to standard error.
TEST(Log, OneThreadtimeRecordPerLineWithPriorityAndTag) {
    unlink("/dev/log/main");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    log_print(LOG_PRIO_DEBUG, "FACTORY", "==== %s ====\n\n", "factory test start");
    log_print(LOG_PRIO_ERROR, "RODEX", "two\nlines");
    LOGI("%d%%", 50);
    dup2(saved, STDERR_FILENO);
    close(fds[1]);
    std::string out;
    char buf[1024];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    close(fds[0]);

    const std::string head = R"(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} +\d+ +\d+ )";
    std::regex expected("^" + head + "D FACTORY : ==== factory test start ====\n" + head +
                        "E RODEX   : two\n" + head + "E RODEX   : lines\n" + head +
                        "I FACTORY : 50%\n$");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(Shell, ExitStatusOfTheLastCommandThroughSystem) {
    s_system_calls.clear();
    EXPECT_EQ(shell_run("true"), 0);
    EXPECT_EQ(shell_run("echo one > /tmp/shell_out; echo two >> /tmp/shell_out; exit 3"), 3);
    EXPECT_EQ(shell_run("no-such-tool-here"), 127);  // the shell ran; the tool is missing
    EXPECT_EQ(shell_run("kill -9 $$"), 128 + 9);
    EXPECT_EQ(s_system_calls,
              (std::vector<std::string>{"true",
                                        "echo one > /tmp/shell_out; echo two >> /tmp/shell_out; "
                                        "exit 3",
                                        "no-such-tool-here", "kill -9 $$"}));
    FILE* f = fopen("/tmp/shell_out", "r");
    ASSERT_NE(f, nullptr);
    char line[16];
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "one\n");
    fclose(f);
}

// Without a shell the call fails, rather than passing the exit status 127 off as the
// status of a command that ran. The child hides /usr/bin (and so /bin/sh) in a mount
// namespace of its own.
TEST(Shell, NoShellIsAFailure) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root of the phone may make the mount namespace at once (the sandbox of a chroot
        // has no user namespace to make one in).
        if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
        if (mount("none", "/usr/bin", "tmpfs", 0, nullptr) != 0) _exit(77);
        if (access("/bin/sh", X_OK) == 0) _exit(78);
        _exit(shell_run("true") < 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace of our own here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a missing shell was not reported as a failure";
}

// The phone keeps its shell at /system/bin/sh, where the scripts of its tools name it.
TEST(Shell, ThePhonesShellIsInSystemBin) {
    ASSERT_EQ(access("/system/bin/sh", X_OK), 0);
    EXPECT_EQ(system("/system/bin/sh -c 'exit 5'"), 5 << 8);
}

}  // namespace
