// Reads an event node of the emulated phone as a program would and writes each event
// to a file as Android's getevent -t prints it, so that what it wrote is a recording:
// "event_log NODE OUT COUNT [IDLE_MS]" opens /dev/input/NODE, creates OUT.ready, then
// writes "[   SEC.USEC] /dev/input/NODE: TTTT CCCC VVVVVVVV" a line until COUNT events
// have come or none has for IDLE_MS (default 3000).
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) return 100;
    const std::string node = std::string("/dev/input/") + argv[1];
    const long count = strtol(argv[3], nullptr, 10);
    const int idle_ms = argc == 5 ? static_cast<int>(strtol(argv[4], nullptr, 10)) : 3000;
    int fd = open(node.c_str(), O_RDONLY);
    if (fd < 0) return 101;
    FILE* out = fopen(argv[2], "w");
    if (!out) return 102;
    FILE* ready = fopen((std::string(argv[2]) + ".ready").c_str(), "w");
    if (!ready) return 103;
    fclose(ready);
    for (long n = 0; n < count;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, idle_ms) <= 0) break;
        input_event ev;
        if (read(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) break;
        fprintf(out, "[%8ld.%06ld] %s: %04x %04x %08x\n", static_cast<long>(ev.input_event_sec),
                static_cast<long>(ev.input_event_usec), node.c_str(), ev.type, ev.code,
                static_cast<unsigned>(ev.value));
        ++n;
    }
    fclose(out);
    close(fd);
    return 0;
}
