// The emulated event devices inside the program's process. An open of an event
// node becomes a fresh client socket of the device server, which then delivers
// every event of that device as one message; the identity ioctls are answered here,
// from the profile, the way the kernel's evdev answers them.
#include "shim/shim_input.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "input_wire.h"
#include "shim/shim.h"

namespace phonesim {

namespace {

constexpr int MAX_TRACKED_FD = 4096;
constexpr int HELLO_TIMEOUT_MS = 30000;
constexpr const char INPUT_DIR[] = "/dev/input/";

// Device index + 1 of each descriptor the shim made, 0 for every other descriptor.
// Opens, ioctls and closes come from any thread of the program.
std::atomic<int> s_device_of_fd[MAX_TRACKED_FD];
// The socket's inode, so a descriptor closed behind the shim's back (fclose of an
// fdopen'ed stream, dup2 over it) and reused for another file is not taken for ours.
std::atomic<unsigned long> s_inode_of_fd[MAX_TRACKED_FD];

unsigned long inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// The profile's event device a path names, or -1. Doubled slashes are allowed, as
// the kernel allows them; anything else that is not "/dev/input/<node>" is not ours.
int device_for_path(const char* path) {
    const char* p = path;
    for (const char* part : {"dev", "input"}) {
        if (*p != '/') return -1;
        while (*p == '/') ++p;
        size_t n = strlen(part);
        if (strncmp(p, part, n) != 0) return -1;
        p += n;
    }
    if (*p != '/') return -1;
    while (*p == '/') ++p;
    if (*p == '\0' || strchr(p, '/')) return -1;
    const Profile& profile = shim_profile();
    for (size_t i = 0; i < profile.input.size(); ++i)
        if (profile.input[i].node == p) return static_cast<int>(i);
    return -1;
}

int fail(int fd, int error) {
    if (fd >= 0) shim_real_close(fd);
    errno = error;
    return -1;
}

int wait_hello(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    int n;
    do {
        n = poll(&pfd, 1, HELLO_TIMEOUT_MS);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return ENODEV;  // the server is gone or stuck: no driver behind the node
    InputHello hello;
    ssize_t got;
    do {
        got = recv(fd, &hello, sizeof hello, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof hello)) return ENODEV;
    return hello.error;
}

// EVIOCGNAME answers as the kernel does: at most len bytes, the NUL only when it
// fits, and the count copied as the result.
int answer_name(const InputDeviceProfile& device, unsigned len, void* arg) {
    if (device.name.empty()) return -ENOENT;
    size_t count = std::min<size_t>(device.name.size() + 1, len);
    memcpy(arg, device.name.c_str(), count);
    return static_cast<int>(count);
}

int answer_abs(const InputDeviceProfile& device, int axis, unsigned size, void* arg) {
    for (const AbsAxis& a : device.abs) {
        if (a.code != axis) continue;
        input_absinfo info;
        memset(&info, 0, sizeof info);
        info.value = a.value;
        info.minimum = a.min;
        info.maximum = a.max;
        memcpy(arg, &info, std::min<size_t>(size, sizeof info));
        return 0;
    }
    return -EINVAL;
}

int answer(const InputDeviceProfile& device, unsigned long request, void* arg) {
    if (request == EVIOCGVERSION) {
        *static_cast<int*>(arg) = EV_VERSION;
        return 0;
    }
    if (request == EVIOCGID) {
        input_id id;
        memset(&id, 0, sizeof id);
        id.bustype = BUS_HOST;
        id.version = 1;
        memcpy(arg, &id, sizeof id);
        return 0;
    }
    if (_IOC_DIR(request) == _IOC_READ) {
        if (_IOC_NR(request) == _IOC_NR(EVIOCGNAME(0)))
            return answer_name(device, _IOC_SIZE(request), arg);
        if ((_IOC_NR(request) & ~ABS_MAX) == _IOC_NR(EVIOCGABS(0)))
            return answer_abs(device, _IOC_NR(request) & ABS_MAX, _IOC_SIZE(request), arg);
    }
    return -ENOTTY;
}

}  // namespace

int shim_input_open(const char* path, int flags) {
    if (!path) return -2;
    const int device = device_for_path(path);
    // Such opens fail on the placeholder node as they would on the real one.
    if (device < 0 || (flags & O_DIRECTORY) || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        return -2;
    const std::string& node = shim_profile().input[static_cast<size_t>(device)].node;
    if (node.size() >= static_cast<size_t>(INPUT_NODE_MAX)) return fail(-1, ENODEV);

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", SHIM_STATE_DIR, INPUT_SOCKET_NAME);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return fail(fd, ENODEV);
    ssize_t sent;
    do {
        sent = send(fd, node.c_str(), node.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(node.size())) return fail(fd, ENODEV);
    if (int error = wait_hello(fd)) return fail(fd, error);
    if (fd >= MAX_TRACKED_FD) return fail(fd, EMFILE);
    if ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return fail(fd, errno);
    s_inode_of_fd[fd].store(inode_of(fd));
    s_device_of_fd[fd].store(device + 1);
    return fd;
}

int shim_input_ioctl(int fd, unsigned long request, void* arg, int* result) {
    if (fd < 0 || fd >= MAX_TRACKED_FD) return 0;
    const int slot = s_device_of_fd[fd].load();
    if (slot == 0) return 0;
    if (inode_of(fd) != s_inode_of_fd[fd].load()) {
        s_device_of_fd[fd].store(0);
        return 0;
    }
    // The descriptor-level requests belong to the socket underneath, as they belong
    // to the file layer for a real node.
    if (request == FIONBIO || request == FIOASYNC || request == FIOCLEX || request == FIONCLEX)
        return 0;
    int rc;
    if (!arg && _IOC_TYPE(request) == 'E')
        rc = -EFAULT;
    else if (_IOC_TYPE(request) == 'E')
        rc = answer(shim_profile().input[static_cast<size_t>(slot - 1)], request, arg);
    else
        rc = -ENOTTY;
    if (rc < 0) {
        errno = -rc;
        *result = -1;
    } else {
        *result = rc;
    }
    return 1;
}

void shim_input_close(int fd) {
    if (fd >= 0 && fd < MAX_TRACKED_FD) s_device_of_fd[fd].store(0);
}

}  // namespace phonesim
