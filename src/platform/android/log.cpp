// Android backend of the log: liblog's formatted call. liblog cuts a record to its own
// limit and drops what it cannot deliver, as the program expects of the log.
#include "platform/log.h"

#include <stdarg.h>

void log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
}
