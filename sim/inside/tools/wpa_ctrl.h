// The supplicant's control interface as the emulated wpa_supplicant and wpa_cli speak
// it: a datagram socket named after the interface in the control directory; a client
// sends one command from a socket of its own there and gets one reply.
#pragma once

#include <string>

namespace phonesim {

constexpr const char* kWpaDefaultCtrlDir = "/data/misc/wifi/sockets";
constexpr size_t kWpaReplyMax = 16384;
// What a scan_results reply begins with.
constexpr const char* kWpaScanHeader = "bssid / frequency / signal level / flags / ssid\n";

inline std::string wpa_ctrl_path(const std::string& dir, const std::string& iface) {
    return dir + "/" + iface;
}

}  // namespace phonesim
