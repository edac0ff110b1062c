// adbd: the phone's side of adb services that act on the phone's files. phone-sim's
// adb endpoint starts it inside the phone for each such stream and passes the
// stream's bytes through its standard input and output, so every path it is given is
// a path of the phone, with the phone's links and mounts.
//   adbd sync    the file-sync protocol (sim/access/adb/sync.h)
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "access/adb/packet.h"
#include "access/adb/sync.h"
#include "tool.h"

namespace phonesim {

namespace {

adb::SyncStat from_stat(const struct stat& st) {
    adb::SyncStat s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mode = st.st_mode;
    s.nlink = static_cast<uint32_t>(st.st_nlink);
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.size = static_cast<uint64_t>(st.st_size);
    s.atime = st.st_atime;
    s.mtime = st.st_mtime;
    s.ctime = st.st_ctime;
    return s;
}

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The directories above path that are missing, made as the phone's daemon makes them.
int make_parents(const std::string& path) {
    std::string dir = dir_of(path);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    for (size_t at = 1; at <= dir.size(); at++) {
        if (at != dir.size() && dir[at] != '/') continue;
        std::string part = dir.substr(0, at);
        if (mkdir(part.c_str(), 0775) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

class PhoneFiles final : public adb::SyncFiles {
  public:
    int stat(const std::string& path, bool follow, adb::SyncStat* out) override {
        struct stat st;
        if ((follow ? ::stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return errno;
        *out = from_stat(st);
        return 0;
    }
    int list(const std::string& path,
             const std::function<void(const std::string&, const adb::SyncStat&)>& each) override {
        DIR* dir = opendir(path.c_str());
        if (!dir) return errno;
        while (dirent* e = readdir(dir)) {
            struct stat st;
            std::string full = path + "/" + e->d_name;
            if (lstat(full.c_str(), &st) != 0) continue;
            each(e->d_name, from_stat(st));
        }
        closedir(dir);
        return 0;
    }

    class FileReader final : public Reader {
      public:
        explicit FileReader(int fd) : fd_(fd) {}
        ~FileReader() override { close(fd_); }
        long read(char* buf, size_t size) override {
            for (;;) {
                ssize_t n = ::read(fd_, buf, size);
                if (n < 0 && errno == EINTR) continue;
                return n < 0 ? -errno : n;
            }
        }

      private:
        int fd_;
    };
    int open_read(const std::string& path, std::unique_ptr<Reader>* out) override {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            close(fd);
            return EISDIR;
        }
        *out = std::make_unique<FileReader>(fd);
        return 0;
    }

    // A regular file is written beside its place and renamed over it at the end, so a
    // push that fails keeps the old file whole; anything else (a device node, an
    // attribute) is written where it is.
    class FileWriter final : public Writer {
      public:
        FileWriter(int fd, std::string path, std::string temp)
            : fd_(fd), path_(std::move(path)), temp_(std::move(temp)) {}
        ~FileWriter() override {
            if (fd_ >= 0) close(fd_);
            if (!temp_.empty()) unlink(temp_.c_str());
        }
        int write(const char* data, size_t size) override {
            while (size > 0) {
                ssize_t n = ::write(fd_, data, size);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return n < 0 ? errno : EIO;
                data += n;
                size -= static_cast<size_t>(n);
            }
            return 0;
        }
        int commit(int64_t mtime) override {
            timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
            if (!temp_.empty()) futimens(fd_, times);  // a node keeps its own times
            int rc = close(fd_);
            fd_ = -1;
            if (rc != 0) return errno;
            if (!temp_.empty()) {
                if (rename(temp_.c_str(), path_.c_str()) != 0) return errno;
                temp_.clear();
            }
            return 0;
        }

      private:
        int fd_;
        std::string path_;
        std::string temp_;
    };
    int open_write(const std::string& path, uint32_t mode, std::unique_ptr<Writer>* out) override {
        if (int error = make_parents(path)) return error;
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (S_ISDIR(st.st_mode)) return EISDIR;
            int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            if (fd < 0) return errno;
            *out = std::make_unique<FileWriter>(fd, path, std::string());
            return 0;
        }
        std::string base = path.substr(path.rfind('/') + 1);
        std::string temp = dir_of(path) + "/." + base + ".adb-XXXXXX";
        std::vector<char> name(temp.begin(), temp.end());
        name.push_back('\0');
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) return errno;
        if (fchmod(fd, (mode & 0777) ? (mode & 07777) : 0644) != 0) {
            int error = errno;
            close(fd);
            unlink(name.data());
            return error;
        }
        *out = std::make_unique<FileWriter>(fd, path, name.data());
        return 0;
    }
    int symlink(const std::string& target, const std::string& path) override {
        if (int error = make_parents(path)) return error;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return EISDIR;
            if (unlink(path.c_str()) != 0) return errno;
        }
        return ::symlink(target.c_str(), path.c_str()) == 0 ? 0 : errno;
    }
};

int serve_sync() {
    PhoneFiles files;
    bool out_ok = true;
    adb::SyncSession session(files, [&](const std::string& bytes) {
        if (out_ok) out_ok = write_stdout(bytes);
    });
    std::vector<char> buf(adb::kMaxPayload);  // as much as one payload of the client's
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;  // the client went: an unfinished push leaves nothing
        if (!session.feed(buf.data(), static_cast<size_t>(n)) || !out_ok) break;
    }
    if (!session.error().empty()) {
        fprintf(stderr, "adbd: sync: %s\n", session.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int tool_adbd(const ToolCall& call) {
    if (call.argc == 2 && strcmp(call.argv[1], "sync") == 0) return serve_sync();
    fprintf(stderr, "usage: adbd sync\n");
    return 1;
}

}  // namespace phonesim
