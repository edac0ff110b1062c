// Host wake locks: the kernel's wake-lock files, one write of the lock's name each.
#include "platform/wake_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace {

int write_name(const char* path, const char* id) {
    if (!id) return -EINVAL;
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    ssize_t n;
    do {
        n = write(fd, id, strlen(id));
    } while (n < 0 && errno == EINTR);
    int result = n < 0 ? -errno : static_cast<int>(n);
    close(fd);
    return result;
}

}  // namespace

extern "C" int acquire_wake_lock(int lock, const char* id) {
    if (lock != PARTIAL_WAKE_LOCK) return -EINVAL;
    return write_name("/sys/power/wake_lock", id);
}

extern "C" int release_wake_lock(const char* id) {
    return write_name("/sys/power/wake_unlock", id);
}
