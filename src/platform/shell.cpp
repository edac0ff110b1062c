#include "platform/shell.h"

#include <errno.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;

// Spawned directly rather than through system(), which reports a shell that cannot be
// started as the exit status 127, indistinguishable from a command the shell did not find.
int shell_run(const char* command) {
    if (!command) return -1;
    char sh[] = "sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Killed by a signal: the command ran but did not finish normally.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
