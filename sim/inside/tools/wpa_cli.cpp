// wpa_cli [-iIFACE] [-pDIR] COMMAND [ARGS]: sends one command to the supplicant's
// control socket and prints its reply. Without -i it takes the first interface of the
// control directory and says so on a "Selected interface" line, as the profile's
// selected_line also makes it do. A client command listed in the profile's wifi.fail,
// or a supplicant that is not there, fails with exit status 255.
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "host/profile_value.h"
#include "tool.h"
#include "wpa_ctrl.h"

namespace phonesim {

namespace {

using nlohmann::json;

// Bounds the single wait for a reply, so a supplicant that takes the command but never answers
// does not hang the client.
constexpr int kReplyWaitMs = 5000;

// A missing fail list, or one that is no array, lists nothing. The match is exact, case included,
// so the word is compared as it was typed.
bool listed(const json& wifi, const std::string& what) {
    auto fail = wifi.find("fail");
    if (fail == wifi.end() || !fail->is_array()) return false;
    for (const json& f : *fail)
        if (f.is_string() && f.get<std::string>() == what) return true;
    return false;
}

// Takes the smallest name in byte order, since readdir promises no order: of wlan0 and p2p0 it is
// p2p0. The result is empty when the directory cannot be opened or holds no candidate.
std::string first_interface(const std::string& dir) {
    std::string found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            // The names starting with wpa_ctrl_ are the clients' own reply sockets, bound in this
            // same directory further down.
            if (name[0] == '.' || name.compare(0, 9, "wpa_ctrl_") == 0) continue;
            if (found.empty() || name < found) found = name;
        }
        closedir(d);
    }
    return found;
}

// A path must leave room for its closing zero in the fixed array, so one of exactly the array's
// size is refused rather than cut.
bool set_path(sockaddr_un* addr, const std::string& path) {
    *addr = {};
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

int tool_wpa_cli(const ToolCall& call) {
    std::string iface;
    std::string dir = kWpaDefaultCtrlDir;
    int i = 1;
    for (; i < call.argc && call.argv[i][0] == '-'; ++i) {
        const char* a = call.argv[i];
        std::string* out = a[1] == 'i' ? &iface : a[1] == 'p' ? &dir : nullptr;
        // An unknown option is passed over without a value: in "-B x", x becomes the command.
        if (!out) continue;
        if (a[2]) {
            *out = a + 2;
        } else if (i + 1 < call.argc) {
            *out = call.argv[++i];
        }
    }
    if (i >= call.argc) {
        fprintf(stderr, "wpa_cli: this phone's client takes its command on the command line\n");
        return 1;
    }
    const std::string word = call.argv[i];
    // Only the command word is raised to upper case, so scan_results goes out as SCAN_RESULTS;
    // arguments keep their case.
    std::string command;
    for (char c : word) command += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (int j = i + 1; j < call.argc; ++j) command += std::string(" ") + call.argv[j];

    const json wifi = profile_section(call.profile, "wifi");
    if (iface.empty()) {
        iface = first_interface(dir);
        if (!iface.empty()) printf("Selected interface '%s'\n", iface.c_str());
    } else if (value_or(wifi, "selected_line", false)) {
        printf("Selected interface '%s'\n", iface.c_str());
    }
    fflush(stdout);

    const std::string server_path = wpa_ctrl_path(dir, iface);
    sockaddr_un server, local;
    // The reply needs an address to come back to, and the process id keeps clients that run at
    // once apart.
    const std::string local_path = dir + "/wpa_ctrl_" + std::to_string(getpid());
    int fd = -1;
    // Cleared so that a refusal without a failed system call, such as a listed command, is
    // reported as ECONNREFUSED.
    errno = 0;
    bool reached = !iface.empty() && !listed(wifi, word) && set_path(&server, server_path) &&
                   set_path(&local, local_path);
    if (reached) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A file left under a reused process id would make bind fail.
        unlink(local_path.c_str());
        reached = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                  connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
    }
    if (!reached) {
        fprintf(stderr, "wpa_cli: cannot reach the supplicant of '%s' in %s: %s\n", iface.c_str(),
                dir.c_str(), strerror(errno ? errno : ECONNREFUSED));
        if (fd >= 0) close(fd);
        unlink(local_path.c_str());
        return 255;
    }

    int status = 0;
    if (send(fd, command.data(), command.size(), 0) < 0) {
        fprintf(stderr, "wpa_cli: '%s' not sent: %s\n", command.c_str(), strerror(errno));
        status = 255;
    } else {
        pollfd p = {fd, POLLIN, 0};
        static char reply[kWpaReplyMax + 1];
        // A time-out and a failed poll both become -1 here and end in status 254.
        ssize_t n = poll(&p, 1, kReplyWaitMs) == 1 ? recv(fd, reply, kWpaReplyMax, 0) : -1;
        if (n < 0) {
            fprintf(stderr, "wpa_cli: no answer to '%s'\n", command.c_str());
            status = 254;
        } else {
            fwrite(reply, 1, static_cast<size_t>(n), stdout);
        }
    }
    close(fd);
    // Closing a bound Unix socket leaves its file in place.
    unlink(local_path.c_str());
    return status;
}

}  // namespace phonesim
