// The adb endpoint's readers where a large transfer goes through them: a payload
// received in place in its message (and a payload's memory used again for the next),
// and the file-sync session's data chunks split anywhere between feeds, and sent a few
// at a time.
#include <gtest/gtest.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "access/adb/packet.h"
#include "access/adb/sync.h"

namespace {

namespace adb = phonesim::adb;

// Bytes that depend only on position and seed, so a lost, shifted or stale stretch shows up in a
// comparison. With seed 1 the first three are 1 >> 3 = 0, 132 >> 3 = 16 and 263 >> 3 = 32.
std::string pattern(size_t size, unsigned seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 131 + seed) >> 3);
    return s;
}

// Takes out every message the reader has finished, in wire order; a message still waiting for
// bytes stays in the reader for a later call. Each one is copied out, so m is whole when next()
// fills it again.
std::vector<adb::Message> drain(adb::MessageReader& reader) {
    std::vector<adb::Message> out;
    adb::Message m;
    while (reader.next(&m)) out.push_back(m);
    return out;
}

TEST(AdbMessageReader, APayloadReceivedInPlaceOrFedInPiecesGivesTheSameMessages) {
    const std::string big = pattern(300 * 1000, 1), small = "a small payload";
    // An empty message on either side of the two payloads: a header with no payload must be
    // complete by itself, and must not disturb the payload before or after it.
    const std::string wire =
        adb::encode_message(adb::kOkay, 1, 2) + adb::encode_message(adb::kWrte, 3, 4, big) +
        adb::encode_message(adb::kWrte, 3, 4, small) + adb::encode_message(adb::kClse, 3, 4);
    const struct {
        const char* what;
        size_t piece;   // bytes fed at a time
        bool in_place;  // a payload under way takes what comes directly
    } cases[] = {
        {"fed a byte at a time", 1, false},
        {"fed in odd pieces", 4099, false},
        {"payloads received in place", 4099, true},
        {"all at once", wire.size(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        adb::MessageReader reader;
        reader.set_checksum(true);
        std::vector<adb::Message> got;
        for (size_t at = 0; at < wire.size();) {
            size_t room = 0;
            // Null while no payload is under way, so headers still go through feed(). With pieces
            // of 4099 and headers of 24 bytes, the first feed takes the OKAY, the WRTE header and
            // 4051 payload bytes; the rest of the big payload then goes in place.
            char* space = c.in_place ? reader.payload_space(&room) : nullptr;
            if (space) {
                // Bounded by room as well as by the piece: what follows the payload on the wire is
                // the next header, which must not be written into payload memory.
                const size_t n = std::min({room, c.piece, wire.size() - at});
                wire.copy(space, n, at);
                ASSERT_TRUE(reader.payload_filled(n)) << reader.error();
                at += n;
            } else {
                const size_t n = std::min(c.piece, wire.size() - at);
                ASSERT_TRUE(reader.feed(wire.data() + at, n)) << reader.error();
                at += n;
            }
            // Drained after every piece, so messages are taken out while a later one may be half
            // received.
            for (adb::Message& m : drain(reader)) got.push_back(std::move(m));
        }
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[0].command, adb::kOkay);
        EXPECT_EQ(got[1].arg0, 3u);
        EXPECT_EQ(got[1].data, big);
        EXPECT_EQ(got[2].data, small);
        EXPECT_EQ(got[3].command, adb::kClse);
        EXPECT_TRUE(got[3].data.empty());
    }
}

// The memory of a 70000-byte payload serves a 3-byte one and then goes back again before the empty
// message is taken. If the old size or bytes survived, m.data would come out longer than what was
// sent.
TEST(AdbMessageReader, ARecycledPayloadIsCutToTheNextOnesSize) {
    adb::MessageReader reader;
    const std::string first = pattern(70000, 2);
    const std::string wire1 = adb::encode_message(adb::kWrte, 1, 1, first);
    ASSERT_TRUE(reader.feed(wire1.data(), wire1.size()));
    adb::Message m;
    ASSERT_TRUE(reader.next(&m));
    reader.recycle(std::move(m.data));
    // A shorter payload, then an empty one, into the longer one's memory.
    const std::string wire2 =
        adb::encode_message(adb::kWrte, 1, 1, "abc") + adb::encode_message(adb::kWrte, 1, 1, "");
    ASSERT_TRUE(reader.feed(wire2.data(), wire2.size()));
    ASSERT_TRUE(reader.next(&m));
    EXPECT_EQ(m.data, "abc");
    reader.recycle(std::move(m.data));
    ASSERT_TRUE(reader.next(&m));
    EXPECT_EQ(m.data, "");
}

TEST(AdbMessageReader, RefusesFromTheHeaderAndStaysRefused) {
    // Both cases are a header alone, with no payload byte after it, so the refusal can rest on
    // nothing but the header. The magic is the last of six 4-byte fields, hence offset 20, and is
    // the command with its bits inverted: for WRTE its first byte is 0xA8, here made 0x01.
    const struct {
        const char* what;
        std::string header;
        const char* error;
    } cases[] = {
        {"a payload over the limit",
         adb::encode_header(adb::kWrte, 1, 1, nullptr, 4097, false).substr(0, adb::kHeaderSize),
         "over the 4096 agreed"},
        {"a magic that does not match",
         adb::encode_header(adb::kWrte, 1, 1, nullptr, 0, false).replace(20, 1, "\x01"), "magic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        adb::MessageReader reader(4096);
        EXPECT_FALSE(reader.feed(c.header.data(), c.header.size()));
        EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
        // Starts at 1 so that the 0 expected below proves payload_space() wrote it.
        size_t room = 1;
        EXPECT_EQ(reader.payload_space(&room), nullptr);
        EXPECT_EQ(room, 0u);
        // A well-formed message after the refusal is refused too: the error lasts, and no message
        // comes out.
        const std::string okay = adb::encode_message(adb::kOkay, 1, 1);
        EXPECT_FALSE(reader.feed(okay.data(), okay.size()));
        adb::Message m;
        EXPECT_FALSE(reader.next(&m));
    }
}

TEST(AdbMessageReader, ASumThatDoesNotMatchIsRefusedWhenChecked) {
    std::string wire = adb::encode_message(adb::kWrte, 1, 1, pattern(5000, 3));
    // Flips the lowest bit of payload byte 100, which moves the byte sum by one and leaves the
    // header as it was. Only the reader told to check sums notices.
    wire[adb::kHeaderSize + 100] ^= 1;
    adb::MessageReader checked, unchecked;
    checked.set_checksum(true);
    EXPECT_FALSE(checked.feed(wire.data(), wire.size()));
    EXPECT_TRUE(unchecked.feed(wire.data(), wire.size()));
}

// Files in memory; a file read gives at most `step` bytes a read, as a device may.
class Files final : public adb::SyncFiles {
  public:
    // Path to content. A pushed file appears here at commit, not while its data is still arriving.
    std::map<std::string, std::string> files;
    size_t step = SIZE_MAX;
    std::vector<size_t>* reads_seen = nullptr;  // outputs made before each read
    // Must be set whenever reads_seen is, since each read looks through it.
    const size_t* outputs = nullptr;

    int stat(const std::string&, bool, adb::SyncStat*) override { return ENOENT; }
    int list(const std::string&,
             const std::function<void(const std::string&, const adb::SyncStat&)>&) override {
        return ENOENT;
    }
    int symlink(const std::string&, const std::string&) override { return EPERM; }

    class FileReader final : public Reader {
      public:
        // Holds its own copy of the content but only a reference to the Files, which must outlive
        // it.
        FileReader(const Files& fs, std::string data) : fs_(fs), data_(std::move(data)) {}
        long read(char* buf, size_t size) override {
            if (fs_.reads_seen) fs_.reads_seen->push_back(*fs_.outputs);
            // At the end of the data n is 0, which tells the caller the file is finished. 1000
            // bytes with a step of 100 give ten reads of 100, then one of 0.
            const size_t n = std::min({size, fs_.step, data_.size() - at_});
            data_.copy(buf, n, at_);
            at_ += n;
            return static_cast<long>(n);
        }

      private:
        const Files& fs_;
        std::string data_;
        size_t at_ = 0;
    };
    int open_read(const std::string& path, std::unique_ptr<Reader>* out) override {
        auto it = files.find(path);
        if (it == files.end()) return ENOENT;
        *out = std::make_unique<FileReader>(*this, it->second);
        return 0;
    }
    class FileWriter final : public Writer {
      public:
        FileWriter(Files& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
        int write(const char* data, size_t size) override {
            data_.append(data, size);
            return 0;
        }
        // The time passed in is ignored; the gathered data replaces whatever the path held.
        int commit(int64_t) override {
            fs_.files[path_] = data_;
            return 0;
        }

      private:
        Files& fs_;
        std::string path_, data_;
    };
    int open_write(const std::string& path, uint32_t, std::unique_ptr<Writer>* out) override {
        *out = std::make_unique<FileWriter>(*this, path);
        return 0;
    }
};

// A request as the sync protocol frames it: four id bytes, the body's length in four bytes, then
// the body. The id must have at least four characters.
std::string request(const char* id, const std::string& body) {
    std::string out(id, 4);
    adb::put_u32(&out, static_cast<uint32_t>(body.size()));
    return out + body;
}

TEST(AdbSyncSession, APushSplitAnywhereBetweenFeedsStoresTheFileWhole) {
    const std::string content = pattern(3 * adb::kSyncMaxData + 77, 4);
    std::string wire = request("SEND", "/data/f,33188");
    for (size_t at = 0; at < content.size(); at += adb::kSyncMaxData)
        wire += request("DATA", content.substr(at, adb::kSyncMaxData));
    // DONE has a number, here 0, where the others have a length, and no body. The explicit 8 keeps
    // the zero bytes, at which a plain C string would end.
    wire += std::string("DONE\0\0\0\0", 8) + request("QUIT", "");
    // The head of a request is 8 bytes: pieces of 5 cut inside the length, 8 ends exactly after
    // the first head, and 9 takes one body byte with it.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{8}, size_t{9}, size_t{65543}, wire.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Files files;
        std::string answers;
        adb::SyncSession session(files, [&](const std::string& b) { answers += b; });
        bool going = true;
        for (size_t at = 0; going && at < wire.size(); at += piece)
            going = session.feed(wire.data() + at, std::min(piece, wire.size() - at));
        EXPECT_FALSE(going);  // QUIT ends it
        // feed() also returns false on a failure, so the empty error is what shows a normal end.
        EXPECT_EQ(session.error(), "");
        // One OKAY answers the whole push; the single DATA chunks and QUIT get no answer.
        EXPECT_EQ(answers, std::string("OKAY\0\0\0\0", 8));
        ASSERT_EQ(files.files.count("/data/f"), 1u);
        EXPECT_TRUE(files.files["/data/f"] == content);
    }
}

TEST(AdbSyncSession, APullGoesInWholeChunksAFewAtATimeAndAShortReadAtOnce) {
    const struct {
        // Two full batches and one byte make 3 outputs; an empty file makes none before DONE; 1000
        // bytes at 100 a read make 10, as a short read is sent without waiting to fill a chunk.
        const char* what;
        size_t size, step;
        size_t outputs;  // data outputs before DONE
    } cases[] = {
        {"a file of whole batches and a byte", adb::kSyncChunksAtOnce * adb::kSyncMaxData * 2 + 1,
         SIZE_MAX, 3},
        {"an empty file", 0, SIZE_MAX, 0},
        {"a device that gives 100 bytes a read", 1000, 100, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Files files;
        files.files["/dev/x"] = pattern(c.size, 5);
        size_t outputs = 0;
        std::vector<size_t> reads_seen;
        files.outputs = &outputs;
        files.reads_seen = &reads_seen;
        files.step = c.step;
        std::string got;
        bool done = false;
        adb::SyncSession session(files, [&](const std::string& b) {
            // An ASSERT here leaves only this callback, not the test; the checks after feed()
            // still run.
            ASSERT_FALSE(done);
            if (b.compare(0, 4, "DONE") == 0) {
                EXPECT_EQ(b.size(), 8u);
                done = true;
                return;
            }
            ++outputs;
            // Walks the chunks of one output, each an 8-byte head and n bytes. A 100-byte read
            // gives one chunk, so at ends at 108, the size of the output; a chunk split across two
            // outputs would fail here.
            size_t at = 0, chunks = 0;
            while (at < b.size()) {
                ASSERT_EQ(b.compare(at, 4, "DATA"), 0);
                const size_t n = adb::get_u32(b.data() + at + 4);
                ASSERT_GT(n, 0u);
                ASSERT_LE(n, adb::kSyncMaxData);
                got.append(b, at + 8, n);
                at += 8 + n;
                ++chunks;
            }
            EXPECT_EQ(at, b.size());
            EXPECT_LE(chunks, adb::kSyncChunksAtOnce);
        });
        const std::string wire = request("RECV", "/dev/x");
        // The whole pull is answered within this one call, and the session stays open for another
        // request.
        EXPECT_TRUE(session.feed(wire.data(), wire.size()));
        EXPECT_TRUE(done);
        EXPECT_EQ(outputs, c.outputs);
        EXPECT_TRUE(got == files.files["/dev/x"]);
        // Only with short reads does each read match one output: read 0 sees 0 outputs, read 1
        // sees 1, and the last, which returns 0 bytes, sees 10. With full reads several may go
        // into one batch.
        if (c.step < adb::kSyncMaxData) {
            // Each short read went out before the next read was made.
            for (size_t i = 0; i < reads_seen.size(); i++) EXPECT_EQ(reads_seen[i], i);
        }
    }
}

}  // namespace
