// Android backend of the log: the platform's own entry point.
#include <stdarg.h>
#include <stdio.h>

#include "platform/log.h"

extern "C" int __android_log_write(int prio, const char* tag, const char* text);

void log_print(int prio, const char* tag, const char* fmt, ...) {
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    __android_log_write(prio, tag, msg);
}
