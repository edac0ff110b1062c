#include "platform/shell.h"

#include <stdlib.h>
#include <sys/wait.h>

int shell_run(const char* command) {
    int status = system(command);
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Killed by a signal: the command ran but did not finish normally.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
