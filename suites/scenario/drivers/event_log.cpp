// Reads an event node of the emulated phone as a program would and writes each event
// to a file: "event_log NODE OUT COUNT" opens /dev/input/NODE, creates OUT.ready, then
// writes "TYPE CODE VALUE" a line until COUNT events have come or none has for 3 s.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    if (argc != 4) return 100;
    const std::string node = std::string("/dev/input/") + argv[1];
    const long count = strtol(argv[3], nullptr, 10);
    int fd = open(node.c_str(), O_RDONLY);
    if (fd < 0) return 101;
    FILE* out = fopen(argv[2], "w");
    if (!out) return 102;
    FILE* ready = fopen((std::string(argv[2]) + ".ready").c_str(), "w");
    if (!ready) return 103;
    fclose(ready);
    for (long n = 0; n < count;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) <= 0) break;
        input_event ev;
        if (read(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) break;
        fprintf(out, "%d %d %d\n", ev.type, ev.code, ev.value);
        ++n;
    }
    fclose(out);
    close(fd);
    return 0;
}
