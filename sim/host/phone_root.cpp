// Walks beneath a directory the phone can write, never following a link and never
// waiting on anything but a regular file.
#include "phone_root.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace phonesim {

namespace {

using Clock = std::chrono::steady_clock;
// A regular file reads at the speed of the disk; a read that takes longer than this is
// the phone's doing (a file grown without end while it is read) and ends with an error.
constexpr auto kReadDeadline = std::chrono::seconds(2);
// Deeper than any tree phone-sim makes; what a phone nests below this is left behind
// rather than costing a descriptor a level.
constexpr int kMaxDepth = 256;

// Splits at each slash and drops empty and "." parts, so "/data//./x" gives "data" and "x". A ".."
// is kept, as valid_root_path looks for it to refuse the path.
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    for (size_t i = 0; i < path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// The result has no leading slash, whatever the caller's path had: open_beneath needs it relative,
// since RESOLVE_BENEATH refuses an absolute path.
std::string joined(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// ELOOP comes from O_NOFOLLOW or RESOLVE_NO_SYMLINKS meeting a link, EXDEV from RESOLVE_BENEATH;
// strerror's words for them would mislead here.
std::string reason(int err) {
    if (err == ELOOP) return "a symbolic link, which phone-sim never follows";
    if (err == EXDEV) return "it leads out of its directory";
    return strerror(err);
}

// Links in dir itself are followed: the host names that directory, and only what lies beneath it
// is guarded. The caller closes the descriptor.
int open_base(const std::string& dir, std::string* error) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *error = "cannot open " + dir + ": " + strerror(errno);
    return fd;
}

// Enters one directory below dir; with create a missing one is made, and whatever else
// stands in its place (a link, a file, a FIFO) is removed first.
int enter(int dir, const std::string& name, bool create) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // EEXIST is no failure yet, as the name may be a directory already; the open below tells
    // whether it is.
    if (create && mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    int fd = openat(dir, name.c_str(), flags);
    // With O_DIRECTORY and O_NOFOLLOW together a link can be reported as ENOTDIR, as a plain file
    // is, so both errors mean that something else stands here.
    if (fd < 0 && create && (errno == ELOOP || errno == ENOTDIR)) {
        // Without AT_REMOVEDIR this takes away the link itself, never its target, and cannot
        // remove a directory.
        if (unlinkat(dir, name.c_str(), 0) != 0) return -1;
        if (mkdirat(dir, name.c_str(), 0755) != 0) return -1;
        fd = openat(dir, name.c_str(), flags);
    }
    return fd;
}

// The directory that holds the path's last component, walked down from dir one
// component at a time. *leaf gets that component.
int open_parent(const std::string& dir, const std::string& path, bool create, std::string* leaf,
                std::string* error) {
    // Past this check parts has at least one component, which parts.back() below relies on, and
    // none of them is "..".
    if (!valid_root_path(path)) {
        *error = "\"" + path + "\" is no path inside " + dir;
        errno = EINVAL;
        return -1;
    }
    const std::vector<std::string> parts = components(path);
    int fd = open_base(dir, error);
    if (fd < 0) return -1;
    // Stops short of the last component: for "data/misc/x" it enters data, then misc, and leaves x
    // to the caller. For a single component the loop does not run and the base directory itself is
    // returned.
    for (size_t k = 0; k + 1 < parts.size(); k++) {
        int next = enter(fd, parts[k], create);
        // The error is saved before close, which may change errno; callers such as
        // remove_root_file decide by it.
        const int err = errno;
        close(fd);
        if (next < 0) {
            *error = "cannot enter " + joined({parts.begin(), parts.begin() + k + 1}) + " for " +
                     path + ": " + reason(err);
            errno = err;
            return -1;
        }
        // Only the current directory stays open, so the depth of the path costs no descriptors.
        // Going on from an open descriptor also means that a directory renamed meanwhile cannot
        // redirect the walk.
        fd = next;
    }
    *leaf = parts.back();
    return fd;
}

// openat2 beneath dir, refusing links at every component; -1 with ENOSYS where the
// kernel has none.
int open_beneath(int dir, const std::string& path, int flags) {
#if defined(SYS_openat2) && defined(RESOLVE_NO_SYMLINKS)
    // Every field not set must be zero: openat2 refuses a mode when the flags create nothing. This
    // route is therefore only for opens without O_CREAT.
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how));
#else
    (void)dir;
    (void)path;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

// Whether the open file is what the caller may use: a regular file, or a directory when
// it asked for one.
bool usable(int fd, int flags, const std::string& path, std::string* error) {
    // The open descriptor is examined, not the path, so what is checked is the very file the
    // caller goes on to use.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    const bool want_dir = (flags & O_DIRECTORY) != 0;
    if (want_dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) return true;
    *error = path + (want_dir ? " is no directory" : " is no regular file");
    errno = want_dir ? ENOTDIR : EINVAL;
    return false;
}

// Opens path beneath dir by one of two routes. Without O_CREAT a single openat2 call does it, with
// the walk of open_parent as the fallback; with O_CREAT the walk is always taken, since it can
// make missing directories and clear away what stands in the way. Both end in usable. The caller
// closes the descriptor returned; -1 comes with the reason in *error.
int open_checked(const std::string& dir, const std::string& path, int flags, std::string* error) {
    // O_NONBLOCK: an open of a FIFO or a device returns at once, to be refused below.
    const int open_flags = flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const bool create = (flags & O_CREAT) != 0;
    int fd = -1;
    if (!create) {
        if (!valid_root_path(path)) {
            *error = "\"" + path + "\" is no path inside " + dir;
            errno = EINVAL;
            return -1;
        }
        const int base = open_base(dir, error);
        if (base < 0) return -1;
        // Relative, as the profile may name it from the phone's /.
        fd = open_beneath(base, joined(components(path)), open_flags);
        const int err = errno;
        close(base);
        // Only ENOSYS goes on to the walk. Another error is final, so a link openat2 refused is
        // not tried a second way.
        if (fd < 0 && err != ENOSYS) {
            *error = "cannot open " + path + ": " + reason(err);
            errno = err;
            return -1;
        }
    }
    // Reached with O_CREAT, or when the kernel has no openat2.
    if (fd < 0) {
        std::string leaf;
        const int parent = open_parent(dir, path, create, &leaf, error);
        if (parent < 0) return -1;
        fd = openat(parent, leaf.c_str(), open_flags, 0644);
        // O_NOFOLLOW makes a link in the file's place fail with ELOOP. The link is removed and the
        // open repeated, which then makes a regular file there rather than writing through to the
        // target.
        if (fd < 0 && create && errno == ELOOP && unlinkat(parent, leaf.c_str(), 0) == 0)
            fd = openat(parent, leaf.c_str(), open_flags, 0644);
        if (fd >= 0 && create && !(flags & O_DIRECTORY)) {
            // A FIFO or a device the phone left where phone-sim makes its file goes.
            struct stat st;
            if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
                close(fd);
                fd = unlinkat(parent, leaf.c_str(), 0) == 0
                         ? openat(parent, leaf.c_str(), open_flags, 0644)
                         : -1;
            }
        }
        const int err = errno;
        close(parent);
        if (fd < 0) {
            *error = "cannot open " + path + ": " + reason(err);
            errno = err;
            return -1;
        }
    }
    // Here a FIFO or device that O_NONBLOCK let open without waiting is turned away, before
    // anything reads from it.
    if (!usable(fd, flags, path, error)) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool write_all(int fd, const std::string& contents, const std::string& path, std::string* error) {
    // A write may take only part of the bytes, so the loop goes on from what was done; an
    // interrupted one is simply tried again.
    for (size_t done = 0; done < contents.size();) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = "cannot write " + path + ": " + strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads what fd holds, at most limit bytes and within the deadline.
bool read_bounded(int fd, const std::string& path, size_t limit, std::string* text,
                  std::string* error) {
    // The time is looked at after each piece read, which is enough because open_checked admits
    // regular files only.
    const auto deadline = Clock::now() + kReadDeadline;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = "cannot read " + path + ": " + strerror(errno);
            return false;
        }
        if (n == 0) return true;
        // Checked before appending, so *text never exceeds limit, while a file of exactly limit
        // bytes passes. With a limit of 100000, a first read of 65536 bytes fits and a second of
        // 34465 is refused. *text then still has the first piece.
        if (text->size() + static_cast<size_t>(n) > limit) {
            *error = path + " is larger than " + std::to_string(limit) + " bytes";
            errno = EFBIG;
            return false;
        }
        text->append(buf, static_cast<size_t>(n));
        if (Clock::now() > deadline) {
            *error = path + " did not end within " +
                     std::to_string(std::chrono::seconds(kReadDeadline).count()) + " s";
            errno = ETIMEDOUT;
            return false;
        }
    }
}

// Compares without changing the file. The size is compared first, so a file of another length is
// not read at all.
bool holds(int fd, const std::string& contents) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != static_cast<off_t>(contents.size()))
        return false;
    char buf[4096];
    for (size_t at = 0; at < contents.size();) {
        // pread leaves the file offset at 0, and write_root_file depends on that: it writes
        // through the same descriptor afterwards. 10000 bytes are compared as 4096, 4096 and 1808.
        // An early end counts as a difference.
        ssize_t n = pread(fd, buf, std::min(sizeof buf, contents.size() - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || memcmp(buf, contents.data() + at, static_cast<size_t>(n)) != 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Removes name below dir and everything under it, on dir's file system alone.
void remove_at(int dir, const char* name, dev_t dev, int depth) {
    // Trying unlink first settles files, FIFOs and links without opening them, and a link's target
    // is not touched. A directory makes it fail and goes on below.
    if (unlinkat(dir, name, 0) == 0 || errno == ENOENT) return;
    if (depth >= kMaxDepth) return;
    const int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    // Another device number means that something is mounted here; its contents are left alone.
    if (fstat(fd, &st) != 0 || st.st_dev != dev) {
        close(fd);
        return;
    }
    // On success the stream owns fd and closedir closes it; only when this fails must fd be closed
    // by hand.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    // The names are collected before any is removed, as removing entries during readdir may upset
    // the listing.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    }
    for (const std::string& n : names) remove_at(dirfd(d), n.c_str(), dev, depth + 1);
    closedir(d);
    // Works only once the directory is empty. If anything below was left behind, this fails
    // quietly and the directory stays too.
    unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

// A leading slash is allowed, as paths are taken from the phone's root. "", "/" and "./." name
// nothing and are refused, and so is "a/../b", although it would stay inside.
bool valid_root_path(const std::string& path) {
    bool any = false;
    for (const std::string& part : components(path)) {
        if (part == "..") return false;
        any = true;
    }
    return any;
}

// With O_CREAT in flags, missing parent directories are made and a link or FIFO in the way is
// replaced. The caller closes the descriptor.
int open_in_root(const std::string& dir, const std::string& path, int flags,
                 std::string* error) {
    return open_checked(dir, path, flags, error);
}

// On failure *text may hold the part read so far, so go by the return value. errno is kept across
// close for callers that tell the causes apart.
bool read_root_file(const std::string& dir, const std::string& path, std::string* text,
                    std::string* error, size_t limit) {
    text->clear();
    const int fd = open_checked(dir, path, O_RDONLY, error);
    if (fd < 0) return false;
    const bool ok = read_bounded(fd, path, limit, text, error);
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

bool read_locked_root_file(const std::string& dir, const std::string& path, std::string* text,
                           std::string* error, size_t limit) {
    text->clear();
    const int fd = open_checked(dir, path, O_RDONLY, error);
    if (fd < 0) return false;
    const auto give_up = Clock::now() + std::chrono::milliseconds(500);
    // Asks for the shared lock every 5 ms for at most 500 ms and then reads with or without it, so
    // a holder that never lets go delays the caller but cannot hang it. Closing the descriptor
    // releases the lock.
    while (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && Clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool ok = read_bounded(fd, path, limit, text, error);
    const int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// A missing, refused or oversized file gives the same empty text as an empty one; use
// read_root_file where the difference matters.
std::string root_text(const std::string& dir, const std::string& path, size_t limit) {
    std::string text, error;
    if (!read_root_file(dir, path, &text, &error, limit)) text.clear();
    return text;
}

// False also covers a file that is missing or cannot be opened.
bool root_file_holds(const std::string& dir, const std::string& path,
                     const std::string& contents) {
    std::string error;
    const int fd = open_checked(dir, path, O_RDONLY, &error);
    if (fd < 0) return false;
    const bool same = holds(fd, contents);
    close(fd);
    return same;
}

// With only_if_missing, an existing regular file counts as done whatever it contains. Otherwise
// the file is made to hold contents exactly, and written only if it differs.
bool write_root_file(const std::string& dir, const std::string& path,
                     const std::string& contents, bool only_if_missing, std::string* error) {
    // A kept root mostly holds what a boot writes already; such a file is left alone,
    // as truncating and rewriting it makes the file system write it back to the disk.
    if (only_if_missing) {
        std::string ignored;
        const int kept = open_checked(dir, path, O_RDONLY, &ignored);
        if (kept >= 0) {
            close(kept);
            return true;
        }
    }
    // O_RDWR because holds reads through this descriptor. O_TRUNC is left out, as it would empty
    // the file before the comparison. O_RDWR also lets Linux open a FIFO that has no reader, so
    // open_checked gets to see and replace it; O_WRONLY would fail there.
    int fd = open_checked(dir, path, O_CREAT | O_RDWR, error);
    if (fd < 0) return false;
    if (!only_if_missing && holds(fd, contents)) {
        close(fd);
        return true;
    }
    bool ok = true;
    if (ftruncate(fd, 0) != 0) {
        *error = "cannot write " + path + ": " + strerror(errno);
        ok = false;
    }
    ok = ok && write_all(fd, contents, path, error);
    // close can report a write error that came late. It stands first in the condition so that it
    // runs in any case, while an earlier message is kept.
    if (close(fd) != 0 && ok) {
        *error = "cannot write " + path + ": " + strerror(errno);
        ok = false;
    }
    return ok;
}

// Writes a temporary file beside the old one and renames it over, so a reader finds either the old
// contents or the new, never a part. The same directory keeps the rename within one file system.
bool replace_root_file(const std::string& dir, const std::string& path,
                       const std::string& contents, std::string* error) {
    std::string leaf;
    const int parent = open_parent(dir, path, true, &leaf, error);
    if (parent < 0) return false;
    const std::string temp = "." + leaf + ".new";
    // A temporary file left by an interrupted run would make the O_EXCL open below fail.
    unlinkat(parent, temp.c_str(), 0);
    int fd = openat(parent, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
    bool ok = fd >= 0;
    if (!ok) *error = "cannot write " + path + ": " + strerror(errno);
    ok = ok && write_all(fd, contents, path, error);
    if (fd >= 0 && close(fd) != 0 && ok) {
        *error = "cannot write " + path + ": " + strerror(errno);
        ok = false;
    }
    // The rename replaces a link standing at leaf itself, without following it.
    if (ok && renameat(parent, temp.c_str(), parent, leaf.c_str()) != 0) {
        *error = "cannot replace " + path + ": " + strerror(errno);
        ok = false;
    }
    if (!ok) unlinkat(parent, temp.c_str(), 0);
    close(parent);
    return ok;
}

bool make_root_dirs(const std::string& dir, const std::string& path, std::string* error) {
    std::string leaf;
    const int parent = open_parent(dir, path, true, &leaf, error);
    if (parent < 0) return false;
    // The last component is entered like the others, so an existing directory is fine and anything
    // else in its place is replaced by one.
    const int fd = enter(parent, leaf, true);
    const int err = errno;
    close(parent);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + reason(err);
        return false;
    }
    close(fd);
    return true;
}

// The target is stored as given, unchecked and possibly dangling; the functions here do not follow
// it.
bool link_in_root(const std::string& dir, const std::string& target, const std::string& path,
                  std::string* error) {
    std::string leaf;
    const int parent = open_parent(dir, path, true, &leaf, error);
    if (parent < 0) return false;
    bool ok = symlinkat(target.c_str(), parent, leaf.c_str()) == 0;
    if (!ok && errno == EEXIST) {
        char have[4096];
        const ssize_t n = readlinkat(parent, leaf.c_str(), have, sizeof have);
        // readlinkat adds no terminating zero, so the length decides. A link that already has this
        // target is left as it is; another link or a file is replaced. A directory is not, as the
        // unlinkat below fails on it.
        ok = n >= 0 && std::string(have, static_cast<size_t>(n)) == target;
        if (!ok && unlinkat(parent, leaf.c_str(), 0) == 0)
            ok = symlinkat(target.c_str(), parent, leaf.c_str()) == 0;
    }
    if (!ok) *error = "cannot link " + path + ": " + strerror(errno);
    close(parent);
    return ok;
}

// Gives the text stored in the link, not a resolved path, and "" when path is missing or no link.
std::string root_link_target(const std::string& dir, const std::string& path) {
    std::string leaf, error;
    const int parent = open_parent(dir, path, false, &leaf, &error);
    if (parent < 0) return "";
    char target[4096];
    const ssize_t n = readlinkat(parent, leaf.c_str(), target, sizeof target);
    close(parent);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool remove_root_file(const std::string& dir, const std::string& path) {
    std::string leaf, error;
    const int parent = open_parent(dir, path, false, &leaf, &error);
    // A missing parent directory means the file is gone already, which counts as success, as a
    // missing file does below.
    if (parent < 0) return errno == ENOENT;
    bool ok = unlinkat(parent, leaf.c_str(), 0) == 0 || errno == ENOENT;
    // A directory goes only if it is empty; remove_root_tree is for full ones.
    if (!ok && errno == EISDIR) ok = unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) == 0;
    const int err = errno;
    close(parent);
    errno = err;
    return ok;
}

void remove_root_tree(const std::string& dir, const std::string& path) {
    std::string leaf, error;
    const int parent = open_parent(dir, path, false, &leaf, &error);
    if (parent < 0) return;
    struct stat st;
    // The parent's device number is the one remove_at compares with, so a mount at path itself is
    // left alone too.
    if (fstat(parent, &st) == 0) remove_at(parent, leaf.c_str(), st.st_dev, 0);
    close(parent);
}

void remove_tree(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Refuses paths with no clear last name: an empty one, "/", one without a slash and one ending
    // in a slash, such as "/tmp/a/". "/tmp/a" splits into "/tmp" and "a", and "/a" into "/" and
    // "a".
    if (path.empty() || path == "/" || slash == std::string::npos || slash + 1 == path.size())
        return;
    const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
    const int parent = open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return;
    struct stat st;
    if (fstat(parent, &st) == 0) remove_at(parent, path.c_str() + slash + 1, st.st_dev, 0);
    close(parent);
}

// Copies out of the root to a host path. The source is read whole before the target is created, so
// a refused or oversized source leaves no file behind.
bool copy_root_file(const std::string& dir, const std::string& path, const std::string& to,
                    size_t limit, std::string* error) {
    const int in = open_checked(dir, path, O_RDONLY, error);
    if (in < 0) return false;
    std::string bytes;
    bool ok = read_bounded(in, path, limit, &bytes, error);
    close(in);
    if (!ok) return false;
    // O_EXCL demands that the target not exist yet, and it does not go through a link there. 0600
    // keeps the copy to its owner.
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        *error = "cannot create " + to + ": " + strerror(errno);
        return false;
    }
    ok = write_all(out, bytes, to, error);
    if (close(out) != 0 && ok) {
        *error = "cannot write " + to + ": " + strerror(errno);
        ok = false;
    }
    return ok;
}

}  // namespace phonesim
