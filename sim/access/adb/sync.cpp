#include "sync.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "packet.h"

namespace phonesim {
namespace adb {

namespace {

constexpr uint32_t kStat = sync_id("STAT");
constexpr uint32_t kSta2 = sync_id("STA2");
constexpr uint32_t kLst2 = sync_id("LST2");
constexpr uint32_t kList = sync_id("LIST");
constexpr uint32_t kLis2 = sync_id("LIS2");
constexpr uint32_t kDent = sync_id("DENT");
constexpr uint32_t kDnt2 = sync_id("DNT2");
constexpr uint32_t kRecv = sync_id("RECV");
constexpr uint32_t kSend = sync_id("SEND");
constexpr uint32_t kData = sync_id("DATA");
constexpr uint32_t kDone = sync_id("DONE");
constexpr uint32_t kSyncOkay = sync_id("OKAY");
constexpr uint32_t kFail = sync_id("FAIL");
constexpr uint32_t kQuit = sync_id("QUIT");

constexpr size_t kRequestHeader = 8;

// The 32-bit fields of the first protocol hold what fits; a later time or size is cut,
// as the phone's daemon cuts it.
uint32_t low32(uint64_t v) {
    return static_cast<uint32_t>(v);
}

// The body of a stat_v2 record after its id: error, dev, ino, mode, nlink, uid, gid,
// size, atime, mtime, ctime.
void put_stat_v2(std::string* out, int error, const SyncStat& st) {
    put_u32(out, static_cast<uint32_t>(error));
    put_u64(out, st.dev);
    put_u64(out, st.ino);
    put_u32(out, st.mode);
    put_u32(out, st.nlink);
    put_u32(out, st.uid);
    put_u32(out, st.gid);
    put_u64(out, st.size);
    put_u64(out, static_cast<uint64_t>(st.atime));
    put_u64(out, static_cast<uint64_t>(st.mtime));
    put_u64(out, static_cast<uint64_t>(st.ctime));
}

std::string errno_text(int error) {
    return strerror(error);
}

}  // namespace

// The size of the request whose header is at p: its header alone where what follows is
// no body of it (a SEND's DONE, QUIT) or is over the limit (take refuses it from the
// header).
size_t SyncSession::request_size(const char* p) const {
    const uint32_t id = get_u32(p), length = get_u32(p + 4);
    if ((sending_ && id == kDone) || id == kQuit) return kRequestHeader;
    if (length > (sending_ ? kSyncMaxData : kSyncMaxPath)) return kRequestHeader;
    return kRequestHeader + length;
}

bool SyncSession::feed(const void* data, size_t size) {
    if (over_) return false;
    const char* p = static_cast<const char*>(data);
    if (!pending_.empty()) {
        // A request begun in an earlier feed is made whole from as much as it lacks.
        for (;;) {
            const size_t need =
                pending_.size() < kRequestHeader ? kRequestHeader : request_size(pending_.data());
            if (pending_.size() >= need) break;
            if (size == 0) return true;
            const size_t n = std::min(need - pending_.size(), size);
            pending_.append(p, n);
            p += n;
            size -= n;
        }
        bool go_on = true;
        take(pending_.data(), pending_.size(), &go_on);
        pending_.clear();
        if (!go_on || over_) return false;
    }
    bool go_on = true;
    const size_t used = take(p, size, &go_on);
    if (!go_on || over_) return false;
    pending_.assign(p + used, size - used);
    return true;
}

// Serves the whole requests at the front of p; the bytes they took.
size_t SyncSession::take(const char* p, size_t size, bool* go_on) {
    size_t at = 0;
    while (*go_on && size - at >= kRequestHeader) {
        uint32_t id = get_u32(p + at);
        uint32_t length = get_u32(p + at + 4);
        if (sending_ && id == kDone) {
            // The length of a SEND's DONE is the file's modification time.
            at += kRequestHeader;
            *go_on = send_data(id, length, nullptr, 0);
            continue;
        }
        size_t limit = sending_ ? kSyncMaxData : kSyncMaxPath;
        if (id == kQuit) {
            over_ = true;
            *go_on = false;
            return at;
        }
        if (length > limit) {
            if (sending_)
                fail("a data chunk of " + std::to_string(length) + " bytes");
            else
                fail("path too long (" + std::to_string(length) + " bytes)");
            *go_on = end("oversized request");
            return at;
        }
        if (size - at - kRequestHeader < length) break;
        const char* body = p + at + kRequestHeader;
        at += kRequestHeader + length;
        *go_on =
            sending_ ? send_data(id, length, body, length) : request(id, std::string(body, length));
    }
    return at;
}

void SyncSession::fail(const std::string& message) {
    std::string out;
    put_u32(&out, kFail);
    put_u32(&out, static_cast<uint32_t>(message.size()));
    output_(out + message);
}

bool SyncSession::end(const std::string& why) {
    if (error_.empty()) error_ = why;
    over_ = true;
    writer_.reset();  // an unfinished SEND leaves nothing behind
    return false;
}

bool SyncSession::request(uint32_t id, const std::string& path) {
    if (path.find('\0') != std::string::npos) {
        fail("a path with a NUL byte in it");
        return end("a path with a NUL byte");
    }
    if (id == kStat || id == kSta2 || id == kLst2) {
        SyncStat st;
        int error = files_.stat(path, id == kSta2, &st);
        std::string out;
        if (id == kStat) {
            // The first protocol has no error field: a file that is not there is all zeros.
            if (error != 0) st = SyncStat();
            put_u32(&out, kStat);
            put_u32(&out, st.mode);
            put_u32(&out, low32(st.size));
            put_u32(&out, low32(static_cast<uint64_t>(st.mtime)));
        } else {
            if (error != 0) st = SyncStat();
            put_u32(&out, id);
            put_stat_v2(&out, error, st);
        }
        output_(out);
        return true;
    }
    if (id == kList || id == kLis2) {
        bool v2 = id == kLis2;
        std::string out;
        files_.list(path, [&](const std::string& name, const SyncStat& st) {
            if (name.size() > kSyncMaxPath) return;
            if (v2) {
                put_u32(&out, kDnt2);
                put_stat_v2(&out, 0, st);
            } else {
                put_u32(&out, kDent);
                put_u32(&out, st.mode);
                put_u32(&out, low32(st.size));
                put_u32(&out, low32(static_cast<uint64_t>(st.mtime)));
            }
            put_u32(&out, static_cast<uint32_t>(name.size()));
            out += name;
            if (out.size() >= kSyncMaxData) {
                output_(out);
                out.clear();
            }
        });
        // A directory that cannot be read lists nothing, as on the phone.
        put_u32(&out, kDone);
        out.append(v2 ? 72 : 16, '\0');
        output_(out);
        return true;
    }
    if (id == kRecv) {
        std::unique_ptr<SyncFiles::Reader> reader;
        int error = files_.open_read(path, &reader);
        if (error != 0) {
            fail("open failed: " + errno_text(error));
            return true;
        }
        // The chunks are read into place behind their headers, kSyncChunksAtOnce of them
        // to an output.
        const size_t batch = kSyncChunksAtOnce * (kRequestHeader + kSyncMaxData);
        std::string out(batch, '\0');
        size_t used = 0;
        for (;;) {
            long got = reader->read(&out[used + kRequestHeader], kSyncMaxData);
            if (got > 0) {
                std::string head;
                put_u32(&head, kData);
                put_u32(&head, static_cast<uint32_t>(got));
                memcpy(&out[used], head.data(), head.size());
                used += kRequestHeader + static_cast<size_t>(got);
            }
            // A short read (the end, or a device that has no more yet) sends what is here.
            const bool short_read = got < static_cast<long>(kSyncMaxData);
            if (used > 0 && (short_read || batch - used < kRequestHeader + kSyncMaxData)) {
                out.resize(used);
                output_(out);
                out.resize(batch);  // fills again only what an end cut off
                used = 0;
            }
            if (got < 0) {
                fail("read failed: " + errno_text(static_cast<int>(-got)));
                return true;
            }
            if (got == 0) break;
        }
        std::string done;
        put_u32(&done, kDone);
        put_u32(&done, 0);
        output_(done);
        return true;
    }
    if (id == kSend) {
        // "PATH,MODE", the mode in decimal after the last comma.
        size_t comma = path.rfind(',');
        if (comma == std::string::npos || comma + 1 == path.size()) {
            fail("missing mode in SEND of \"" + path + "\"");
            return end("SEND without a mode");
        }
        char* stop = nullptr;
        unsigned long mode = strtoul(path.c_str() + comma + 1, &stop, 10);
        if (*stop != '\0' || mode > 0xffffffffUL) {
            fail("bad mode in SEND of \"" + path + "\"");
            return end("SEND with a bad mode");
        }
        sending_ = true;
        send_path_ = path.substr(0, comma);
        send_error_.clear();
        link_target_.clear();
        send_link_ = S_ISLNK(static_cast<mode_t>(mode));
        writer_.reset();
        if (!send_link_) {
            int error =
                files_.open_write(send_path_, static_cast<uint32_t>(mode) & 07777, &writer_);
            if (error != 0) send_error_ = "couldn't create file: " + errno_text(error);
        }
        return true;
    }
    fail("unknown sync request " + command_name(id));
    return end("unknown sync request");
}

bool SyncSession::send_data(uint32_t id, uint32_t length, const char* data, size_t size) {
    if (id == kData) {
        if (!send_error_.empty()) return true;  // dropped: the error answers the DONE
        if (send_link_) {
            if (link_target_.size() + size > kSyncMaxPath) {
                send_error_ = "link target too long";
                return true;
            }
            link_target_.append(data, size);
            return true;
        }
        int error = writer_->write(data, size);
        if (error != 0) {
            send_error_ = "write failed: " + errno_text(error);
            writer_.reset();
        }
        return true;
    }
    if (id != kDone) {
        fail("unexpected " + command_name(id) + " inside a SEND");
        return end("a request inside a SEND");
    }
    sending_ = false;
    if (send_error_.empty()) {
        int error = send_link_ ? files_.symlink(link_target_, send_path_)
                               : writer_->commit(static_cast<int64_t>(length));
        if (error != 0)
            send_error_ = (send_link_ ? "symlink failed: " : "write failed: ") + errno_text(error);
    }
    writer_.reset();
    if (!send_error_.empty()) {
        fail(send_error_);
        return true;
    }
    std::string out;
    put_u32(&out, kSyncOkay);
    put_u32(&out, 0);
    output_(out);
    return true;
}

}  // namespace adb
}  // namespace phonesim
