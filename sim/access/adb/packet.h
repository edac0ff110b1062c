// adb's wire formats, as the phone's daemon speaks them: the transport's messages (a
// header of six 32-bit little-endian words, then the payload), the shell protocol's
// packets inside a shell stream (one byte of kind, a 32-bit length, the bytes), and the
// services' names. Readers here are incremental and bounded: bytes go in as they come,
// whole messages come out, and anything malformed is an error that ends the stream it
// came on.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace phonesim {
namespace adb {

constexpr uint32_t kCnxn = 0x4e584e43;  // "CNXN"
constexpr uint32_t kAuth = 0x48545541;  // "AUTH"
constexpr uint32_t kOpen = 0x4e45504f;  // "OPEN"
constexpr uint32_t kOkay = 0x59414b4f;  // "OKAY"
constexpr uint32_t kClse = 0x45534c43;  // "CLSE"
constexpr uint32_t kWrte = 0x45545257;  // "WRTE"
constexpr uint32_t kSync = 0x434e5953;  // "SYNC", obsolete, never valid on the wire
constexpr uint32_t kStls = 0x534c5453;  // "STLS"

constexpr uint32_t kVersionMin = 0x01000000;
constexpr uint32_t kVersionSkipChecksum = 0x01000001;  // data_check is no longer checked
constexpr uint32_t kVersion = 0x01000001;

constexpr size_t kHeaderSize = 24;
// The largest payload this phone takes or sends; a client asking for more gets this
// (as much as the phone's daemon has taken since Android 9, and Debian's client asks).
constexpr uint32_t kMaxPayload = 1024 * 1024;
// The smallest a peer may ask for (the protocol's first version).
constexpr uint32_t kMinPayload = 4096;

struct Message {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    std::string data;
};

// The bytes of a message as the phone sends it (with its checksum, which old peers read).
std::string encode_message(uint32_t command, uint32_t arg0, uint32_t arg1,
                           const std::string& data = std::string());
// The header alone of a message whose payload is size bytes at data; data_check is 0
// without with_checksum (a peer of kVersionSkipChecksum or later reads none).
std::string encode_header(uint32_t command, uint32_t arg0, uint32_t arg1, const char* data,
                          size_t size, bool with_checksum);

// Turns the bytes of a connection into messages. A payload is gathered in the message
// it belongs to: once its header is in, the rest of it can be received there directly
// (payload_space), without passing through a buffer of the caller's.
class MessageReader {
  public:
    // max_payload: the largest payload accepted; check_sum: whether data_check must be
    // the sum of the payload's bytes (peers older than kVersionSkipChecksum).
    explicit MessageReader(uint32_t max_payload = kMaxPayload) : max_payload_(max_payload) {}
    void set_checksum(bool check) { check_sum_ = check; }

    // Adds bytes; false once the input is malformed (the error says how), after which
    // the reader takes nothing more.
    bool feed(const void* data, size_t size);
    // Where the rest of the payload under way goes, and how many bytes it still lacks;
    // null when no payload is under way. Bytes received there are added with
    // payload_filled(n), n at most *size.
    char* payload_space(size_t* size);
    bool payload_filled(size_t n);
    // The next whole message, if one is there.
    bool next(Message* out);
    // A payload done with, whose memory the next one may take.
    void recycle(std::string&& data) {
        if (data.capacity() > spare_.capacity()) spare_ = std::move(data);
    }
    const std::string& error() const { return error_; }

  private:
    bool header_done();
    bool payload_done();
    uint32_t max_payload_;
    bool check_sum_ = false;
    char header_[kHeaderSize];
    size_t header_got_ = 0;
    bool in_payload_ = false;
    Message partial_;  // the message under way, its payload partial_got_ bytes in
    size_t partial_got_ = 0;
    uint32_t partial_sum_ = 0;
    std::string spare_;
    std::vector<Message> ready_;
    size_t next_ready_ = 0;
    std::string error_;
};

// A command's four letters, or its number in hex when it is no known command.
std::string command_name(uint32_t command);

// The shell protocol inside a "shell,v2" stream.
enum ShellId : uint8_t {
    kShellStdin = 0,
    kShellStdout = 1,
    kShellStderr = 2,
    kShellExit = 3,
    kShellCloseStdin = 4,
    kShellWindowSize = 5,
};
constexpr size_t kShellHeaderSize = 5;

std::string encode_shell_packet(uint8_t id, const std::string& data);

struct ShellPacket {
    uint8_t id = 0;
    std::string data;
};

class ShellPacketReader {
  public:
    explicit ShellPacketReader(size_t max_data) : max_data_(max_data) {}
    // False once the input is malformed: an unknown kind, or a packet over the limit.
    bool feed(const void* data, size_t size);
    bool next(ShellPacket* out);
    const std::string& error() const { return error_; }

  private:
    size_t max_data_;
    std::string pending_;
    size_t consumed_ = 0;
    std::string error_;
};

// A window-size packet's text, "ROWSxCOLS,XPIXELSxYPIXELS"; false unless it is whole.
bool parse_window_size(const std::string& text, unsigned* rows, unsigned* cols, unsigned* xpixels,
                       unsigned* ypixels);

// A service name as the client opens it.
struct ShellRequest {
    bool v2 = false;      // the shell protocol frames the stream
    bool pty = false;     // a pseudo-terminal rather than pipes
    std::string term;     // TERM=... for the pseudo-terminal
    std::string command;  // empty: an interactive shell
};
// "shell[,ARG...]:COMMAND" and "exec:COMMAND" (raw, no protocol); false for anything
// else, or for raw and pty both. Arguments of later clients are passed over.
bool parse_shell_service(const std::string& service, ShellRequest* out);

// Little-endian words, as every adb format has them.
inline void put_u32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put_u64(std::string* out, uint64_t v) {
    for (int i = 0; i < 8; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline uint32_t get_u32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
           static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
}

}  // namespace adb
}  // namespace phonesim
