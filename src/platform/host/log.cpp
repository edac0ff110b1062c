// Host log sink: logcat's threadtime layout, one write per record so that records of
// different threads never interleave. Records go to the log device /dev/log/main
// where the phone has one, as the platform's own log does, so that nothing else the
// program prints can pass for a record; elsewhere they go to standard error.
#include "platform/log.h"

#include <fcntl.h>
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

// The log device, opened once; standard error when there is none.
int log_fd() {
    static const int s_fd = [] {
        int fd = open("/dev/log/main", O_WRONLY | O_CLOEXEC);
        return fd >= 0 ? fd : STDERR_FILENO;
    }();
    return s_fd;
}

// The process and thread ids of the record head, asked of the kernel once each: a
// record costs one system call, its write.
int process_id() {
    static const int s_pid = static_cast<int>(getpid());
    return s_pid;
}

int thread_id() {
    static thread_local const int t_tid = static_cast<int>(syscall(SYS_gettid));
    return t_tid;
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
                      static_cast<int>(tv.tv_usec / 1000), process_id(), thread_id(), priority_letter(prio),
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
    ssize_t unused = write(log_fd(), out, o);
    (void)unused;
}
