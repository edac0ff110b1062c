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
