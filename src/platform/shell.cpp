#include "platform/shell.h"

#include <stdlib.h>
#include <sys/wait.h>

// Through the C library's system(), which knows where the platform keeps its shell
// (/system/bin/sh on the phone, whose C library has no posix_spawn).
int shell_run(const char* command) {
    if (!command) return -1;
    int status = system(command);
    if (status == -1) return -1;
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        // system() reports a shell it could not start as the status 127, the same as a
        // command the shell did not find; asking whether there is a shell tells them apart.
        if (code == 127 && system(nullptr) == 0) return -1;
        return code;
    }
    // Killed by a signal: the command ran but did not finish normally.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
