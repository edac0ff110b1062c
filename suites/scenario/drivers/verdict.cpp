// Brings the user interface up and puts the verdict prompt on the screen ROUNDS
// times (argument 1, default 1). Each answer is logged and appended to
// /data/verdicts, one a line, so that a scenario can follow from outside the phone.
// Standard error is copied to /data/verdict.log as well: the prompt's own log shows
// which keys it has taken, so a scenario knows when the prompt is waiting.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "graphics/surface.h"
#include "platform/log.h"
#include "ui/menu.h"
#include "ui/screen.h"

namespace {

void write_all(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, static_cast<size_t>(size));
        if (n <= 0) return;
        data += n;
        size -= n;
    }
}

// Standard error goes on to where it went before (sanitizer reports included) and
// into path.
bool tee_stderr(const char* path) {
    int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int out = dup(STDERR_FILENO);
    int p[2];
    if (log < 0 || out < 0 || pipe2(p, O_CLOEXEC) != 0) return false;
    if (dup2(p[1], STDERR_FILENO) < 0) return false;
    close(p[1]);
    std::thread([in = p[0], out, log] {
        char buf[1024];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            write_all(out, buf, n);
            write_all(log, buf, n);
        }
    }).detach();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 1;
    // Without the phone's log device the prompt's log goes to standard error too.
    unlink("/dev/log/main");
    if (!tee_stderr("/data/verdict.log")) {
        perror("/data/verdict.log");
        return 1;
    }
    ui_setup();
    ui_set_text_visible(1);
    for (int round = 1; round <= rounds; ++round) {
        char line[32];
        snprintf(line, sizeof line, "round %d", round);
        ui_clear_screen();
        ui_put_text(2, 0, line);
        LOGD("verdict prompt round %d: asking\n\n", round);
        Verdict verdict = ui_ask_verdict("成功", "失败", "返回");
        LOGD("verdict prompt round %d: %d\n\n", round, verdict);
        FILE* out = fopen("/data/verdicts", "a");
        if (!out) {
            perror("/data/verdicts");
            return 1;
        }
        fprintf(out, "%d\n", verdict);
        fclose(out);
    }
    return 0;
}
