// A threaded program whose fork never reaches its exec: the copy waits for ever, as a
// copy that qemu-user deadlocked at the fork does. The program waits for it and says on
// standard error how it ended: "child ended by signal N" or "child exited N".
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void* idle(void*) {
    for (;;) pause();
    return nullptr;
}

}  // namespace

int main() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, idle, nullptr) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0)
        for (;;) pause();
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return 1;
    if (WIFSIGNALED(status))
        fprintf(stderr, "child ended by signal %d\n", WTERMSIG(status));
    else
        fprintf(stderr, "child exited %d\n", WEXITSTATUS(status));
    return 0;
}
