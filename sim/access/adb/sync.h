// The file-sync protocol of adb's "sync:" service, as the phone's daemon answers it:
// requests of an 8-byte header (four letters, a 32-bit little-endian length) and a path;
// STAT, LIST, RECV, SEND and QUIT, and the stat_v2 / ls_v2 forms STA2, LST2 and LIS2.
// The session knows no file system: it asks SyncFiles, which inside the phone is the
// phone's own (sim/inside/tools/adbd.cpp) and in the fuzz target one in memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

namespace phonesim {
namespace adb {

constexpr size_t kSyncMaxPath = 1024;
constexpr size_t kSyncMaxData = 64 * 1024;
// A file being pulled goes out this many data chunks to an output.
constexpr size_t kSyncChunksAtOnce = 16;

struct SyncStat {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint32_t nlink = 0;
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
};

// What the session does to files. Every call returns 0 or an errno value.
class SyncFiles {
  public:
    virtual ~SyncFiles() = default;
    virtual int stat(const std::string& path, bool follow, SyncStat* out) = 0;
    // Calls each(name, lstat of the entry) for every entry, "." and ".." among them.
    virtual int list(const std::string& path,
                     const std::function<void(const std::string&, const SyncStat&)>& each) = 0;

    // A file being read; read returns the bytes got (0 at the end) or -errno.
    class Reader {
      public:
        virtual ~Reader() = default;
        virtual long read(char* buf, size_t size) = 0;
    };
    virtual int open_read(const std::string& path, std::unique_ptr<Reader>* out) = 0;

    // A file being written: nothing is where the path says until commit, and a write
    // abandoned (a failure, the client gone) leaves what was there before.
    class Writer {
      public:
        virtual ~Writer() = default;
        virtual int write(const char* data, size_t size) = 0;
        virtual int commit(int64_t mtime) = 0;
    };
    // Makes the missing directories above path first.
    virtual int open_write(const std::string& path, uint32_t mode,
                           std::unique_ptr<Writer>* out) = 0;
    virtual int symlink(const std::string& target, const std::string& path) = 0;
};

// One sync stream. Bytes from the client go to feed(); the answers go to the output
// function as they are made, so a large file is sent a few chunks at a time.
class SyncSession {
  public:
    using Output = std::function<void(const std::string& bytes)>;
    SyncSession(SyncFiles& files, Output output) : files_(files), output_(std::move(output)) {}

    // False once the session is over: the client quit, or broke the protocol (the
    // error says how, and a FAIL with it was sent where the client awaits an answer).
    bool feed(const void* data, size_t size);
    const std::string& error() const { return error_; }

  private:
    size_t request_size(const char* p) const;
    size_t take(const char* p, size_t size, bool* go_on);
    bool request(uint32_t id, const std::string& path);
    bool send_data(uint32_t id, uint32_t length, const char* data, size_t size);
    void fail(const std::string& message);
    bool end(const std::string& why);

    SyncFiles& files_;
    Output output_;
    std::string pending_;
    std::string error_;
    bool over_ = false;
    // Inside a SEND: where it goes, and the error that ended the write early (the rest
    // of its data is read and dropped, and the error answers its DONE).
    bool sending_ = false;
    bool send_link_ = false;
    std::string send_path_;
    std::string link_target_;
    std::unique_ptr<SyncFiles::Writer> writer_;
    std::string send_error_;
};

// The four letters as a word.
constexpr uint32_t sync_id(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

}  // namespace adb
}  // namespace phonesim
