// Opens the phone's input devices as the program does and answers in the exit
// status: "count [LISTING]" exits with the number of devices in the poll set (the
// listing the opening prints on standard error goes to the file LISTING); "by-name NAME"
// exits 0 when a device of that driver name was opened, 1 when none was found and
// 2 when the descriptor handed back belongs to another device.
#include <linux/input.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "input/input.h"

int main(int argc, char** argv) {
    if ((argc == 2 || argc == 3) && strcmp(argv[1], "count") == 0) {
        if (argc == 3 && !freopen(argv[2], "w", stderr)) return 101;
        input_open_devices();
        return input_fd_count;
    }
    if (argc == 3 && strcmp(argv[1], "by-name") == 0) {
        int fd = input_open_by_name(0, argv[2]);
        if (fd < 0) return 1;
        char name[128] = {};
        int rc =
            ioctl(fd, EVIOCGNAME(sizeof name - 1), name) >= 0 && strcmp(name, argv[2]) == 0 ? 0 : 2;
        close(fd);
        return rc;
    }
    return 100;
}
