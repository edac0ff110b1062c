// mount: the phone's mount tool, for the memory card. "mount -t vfat DEVICE DIR"
// gives DIR the card's file system: a FUSE file system served by a process of this
// tool that stays behind, over the card's files (kCardStore), with the card's
// capacity as statfs reports it and the card's faults (memory_card.h). The server
// ends when the file system is unmounted or the phone stops. Without arguments the
// tool lists the mounts, as the phone's does.
//
// Errors are printed as "mount: <reason>" with exit status 255, the phone tool's way.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/memory_card.h"
#include "tool.h"

namespace phonesim {

namespace {

// Checks a mount request against the card's state, mounts a FUSE file system on the directory and
// forks a server that answers the kernel's requests from the card's store. The parent returns as
// soon as the server is started, while CardServer loops: serve reads one request, handle turns its
// node id into a store path, does the work and sends one reply. The card's state is read afresh
// for the requests that touch the card, so a fault set after mounting shows from the next such
// request on. The mount has to exist before the fork, so that the caller still gets its failure as
// an exit status.
constexpr uint32_t kMaxWrite = 128 * 1024;
constexpr uint32_t kBlockSize = 32 * 1024;  // a FAT32 cluster
constexpr unsigned long long kMb = 1024 * 1024;
// A byte of every 512-byte sector that a corrupt card reads back changed.
constexpr unsigned kCorruptOffset = 37;

// The defaults describe an empty slot, which is also what a missing or unreadable state file
// gives. The states acted on here are readonly, full, corrupt and unmountable; any other behaves
// as ok.
struct CardState {
    bool inserted = false;
    long long mb = kCardDefaultMb;
    std::string state = "ok";
};

CardState read_card_state() {
    CardState card;
    std::ifstream in(kCardStateFile);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    if (!doc.is_object()) return card;
    card.inserted = doc.value("inserted", false);
    card.mb = doc.value("mb", static_cast<long long>(kCardDefaultMb));
    card.state = doc.value("state", std::string("ok"));
    return card;
}

// Takes a positive errno value. Callers that close descriptors first save errno, as close may
// change it.
int fail(int error) {
    fprintf(stderr, "mount: %s\n", strerror(error));
    return 255;
}

// The FUSE server over the card's files. Node ids index paths relative to the store.
class CardServer {
  public:
    // Id 1 is the root by FUSE's own convention and must be registered first, so that it gets
    // index 1. The entry at 0 keeps later ids equal to their index in paths_.
    CardServer(int fuse_fd, int store_fd) : fuse_(fuse_fd), store_(store_fd) {
        paths_.push_back("");  // 0: unused
        paths_.push_back("");  // 1: the root
        ids_[""] = 1;
    }
    void serve();

  private:
    int fuse_;
    int store_;
    // The path of each node id, indexed by the id. Entries are added and rewritten but not
    // removed, so an id the kernel still holds stays a valid index.
    std::vector<std::string> paths_;
    // The reverse of paths_, from path to id. A rename has to update both.
    std::map<std::string, uint64_t> ids_;
    // Set by handle before it acts on a request; check_room and the reading and statfs cases rely
    // on it being current.
    CardState card_;

    // Takes a positive errno value, or 0 with an optional payload.
    void reply(uint64_t unique, int error, const void* data = nullptr, size_t size = 0);
    template <typename T>
    void reply_with(uint64_t unique, const T& out) {
        reply(unique, 0, &out, sizeof out);
    }
    void handle(const fuse_in_header& in, const char* arg, size_t arg_size);

    // The root's path is empty, which the *at calls refuse with ENOENT, so it is given as ".".
    const char* rel(uint64_t node) const {
        return node < paths_.size() && !paths_[node].empty() ? paths_[node].c_str() : ".";
    }
    // Guards the indexing of paths_: ids that come from a request are checked here before child or
    // paths_ uses them.
    bool known(uint64_t node) const { return node >= 1 && node < paths_.size(); }
    // A child of the root gets no leading slash: "/DCIM" would be absolute, and the *at calls
    // would then ignore store_ and leave the card's directory.
    std::string child(uint64_t parent, const char* name) const {
        return paths_[parent].empty() ? name : paths_[parent] + "/" + name;
    }
    uint64_t node_for(const std::string& path);
    void renamed(const std::string& from, const std::string& to);
    int stat_node(const char* path, fuse_attr* attr, uint64_t node);
    int entry(const std::string& path, fuse_entry_out* out);
    unsigned long long used_bytes();
    int check_room(unsigned long long current, unsigned long long wanted);
    void read_dir(const fuse_in_header& in, const fuse_read_in& rd);
};

// FUSE takes one whole reply per write, so header and payload go out in a single writev. The
// protocol wants the error negated and the length to cover both parts; an error is sent as a bare
// header, even when data was passed.
void CardServer::reply(uint64_t unique, int error, const void* data, size_t size) {
    fuse_out_header out;
    out.len = static_cast<uint32_t>(sizeof out + (error ? 0 : size));
    out.error = -error;
    out.unique = unique;
    iovec iov[2] = {{&out, sizeof out}, {const_cast<void*>(data), error ? 0 : size}};
    ssize_t unused = writev(fuse_, iov, data && !error ? 2 : 1);
    (void)unused;
}

// A path keeps its id for as long as it is in the table, even if the file is deleted and made
// again. A new path is appended, so its id is the last index.
uint64_t CardServer::node_for(const std::string& path) {
    auto it = ids_.find(path);
    if (it != ids_.end()) return it->second;
    paths_.push_back(path);
    ids_[path] = paths_.size() - 1;
    return paths_.size() - 1;
}

// Keeps ids valid when a directory moves, as all paths below it change too. Renaming "DCIM" to
// "Photos" turns "DCIM/a.jpg" into "Photos" plus "/a.jpg" under the same id, while "DCIM2" is left
// alone because the prefix compared includes the slash. The new names are gathered in moved and
// added after the loop, so the walk does not meet them.
void CardServer::renamed(const std::string& from, const std::string& to) {
    std::map<std::string, uint64_t> moved;
    for (auto it = ids_.begin(); it != ids_.end();) {
        const std::string& p = it->first;
        if (p == from || p.compare(0, from.size() + 1, from + "/") == 0) {
            std::string now = to + p.substr(from.size());
            paths_[it->second] = now;
            moved[now] = it->second;
            it = ids_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [p, id] : moved) ids_[p] = id;
}

// Only files and directories live on a FAT card; anything else in the store is not seen.
int CardServer::stat_node(const char* path, fuse_attr* attr, uint64_t node) {
    struct stat st;
    // Links are not followed, so a symbolic link in the store is judged as a link and reported as
    // ENOENT by the next test.
    if (fstatat(store_, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return ENOENT;
    memset(attr, 0, sizeof *attr);
    attr->ino = node;
    attr->size = static_cast<uint64_t>(st.st_size);
    attr->blocks = static_cast<uint64_t>(st.st_blocks);
    attr->atime = static_cast<uint64_t>(st.st_atim.tv_sec);
    attr->mtime = static_cast<uint64_t>(st.st_mtim.tv_sec);
    attr->ctime = static_cast<uint64_t>(st.st_ctim.tv_sec);
    attr->atimensec = static_cast<uint32_t>(st.st_atim.tv_nsec);
    attr->mtimensec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    attr->ctimensec = static_cast<uint32_t>(st.st_ctim.tv_nsec);
    // As the vfat driver shows every file: owned by root, permissions from its masks.
    attr->mode = S_ISDIR(st.st_mode) ? (S_IFDIR | 0775) : (S_IFREG | 0664);
    attr->nlink = S_ISDIR(st.st_mode) ? 2 : 1;
    attr->blksize = kBlockSize;
    return 0;
}

// Zeroing the reply also sets its cache times to 0, so the kernel asks again instead of trusting
// an old name or attribute. That is what lets a pulled card or a change in the store show at once.
// The path gets an id before it is known to exist, so a failed lookup also leaves an entry in the
// table.
int CardServer::entry(const std::string& path, fuse_entry_out* out) {
    memset(out, 0, sizeof *out);
    uint64_t node = node_for(path);
    int err = stat_node(path.c_str(), &out->attr, node);
    if (err) return err;
    out->nodeid = node;
    return 0;
}

// Walks the store with a list of directories still to visit rather than by recursion. Directories
// themselves count as nothing, and those that cannot be opened are skipped. A file of 40000 bytes
// counts as two clusters, 65536 bytes, and an empty file as 0.
unsigned long long CardServer::used_bytes() {
    unsigned long long total = 0;
    std::vector<std::string> dirs = {"."};
    while (!dirs.empty()) {
        std::string dir = dirs.back();
        dirs.pop_back();
        int fd = openat(store_, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // From here d owns the descriptor and closedir closes it; it is closed by hand only when
        // fdopendir fails.
        DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
        if (!d) {
            if (fd >= 0) close(fd);
            continue;
        }
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
            struct stat st;
            if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISDIR(st.st_mode)) dirs.push_back(dir + "/" + e->d_name);
            // Space is taken a whole cluster at a time.
            if (S_ISREG(st.st_mode))
                total += (static_cast<unsigned long long>(st.st_size) + kBlockSize - 1) /
                         kBlockSize * kBlockSize;
        }
        closedir(d);
    }
    return total;
}

// Room for a file of `current` bytes to grow to `wanted`.
int CardServer::check_room(unsigned long long current, unsigned long long wanted) {
    // Comes before the size test, so a read-only card refuses shrinking and overwriting too. A
    // full card, by contrast, still takes both, as neither needs room.
    if (card_.state == "readonly") return EROFS;
    if (wanted <= current) return 0;
    if (card_.state == "full") return ENOSPC;
    unsigned long long capacity = static_cast<unsigned long long>(card_.mb) * kMb;
    // Adds the growth in bytes to the use in whole clusters. On a 1 MB card with 31 clusters used
    // (1015808 bytes), a new file may reach 32768 bytes, exactly the capacity; one byte more gives
    // ENOSPC. Each growing write walks the whole store for this.
    return used_bytes() + (wanted - current) > capacity ? ENOSPC : 0;
}

// Lists the directory anew for every request and keeps nothing between them. The offset is an
// index into the sorted names, so sorting is what makes a continued listing pick up at the right
// entry while the directory stays unchanged.
void CardServer::read_dir(const fuse_in_header& in, const fuse_read_in& rd) {
    int fd = openat(store_, rel(in.nodeid), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!d) {
        int err = errno;
        if (fd >= 0) close(fd);
        reply(in.unique, err);
        return;
    }
    std::vector<std::pair<std::string, unsigned>> names;
    while (dirent* e = readdir(d)) {
        if (e->d_type == DT_DIR || e->d_type == DT_REG) names.emplace_back(e->d_name, e->d_type);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::vector<char> out;
    for (size_t i = rd.offset; i < names.size(); i++) {
        const std::string& name = names[i].first;
        // Each record is padded to a multiple of 8: "DCIM" takes 24 bytes of header and 4 of name,
        // 28, rounded up to 32.
        size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
        // A name that does not fit whole waits for the next request. An offset past the last name
        // gives an empty reply, which tells the kernel the listing is done.
        if (out.size() + size > rd.size) break;
        size_t at = out.size();
        out.resize(at + size, 0);
        fuse_dirent* dirent = reinterpret_cast<fuse_dirent*>(out.data() + at);
        // A number made from the position in the list, not the node id that stat_node reports for
        // the same file.
        dirent->ino = i + 2;
        // The offset the kernel sends back to go on after this entry, hence the index of the next
        // one.
        dirent->off = i + 1;
        dirent->namelen = static_cast<uint32_t>(name.size());
        dirent->type = names[i].second;
        memcpy(dirent->name, name.data(), name.size());
    }
    reply(in.unique, 0, out.data(), out.size());
}

// Requests about the connection itself come first: they concern no file, and FUSE_INIT carries no
// node id that known would accept. All later cases can count on a known node, an inserted card and
// a fresh card_. The layout of arg depends on the opcode: a fixed struct, names, or a struct
// followed by names or data.
void CardServer::handle(const fuse_in_header& in, const char* arg, size_t arg_size) {
    switch (in.opcode) {
        case FUSE_INIT: {
            const auto& init = *reinterpret_cast<const fuse_init_in*>(arg);
            fuse_init_out out;
            memset(&out, 0, sizeof out);
            out.major = FUSE_KERNEL_VERSION;
            // Both sides then speak the older of the two minor versions. The flags stay 0, so no
            // optional feature is requested.
            out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = kMaxWrite;
            out.time_gran = 1;
            // Kernels speaking a minor version below 23 expect the shorter form of this reply.
            reply(in.unique, 0, &out, out.minor < 23 ? FUSE_COMPAT_22_INIT_OUT_SIZE : sizeof out);
            return;
        }
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;  // no answer expected
        case FUSE_DESTROY:
            reply(in.unique, 0);
            _exit(0);
        default:
            break;
    }
    if (!known(in.nodeid)) return reply(in.unique, ENOENT);
    // A card pulled out while mounted: nothing on it can be reached any more.
    card_ = read_card_state();
    // The state file and the device node must both say the card is there; either one missing gives
    // EIO.
    if (!card_.inserted || access(kCardNode, F_OK) != 0) return reply(in.unique, EIO);
    const bool readonly = card_.state == "readonly";

    switch (in.opcode) {
        case FUSE_LOOKUP: {
            fuse_entry_out out;
            int err = entry(child(in.nodeid, arg), &out);
            return err ? reply(in.unique, err) : reply_with(in.unique, out);
        }
        case FUSE_GETATTR: {
            fuse_attr_out out;
            memset(&out, 0, sizeof out);
            int err = stat_node(rel(in.nodeid), &out.attr, in.nodeid);
            return err ? reply(in.unique, err) : reply_with(in.unique, out);
        }
        case FUSE_SETATTR: {
            const auto& set = *reinterpret_cast<const fuse_setattr_in*>(arg);
            // FAT keeps no owner: changing it is refused, as the vfat driver does.
            if (set.valid & (FATTR_UID | FATTR_GID)) return reply(in.unique, EPERM);
            if (readonly) return reply(in.unique, EROFS);
            // The size is changed before the times, because ftruncate sets the modification time
            // itself and would undo a time given in the same request.
            if (set.valid & FATTR_SIZE) {
                struct stat st;
                if (fstatat(store_, rel(in.nodeid), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return reply(in.unique, errno);
                int err = check_room(static_cast<unsigned long long>(st.st_size), set.size);
                if (err) return reply(in.unique, err);
                int fd = openat(store_, rel(in.nodeid), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0 || ftruncate(fd, static_cast<off_t>(set.size)) != 0) {
                    err = errno;
                    if (fd >= 0) close(fd);
                    return reply(in.unique, err);
                }
                close(fd);
            }
            if (set.valid & (FATTR_ATIME | FATTR_MTIME | FATTR_ATIME_NOW | FATTR_MTIME_NOW)) {
                // UTIME_OMIT leaves a time as it is, so setting one does not disturb the other.
                // The NOW flags are tested first because they come together with the plain ones,
                // and the plain time must not win then.
                timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
                if (set.valid & FATTR_ATIME_NOW)
                    times[0].tv_nsec = UTIME_NOW;
                else if (set.valid & FATTR_ATIME)
                    times[0] = {static_cast<time_t>(set.atime), static_cast<long>(set.atimensec)};
                if (set.valid & FATTR_MTIME_NOW)
                    times[1].tv_nsec = UTIME_NOW;
                else if (set.valid & FATTR_MTIME)
                    times[1] = {static_cast<time_t>(set.mtime), static_cast<long>(set.mtimensec)};
                utimensat(store_, rel(in.nodeid), times, AT_SYMLINK_NOFOLLOW);
            }
            // The reply carries the attributes read back from the store. A mode change therefore
            // succeeds without effect, as stat_node reports fixed permissions.
            fuse_attr_out out;
            memset(&out, 0, sizeof out);
            int err = stat_node(rel(in.nodeid), &out.attr, in.nodeid);
            return err ? reply(in.unique, err) : reply_with(in.unique, out);
        }
        case FUSE_MKDIR: {
            if (readonly) return reply(in.unique, EROFS);
            // The name follows the fixed struct in the payload.
            std::string path = child(in.nodeid, arg + sizeof(fuse_mkdir_in));
            if (mkdirat(store_, path.c_str(), 0755) != 0) return reply(in.unique, errno);
            fuse_entry_out out;
            int err = entry(path, &out);
            return err ? reply(in.unique, err) : reply_with(in.unique, out);
        }
        case FUSE_UNLINK:
        case FUSE_RMDIR: {
            if (readonly) return reply(in.unique, EROFS);
            std::string path = child(in.nodeid, arg);
            // AT_REMOVEDIR makes unlinkat act as rmdir, which refuses a directory that is not
            // empty.
            int flags = in.opcode == FUSE_RMDIR ? AT_REMOVEDIR : 0;
            return reply(in.unique, unlinkat(store_, path.c_str(), flags) != 0 ? errno : 0);
        }
        case FUSE_RENAME: {
            if (readonly) return reply(in.unique, EROFS);
            const auto& ren = *reinterpret_cast<const fuse_rename_in*>(arg);
            const char* from_name = arg + sizeof ren;
            // The two names stand one after the other, each ended by a NUL, so the second starts
            // just past the first one's.
            const char* to_name = from_name + strlen(from_name) + 1;
            // The target directory's id comes in the payload, so the check on in.nodeid has not
            // covered it.
            if (!known(ren.newdir)) return reply(in.unique, ENOENT);
            std::string from = child(in.nodeid, from_name);
            std::string to = child(ren.newdir, to_name);
            if (renameat(store_, from.c_str(), store_, to.c_str()) != 0)
                return reply(in.unique, errno);
            // Done only after the store has changed, so a failed rename leaves the ids on the old
            // paths.
            renamed(from, to);
            return reply(in.unique, 0);
        }
        case FUSE_OPEN:
        case FUSE_CREATE: {
            const bool create = in.opcode == FUSE_CREATE;
            int flags = create
                            ? reinterpret_cast<const fuse_create_in*>(arg)->flags
                            : static_cast<int>(reinterpret_cast<const fuse_open_in*>(arg)->flags);
            // O_TRUNC counts as writing even with O_RDONLY, since it would empty the file.
            const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
            if (readonly && (writes || create)) return reply(in.unique, EROFS);
            std::string path =
                create ? child(in.nodeid, arg + sizeof(fuse_create_in)) : paths_[in.nodeid];
            // Positions (O_APPEND included) come from the kernel with every read and write.
            flags &= O_ACCMODE | O_TRUNC | (create ? O_EXCL : 0);
            // Only a create keeps O_EXCL above, as the flag has no defined meaning without
            // O_CREAT.
            if (create) flags |= O_CREAT;
            int fd = openat(store_, path.empty() ? "." : path.c_str(),
                            flags | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0) return reply(in.unique, errno);
            fuse_open_out open_out;
            memset(&open_out, 0, sizeof open_out);
            // The handle is the descriptor itself: reads, writes and the release take it from the
            // request and use it directly, so it stays open until FUSE_RELEASE.
            open_out.fh = static_cast<uint64_t>(fd);
            // Every read reaches the card, so a corrupt card is seen at once.
            open_out.open_flags = FOPEN_DIRECT_IO;
            if (!create) return reply_with(in.unique, open_out);
            // A create is a lookup and an open in one, and the kernel expects the two replies back
            // to back in this order.
            struct {
                fuse_entry_out entry;
                fuse_open_out open;
            } out;
            int err = entry(path, &out.entry);
            if (err) {
                // With an error the kernel gets no handle and will send no release, so the
                // descriptor has to be closed here.
                close(fd);
                return reply(in.unique, err);
            }
            out.open = open_out;
            return reply_with(in.unique, out);
        }
        case FUSE_READ: {
            const auto& rd = *reinterpret_cast<const fuse_read_in*>(arg);
            // Limits the buffer to 256 KiB whatever size is requested; pread may return less, and
            // the reply has the length really read.
            std::vector<unsigned char> data(std::min<uint32_t>(rd.size, kMaxWrite * 2));
            ssize_t n = pread(static_cast<int>(rd.fh), data.data(), data.size(),
                              static_cast<off_t>(rd.offset));
            if (n < 0) return reply(in.unique, errno);
            if (card_.state == "corrupt") {
                // Picks bytes by their position in the file, 37, 549, 1061 and so on, so the same
                // ones are changed however a reader splits its reads. Inverting all bits
                // guarantees a different value (0x41 becomes 0xBE). Only the copy is changed, the
                // store keeps the good data.
                for (ssize_t i = 0; i < n; i++)
                    if ((rd.offset + static_cast<uint64_t>(i)) % 512 == kCorruptOffset)
                        data[i] ^= 0xFF;
            }
            return reply(in.unique, 0, data.data(), static_cast<size_t>(n));
        }
        case FUSE_WRITE: {
            const auto& wr = *reinterpret_cast<const fuse_write_in*>(arg);
            const char* data = arg + sizeof wr;
            // The size is the request's own claim; more than has arrived would make pwrite read
            // past the data.
            if (sizeof wr + wr.size > arg_size) return reply(in.unique, EINVAL);
            int fd = static_cast<int>(wr.fh);
            struct stat st;
            if (fstat(fd, &st) != 0) return reply(in.unique, errno);
            // The end of the write is the size wanted: 500 bytes at offset 800 of a 1000-byte file
            // want 1300, a growth of 300. A write that stays inside the file needs no room.
            int err = check_room(static_cast<unsigned long long>(st.st_size), wr.offset + wr.size);
            if (err) return reply(in.unique, err);
            ssize_t n = pwrite(fd, data, wr.size, static_cast<off_t>(wr.offset));
            if (n < 0) return reply(in.unique, errno);
            fuse_write_out out;
            memset(&out, 0, sizeof out);
            out.size = static_cast<uint32_t>(n);
            return reply_with(in.unique, out);
        }
        case FUSE_RELEASE:
            close(static_cast<int>(reinterpret_cast<const fuse_release_in*>(arg)->fh));
            return reply(in.unique, 0);
        case FUSE_STATFS: {
            fuse_statfs_out out;
            memset(&out, 0, sizeof out);
            // Counted in clusters, 32 to the megabyte, so a 64 MB card has 2048 blocks.
            unsigned long long blocks =
                static_cast<unsigned long long>(card_.mb) * kMb / kBlockSize;
            unsigned long long used = (used_bytes() + kBlockSize - 1) / kBlockSize;
            // The comparison comes before the subtraction because the store can hold more than the
            // card's capacity, and the unsigned difference would wrap to a huge free space.
            unsigned long long free_blocks =
                card_.state == "full" || used >= blocks ? 0 : blocks - used;
            out.st.blocks = blocks;
            out.st.bfree = out.st.bavail = free_blocks;
            out.st.files = 0;
            out.st.ffree = 0;
            out.st.bsize = out.st.frsize = kBlockSize;
            out.st.namelen = 255;
            return reply_with(in.unique, out);
        }
        // Opening a directory keeps no state, as read_dir opens it again by node id; releasing it
        // below has nothing to close.
        case FUSE_OPENDIR: {
            fuse_open_out out;
            memset(&out, 0, sizeof out);
            return reply_with(in.unique, out);
        }
        case FUSE_READDIR:
            return read_dir(in, *reinterpret_cast<const fuse_read_in*>(arg));
        // Nothing to do for these: the server holds no written data back, each write has already
        // gone to the store by pwrite.
        case FUSE_RELEASEDIR:
        case FUSE_FLUSH:
        case FUSE_FSYNC:
        case FUSE_FSYNCDIR:
        case FUSE_ACCESS:
            return reply(in.unique, 0);
        case FUSE_SYMLINK:
        case FUSE_LINK:
        case FUSE_MKNOD:
            return reply(in.unique, EPERM);  // FAT has none of them
        default:
            return reply(in.unique, ENOSYS);
    }
}

// Handles one request at a time, so the tables and card_ need no lock. Returns when the connection
// is gone.
void CardServer::serve() {
    // Must hold the largest write plus its headers, or the kernel refuses the read; the extra 64
    // KiB leaves room for those.
    std::vector<char> buf(kMaxWrite + 64 * 1024);
    for (;;) {
        ssize_t n = read(fuse_, buf.data(), buf.size());
        if (n < 0) {
            // ENOENT means the request was withdrawn before it could be read, so the next one is
            // waited for.
            if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
            return;  // ENODEV: unmounted
        }
        if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
        fuse_in_header in;
        memcpy(&in, buf.data(), sizeof in);
        // Names and payloads are read as C strings: the buffer ends with a NUL.
        buf[static_cast<size_t>(n) < buf.size() ? static_cast<size_t>(n) : buf.size() - 1] = '\0';
        handle(in, buf.data() + sizeof in, static_cast<size_t>(n) - sizeof in);
    }
}

int usage() {
    fprintf(stderr, "Usage: mount [-r] [-w] [-o options] [-t type] device directory\n");
    return 1;
}

}  // namespace

int tool_mount(const ToolCall& call) {
    std::string type, device, dir;
    bool readonly = false;
    std::vector<std::string> plain;
    for (int i = 1; i < call.argc; i++) {
        std::string a = call.argv[i];
        // As the last word, -t or -o has no value and falls through to the usage message.
        if ((a == "-t" || a == "-o") && i + 1 < call.argc) {
            std::string value = call.argv[++i];
            if (a == "-t") {
                type = value;
                continue;
            }
            std::istringstream options(value);
            for (std::string option; std::getline(options, option, ',');) {
                // Of two contradicting options the later wins, also between -o and -r or -w. Other
                // -o options are accepted and ignored.
                if (option == "ro") readonly = true;
                if (option == "rw") readonly = false;
            }
        } else if (a == "-r") {
            readonly = true;
        } else if (a == "-w") {
            readonly = false;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else {
            plain.push_back(a);
        }
    }
    // Only a call without any arguments lists the mounts; options alone lead to the usage message.
    if (plain.empty() && call.argc == 1) {
        std::ifstream in("/proc/self/mounts");
        std::string line;
        while (std::getline(in, line)) printf("%s\n", line.c_str());
        return 0;
    }
    if (plain.size() != 2) return usage();
    device = plain[0];
    dir = plain[1];

    CardState card = read_card_state();
    struct stat st;
    // The order decides which error is printed: a missing device node first, then a device that is
    // not the card or an empty slot, then the type, the card's condition and last the directory. A
    // call without -t is taken as vfat.
    if (stat(device.c_str(), &st) != 0) return fail(errno);
    if (device != kCardNode || !card.inserted) return fail(ENXIO);
    if (!type.empty() && type != "vfat") return fail(ENODEV);
    if (card.state == "unmountable") return fail(EINVAL);
    if (stat(dir.c_str(), &st) != 0) return fail(errno);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (card_mounted_on(dir)) return fail(EBUSY);
    // A write-protected card is mounted read-only, as the vfat driver does.
    if (card.state == "readonly") readonly = true;

    // The result is not needed: the directory may already exist, and the open that follows reports
    // a store that cannot be used.
    mkdir(kCardStore, 0755);
    int store = open(kCardStore, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (store < 0) return fail(errno);
    int fuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) {
        int err = errno;
        close(store);
        return fail(err);
    }
    char options[128];
    // The descriptor ties the mount to this connection. The root mode is octal, 40000 being a
    // directory, and allow_other opens the file system to processes of users other than the one
    // that mounted it.
    snprintf(options, sizeof options, "fd=%d,rootmode=40000,user_id=0,group_id=0,allow_other",
             fuse);
    unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC | (readonly ? MS_RDONLY : 0);
    if (mount(device.c_str(), dir.c_str(), "fuse.vfat", flags, options) != 0) {
        int err = errno;
        close(fuse);
        close(store);
        return fail(err);
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        // Without a server every access would wait for an answer, so the fresh mount is taken away
        // again.
        umount2(dir.c_str(), MNT_DETACH);
        return fail(err);
    }
    if (pid == 0) {
        // The server must not hold the caller's output open: the shell that ran mount
        // and whoever reads it wait for that to close.
        setsid();
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= 2; fd++) dup2(null_fd, fd);
        // The server outlives the shell that started it, so a hangup must not end it.
        signal(SIGHUP, SIG_IGN);
        signal(SIGPIPE, SIG_IGN);
        // A card mounted for one of adb's services (kCardOwnerEnv names the service's
        // process) is that service's: its mount goes with the service's sandbox, and so
        // does its server, which would otherwise stay on in the phone for ever.
        if (const char* owner = getenv(kCardOwnerEnv)) {
            const pid_t service = static_cast<pid_t>(atoi(owner));
            // An unreadable value gives 0, and kill with 0 addresses the server's own process
            // group, which would look like a service that lives for ever. The watcher looks every
            // 200 ms; EPERM still means the process exists. Its _exit ends the whole server, not
            // just the thread. It is started after the fork because threads are not carried over
            // into a child.
            if (service > 0)
                std::thread([service] {
                    while (kill(service, 0) == 0 || errno == EPERM) usleep(200 * 1000);
                    _exit(0);
                }).detach();
        }
        CardServer(fuse, store).serve();
        _exit(0);
    }
    // The server has its own copies. The connection lasts while any copy of the FUSE descriptor is
    // open, so with these closed it ends with the server.
    close(fuse);
    close(store);
    return 0;
}

}  // namespace phonesim
