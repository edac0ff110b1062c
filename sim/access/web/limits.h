// What the web server allows each client, and all of them together.
#pragma once

#include <stddef.h>

namespace phonesim {

struct WebLimits {
    size_t connections = 256;  // served at once; more wait for a free one
    size_t streams = 64;       // event streams at once
    int idle_ms = 5000;        // a connection without a request is closed after this
    int head_ms = 2000;        // a request's head arrives within this of its first byte
    int request_ms = 10000;    // a request's head and body arrive within this
    int write_ms = 5000;       // a client that takes nothing for this long is dropped
    size_t requests = 100;     // requests on one connection before it is closed
    int listen_backlog = 128;  // connections the kernel holds before they are accepted
    size_t workers = 8;        // commands and power requests carried out at once
};

}  // namespace phonesim
