// What the preload shim and the device server say to each other over the server's
// SOCK_SEQPACKET socket (/dev/.phonesim/devices.sock). Every message is one
// WireHeader followed by `size` bytes of payload; every request gets one reply.
//
// A process of the phone keeps one control connection per thread for opens of File
// routes, ioctls, closes and system calls. An open of a Stream route is a connection
// of its own: its first message is the open, the reply gives the open's id, and from
// then on the connection carries the device's data to the program and the program's
// writes to the device.
//
// The route table (/dev/.phonesim/routes) is text, one entry a line:
//   route DEVICE ROUTE file|stream PATH     a path the shim hands to a device
//   ioctl REQUEST SIZE DIR                  a request whose number does not encode
//                                           its argument (hex request, DIR 0..3)
//   call DEVICE NAME                        a system call a device answers
//   overlay DIR                             a directory served from OVERLAY_DIR + DIR
#pragma once

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>

namespace phonesim {

constexpr const char* DEVICE_SOCKET_NAME = "devices.sock";
constexpr const char* ROUTES_FILE_NAME = "routes";
constexpr const char* OVERLAY_DIR = "/dev/.phonesim/overlay";  // as the phone sees it

enum WireOp : uint32_t {
    WIRE_OPEN = 1,   // payload: the path
    WIRE_IOCTL = 2,  // payload: the argument's bytes
    WIRE_CLOSE = 3,
    WIRE_CALL = 4,   // payload: the call's name
};

// Reply flags.
constexpr uint32_t WIRE_PASS = 1;         // not the device's: the real ioctl runs
constexpr uint32_t WIRE_END_PROCESS = 2;  // the calling process ends now

struct WireHeader {
    uint32_t op;
    uint32_t device;   // open, call: the device's index in the route table
    uint32_t route;    // open: the route's index within its device
    uint32_t open_id;  // ioctl, close; the reply to an open
    int32_t flags;     // open: the open's flags (wire_open_flags); replies: WIRE_PASS,
                       // WIRE_END_PROCESS
    int32_t pid;       // the calling process
    uint64_t request;  // ioctl
    uint64_t value;    // ioctl: the argument itself; call: its argument
    int32_t result;    // replies
    int32_t error;     // replies: errno when result is -1
    uint32_t size;     // payload bytes after the header
    uint32_t dir;      // ioctl: _IOC_READ and _IOC_WRITE bits of the argument
};
// The same bytes in the host's phone-sim and in the shim of a 32-bit ARM program.
static_assert(sizeof(WireHeader) == 56, "the shim and the device server share this layout");

// An open's flags travel in one numbering whatever the build of the process that
// opened: Linux's generic one, which x86-64 has. 32-bit ARM numbers four flags
// otherwise (its O_DIRECTORY is the generic O_DIRECT, its O_LARGEFILE the generic
// O_NOFOLLOW); the others are the same on both.
constexpr int32_t WIRE_O_DIRECT = 040000;
constexpr int32_t WIRE_O_LARGEFILE = 0100000;
constexpr int32_t WIRE_O_DIRECTORY = 0200000;
constexpr int32_t WIRE_O_NOFOLLOW = 0400000;

struct WireOpenFlag {
    int local;  // this build's number (0 where the C library has none: O_LARGEFILE)
    int32_t wire;
};
constexpr WireOpenFlag WIRE_OPEN_FLAGS[] = {
    {O_DIRECT, WIRE_O_DIRECT},
    {O_LARGEFILE, WIRE_O_LARGEFILE},
    {O_DIRECTORY, WIRE_O_DIRECTORY},
    {O_NOFOLLOW, WIRE_O_NOFOLLOW},
};

// The flags of an open of this build as the wire carries them, and back.
constexpr int32_t wire_open_flags(int flags) {
    int32_t wire = flags;
    for (const WireOpenFlag& f : WIRE_OPEN_FLAGS) wire &= ~f.local;
    for (const WireOpenFlag& f : WIRE_OPEN_FLAGS)
        if (f.local && (flags & f.local)) wire |= f.wire;
    return wire;
}
constexpr int local_open_flags(int32_t wire) {
    int flags = wire;
    for (const WireOpenFlag& f : WIRE_OPEN_FLAGS) flags &= ~f.wire;
    for (const WireOpenFlag& f : WIRE_OPEN_FLAGS)
        if (wire & f.wire) flags |= f.local;
    return flags;
}
static_assert(local_open_flags(wire_open_flags(O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK |
                                               O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW)) ==
                  (O_WRONLY | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW),
              "the wire keeps every flag of an open");

// The largest ioctl argument (_IOC_SIZE's limit) and path, with room to spare.
constexpr size_t WIRE_MAX_PAYLOAD = 16384 + 4096;

}  // namespace phonesim
