// The emulated phone's adb endpoint: a TCP listener on 127.0.0.1 that answers adb's
// host server as a phone's daemon with authentication off does (`adb connect`). Its
// services run inside the phone, as the phone's own processes: shell (the shell
// protocol, or raw), exec, sync (the phone's adbd tool), root and reboot (a power
// cycle of the phone).
//
// Each connection is served on a thread of its own; a malformed, oversized or
// out-of-order message ends that connection alone. Connections, streams and payloads
// are bounded.
#pragma once

#include <memory>
#include <string>

namespace phonesim {

class Phone;

// Debian's adb server looks for emulators on 5555-5585 (console and adb ports in
// pairs) and lists a phone it finds there a second time, as emulator-N, so adb
// without -s fails. The warning for adb ports first to last when they reach into that
// range; empty when they do not.
inline std::string adb_emulator_range_warning(int first, int last) {
    constexpr int kFirst = 5555, kLast = 5585;
    if (first <= 0 || first > kLast || last < kFirst) return "";
    const std::string ports =
        first == last ? "port " + std::to_string(first)
                      : "ports " + std::to_string(first) + "-" + std::to_string(last);
    return "warning: adb " + ports + (first == last ? " lies in " : " reach into ") +
           std::to_string(kFirst) + "-" + std::to_string(kLast) +
           ", where Debian's adb server also lists a phone as an emulator (twice in adb "
           "devices, and adb without -s fails): choose a port outside it";
}

class AdbServer {
  public:
    explicit AdbServer(Phone& phone);
    ~AdbServer();
    AdbServer(const AdbServer&) = delete;
    AdbServer& operator=(const AdbServer&) = delete;

    // Listens on 127.0.0.1:port (0: a free port). False with the reason when the port
    // is taken or cannot be had.
    bool start(int port, std::string* error);
    int port() const;
    // Ends every connection and its services, and stops listening.
    void stop();

    static constexpr int kMaxConnections = 8;
    static constexpr int kMaxStreams = 32;  // at once, on one connection

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace phonesim
