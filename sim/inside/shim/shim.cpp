// The preload shim. Opens of a routed path are announced to their device (File
// routes: the real file is then opened; Stream routes: the open becomes a connection
// of the device server). Ioctls on such descriptors, and the power-off call, go to the
// device over a control connection that each thread keeps to the server.
#include "shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "devices/wire.h"

namespace phonesim {

namespace {

constexpr int MAX_TRACKED_FD = 4096;
constexpr int REPLY_TIMEOUT_MS = 30000;

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

// The next definition of a C library call after ours, looked up once. Every thread
// finds the same address, so a race only repeats the lookup.
template <typename Fn>
Fn next_symbol(std::atomic<Fn>* slot, const char* name) {
    Fn f = slot->load(std::memory_order_relaxed);
    if (!f) {
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot->store(f, std::memory_order_relaxed);
    }
    return f;
}

std::atomic<OpenFn> s_real_open{nullptr};
std::atomic<OpenatFn> s_real_openat{nullptr};
std::atomic<CloseFn> s_real_close{nullptr};
std::atomic<IoctlFn> s_real_ioctl{nullptr};

OpenFn real_open_fn() { return next_symbol(&s_real_open, "open"); }
OpenatFn real_openat_fn() { return next_symbol(&s_real_openat, "openat"); }
CloseFn real_close_fn() { return next_symbol(&s_real_close, "close"); }
IoctlFn real_ioctl_fn() { return next_symbol(&s_real_ioctl, "ioctl"); }

bool needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// ---- the route table ------------------------------------------------------------

struct RouteEntry {
    uint32_t device;
    uint32_t route;
    bool stream;
    std::string path;
};
struct LegacyEntry {
    unsigned long request;
    uint32_t size;
    uint32_t dir;
};
struct CallEntry {
    uint32_t device;
    std::string name;
};
struct Routes {
    std::vector<std::string> tops;  // "/dev/", "/sys/": the top directories routes lie in
    std::vector<std::string> overlays;  // "/proc/asound"
    std::vector<RouteEntry> routes;
    std::vector<LegacyEntry> legacy;
    std::vector<CallEntry> calls;
};

Routes load_routes() {
    Routes r;
    std::string path = std::string(SHIM_STATE_DIR) + "/" + ROUTES_FILE_NAME;
    int fd = real_open_fn()(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return r;  // no phone around us: nothing is routed
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    real_close_fn()(fd);
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        start = nl + 1;
        char kind[16], mode[16];
        unsigned a = 0, b = 0, c = 0;
        unsigned long req = 0;
        int used = 0;
        if (sscanf(line.c_str(), "route %u %u %15s %n", &a, &b, mode, &used) == 3 && used > 0) {
            r.routes.push_back({a, b, strcmp(mode, "stream") == 0, line.substr(used)});
            const std::string& path = r.routes.back().path;
            std::string top = path.substr(0, path.find('/', 1) + 1);
            bool known = false;
            for (const std::string& t : r.tops) known = known || t == top;
            if (!known) r.tops.push_back(top);
        } else if (sscanf(line.c_str(), "ioctl %lx %u %u", &req, &b, &c) == 3) {
            r.legacy.push_back({req, b, c});
        } else if (line.compare(0, 8, "overlay ") == 0 && line.size() > 9) {
            r.overlays.push_back(line.substr(8));
            std::string top = r.overlays.back().substr(0, r.overlays.back().find('/', 1) + 1);
            bool known = false;
            for (const std::string& t : r.tops) known = known || t == top;
            if (!known) r.tops.push_back(top);
        } else if (sscanf(line.c_str(), "call %u %n", &a, &used) == 1 && used > 0) {
            r.calls.push_back({a, line.substr(used)});
        } else {
            (void)kind;
        }
    }
    return r;
}

const Routes& routes() {
    static const Routes* const s_routes = new Routes(load_routes());
    return *s_routes;
}

// ---- paths -----------------------------------------------------------------------

// Lexically normalises an absolute path ("//", "." and ".." collapsed); symbolic links
// are left as they are, like the program's own fixed paths.
std::string normalise(const std::string& path) {
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') i++;
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
            continue;
        }
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// The absolute path an open of (dirfd, path) names; empty when it cannot be told.
std::string resolve_path(int dirfd, const char* path) {
    if (!path) return {};
    if (path[0] == '/') return normalise(path);
    std::string base;
    if (dirfd == AT_FDCWD) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd)) return {};
        base = cwd;
    } else {
        char link[64];
        char target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) return {};
        target[n] = '\0';
        base = target;
    }
    return normalise(base + "/" + path);
}

// ---- descriptors of ours -----------------------------------------------------------

// Open id of each descriptor the shim announced (0: not ours), and the file's inode,
// so a descriptor closed behind the shim's back (fclose of an fdopen'ed stream, dup2
// over it) and reused for another file is not taken for ours.
std::atomic<uint32_t> s_open_of_fd[MAX_TRACKED_FD];
std::atomic<bool> s_stream_fd[MAX_TRACKED_FD];
std::atomic<unsigned long> s_inode_of_fd[MAX_TRACKED_FD];

unsigned long inode_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

void track(int fd, uint32_t open_id, bool stream) {
    s_inode_of_fd[fd].store(inode_of(fd));
    s_stream_fd[fd].store(stream);
    s_open_of_fd[fd].store(open_id);
}

uint32_t open_of_fd(int fd) {
    if (fd < 0 || fd >= MAX_TRACKED_FD) return 0;
    uint32_t id = s_open_of_fd[fd].load();
    if (id && inode_of(fd) != s_inode_of_fd[fd].load()) {
        s_open_of_fd[fd].store(0);
        return 0;
    }
    return id;
}

// ---- talking to the server -----------------------------------------------------------

int connect_server() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", SHIM_STATE_DIR, DEVICE_SOCKET_NAME);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        real_close_fn()(fd);
        return -1;
    }
    return fd;
}

// One request and its reply, sent from and read into the caller's buffers as they are.
// Returns false when the server is gone or does not answer in REPLY_TIMEOUT_MS: a
// control connection has that as its receive timeout (timed), another is polled.
// An open's reply may carry a descriptor to use in place of the connection
// (passed_fd, -1 when it carries none).
bool exchange(int fd, WireHeader* h, const void* payload, void* reply_payload, size_t reply_room,
              size_t* reply_size = nullptr, bool timed = false, int* passed_fd = nullptr) {
    const size_t size = h->size > WIRE_MAX_PAYLOAD ? WIRE_MAX_PAYLOAD : h->size;
    h->size = static_cast<uint32_t>(size);
    iovec out[2] = {{h, sizeof *h}, {const_cast<void*>(payload), size}};
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = out;
    m.msg_iovlen = size ? 2 : 1;
    ssize_t n;
    do {
        n = sendmsg(fd, &m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof *h + size)) return false;
    if (!timed) {
        pollfd pfd{fd, POLLIN, 0};
        do {
            n = poll(&pfd, 1, REPLY_TIMEOUT_MS);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // the server is stuck: as if the driver were gone
    }
    // What does not fit the caller's room is cut off, as a reply never holds more than
    // the request's argument.
    WireHeader reply;
    iovec in[2] = {{&reply, sizeof reply}, {reply_payload, reply_payload ? reply_room : 0}};
    m.msg_iov = in;
    m.msg_iovlen = reply_payload && reply_room ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (passed_fd) {
        *passed_fd = -1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
    }
    do {
        n = recvmsg(fd, &m, passed_fd ? MSG_CMSG_CLOEXEC : 0);
    } while (n < 0 && errno == EINTR);
    if (passed_fd && n >= 0) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
                c->cmsg_len != CMSG_LEN(sizeof(int)))
                continue;
            memcpy(passed_fd, CMSG_DATA(c), sizeof(int));
        }
    }
    if (n < static_cast<ssize_t>(sizeof reply)) {
        if (passed_fd && *passed_fd >= 0) real_close_fn()(*passed_fd);
        return false;
    }
    *h = reply;
    if (reply_size) *reply_size = static_cast<size_t>(n) - sizeof reply;
    return true;
}

// Each thread's control connection, made again in a child process after fork.
struct Control {
    int fd = -1;
    pid_t pid = 0;
    bool timed = false;  // the reply's read has the receive timeout
    ~Control() {
        if (fd >= 0) real_close_fn()(fd);
    }
    int get() {
        pid_t me = getpid();
        if (fd >= 0 && pid == me) return fd;
        if (fd >= 0) real_close_fn()(fd);  // the parent's, inherited over fork
        fd = connect_server();
        pid = me;
        // A stuck server is noticed by the reply's own read, without a poll before it;
        // where the timeout cannot be set, each reply is polled for.
        timeval limit{REPLY_TIMEOUT_MS / 1000, 0};
        timed = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
        return fd;
    }
    void drop() {
        if (fd >= 0) real_close_fn()(fd);
        fd = -1;
    }
};
thread_local Control t_control;

bool control_exchange(WireHeader* h, const void* payload, void* reply_payload, size_t room,
                      size_t* reply_size = nullptr) {
    int fd = t_control.get();
    if (fd < 0) return false;
    if (exchange(fd, h, payload, reply_payload, room, reply_size, t_control.timed)) return true;
    t_control.drop();
    return false;
}

// The phone root's copy of a path under an overlay, or empty.
std::string overlay_for(const std::string& path) {
    for (const std::string& dir : routes().overlays)
        if (path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/'))
            return OVERLAY_DIR + path;
    return {};
}

// Whether a path needs the long way: it may lie under a route or an overlay.
bool maybe_ours(const char* path) {
    if (!path) return false;
    if (path[0] != '/' || strstr(path, "/.") || strstr(path, "//")) return true;
    for (const std::string& top : routes().tops)
        if (strncmp(path, top.c_str(), top.size()) == 0 ||
            strncmp(path, top.c_str(), top.size() - 1) == 0)
            return true;
    return false;
}

const RouteEntry* route_for(const std::string& path) {
    for (const RouteEntry& r : routes().routes)
        if (r.path == path) return &r;
    return nullptr;
}

WireHeader new_request(uint32_t op) {
    WireHeader h;
    memset(&h, 0, sizeof h);
    h.op = op;
    h.pid = getpid();
    return h;
}

int fail(int err) {
    errno = err;
    return -1;
}

int open_stream(const RouteEntry& r, int flags) {
    int fd = connect_server();
    if (fd < 0) return fail(ENODEV);
    WireHeader h = new_request(WIRE_OPEN);
    h.device = r.device;
    h.route = r.route;
    h.flags = wire_open_flags(flags);
    h.size = static_cast<uint32_t>(r.path.size());
    int passed = -1;
    if (!exchange(fd, &h, r.path.data(), nullptr, 0, nullptr, false, &passed)) {
        real_close_fn()(fd);
        return fail(ENODEV);  // no driver behind the node
    }
    if (h.result < 0) {
        if (passed >= 0) real_close_fn()(passed);
        real_close_fn()(fd);
        return fail(h.error);
    }
    // The device's own channel for this open (a log's pipe): it takes the
    // connection's descriptor number, and the connection ends.
    if (passed >= 0) {
        const int rc = dup3(passed, fd, O_CLOEXEC);
        const int err = errno;
        real_close_fn()(passed);
        if (rc < 0) {
            real_close_fn()(fd);
            return fail(err);
        }
    }
    if (fd >= MAX_TRACKED_FD) {
        real_close_fn()(fd);
        return fail(EMFILE);
    }
    if (!(flags & O_CLOEXEC)) fcntl(fd, F_SETFD, 0);
    if ((flags & O_NONBLOCK) && fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        int err = errno;
        real_close_fn()(fd);
        return fail(err);
    }
    track(fd, h.open_id, true);
    return fd;
}

void close_announced(uint32_t open_id) {
    WireHeader h = new_request(WIRE_CLOSE);
    h.open_id = open_id;
    control_exchange(&h, nullptr, nullptr, 0);
}

// The one open path of every hook. opener performs the real open.
template <typename Opener>
int open_hooked(int dirfd, const char* path, int flags, Opener opener) {
    // Fast path: an absolute path outside the top directories of the routes names no
    // device of ours (a "." or ".." in it could, and takes the long way).
    if (!maybe_ours(path)) return opener();
    std::string full = resolve_path(dirfd, path);
    const RouteEntry* r = full.empty() ? nullptr : route_for(full);
    if (!r) {
        std::string copy = overlay_for(full);
        if (!copy.empty()) return real_open_fn()(copy.c_str(), flags, 0);
        return opener();
    }
    if (r->stream) {
        // As with a device node, an open of one that has been removed fails.
        struct stat st;
        if (stat(full.c_str(), &st) != 0) return -1;
        return open_stream(*r, flags);
    }
    WireHeader h = new_request(WIRE_OPEN);
    h.device = r->device;
    h.route = r->route;
    h.flags = wire_open_flags(flags);
    h.size = static_cast<uint32_t>(r->path.size());
    if (!control_exchange(&h, r->path.data(), nullptr, 0)) return opener();  // no server
    if (h.result < 0) return fail(h.error);
    int fd = opener();
    int err = errno;
    if (fd < 0 || fd >= MAX_TRACKED_FD) {
        close_announced(h.open_id);
        errno = err;
        return fd;
    }
    track(fd, h.open_id, false);
    return fd;
}

// How much of an ioctl's argument travels, and which way.
void argument_of(unsigned long request, uint32_t* size, uint32_t* dir) {
    for (const LegacyEntry& e : routes().legacy) {
        if (e.request == request) {
            *size = e.size;
            *dir = e.dir;
            return;
        }
    }
    *size = _IOC_SIZE(request);
    *dir = _IOC_DIR(request);
    if (*dir == _IOC_NONE) *size = 0;
}

int ioctl_hooked(int fd, unsigned long request, void* arg, bool* handled) {
    *handled = false;
    uint32_t open_id = open_of_fd(fd);
    if (!open_id) return 0;
    // The descriptor-level requests belong to the file or socket underneath, as they
    // belong to the file layer for a real node.
    if (request == FIONBIO || request == FIOASYNC || request == FIOCLEX || request == FIONCLEX)
        return 0;
    *handled = true;
    uint32_t size = 0, dir = 0;
    argument_of(request, &size, &dir);
    if (size > WIRE_MAX_PAYLOAD) return fail(EINVAL);
    if (size && !arg) return fail(EFAULT);
    WireHeader h = new_request(WIRE_IOCTL);
    h.open_id = open_id;
    h.request = request;
    h.value = reinterpret_cast<uintptr_t>(arg);
    h.dir = dir;
    h.size = size;
    // The argument travels whole both ways; what the device did not fill comes back
    // as the program gave it.
    char data[WIRE_MAX_PAYLOAD];
    if (size) memcpy(data, arg, size);
    size_t got = 0;
    if (!control_exchange(&h, data, data, size, &got)) return fail(EIO);
    if (h.flags & WIRE_PASS) {
        *handled = false;
        return 0;
    }
    if (size && (dir & _IOC_READ)) memcpy(arg, data, got);
    if (h.result < 0) return fail(h.error);
    return h.result;
}

}  // namespace

}  // namespace phonesim

using phonesim::open_hooked;

// The mode argument that follows flags only when the open may create a file.
#define SHIM_MODE_ARG(flags, mode)                   \
    int mode = 0;                                    \
    if (phonesim::needs_mode(flags)) {               \
        va_list ap;                                  \
        va_start(ap, flags);                         \
        mode = va_arg(ap, int);                      \
        va_end(ap);                                  \
    }

extern "C" {

int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

int open(const char* path, int flags, ...) {
    SHIM_MODE_ARG(flags, mode);
    return open_hooked(AT_FDCWD, path, flags,
                       [&] { return phonesim::real_open_fn()(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    SHIM_MODE_ARG(flags, mode);
    return open_hooked(AT_FDCWD, path, flags,
                       [&] { return phonesim::real_open_fn()(path, flags | O_LARGEFILE, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
    SHIM_MODE_ARG(flags, mode);
    return open_hooked(dirfd, path, flags,
                       [&] { return phonesim::real_openat_fn()(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
    SHIM_MODE_ARG(flags, mode);
    return open_hooked(dirfd, path, flags, [&] {
        return phonesim::real_openat_fn()(dirfd, path, flags | O_LARGEFILE, mode);
    });
}

// The fortified entry points that _FORTIFY_SOURCE builds call instead.
int __open_2(const char* path, int flags) { return open(path, flags); }
int __open64_2(const char* path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char* path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char* path, int flags) { return openat64(dirfd, path, flags); }

int close(int fd) {
    uint32_t open_id = phonesim::open_of_fd(fd);
    if (open_id) {
        bool stream = phonesim::s_stream_fd[fd].load();
        phonesim::s_open_of_fd[fd].store(0);
        // A stream's end is its connection's end; a file's is announced.
        if (!stream) phonesim::close_announced(open_id);
    }
    return phonesim::real_close_fn()(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    bool handled = false;
    int result = phonesim::ioctl_hooked(fd, request, arg, &handled);
    if (handled) return result;
    return phonesim::real_ioctl_fn()(fd, request, arg);
}

// Links and names under an overlay are the phone root's copy.
using ReadlinkFn = ssize_t (*)(const char*, char*, size_t);
using ReadlinkatFn = ssize_t (*)(int, const char*, char*, size_t);

ssize_t readlink(const char* path, char* buf, size_t size) {
    static std::atomic<ReadlinkFn> s_next{nullptr};
    ReadlinkFn next = phonesim::next_symbol(&s_next, "readlink");
    if (phonesim::maybe_ours(path)) {
        std::string copy = phonesim::overlay_for(phonesim::resolve_path(AT_FDCWD, path));
        if (!copy.empty()) return next(copy.c_str(), buf, size);
    }
    return next(path, buf, size);
}

ssize_t readlinkat(int dirfd, const char* path, char* buf, size_t size) {
    static std::atomic<ReadlinkatFn> s_next{nullptr};
    ReadlinkatFn next = phonesim::next_symbol(&s_next, "readlinkat");
    if (phonesim::maybe_ours(path)) {
        std::string copy = phonesim::overlay_for(phonesim::resolve_path(dirfd, path));
        if (!copy.empty()) return next(AT_FDCWD, copy.c_str(), buf, size);
    }
    return next(dirfd, path, buf, size);
}

// The phone's power-off goes to the device that answers it; the real call never
// reaches the kernel of the machine we run on.
int reboot(int cmd) {
    for (const phonesim::CallEntry& c : phonesim::routes().calls) {
        if (c.name != "reboot") continue;
        phonesim::WireHeader h = phonesim::new_request(phonesim::WIRE_CALL);
        h.device = c.device;
        h.value = static_cast<uint32_t>(cmd);
        h.size = static_cast<uint32_t>(c.name.size());
        if (!phonesim::control_exchange(&h, c.name.data(), nullptr, 0)) return phonesim::fail(EIO);
        if (h.flags & phonesim::WIRE_END_PROCESS) _exit(0);
        if (h.result < 0) return phonesim::fail(h.error);
        return h.result;
    }
    return phonesim::fail(EPERM);
}

}  // extern "C"
