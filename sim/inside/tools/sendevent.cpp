// sendevent: writes one input event to an event device, which passes it to every
// reader of that device as from the hardware (they see it with the frame's SYN_REPORT,
// as on the phone: "sendevent DEV 0 0 0" ends a frame).
//   sendevent DEVICE TYPE CODE VALUE
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tool.h"

namespace phonesim {

namespace {

// A decimal (or 0x hex) number of the whole word, within lo..hi.
bool number(const char* word, long lo, long hi, long* out) {
    if (!*word) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(word, &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

}  // namespace

int tool_sendevent(const ToolCall& call) {
    if (call.argc != 5) {
        fprintf(stderr, "use: %s device type code value\n", call.argv[0]);
        return 1;
    }
    long type, code, value;
    if (!number(call.argv[2], 0, 0xffff, &type) || !number(call.argv[3], 0, 0xffff, &code) ||
        !number(call.argv[4], INT32_MIN, UINT32_MAX, &value)) {
        fprintf(
            stderr,
            "sendevent: type and code must be numbers from 0 to 65535, value a 32-bit number\n");
        return 1;
    }
    int fd = open(call.argv[1], O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "could not open %s, %s\n", call.argv[1], strerror(errno));
        return 1;
    }
    int version;
    if (ioctl(fd, EVIOCGVERSION, &version) != 0) {
        fprintf(stderr, "could not get driver version for %s, %s\n", call.argv[1], strerror(errno));
        close(fd);
        return 1;
    }
    input_event ev;
    memset(&ev, 0, sizeof ev);
    ev.type = static_cast<uint16_t>(type);
    ev.code = static_cast<uint16_t>(code);
    ev.value = static_cast<int32_t>(static_cast<uint32_t>(value));
    ssize_t n = write(fd, &ev, sizeof ev);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof ev)) {
        fprintf(stderr, "write event failed, %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

}  // namespace phonesim
