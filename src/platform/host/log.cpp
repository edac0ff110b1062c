// Host log sink: logcat's threadtime layout on standard error, one write per record
// so that records of different threads never interleave.
#include "platform/log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace {

char priority_letter(int prio) {
    switch (prio) {
        case 2: return 'V';
        case 3: return 'D';
        case 4: return 'I';
        case 5: return 'W';
        case 6: return 'E';
        case 7: return 'F';
        default: return '?';
    }
}

}  // namespace

void log_print(int prio, const char* tag, const char* fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    size_t len = strnlen(msg, sizeof msg);
    // logcat shows no empty trailing lines.
    while (len > 0 && (msg[len - 1] == '\n' || msg[len - 1] == '\r')) msg[--len] = '\0';

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char head[96];
    int hn = snprintf(head, sizeof head, "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c %-8s: ",
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                      static_cast<int>(tv.tv_usec / 1000), static_cast<int>(getpid()),
                      static_cast<int>(syscall(SYS_gettid)), priority_letter(prio),
                      tag ? tag : "");
    if (hn < 0) return;

    // Every line of the message carries the header, as logcat prints it.
    char out[4096];
    size_t o = 0;
    const char* line = msg;
    do {
        const char* nl = strchr(line, '\n');
        size_t ll = nl ? static_cast<size_t>(nl - line) : strlen(line);
        if (o + static_cast<size_t>(hn) + ll + 1 >= sizeof out) break;
        memcpy(out + o, head, hn);
        o += hn;
        memcpy(out + o, line, ll);
        o += ll;
        out[o++] = '\n';
        line = nl ? nl + 1 : nullptr;
    } while (line);
    ssize_t unused = write(STDERR_FILENO, out, o);
    (void)unused;
}
