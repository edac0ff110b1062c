// What the device server and the shim's event devices say to each other over the
// server's SOCK_SEQPACKET socket. A client connects, sends the node it opened
// ("event1") as one message, and waits for one InputHello answer; from then on
// every message it receives is one struct input_event of the host's own layout.
#pragma once

#include <stdint.h>

namespace phonesim {

constexpr const char* INPUT_SOCKET_NAME = "input.sock";  // in the phone's state dir
constexpr int INPUT_NODE_MAX = 32;                         // node name, NUL included

struct InputHello {
    int32_t error;  // 0: registered; otherwise the errno the open fails with
};

}  // namespace phonesim
