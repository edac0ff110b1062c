// The sandbox the phone's processes run in. Its / is a read-only tmpfs holding the
// host's /usr (and the merged-/usr links), a few /etc files the C library reads, and
// the phone root's directories at the phone's paths.
#include "sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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


// The phone's processes are root of the sandbox's user namespace, with its capabilities,
// which the phone's mount tool needs for the card's FUSE file system. They would also let
// a process remount the read-only binds of phone-sim's state directory writable, or
// clear their read-only flag, and plant there what phone-sim reads and binds. The filter
// refuses remounts, binds and moves (mount(2) with MS_REMOUNT, MS_BIND or MS_MOVE) and
// the newer mount calls that can do the same; any other mount, and every other call,
// passes.
#if defined(__x86_64__)
constexpr uint32_t kFilterArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kFilterArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t kFilterArch = 0;
#endif

std::vector<sock_filter> mount_filter() {
    std::vector<sock_filter> prog;
    auto stmt = [&](uint16_t code, uint32_t k) { prog.push_back(BPF_STMT(code, k)); };
    auto jump = [&](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
        prog.push_back(BPF_JUMP(code, k, jt, jf));
    };
    const uint32_t deny = SECCOMP_RET_ERRNO | EPERM;
    const uint32_t missing = SECCOMP_RET_ERRNO | ENOSYS;
    std::vector<uint32_t> refused = {
#ifdef __NR_open_tree
        __NR_open_tree,
#endif
#ifdef __NR_move_mount
        __NR_move_mount,
#endif
#ifdef __NR_fsopen
        __NR_fsopen,
#endif
#ifdef __NR_fsconfig
        __NR_fsconfig,
#endif
#ifdef __NR_fsmount
        __NR_fsmount,
#endif
#ifdef __NR_fspick
        __NR_fspick,
#endif
#ifdef __NR_mount_setattr
        __NR_mount_setattr,
#endif
    };
    // Another ABI's calls (x86-64's 32-bit and x32 ones) have numbers of their own.
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    jump(BPF_JMP | BPF_JEQ | BPF_K, kFilterArch, 1, 0);
    stmt(BPF_RET | BPF_K, deny);
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
    stmt(BPF_RET | BPF_K, deny);
    for (uint32_t nr : refused) {
        jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1);
        stmt(BPF_RET | BPF_K, missing);
    }
    jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_mount, 1, 0);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    // The flags, mount's fourth argument: the low word holds every MS_ flag.
    stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 3 * sizeof(uint64_t));
    jump(BPF_JMP | BPF_JSET | BPF_K, MS_REMOUNT | MS_BIND | MS_MOVE, 0, 1);
    stmt(BPF_RET | BPF_K, deny);
    stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    return prog;
}

}  // namespace

int sandbox_filter_fd() {
    if (kFilterArch == 0) return -1;
    static const std::vector<sock_filter> prog = mount_filter();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    const size_t bytes = prog.size() * sizeof(sock_filter);
    const bool whole = write(fds[1], prog.data(), bytes) == static_cast<ssize_t>(bytes);
    close(fds[1]);
    if (!whole) {
        close(fds[0]);
        return -1;
    }
    return fds[0];
}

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

namespace {

// The host's /usr, read-only, with the top-level links into it (/bin, /lib, ...).
void add_usr(std::vector<std::string>* cmd) {
    add(cmd, {"--ro-bind", "/usr", "/usr"});
    for (const char* top : kTopLinks) {
        std::string host = std::string("/") + top;
        char target[PATH_MAX];
        ssize_t n = readlink(host.c_str(), target, sizeof target - 1);
        struct stat st;
        if (n > 0) {
            target[n] = '\0';
            add(cmd, {"--symlink", target, host});
        } else if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            add(cmd, {"--ro-bind", host, host});  // a host without merged /usr
        }
    }
}

}  // namespace

std::vector<std::string> sandbox_holder_command() {
    std::vector<std::string> cmd = sandbox_start();
    if (std::find(cmd.begin(), cmd.end(), "--unshare-user") == cmd.end()) return {};
    add(&cmd, {"--unshare-pid", "--die-with-parent"});
    add_usr(&cmd);
    add(&cmd, {"--info-fd", std::to_string(kSandboxInfoFd), "--", "/usr/bin/sleep", "infinity"});
    return cmd;
}

std::vector<std::string> sandbox_command(const SandboxLaunch& launch) {
    const std::string& r = launch.root;
    std::vector<std::string> cmd = sandbox_start();
    if (launch.join_phone) {
        auto user = std::find(cmd.begin(), cmd.end(), "--unshare-user");
        if (user != cmd.end()) {
            *user = std::to_string(kSandboxUserNsFd);
            cmd.insert(user, "--userns");
        }
        add(&cmd, {"--pidns", std::to_string(kSandboxPidNsFd)});
    }
    if (!launch.join_phone || launch.own_pids) cmd.push_back("--unshare-pid");
    cmd.push_back("--die-with-parent");
    if (launch.filter) add(&cmd, {"--seccomp", std::to_string(kSandboxFilterFd)});
    add_usr(&cmd);
    add(&cmd, {"--perms", "0755", "--dir", "/etc"});
    for (const char* f : kEtcFiles) add(&cmd, {"--ro-bind-try", f, f});
    add(&cmd, {"--proc", "/proc"});

    add(&cmd, {"--bind", r + "/dev", "/dev"});
    // phone-sim's own state, which the phone reads and cannot change; the few files its
    // tools and libraries write are bound over it one by one (the devices' arguments).
    if (!launch.state.empty()) add(&cmd, {"--ro-bind", launch.state, "/dev/.phonesim"});
    for (const char* d : kHostDevices) add(&cmd, {"--dev-bind-try", d, d});
    // The sandbox's own /dev/pts, holding only the terminal phone-sim opened for it.
    if (!launch.terminal.empty())
        add(&cmd, {"--tmpfs", "/dev/pts", "--dev-bind", launch.terminal, launch.terminal});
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

}  // namespace phonesim
