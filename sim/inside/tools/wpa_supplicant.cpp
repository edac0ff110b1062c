// wpa_supplicant -iIFACE -DDRIVER -cCONF [-d...]: the Wi-Fi supplicant. It needs its
// configuration and the interface's driver, then (the profile's ready_ms later) serves
// its control socket (from the configuration's ctrl_interface) until a client tells it to
// terminate: SCAN starts a scan whose results are there after the profile's scan_ms, SCAN_RESULTS
// lists the networks of the air in the supplicant's tab-separated layout. SSIDs are sent as the
// profile gives them, tabs and line feeds included, the way a broken access point's
// would arrive; the profile's wifi.results replaces the whole answer (with \xNN for
// any byte), the way a broken driver's would.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "host/profile_value.h"
#include "kernel_modules.h"
#include "tool.h"
#include "wpa_ctrl.h"

namespace phonesim {

namespace {

using nlohmann::json;

// "-iwlan0" or "-i wlan0".
bool option(int argc, char** argv, int* i, char letter, std::string* out) {
    const char* a = argv[*i];
    if (a[0] != '-' || a[1] != letter) return false;
    if (a[2]) {
        *out = a + 2;
    } else if (*i + 1 < argc) {
        *out = argv[++*i];
    }
    return true;
}

bool listed(const json& wifi, const char* what) {
    auto fail = wifi.find("fail");
    if (fail == wifi.end() || !fail->is_array()) return false;
    for (const json& f : *fail)
        if (f.is_string() && f.get<std::string>() == what) return true;
    return false;
}

// The control directory of a configuration: "ctrl_interface=DIR" or
// "ctrl_interface=DIR=/path GROUP=wifi".
std::string control_dir(const std::string& conf) {
    std::istringstream in(conf);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, 15, "ctrl_interface=") != 0) continue;
        std::string v = line.substr(15);
        if (v.compare(0, 4, "DIR=") == 0) v = v.substr(4);
        return v.substr(0, v.find(' '));
    }
    return kWpaDefaultCtrlDir;
}

json air_networks(const json& wifi) {
    std::ifstream in("/dev/.phonesim/wifi-air.json");
    json air = json::parse(in, nullptr, false);
    if (air.is_object() && air.contains("networks") && air["networks"].is_array())
        return air["networks"];
    return wifi.contains("networks") && wifi["networks"].is_array() ? wifi["networks"]
                                                                    : json::array();
}

// "\xNN" stands for the byte NN; everything else is as it stands.
std::string unescaped(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hex_digit(text[i + 2]) >= 0 && hex_digit(text[i + 3]) >= 0) {
            out += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string scan_results(const json& wifi) {
    auto given = wifi.find("results");
    if (given != wifi.end() && given->is_string()) return unescaped(given->get<std::string>());
    std::string out = kWpaScanHeader;
    int i = 0;
    for (const json& n : air_networks(wifi)) {
        char bssid[18];
        snprintf(bssid, sizeof bssid, "02:76:6c:6d:72:%02x", static_cast<unsigned>(i++ & 0xFF));
        out += value_or<std::string>(n, "bssid", bssid) + "\t" +
               std::to_string(value_or(n, "frequency", 2437)) + "\t" +
               std::to_string(value_or(n, "signal", -50)) + "\t" +
               value_or<std::string>(n, "flags", "[ESS]") + "\t" +
               value_or<std::string>(n, "ssid", "") + "\n";
    }
    return out;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int tool_wpa_supplicant(const ToolCall& call) {
    std::string iface, driver, conf_path, ignored;
    for (int i = 1; i < call.argc; ++i) {
        if (option(call.argc, call.argv, &i, 'i', &iface) ||
            option(call.argc, call.argv, &i, 'D', &driver) ||
            option(call.argc, call.argv, &i, 'c', &conf_path))
            continue;
    }
    if (iface.empty() || conf_path.empty()) {
        fprintf(stderr, "usage: wpa_supplicant -iIFACE -DDRIVER -cCONFIG [-d]\n");
        return 1;
    }
    const json wifi = profile_section(call.profile, "wifi");
    if (listed(wifi, "wpa_supplicant")) {
        fprintf(stderr, "wpa_supplicant: %s: the driver does not answer\n", iface.c_str());
        return 255;
    }
    std::ifstream conf_in(conf_path);
    if (!conf_in) {
        fprintf(stderr, "wpa_supplicant: cannot read configuration %s: %s\n", conf_path.c_str(),
                strerror(errno));
        return 255;
    }
    std::stringstream conf;
    conf << conf_in.rdbuf();
    const std::string module = value_or<std::string>(wifi, "driver", "ittiam");
    std::vector<LoadedModule> loaded = loaded_modules();
    if (find_module(loaded, module) == loaded.end()) {
        fprintf(stderr, "wpa_supplicant: %s: no such interface (%s is not loaded)\n", iface.c_str(),
                module.c_str());
        return 255;
    }

    // A supplicant takes its time to bring the interface up before it serves its
    // socket; until then every client is refused.
    const int ready_ms = value_or(wifi, "ready_ms", 0);
    if (ready_ms > 0) usleep(static_cast<useconds_t>(ready_ms) * 1000);

    const std::string path = wpa_ctrl_path(control_dir(conf.str()), iface);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "wpa_supplicant: control socket path too long: %s\n", path.c_str());
        return 255;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 255;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        fprintf(stderr, "wpa_supplicant: %s is served by another supplicant already\n",
                path.c_str());
        close(fd);
        return 255;
    }
    close(fd);
    unlink(path.c_str());  // left by a supplicant that did not end in order
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "wpa_supplicant: cannot create control socket %s: %s\n", path.c_str(),
                strerror(errno));
        if (fd >= 0) close(fd);
        return 255;
    }

    const int scan_ms = value_or(wifi, "scan_ms", 300);
    // When the first scan's results are there; from then on the supplicant keeps what
    // it has seen, and later scans only add to it.
    long long scan_done = -1;
    static char buf[kWpaReplyMax];
    for (;;) {
        sockaddr_un from = {};
        socklen_t from_len = sizeof from;
        ssize_t n =
            recvfrom(fd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        std::string command(buf, static_cast<size_t>(n));
        while (!command.empty() && (command.back() == '\n' || command.back() == ' '))
            command.pop_back();
        std::string reply;
        bool terminate = false;
        if (command == "PING") {
            reply = "PONG\n";
        } else if (command == "SCAN") {
            if (scan_done < 0) scan_done = now_ms() + scan_ms;
            reply = "OK\n";
        } else if (command == "SCAN_RESULTS") {
            reply = scan_done >= 0 && now_ms() >= scan_done ? scan_results(wifi) : kWpaScanHeader;
        } else if (command == "TERMINATE") {
            reply = "OK\n";
            terminate = true;
        } else {
            reply = "UNKNOWN COMMAND\n";
        }
        if (reply.size() > kWpaReplyMax) reply.resize(kWpaReplyMax);
        sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        if (terminate) break;
    }
    close(fd);
    unlink(path.c_str());
    return 0;
}

}  // namespace phonesim
