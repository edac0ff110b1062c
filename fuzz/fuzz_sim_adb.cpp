// The adb endpoint's readers: the transport's messages, the shell protocol's packets
// and the file-sync protocol's session, fed any bytes in chunks of any size, and the
// service and window-size parsers. The first byte picks which. No reader may take a
// message over its limit, a reader that refused input stays refused, and every answer
// of the sync session is a record the client knows, over a file system in memory.
#include <map>
#include <string>
#include <vector>

#include "access/adb/packet.h"
#include "access/adb/sync.h"
#include "fuzz.h"

namespace {

namespace adb = phonesim::adb;

// Files in memory, small enough that no input can make them large.
class MemoryFiles final : public adb::SyncFiles {
  public:
    // Directories, files and links are all plain entries told apart by the type bits of mode. A
    // link keeps its target in data.
    struct File {
        uint32_t mode;
        std::string data;
        int64_t mtime;
    };
    std::map<std::string, File> files{
        {"/", {040755, "", 0}}, {"/data", {040771, "", 0}}, {"/data/a", {0100644, "hello", 7}}};
    // Starts at 5 for the bytes of "hello" in /data/a. Each commit adds to it and replacing a file
    // takes nothing off, so it counts bytes ever stored, not bytes now held.
    size_t stored = 5;

    // The unnamed flag is ignored: a link is reported as itself either way. Like the other calls
    // here, it returns 0 or a positive errno value.
    int stat(const std::string& path, bool, adb::SyncStat* out) override {
        auto it = files.find(path);
        if (it == files.end()) return ENOENT;
        out->mode = it->second.mode;
        out->size = it->second.data.size();
        out->mtime = it->second.mtime;
        return 0;
    }
    int list(const std::string& path,
             const std::function<void(const std::string&, const adb::SyncStat&)>& each) override {
        auto it = files.find(path);
        if (it == files.end()) return ENOENT;
        // The closing slash keeps siblings out: listing /data looks for "/data/", which
        // "/database" does not match. The root already ends in one.
        std::string prefix = path == "/" ? "/" : path + "/";
        for (const auto& [name, f] : files) {
            // The size test drops the directory's own entry, as "/" would otherwise list itself
            // under an empty name.
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
                continue;
            // A further slash means a deeper level: listing "/" gives "data" but not "data/a".
            if (name.find('/', prefix.size()) != std::string::npos) continue;
            adb::SyncStat st;
            st.mode = f.mode;
            st.size = f.data.size();
            each(name.substr(prefix.size()), st);
        }
        return 0;
    }
    class Reader final : public adb::SyncFiles::Reader {
      public:
        // Holds its own copy of the contents, so a commit to the same path during a read does not
        // change what is read.
        explicit Reader(std::string d) : data_(std::move(d)) {}
        long read(char* buf, size_t size) override {
            // at_ never passes the end, so the subtraction cannot wrap. Reading "hello" with a
            // buffer of 3 returns 3, 2, then 0 for the end.
            size_t n = std::min(size, data_.size() - at_);
            data_.copy(buf, n, at_);
            at_ += n;
            return static_cast<long>(n);
        }

      private:
        std::string data_;
        size_t at_ = 0;
    };
    int open_read(const std::string& path, std::unique_ptr<adb::SyncFiles::Reader>* out) override {
        auto it = files.find(path);
        if (it == files.end()) return ENOENT;
        if ((it->second.mode & 0170000) == 040000) return EISDIR;
        *out = std::make_unique<Reader>(it->second.data);
        return 0;
    }
    // Gathers bytes privately; the path changes in files only at commit, so a writer dropped
    // earlier leaves no trace. It refers to the file system and must not outlive it.
    class Writer final : public adb::SyncFiles::Writer {
      public:
        Writer(MemoryFiles& fs, std::string path, uint32_t mode)
            : fs_(fs), path_(std::move(path)), mode_(mode) {}
        int write(const char* data, size_t size) override {
            // Checked before appending, so a refused write leaves the gathered data as it was.
            // With only the first 5 bytes stored, one file can take 1048571 more.
            if (fs_.stored + data_.size() + size > (1u << 20)) return ENOSPC;
            data_.append(data, size);
            return 0;
        }
        int commit(int64_t mtime) override {
            fs_.stored += data_.size();
            fs_.files[path_] = {0100000 | mode_, data_, mtime};
            return 0;
        }

      private:
        MemoryFiles& fs_;
        std::string path_;
        uint32_t mode_;
        std::string data_;
    };
    int open_write(const std::string& path, uint32_t mode,
                   std::unique_ptr<adb::SyncFiles::Writer>* out) override {
        // The count is tested before the new entry exists, so 256 entries still let one more in.
        // At 257 even rewriting an existing file is refused.
        if (files.size() > 256) return ENOSPC;
        auto it = files.find(path);
        if (it != files.end() && (it->second.mode & 0170000) == 040000) return EISDIR;
        *out = std::make_unique<Writer>(*this, path, mode);
        return 0;
    }
    int symlink(const std::string& target, const std::string& path) override {
        if (files.size() > 256) return ENOSPC;
        files[path] = {0120777, target, 0};
        return 0;
    }
};

bool known_reply(const std::string& bytes) {
    static const char* const kIds[] = {"STAT", "STA2", "LST2", "DENT", "DNT2",
                                       "DATA", "DONE", "OKAY", "FAIL"};
    for (const char* id : kIds)
        if (bytes.compare(0, 4, id) == 0) return true;
    return false;
}

// Feeds the bytes in chunks whose sizes come from the input itself.
template <typename Feed>
void in_chunks(FuzzInput& in, Feed feed) {
    std::string rest = in.rest();
    size_t at = 0;
    size_t step = 1;
    while (at < rest.size()) {
        size_t n = std::min(rest.size() - at, step);
        // A feed that returns false ends the input; the remaining bytes are not offered.
        if (!feed(rest.data() + at, n)) return;
        at += n;
        // The last byte fed picks the next size, from 1 to 97: after step 1 and 'A' (65) it is (7
        // + 65) % 97 + 1 = 73. The added 1 matters, since a step of zero would loop forever.
        step = (step * 7 + static_cast<unsigned char>(rest[at - 1])) % 97 + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in{data, size};
    switch (in.take(0, 3)) {
        case 0: {
            adb::MessageReader reader(adb::kMinPayload + static_cast<uint32_t>(in.take(0, 4096)));
            reader.set_checksum(in.take(0, 1) == 1);
            bool refused = false;
            in_chunks(in, [&](const char* p, size_t n) {
                bool ok = reader.feed(p, n);
                // The lambda returns true even after a refusal, so later chunks still arrive and
                // show whether the reader stays refused.
                FUZZ_CHECK(!(refused && ok));
                refused = refused || !ok;
                adb::Message m;
                while (reader.next(&m)) {
                    // Uses the highest limit the input can choose, not the one this reader was
                    // given.
                    FUZZ_CHECK(m.data.size() <= adb::kMinPayload + 4096);
                    // What a message is made of reads back as that message.
                    adb::MessageReader again;
                    std::string bytes = adb::encode_message(m.command, m.arg0, m.arg1, m.data);
                    FUZZ_CHECK(again.feed(bytes.data(), bytes.size()));
                    adb::Message same;
                    FUZZ_CHECK(again.next(&same) && same.command == m.command &&
                               same.data == m.data);
                }
                return true;
            });
            break;
        }
        case 1: {
            adb::ShellPacketReader reader(256);
            in_chunks(in, [&](const char* p, size_t n) {
                bool ok = reader.feed(p, n);
                adb::ShellPacket packet;
                // Drained before ok is returned, so packets completed ahead of refused bytes are
                // checked too.
                while (reader.next(&packet)) {
                    FUZZ_CHECK(packet.data.size() <= 256);
                    FUZZ_CHECK(packet.id <= adb::kShellWindowSize);
                }
                return ok;
            });
            break;
        }
        case 2: {
            // Declared before the session, which refers to it, so it is destroyed after it.
            MemoryFiles files;
            adb::SyncSession session(files, [&](const std::string& bytes) {
                FUZZ_CHECK(known_reply(bytes));
                if (bytes.compare(0, 4, "DATA") == 0) {
                    // A run of whole data chunks, each of which fits one client read.
                    size_t at = 0, chunks = 0;
                    while (at < bytes.size()) {
                        // The eight bytes are the id and the length; testing for them first keeps
                        // get_u32 inside the answer.
                        FUZZ_CHECK(bytes.size() - at >= 8 && bytes.compare(at, 4, "DATA") == 0);
                        const size_t length = adb::get_u32(bytes.data() + at + 4);
                        FUZZ_CHECK(length > 0 && length <= adb::kSyncMaxData);
                        // "DATA", length 5 and five bytes move at to 13. A length running past the
                        // end overshoots, and the equality after the loop catches it.
                        at += 8 + length;
                        ++chunks;
                    }
                    FUZZ_CHECK(at == bytes.size() && chunks <= adb::kSyncChunksAtOnce);
                } else {
                    // Every other answer fits one client read too.
                    FUZZ_CHECK(bytes.size() <= adb::kSyncMaxData + 8 ||
                               bytes.compare(0, 4, "DENT") == 0 ||
                               bytes.compare(0, 4, "DNT2") == 0);
                }
            });
            in_chunks(in, [&](const char* p, size_t n) { return session.feed(p, n); });
            FUZZ_CHECK(files.stored <= (1u << 20) + 5);
            break;
        }
        default: {
            std::string text = in.rest();
            adb::ShellRequest req;
            if (adb::parse_shell_service(text, &req)) {
                FUZZ_CHECK(text.compare(0, 5, "shell") == 0 || text.compare(0, 5, "exec:") == 0);
                FUZZ_CHECK(text.size() >= req.command.size());
            }
            unsigned r, c, x, y;
            if (adb::parse_window_size(text, &r, &c, &x, &y)) {
                FUZZ_CHECK(r <= 65535 && c <= 65535 && x <= 65535 && y <= 65535);
                // An accepted text holds no sign, space or other stray character.
                FUZZ_CHECK(text.find_first_not_of("0123456789x,") == std::string::npos);
                unsigned r2, c2, x2, y2;
                // Numbers are compared after the second parse, not spellings, so the accepted text
                // need not equal this one.
                const std::string again = std::to_string(r) + "x" + std::to_string(c) + "," +
                                          std::to_string(x) + "x" + std::to_string(y);
                FUZZ_CHECK(adb::parse_window_size(again, &r2, &c2, &x2, &y2));
                FUZZ_CHECK(r2 == r && c2 == c && x2 == x && y2 == y);
            }
            break;
        }
    }
    return 0;
}
