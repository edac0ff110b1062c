// The preload shim, display side: the framebuffer's screen-information and pan ioctls,
// the console's KDSETMODE and the power-off call, answered from the phone's profile.
// The event devices are shim_input.cpp's; this file routes their calls there.
//
// Nothing here may assume the program is C++ or uses threads: the shim is preloaded
// into every process of the phone (the program, its shell commands, test suites).
#include "shim/shim.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/reboot.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "shim/shim_input.h"

namespace phonesim {

namespace {

// FD_OTHER has to stay zero: the table below starts zeroed, so a descriptor nobody has tracked is
// passed through.
enum FdKind : unsigned char { FD_OTHER = 0, FD_FB = 1, FD_TTY = 2 };

// Descriptors above this are never the program's devices; they are passed through.
constexpr int kMaxTrackedFd = 4096;
// Written by track() after an open and in close(), read by ioctl() to choose the handler. Atomic
// because the program's threads may open and close at the same time.
std::atomic<unsigned char> s_fd_kind[kMaxTrackedFd];

constexpr const char kFbPath[] = "/dev/graphics/fb0";
constexpr const char kTtyPath[] = "/dev/tty0";
// An array rather than a pointer, so that sizeof minus one gives the prefix length in
// open_hooked().
constexpr const char kInputDir[] = "/dev/input/";

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);

// The next definition of a C library call after ours, looked up once. Every thread
// finds the same address, so a race only repeats the lookup.
template <typename Fn>
Fn next_symbol(std::atomic<Fn>* slot, const char* name) {
    // Relaxed order is enough, because the address stands alone and no other data is published
    // along with it.
    Fn f = slot->load(std::memory_order_relaxed);
    if (!f) {
        // RTLD_NEXT starts the search after this library. An ordinary lookup could find our own
        // hook, which would then call itself without end.
        f = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        slot->store(f, std::memory_order_relaxed);
    }
    return f;
}

// Constant-initialised, so a hook called before this library's initialisers have run reads null
// here and simply does the lookup.
std::atomic<OpenFn> s_real_open{nullptr};
std::atomic<OpenatFn> s_real_openat{nullptr};
std::atomic<CloseFn> s_real_close{nullptr};
std::atomic<IoctlFn> s_real_ioctl{nullptr};

OpenFn real_open_fn() { return next_symbol(&s_real_open, "open"); }
OpenatFn real_openat_fn() { return next_symbol(&s_real_openat, "openat"); }
CloseFn real_close_fn() { return next_symbol(&s_real_close, "close"); }
IoctlFn real_ioctl_fn() { return next_symbol(&s_real_ioctl, "ioctl"); }

// O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a plain directory open
// would otherwise seem to carry a mode.
bool needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

// Lexically normalises an absolute path ("//", "." and ".." collapsed); symbolic links
// are left as they are, like the program's own fixed paths.
std::string normalise(const std::string& path) {
    // Stays either empty or "/a/b" without a trailing slash, so "/dev//graphics/./fb0" comes out
    // as "/dev/graphics/fb0" and can be compared as a plain string.
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') i++;
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        // Drops the last component. At the root there is none, out stays empty, and "/../dev/tty0"
        // gives "/dev/tty0".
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
    // An empty result matches no device, so open_hooked() hands the null path to the real call,
    // which reports the error.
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
        // The kernel shows each open descriptor as a link to its file, which gives the directory
        // that a relative openat() starts from.
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        // readlink() adds no terminator, so one byte is held back for the NUL written below.
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) return {};
        target[n] = '\0';
        base = target;
    }
    return normalise(base + "/" + path);
}

FdKind kind_of_path(const std::string& path) {
    if (path == kFbPath) return FD_FB;
    if (path == kTtyPath) return FD_TTY;
    return FD_OTHER;
}

void track(int fd, FdKind kind) {
    // The range check also lets close(-1) come through here without touching the table.
    if (fd >= 0 && fd < kMaxTrackedFd) s_fd_kind[fd].store(kind, std::memory_order_relaxed);
}

FdKind kind_of_fd(int fd) {
    if (fd < 0 || fd >= kMaxTrackedFd) return FD_OTHER;
    return static_cast<FdKind>(s_fd_kind[fd].load(std::memory_order_relaxed));
}

// The one open path of every hook. opener performs the real open.
template <typename Opener>
int open_hooked(int dirfd, const char* path, int flags, Opener opener) {
    // Fast path: an absolute path that never mentions /dev names no device of ours.
    if (path && path[0] == '/' && !strstr(path, "/dev")) return opener();
    // Relative paths must be resolved as well: after a chdir to /dev, opening "tty0" names the
    // console.
    std::string full = resolve_path(dirfd, path);
    if (full.compare(0, sizeof kInputDir - 1, kInputDir) == 0) {
        // -2 means no emulated device, and the real open goes ahead. Both a descriptor and -1 with
        // errno set are final answers. The sockets made there are kept in shim_input.cpp's own
        // table, not in s_fd_kind.
        int fd = shim_input_open(full.c_str(), flags);
        if (fd != -2) return fd;
    }
    int fd = opener();
    // Stored even when the kind is FD_OTHER, replacing what an earlier use of the same number left
    // behind.
    if (fd >= 0) track(fd, kind_of_path(full));
    return fd;
}

void set_var_info(const Profile& p, fb_var_screeninfo* var) {
    memset(var, 0, sizeof *var);
    // Bytes per row: a page of 768000 bytes with 800 rows has lines of 960. yres must not be zero.
    long line = profile_page_bytes(p) / p.yres;
    var->xres = var->xres_virtual = static_cast<__u32>(p.xres);
    var->yres = static_cast<__u32>(p.yres);
    // The rows that fit in the memory, capped at two pages. With 960-byte lines and 800 rows,
    // 2000000 bytes hold 2083 rows and 1600 are reported. Memory for a single page gives 800,
    // which leaves yoffset 0 as the one pan accepted.
    long virt = profile_smem_len(p) / line;
    if (virt > 2L * p.yres) virt = 2L * p.yres;
    var->yres_virtual = static_cast<__u32>(virt);
    var->bits_per_pixel = static_cast<__u32>(p.bits_per_pixel);
    // Each triple is bit offset, length and msb_right. At 16 bits red takes bits 11 to 15, green 5
    // to 10 and blue 0 to 4; at other depths red is in the lowest byte.
    if (p.bits_per_pixel == 16) {
        var->red = {11, 5, 0};
        var->green = {5, 6, 0};
        var->blue = {0, 5, 0};
    } else {
        var->red = {0, 8, 0};
        var->green = {8, 8, 0};
        var->blue = {16, 8, 0};
        if (p.bits_per_pixel == 32) var->transp = {24, 8, 0};
    }
    var->height = var->width = 0xffffffffu;
}

void set_fix_info(const Profile& p, fb_fix_screeninfo* fix) {
    memset(fix, 0, sizeof *fix);
    snprintf(fix->id, sizeof fix->id, "phonesim-fb");
    fix->smem_len = static_cast<__u32>(profile_smem_len(p));
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = FB_VISUAL_TRUECOLOR;
    // Any row may be panned to. xpanstep stays 0 from the memset, in step with FBIOPAN_DISPLAY
    // refusing a non-zero xoffset.
    fix->ypanstep = 1;
    // The same quotient as the line in set_var_info(); the two must change together, or the
    // virtual height no longer matches the row length.
    fix->line_length = static_cast<__u32>(profile_page_bytes(p) / p.yres);
}

int fail(int err) {
    errno = err;
    return -1;
}

// handled tells ioctl() whether the result is final. It stays true for failures too, so an
// emulated error is not followed by the real call.
int fb_ioctl(int fd, unsigned long request, void* arg, bool* handled) {
    const Profile& p = shim_profile();
    *handled = true;
    switch (request) {
        case FBIOGET_VSCREENINFO:
            // The profile's failure is tested before the pointer, so such a phone answers EINVAL
            // even to a null argument.
            if (p.framebuffer_ioctls_fail) return fail(EINVAL);
            if (!arg) return fail(EFAULT);
            set_var_info(p, static_cast<fb_var_screeninfo*>(arg));
            return 0;
        case FBIOGET_FSCREENINFO:
            if (p.framebuffer_ioctls_fail) return fail(EINVAL);
            if (!arg) return fail(EFAULT);
            set_fix_info(p, static_cast<fb_fix_screeninfo*>(arg));
            return 0;
        case FBIOPAN_DISPLAY: {
            if (p.framebuffer_ioctls_fail || p.pan_fails) return fail(EINVAL);
            if (!arg) return fail(EFAULT);
            // Only the two offsets are read from the caller; the limits come from the profile. The
            // sum below is done in 64 bits, since a yoffset near the 32-bit limit would wrap round
            // and pass.
            const auto* want = static_cast<const fb_var_screeninfo*>(arg);
            fb_var_screeninfo var;
            set_var_info(p, &var);
            // As the driver checks it: the panned window must lie inside the memory.
            if (want->xoffset != 0 ||
                static_cast<uint64_t>(want->yoffset) + var.yres > var.yres_virtual)
                return fail(EINVAL);
            ShimState* st = shim_state();
            // After the check yoffset is at most yres, so the page is 0 or 1. With 800 rows,
            // offset 800 is page 1 and offset 400 rounds down to page 0.
            const int32_t page = static_cast<int32_t>(want->yoffset / var.yres);
            __atomic_store_n(&st->pan_page, page, __ATOMIC_SEQ_CST);
            // The old count is returned, so pans made at the same time get different history
            // slots. The count keeps rising when the history is full: the 33rd pan has n = 32 and
            // changes only the page and the count.
            const uint32_t n = __atomic_fetch_add(&st->pan_count, 1u, __ATOMIC_SEQ_CST);
            if (n < SHIM_PAN_HISTORY) __atomic_store_n(&st->pan_history[n], page, __ATOMIC_SEQ_CST);
            return 0;
        }
        default:
            (void)fd;
            *handled = false;
            return 0;
    }
}

int tty_ioctl(unsigned long request, void* arg, bool* handled) {
    const Profile& p = shim_profile();
    *handled = true;
    ShimState* st = shim_state();
    switch (request) {
        case KDSETMODE: {
            if (p.kdsetmode_fails) return fail(EPERM);
            // KDSETMODE carries the mode itself in the argument, not a pointer to it, so there is
            // no null check: zero is KD_TEXT.
            unsigned long mode = reinterpret_cast<unsigned long>(arg);
            if (mode != KD_TEXT && mode != KD_GRAPHICS && mode != KD_TEXT0 && mode != KD_TEXT1)
                return fail(EINVAL);
            __atomic_store_n(&st->kd_mode, static_cast<int32_t>(mode), __ATOMIC_SEQ_CST);
            return 0;
        }
        case KDGETMODE: {
            if (!arg) return fail(EFAULT);
            // Before the first KDSETMODE the program is told KD_TEXT, while the shared field keeps
            // its -1.
            int32_t mode = __atomic_load_n(&st->kd_mode, __ATOMIC_SEQ_CST);
            *static_cast<int*>(arg) = mode < 0 ? KD_TEXT : mode;
            return 0;
        }
        default:
            *handled = false;
            return 0;
    }
}

ShimState* map_state() {
    std::string path = std::string(SHIM_STATE_DIR) + "/state";
    // The real open and close are used here, so the shim's own short-lived descriptor does not
    // pass through its hooks.
    int fd = real_open_fn()(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        // MAP_SHARED lets the stores reach the other processes that map the file. The mapping
        // outlives the descriptor, which can be closed at once.
        void* m = mmap(nullptr, sizeof(ShimState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        real_close_fn()(fd);
        if (m != MAP_FAILED) {
            auto* st = static_cast<ShimState*>(m);
            if (st->magic == SHIM_STATE_MAGIC) return st;
            munmap(m, sizeof(ShimState));
        }
    }
    // With no usable file the hooks still get a valid state, starting with no mode set and no pan
    // made, but it is seen by this process alone.
    static ShimState s_private = {SHIM_STATE_MAGIC, -1, -1, 0, 0, 0, {}};
    return &s_private;
}

Profile load_shim_profile() {
    Profile p;
    std::string path = std::string(SHIM_STATE_DIR) + "/profile.json";
    // This path lies outside /dev/input/, so an open of it that comes back through the hooks does
    // not ask for the profile while shim_profile() is still building it.
    std::ifstream in(path);
    std::string error = "cannot read " + path;
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        // With exceptions switched off, bad JSON gives a discarded value; a throw here would
        // surface inside a program that may not be C++.
        nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
        if (!doc.is_discarded() && profile_from_json(doc, &p, &error)) return p;
        if (doc.is_discarded()) error = path + " is not valid JSON";
    }
    char line[512];
    int n = snprintf(line, sizeof line, "phonesim shim: %s; running with the default phone\n",
                     error.c_str());
    if (n > 0) {
        // snprintf() returns the length it wanted, which can exceed the buffer, so the text really
        // stored is measured. write() leaves the program's stdio buffers alone.
        ssize_t unused = write(STDERR_FILENO, line, strnlen(line, sizeof line));
        (void)unused;
    }
    // A fresh profile, not p, which a failed profile_from_json() may have filled in part.
    return Profile{};
}

}  // namespace

const Profile& shim_profile() {
    // Loaded on first use and guarded by the language against racing threads, so a process that
    // touches no emulated device does not read the file.
    static const Profile s_profile = load_shim_profile();
    return s_profile;
}

ShimState* shim_state() {
    static ShimState* const s_state = map_state();
    return s_state;
}

// Passing mode every time does no harm: the kernel looks at it only when the flags create a file.
int shim_real_open(const char* path, int flags, int mode) { return real_open_fn()(path, flags, mode); }
int shim_real_close(int fd) { return real_close_fn()(fd); }
int shim_real_ioctl(int fd, unsigned long request, void* arg) {
    return real_ioctl_fn()(fd, request, arg);
}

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
    // Goes through plain open with O_LARGEFILE added, so both entry points share one looked-up
    // symbol.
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
    // Both tables are cleared before the real close. Once that returns, another thread's open may
    // get the same number, and a late reset would wipe its new entry.
    phonesim::shim_input_close(fd);
    phonesim::track(fd, phonesim::FD_OTHER);
    return phonesim::real_close_fn()(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    int result = 0;
    // The event devices are asked first. A return of 0 means the request is not theirs, and the
    // kind table decides next.
    if (phonesim::shim_input_ioctl(fd, request, arg, &result)) return result;
    bool handled = false;
    switch (phonesim::kind_of_fd(fd)) {
        case phonesim::FD_FB:
            result = phonesim::fb_ioctl(fd, request, arg, &handled);
            break;
        case phonesim::FD_TTY:
            result = phonesim::tty_ioctl(request, arg, &handled);
            break;
        default:
            break;
    }
    // Requests that neither handler knows, and all those on other descriptors, go to the kernel.
    if (handled) return result;
    return phonesim::real_ioctl_fn()(fd, request, arg);
}

// The phone's power-off: recorded for phone-sim, and the process ends as the phone's
// power would end it. The real call never reaches the kernel of the machine we run on.
int reboot(int cmd) {
    phonesim::ShimState* st = phonesim::shim_state();
    // Recorded before any decision, so refused commands and the two Ctrl-Alt-Del switches show up
    // as well.
    __atomic_store_n(&st->reboot_cmd, cmd, __ATOMIC_SEQ_CST);
    // These two only set what Ctrl-Alt-Del does, so the process lives on.
    if (static_cast<unsigned>(cmd) == LINUX_REBOOT_CMD_CAD_ON ||
        static_cast<unsigned>(cmd) == LINUX_REBOOT_CMD_CAD_OFF)
        return 0;
    if (phonesim::shim_profile().reboot_refused) return phonesim::fail(EPERM);
    // Must come before _exit(), after which nothing more runs here; a refused call has already
    // returned and leaves the flag as it was.
    __atomic_store_n(&st->powered_off, 1, __ATOMIC_SEQ_CST);
    // Skips exit handlers and the flushing of stdio buffers, so unwritten output is lost as in a
    // real power cut.
    _exit(0);
}

}  // extern "C"
