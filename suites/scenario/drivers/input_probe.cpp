// Asks every event node of the emulated phone what the program asks of it, and
// writes the answers to the file named by the first argument, one line per answer.
// With a second argument NODE it then opens NODE twice (the second time without
// blocking), creates ARG1.ready and records the first two events of each descriptor.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A refused name or axis range is written with its errno and the next question still follows, but
// a node that cannot be opened gives just the one line.
void probe(FILE* out, const std::string& node) {
    std::string path = "/dev/input/" + node;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        fprintf(out, "%s open errno=%d\n", node.c_str(), errno);
        return;
    }
    char name[128] = {0};
    int n = ioctl(fd, EVIOCGNAME(127), name);
    if (n < 0)
        fprintf(out, "%s name errno=%d\n", node.c_str(), errno);
    else
        fprintf(out, "%s name %d %s\n", node.c_str(), n, name);
    char four[8];
    // The # filling shows how many bytes the device wrote: one that copies four bytes of
    // "abcdefgh" leaves "abcd####". As there may be no terminator, %.8s stops the print at the
    // buffer's end.
    memset(four, '#', sizeof four);
    n = ioctl(fd, EVIOCGNAME(4), four);
    if (n >= 0) fprintf(out, "%s name4 %d %.8s\n", node.c_str(), n, four);
    for (int axis : {ABS_MT_POSITION_X, ABS_MT_POSITION_Y}) {
        input_absinfo info;
        if (ioctl(fd, EVIOCGABS(axis), &info) == 0)
            fprintf(out, "%s abs %#x %d %d\n", node.c_str(), axis, info.minimum, info.maximum);
        else
            fprintf(out, "%s abs %#x errno=%d\n", node.c_str(), axis, errno);
    }
    int version = 0;
    if (ioctl(fd, EVIOCGVERSION, &version) == 0) fprintf(out, "%s version %#x\n", node.c_str(), version);
    int grab = 1;
    // A granted grab writes no line. The close below gives it back, so it does not keep events
    // from the descriptors main opens later.
    if (ioctl(fd, EVIOCGRAB, &grab) != 0) fprintf(out, "%s grab errno=%d\n", node.c_str(), errno);
    close(fd);
}

void record_two(FILE* out, const char* label, int fd) {
    for (int i = 0; i < 2; ++i) {
        pollfd pfd{fd, POLLIN, 0};
        // Waiting in poll lets the non-blocking descriptor be read like the other one. Each of the
        // two events has its own 60 s.
        if (poll(&pfd, 1, 60000) != 1) {
            fprintf(out, "%s timeout\n", label);
            return;
        }
        input_event ev;
        ssize_t got = read(fd, &ev, sizeof ev);
        fprintf(out, "%s read %zd %d %d %d\n", label, got, ev.type, ev.code, ev.value);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    FILE* out = fopen(argv[1], "w");
    if (!out) return 2;
    std::vector<std::string> nodes;
    if (DIR* dir = opendir("/dev/input")) {
        while (dirent* e = readdir(dir))
            if (strncmp(e->d_name, "event", 5) == 0) nodes.push_back(e->d_name);
        closedir(dir);
    }
    // readdir promises no order, so the names are sorted to make the output repeatable. They sort
    // as text: event10 comes before event2.
    std::sort(nodes.begin(), nodes.end());
    for (const std::string& node : nodes) probe(out, node);
    if (argc > 2) {
        std::string path = std::string("/dev/input/") + argv[2];
        int a = open(path.c_str(), O_RDONLY);
        int b = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (a < 0 || b < 0) {
            fprintf(out, "open failed errno=%d\n", errno);
        } else {
            input_event ev;
            if (read(b, &ev, sizeof ev) < 0) fprintf(out, "nonblocking errno=%d\n", errno);
            // By the time the ready file appears the answers are on disk and both descriptors are
            // open, so events sent after it can reach a and b.
            fflush(out);
            FILE* ready = fopen((std::string(argv[1]) + ".ready").c_str(), "w");
            if (ready) fclose(ready);
            record_two(out, "a", a);
            record_two(out, "b", b);
        }
    }
    fclose(out);
    return 0;
}
