// The phone's sandbox: the bubblewrap command line that composes the phone's / from
// the host's /usr, a phone root and phone-sim's own state directory.
#pragma once

#include <string>
#include <vector>

#include "phone_root.h"  // the files of a phone root it binds
#include "profile.h"

namespace phonesim {

// Where the build put the program and the shim that a phone of this profile runs: the
// host build's (or the program PHONESIM_PROGRAM names in the environment), or with
// "arch": "arm32" the 32-bit ARM build's.
std::string sandbox_program_path(const Profile* profile);
std::string sandbox_shim_path(const Profile* profile);
// The host path of a library the program loads into its own process (a hardware module,
// a camera library; its file name in the build's phone-lib/), from that same build.
std::string sandbox_phone_library(const Profile* profile, const std::string& file);
// False, with the reason, when the profile's build of the program is missing (or the
// program PHONESIM_PROGRAM names), or on a phone of the ARM build its shim or its phone
// libraries.
bool sandbox_check_build(const Profile* profile, std::string* error);
// The command line that starts the program inside the phone: under qemu-arm for the
// ARM build, whose C library and loader come from the cross compiler's runtime.
std::vector<std::string> sandbox_program_argv(const Profile* profile);
// The words that go before a 32-bit ARM command to run it inside the phone.
std::vector<std::string> sandbox_arm32_runner();
// Whether the file at path is a 32-bit ARM program.
bool is_arm32_program(const std::string& path);

struct SandboxLaunch {
    std::string root;                    // the phone root on the host
    std::string state;                   // phone-sim's state directory: /dev/.phonesim
    bool filter = false;                 // the mount filter waits at kSandboxFilterFd
    const Profile* profile = nullptr;
    std::vector<std::string> argv;       // the command inside the phone
    std::string program;                 // bound as /system/bin/factorytest; empty: the build's
    std::vector<std::string> host_dirs;  // host directories bound read-only at their own path
    std::vector<std::string> extra_args;  // the devices' own bubblewrap arguments
    // /system stays writable (phone-sim exec, which stages the phone's files for a
    // suite); read-only, as a phone mounts it, for the program and adb's services.
    bool system_writable = false;
    // The sandbox joins the phone's own user and PID namespaces (their descriptors at
    // kSandboxUserNsFd and kSandboxPidNsFd): the program's sandbox gets a PID namespace
    // of its own inside the phone's (so a restart ends all of it), adb's services and
    // exec run in the phone's, where they see the program as a phone's adbd does.
    bool join_phone = false;
    bool own_pids = true;
    // A terminal of phone-sim's (a host /dev/pts/N) that the command's standard streams
    // are, bound at its own path so that the phone's tty names it; empty: none.
    std::string terminal;
};

// The descriptor number at which the sandbox's start finds the filter that keeps the
// phone's processes from remounting what phone-sim binds (sandbox_filter_fd's).
constexpr int kSandboxFilterFd = 3;
// Where a sandbox that joins the phone's namespaces finds them, and where the phone's
// process holder tells which process it started.
constexpr int kSandboxUserNsFd = 4;
constexpr int kSandboxPidNsFd = 5;
constexpr int kSandboxInfoFd = 6;
// A pipe holding that filter, ready to read, or -1 where this machine's build has none.
int sandbox_filter_fd();

// The whole command line, "bwrap" first.
std::vector<std::string> sandbox_command(const SandboxLaunch& launch);
// The phone's process holder: a sandbox that only waits, whose user and PID namespaces
// live as long as the phone and which every other sandbox of the phone joins; bubblewrap
// writes its process to kSandboxInfoFd. Empty where the sandbox makes no user namespace
// (root without one), where each sandbox keeps namespaces of its own.
std::vector<std::string> sandbox_holder_command();

// For `phone-sim exec`: a command given by host path gets its directory bound into the
// phone (unless it lies under /usr, which the phone has anyway). Returns the directories
// to bind and rewrites the command to an absolute path.
std::vector<std::string> host_dirs_for_command(std::string* command);

}  // namespace phonesim
