// The sandbox the phone's processes run in. Its / is a read-only tmpfs holding the
// host's /usr (and the merged-/usr links), a few /etc files the C library reads, and
// the phone root's directories at the phone's paths.
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#ifndef PHONESIM_FACTORYTEST
#define PHONESIM_FACTORYTEST "factorytest"
#endif
#ifndef PHONESIM_SHIM
#define PHONESIM_SHIM "libphonesim_shim.so"
#endif
#ifndef PHONESIM_ARM32_DIR
#define PHONESIM_ARM32_DIR "build/arm32"
#endif
#ifndef PHONESIM_LIB_DIR
#define PHONESIM_LIB_DIR "phone-lib"
#endif
// What the dynamic loader makes of "$LIB" for a program of this machine and for one of
// the 32-bit ARM build (Debian's multiarch library directories).
#ifndef PHONESIM_HOST_LIB
#define PHONESIM_HOST_LIB "lib/x86_64-linux-gnu"
#endif
#ifndef PHONESIM_ARM32_LIB
#define PHONESIM_ARM32_LIB "lib/arm-linux-gnueabihf"
#endif

namespace phonesim {

namespace {

constexpr const char* kTopLinks[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
constexpr const char* kEtcFiles[] = {
    "/etc/localtime", "/etc/ld.so.cache", "/etc/ld.so.conf", "/etc/ld.so.conf.d",
    "/etc/passwd",    "/etc/group",       "/etc/nsswitch.conf", "/etc/alternatives",
};
constexpr const char* kHostDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                        "/dev/urandom"};

void add(std::vector<std::string>* cmd, std::initializer_list<std::string> args) {
    cmd->insert(cmd->end(), args.begin(), args.end());
}

constexpr const char kShimName[] = "libphonesim_shim.so";
// On a phone of the ARM build both shims are in the phone, each in the directory its
// own loader expands "$LIB" to, so one LD_PRELOAD gives the ARM program the ARM shim
// and the host's shell and tools the host's. qemu-arm loads the host's too, which sees
// none of the program's calls: qemu makes those straight to the kernel.
constexpr const char kShimDirs[] = "/system/lib/phonesim/";

void add_env(std::vector<std::string>* cmd, bool arm32) {
    std::string preload = std::string("/system/lib/") + kShimName;
    if (arm32) preload = std::string(kShimDirs) + "$LIB/" + kShimName;
    add(cmd, {"--clearenv", "--setenv", "PATH", "/system/bin:/usr/bin:/bin", "--setenv",
              "LD_PRELOAD", preload});
    // The shim is preloaded ahead of a sanitizer runtime; that order is intended.
    std::string asan = "verify_asan_link_order=0";
    if (const char* a = getenv("ASAN_OPTIONS"); a && *a) asan = std::string(a) + ":" + asan;
    add(cmd, {"--setenv", "ASAN_OPTIONS", asan});
    for (const char* name : {"TSAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* v = getenv(name)) add(cmd, {"--setenv", name, v});
}

// Root needs no user namespace of its own, and inside a chroot the kernel refuses
// one even to root. Asked once, in a child: a process with threads cannot make one.
bool user_namespace_available() {
    static const bool available = [] {
        pid_t pid = fork();
        if (pid < 0) return true;  // bwrap says what is wrong
        if (pid == 0) _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return true;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
}

// bwrap makes / a slave mount first, which fails where / is no mount of its own (a
// plain chroot directory).
bool root_is_a_mount() {
    struct statx stx;
    if (statx(AT_FDCWD, "/", 0, 0, &stx) != 0) return true;
    if ((stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) return true;
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The start of the command line. An ordinary user (and root where it can) gets a user
// namespace in which it is root. Root without one runs bwrap as itself, with the same
// PID namespace, read-only / and binds; in a chroot whose / is no mount, bwrap starts
// from a private mount namespace in which a recursive bind of / (over /proc, one of
// the mounts a chroot has) is entered as the root.
std::vector<std::string> sandbox_start() {
    if (geteuid() != 0 || user_namespace_available())
        return {"bwrap", "--unshare-user", "--uid", "0", "--gid", "0"};
    if (root_is_a_mount()) return {"bwrap"};
    return {"unshare", "--mount", "--propagation", "unchanged", "--", "/bin/sh", "-c",
            "mount --make-private /proc && mount --rbind / /proc && exec chroot /proc \"$@\"",
            "sh", "bwrap"};
}

}  // namespace

std::string sandbox_program_path(const Profile* profile) {
    if (profile && profile_arm32(*profile)) return PHONESIM_ARM32_DIR "/factorytest";
    // Another host build of the program for a phone of the host build (preset liblog's,
    // with the platform's log library), named by the one who starts phone-sim.
    if (const char* program = getenv("PHONESIM_PROGRAM"); program && *program) return program;
    return PHONESIM_FACTORYTEST;
}
std::string sandbox_shim_path(const Profile* profile) {
    if (profile && profile_arm32(*profile))
        return PHONESIM_ARM32_DIR "/sim/inside/shim/libphonesim_shim.so";
    return PHONESIM_SHIM;
}

std::string sandbox_phone_library(const Profile* profile, const std::string& file) {
    if (profile && profile_arm32(*profile)) return PHONESIM_ARM32_DIR "/phone-lib/" + file;
    return PHONESIM_LIB_DIR "/" + file;
}

bool sandbox_check_build(const Profile* profile, std::string* error) {
    if (!profile || !profile_arm32(*profile)) {
        const std::string program = sandbox_program_path(profile);
        if (program == PHONESIM_FACTORYTEST || access(program.c_str(), X_OK) == 0) return true;
        *error = "PHONESIM_PROGRAM names " + program + ", which is no program that can be run";
        return false;
    }
    // A build from before the ARM phone libraries has the program and the shim but no
    // phone-lib/, which the devices would bind from.
    for (const std::string& f : {sandbox_program_path(profile), sandbox_shim_path(profile),
                                 sandbox_phone_library(profile, "")}) {
        if (access(f.c_str(), R_OK) != 0) {
            *error = "no 32-bit ARM build at " PHONESIM_ARM32_DIR " (" + f +
                     " is missing): build it with cmake --preset arm32 && cmake --build "
                     "--preset arm32";
            return false;
        }
    }
    return true;
}

std::vector<std::string> sandbox_arm32_runner() {
    return {"qemu-arm", "-L", "/usr/arm-linux-gnueabihf"};
}

std::vector<std::string> sandbox_program_argv(const Profile* profile) {
    std::vector<std::string> argv;
    if (profile && profile_arm32(*profile)) argv = sandbox_arm32_runner();
    argv.push_back("/system/bin/factorytest");
    return argv;
}

bool is_arm32_program(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char h[20];
    ssize_t n = read(fd, h, sizeof h);
    close(fd);
    // ELF, 32-bit, little-endian, e_machine EM_ARM (40).
    return n == static_cast<ssize_t>(sizeof h) && memcmp(h, "\177ELF", 4) == 0 && h[4] == 1 &&
           h[5] == 1 && h[18] == 40 && h[19] == 0;
}

std::vector<std::string> sandbox_command(const SandboxLaunch& launch) {
    const std::string& r = launch.root;
    std::vector<std::string> cmd = sandbox_start();
    add(&cmd, {"--unshare-pid", "--die-with-parent"});
    add(&cmd, {"--ro-bind", "/usr", "/usr"});
    for (const char* top : kTopLinks) {
        std::string host = std::string("/") + top;
        char target[PATH_MAX];
        ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
        struct stat st;
        if (n > 0) {
            target[n] = '\0';
            add(&cmd, {"--symlink", target, host});
        } else if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            add(&cmd, {"--ro-bind", host, host});  // a host without merged /usr
        }
    }
    add(&cmd, {"--perms", "0755", "--dir", "/etc"});
    for (const char* f : kEtcFiles) add(&cmd, {"--ro-bind-try", f, f});
    add(&cmd, {"--proc", "/proc"});

    add(&cmd, {"--bind", r + "/dev", "/dev"});
    for (const char* d : kHostDevices) add(&cmd, {"--dev-bind-try", d, d});
    add(&cmd, {"--tmpfs", "/dev/shm"});
    add(&cmd, {"--bind", r + "/sys", "/sys"});
    add(&cmd, {"--bind", r + "/system", "/system"});
    const bool arm32 = launch.profile && profile_arm32(*launch.profile);
    add(&cmd,
        {"--ro-bind-try", launch.program.empty() ? sandbox_program_path(launch.profile) : launch.program,
         "/system/bin/factorytest"});
    add(&cmd,
        {"--ro-bind", sandbox_shim_path(launch.profile), std::string("/system/lib/") + kShimName});
    if (arm32) {
        add(&cmd, {"--ro-bind", sandbox_shim_path(launch.profile),
                   std::string(kShimDirs) + PHONESIM_ARM32_LIB "/" + kShimName});
        add(&cmd, {"--ro-bind", sandbox_shim_path(nullptr),
                   std::string(kShimDirs) + PHONESIM_HOST_LIB "/" + kShimName});
    }
    // The phone's shell, where the phone's C library and its tools' scripts look for it.
    add(&cmd, {"--ro-bind", "/bin/sh", "/system/bin/sh"});
    add(&cmd, {"--bind", r + "/data", "/data"});
    add(&cmd, {"--bind", r + "/sdcard", "/sdcard"});
    const std::string& pi = launch.profile ? launch.profile->productinfo : std::string("present");
    if (pi == "present") add(&cmd, {"--bind", r + "/productinfo", "/productinfo"});
    if (pi == "readonly") add(&cmd, {"--ro-bind", r + "/productinfo", "/productinfo"});
    add(&cmd, {"--bind", r + "/default.prop", "/default.prop"});
    add(&cmd, {"--tmpfs", "/tmp"});
    for (const std::string& d : launch.host_dirs) add(&cmd, {"--ro-bind", d, d});
    cmd.insert(cmd.end(), launch.extra_args.begin(), launch.extra_args.end());
    // As on the phone, nothing new appears at the top level (no /productinfo on a
    // phone that has none).
    add(&cmd, {"--remount-ro", "/", "--chdir", "/"});
    // /system is read-only, as a phone mounts it: what the phone writes goes to /data.
    // Remounted once everything bound into it is there.
    if (!launch.system_writable) add(&cmd, {"--remount-ro", "/system"});
    add_env(&cmd, arm32);
    cmd.push_back("--");
    cmd.insert(cmd.end(), launch.argv.begin(), launch.argv.end());
    return cmd;
}

std::vector<std::string> host_dirs_for_command(std::string* command) {
    if (command->find('/') == std::string::npos) return {};  // found on the phone's PATH
    char real[PATH_MAX];
    if (!realpath(command->c_str(), real)) return {};  // let the phone report it missing
    *command = real;
    std::string dir = command->substr(0, command->rfind('/'));
    if (dir.empty() || dir == "/usr" || dir.compare(0, 5, "/usr/") == 0) return {};
    return {dir};
}

bool valid_root_path(const std::string& path) {
    size_t i = 0;
    bool any = false;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") return false;
        if (!part.empty() && part != ".") any = true;
        i = j + 1;
    }
    return any;
}

namespace {

// Opens the directory that holds path's last component, walking down from the root
// one component at a time and refusing symbolic links on the way.
int open_parent(const std::string& root, const std::string& path, bool create,
                std::string* leaf, std::string* error) {
    if (!valid_root_path(path)) {
        *error = "\"" + path + "\" is no path inside the phone root";
        return -1;
    }
    std::vector<std::string> parts;
    for (size_t i = 0; i < path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *error = "cannot open phone root " + root + ": " + strerror(errno);
        return -1;
    }
    for (size_t k = 0; k + 1 < parts.size(); k++) {
        if (create && mkdirat(dir, parts[k].c_str(), 0755) != 0 && errno != EEXIST) {
            *error = "cannot create directory " + parts[k] + " for " + path + ": " + strerror(errno);
            close(dir);
            return -1;
        }
        int next = openat(dir, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        close(dir);
        if (next < 0) {
            *error = "cannot enter " + parts[k] + " for " + path + ": " + strerror(err);
            errno = err;
            return -1;
        }
        dir = next;
    }
    *leaf = parts.back();
    return dir;
}

}  // namespace

int open_in_root(const std::string& root, const std::string& path, int flags,
                 std::string* error) {
    std::string leaf;
    int dir = open_parent(root, path, (flags & O_CREAT) != 0, &leaf, error);
    if (dir < 0) return -1;
    int fd = openat(dir, leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    int err = errno;
    close(dir);
    if (fd < 0) {
        *error = "cannot open " + path + " in the phone root: " + strerror(err);
        errno = err;
    }
    return fd;
}

bool remove_root_file(const std::string& root, const std::string& path) {
    std::string leaf;
    std::string error;
    int dir = open_parent(root, path, false, &leaf, &error);
    if (dir < 0) return false;
    bool ok = unlinkat(dir, leaf.c_str(), 0) == 0 || errno == ENOENT;
    close(dir);
    return ok;
}

namespace {

// Whether the open file holds exactly these bytes.
bool holds(int fd, const std::string& contents) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(contents.size()))
        return false;
    char buf[4096];
    for (size_t at = 0; at < contents.size();) {
        ssize_t n = pread(fd, buf, std::min(sizeof buf, contents.size() - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || memcmp(buf, contents.data() + at, static_cast<size_t>(n)) != 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool root_file_holds(const std::string& root, const std::string& path,
                     const std::string& contents) {
    std::string error;
    const int fd = open_in_root(root, path, O_RDONLY, &error);
    if (fd < 0) return false;
    const bool same = holds(fd, contents);
    close(fd);
    return same;
}

bool write_root_file(const std::string& root, const std::string& path,
                     const std::string& contents, bool only_if_missing, std::string* error) {
    // A kept root mostly holds what a boot writes already; such a file is left alone,
    // as truncating and rewriting it makes the file system write it back to the disk.
    int flags = O_CREAT | (only_if_missing ? O_WRONLY | O_EXCL : O_RDWR);
    int fd = open_in_root(root, path, flags, error);
    if (fd < 0) return only_if_missing && errno == EEXIST;
    if (!only_if_missing && holds(fd, contents)) {
        close(fd);
        return true;
    }
    if (!only_if_missing && ftruncate(fd, 0) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        close(fd);
        return false;
    }
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (close(fd) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void remove_tree(const std::string& path) {
    if (path.empty() || path == "/") return;
    nftw(
        path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) {
            remove(p);
            return 0;
        },
        32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace phonesim
