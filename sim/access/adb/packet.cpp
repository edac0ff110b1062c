/*
 * Encodes and decodes adb's transport messages, shell packets and service names. Bytes given to
 * MessageReader::feed fill a fixed header first and then a payload sized from it; whole messages
 * queue up until next hands them out. ShellPacketReader instead keeps raw bytes and cuts packets
 * out of them on demand. In both readers the first error stays set and stops further input, so a
 * caller drains next and then looks at the error. The two parsers at the end write their results
 * only once the whole text is accepted.
 */
#include "packet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace phonesim {
namespace adb {

namespace {

// The cast matters where char is signed: a byte 0xff must add 255, not -1. The sum wraps modulo
// 2^32.
uint32_t checksum(const char* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; i++) sum += static_cast<unsigned char>(data[i]);
    return sum;
}
uint32_t checksum(const std::string& data) {
    return checksum(data.data(), data.size());
}

// kSync is left out, so a SYNC header is refused as unknown even when its magic is right.
bool known_command(uint32_t c) {
    return c == kCnxn || c == kAuth || c == kOpen || c == kOkay || c == kClse || c == kWrte ||
           c == kStls;
}

}  // namespace

std::string encode_header(uint32_t command, uint32_t arg0, uint32_t arg1, const char* data,
                          size_t size, bool with_checksum) {
    std::string out;
    out.reserve(kHeaderSize);
    put_u32(&out, command);
    put_u32(&out, arg0);
    put_u32(&out, arg1);
    put_u32(&out, static_cast<uint32_t>(size));
    // Without a checksum the payload is not read here at all; only its size goes into the header.
    put_u32(&out, with_checksum ? checksum(data, size) : 0);
    put_u32(&out, command ^ 0xffffffffu);
    return out;
}

std::string encode_message(uint32_t command, uint32_t arg0, uint32_t arg1,
                           const std::string& data) {
    std::string out = encode_header(command, arg0, arg1, data.data(), data.size(), true);
    out += data;
    return out;
}

// Letters come from the lowest byte up: 0x4e584e43 gives 0x43 'C', then 'N', 'X', 'N'. Any byte
// outside A to Z turns the whole result into hex. The command need not be a known one, so SYNC
// still reads as letters.
std::string command_name(uint32_t command) {
    std::string name;
    for (int i = 0; i < 4; i++) {
        char c = static_cast<char>((command >> (8 * i)) & 0xff);
        if (c < 'A' || c > 'Z') {
            char hex[16];
            snprintf(hex, sizeof hex, "0x%08x", command);
            return hex;
        }
        name += c;
    }
    return name;
}

// Each turn takes what the current header or payload still lacks, so input may be split or joined
// anywhere: 30 bytes holding a 6-byte payload go as 24 and then 6. Messages completed before an
// error stay queued for next.
bool MessageReader::feed(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (error_.empty()) {
        if (size == 0) return true;
        if (in_payload_) {
            size_t room = 0;
            char* to = payload_space(&room);
            const size_t n = std::min(room, size);
            memcpy(to, p, n);
            p += n;
            size -= n;
            if (!payload_filled(n)) return false;
            continue;
        }
        const size_t n = std::min(kHeaderSize - header_got_, size);
        memcpy(header_ + header_got_, p, n);
        header_got_ += n;
        p += n;
        size -= n;
        if (header_got_ == kHeaderSize && !header_done()) return false;
    }
    return false;
}

bool MessageReader::header_done() {
    // Reset before the checks, so that the header after this payload is gathered from the start of
    // header_ again.
    header_got_ = 0;
    const char* h = header_;
    Message m;
    m.command = get_u32(h);
    m.arg0 = get_u32(h + 4);
    m.arg1 = get_u32(h + 8);
    const uint32_t length = get_u32(h + 12);
    partial_sum_ = get_u32(h + 16);
    const uint32_t magic = get_u32(h + 20);
    if (magic != (m.command ^ 0xffffffffu)) {
        error_ = "a message header whose magic does not match its command";
        return false;
    }
    if (!known_command(m.command)) {
        error_ = "an unknown command " + command_name(m.command);
        return false;
    }
    if (length > max_payload_) {
        // Refused from its header alone, before any of it is held.
        error_ = "a payload of " + std::to_string(length) + " bytes, over the " +
                 std::to_string(max_payload_) + " agreed";
        return false;
    }
    m.data = std::move(spare_);
    // A moved-from string has an unspecified value, so spare_ is emptied explicitly before recycle
    // compares its capacity.
    spare_ = std::string();
    m.data.resize(length);  // a recycled payload's memory is only cut down, not filled
    partial_ = std::move(m);
    partial_got_ = 0;
    in_payload_ = true;
    // An empty payload is already whole and must be queued now, since no further byte may come to
    // trigger it.
    return payload_done();
}

char* MessageReader::payload_space(size_t* size) {
    if (!in_payload_ || !error_.empty()) {
        *size = 0;
        return nullptr;
    }
    *size = partial_.data.size() - partial_got_;
    return &partial_.data[0] + partial_got_;
}

bool MessageReader::payload_filled(size_t n) {
    if (!error_.empty()) return false;
    // Clamped to what is still lacking, so partial_got_ cannot pass the payload's size.
    partial_got_ += std::min(n, partial_.data.size() - partial_got_);
    return payload_done();
}

// A payload that is whole is checked and its message made ready.
bool MessageReader::payload_done() {
    // True here means only that nothing is wrong yet; the message is queued further down, once its
    // last byte is in.
    if (!in_payload_ || partial_got_ < partial_.data.size()) return true;
    in_payload_ = false;
    if (check_sum_ && checksum(partial_.data) != partial_sum_) {
        error_ = "a payload whose checksum does not match";
        return false;
    }
    ready_.push_back(std::move(partial_));
    partial_ = Message();
    return true;
}

bool MessageReader::next(Message* out) {
    // The queue is cleared only when all of it has been handed out, so next_ready_ stays a valid
    // index while feed appends.
    if (next_ready_ >= ready_.size()) {
        ready_.clear();
        next_ready_ = 0;
        return false;
    }
    *out = std::move(ready_[next_ready_++]);
    return true;
}

std::string encode_shell_packet(uint8_t id, const std::string& data) {
    std::string out;
    out.reserve(kShellHeaderSize + data.size());
    out.push_back(static_cast<char>(id));
    put_u32(&out, static_cast<uint32_t>(data.size()));
    out += data;
    return out;
}

bool ShellPacketReader::feed(const void* data, size_t size) {
    if (!error_.empty()) return false;
    pending_.append(static_cast<const char*>(data), size);
    // Checked as soon as a header is whole, so an oversized packet is refused before
    // its bytes are held.
    size_t left = pending_.size() - consumed_;
    // Only the first unread packet's header is checked here; those behind it are checked as next
    // reaches them.
    if (left >= kShellHeaderSize) {
        uint8_t id = static_cast<uint8_t>(pending_[consumed_]);
        uint32_t length = get_u32(pending_.data() + consumed_ + 1);
        if (id > kShellWindowSize) {
            error_ = "a shell packet of unknown kind " + std::to_string(id);
            return false;
        }
        if (length > max_data_) {
            error_ = "a shell packet of " + std::to_string(length) + " bytes";
            return false;
        }
    }
    return true;
}

bool ShellPacketReader::next(ShellPacket* out) {
    size_t left = pending_.size() - consumed_;
    if (left < kShellHeaderSize || !error_.empty()) return false;
    uint8_t id = static_cast<uint8_t>(pending_[consumed_]);
    uint32_t length = get_u32(pending_.data() + consumed_ + 1);
    if (id > kShellWindowSize || length > max_data_) {
        error_ = "a malformed shell packet";
        return false;
    }
    // The packet is not whole yet: false with an empty error asks for more bytes.
    if (left < kShellHeaderSize + length) return false;
    out->id = id;
    out->data.assign(pending_, consumed_ + kShellHeaderSize, length);
    consumed_ += kShellHeaderSize + length;
    if (consumed_ == pending_.size()) {
        pending_.clear();
        consumed_ = 0;
    } else if (pending_.size() - consumed_ >= kShellHeaderSize) {
        // The next header is whole: check it now, as feed would have.
        std::string rest = pending_.substr(consumed_);
        pending_.clear();
        consumed_ = 0;
        // If this finds the following header bad, error_ is set but the packet just cut out is
        // still returned as good. The caller learns of the error from the next call or from
        // error().
        feed(rest.data(), rest.size());
    }
    return true;
}

bool parse_window_size(const std::string& text, unsigned* rows, unsigned* cols, unsigned* xpixels,
                       unsigned* ypixels) {
    unsigned v[4];
    const char* p = text.c_str();
    const char seps[4] = {'x', ',', 'x', '\0'};
    for (int i = 0; i < 4; i++) {
        // strtoul alone would also accept leading spaces and a sign.
        if (*p < '0' || *p > '9') return false;
        char* end;
        unsigned long n = strtoul(p, &end, 10);
        // The limit is what 16 bits hold, and it also catches overflow, where strtoul returns
        // ULONG_MAX. In "24x80,0x0" the numbers must end at 'x', ',', 'x' and the terminator in
        // turn.
        if (n > 65535 || *end != seps[i]) return false;
        v[i] = static_cast<unsigned>(n);
        p = end + (i < 3 ? 1 : 0);
    }
    // A NUL inside the text ends the C string early; comparing lengths refuses whatever follows
    // it.
    if (static_cast<size_t>(p - text.c_str()) != text.size()) return false;
    *rows = v[0];
    *cols = v[1];
    *xpixels = v[2];
    *ypixels = v[3];
    return true;
}

bool parse_shell_service(const std::string& service, ShellRequest* out) {
    ShellRequest r;
    if (service.compare(0, 5, "exec:") == 0) {
        // The other fields keep their defaults, so exec gets pipes even when its command is empty.
        r.command = service.substr(5);
        *out = r;
        return true;
    }
    if (service.compare(0, 5, "shell") != 0) return false;
    // The first colon ends the arguments, so the command may hold colons of its own.
    size_t colon = service.find(':');
    if (colon == std::string::npos) return false;
    std::string args = service.substr(5, colon - 5);
    if (!args.empty() && args[0] != ',') return false;
    r.command = service.substr(colon + 1);
    bool raw = false, pty = false;
    // i stands on the comma before each argument. For ",v2,TERM=xterm" the first turn has i=0, j=3
    // and takes "v2"; the second has i=3, j=14 and takes "TERM=xterm".
    for (size_t i = 0; i < args.size();) {
        size_t j = args.find(',', i + 1);
        if (j == std::string::npos) j = args.size();
        std::string arg = args.substr(i + 1, j - i - 1);
        i = j;
        if (arg == "v2")
            r.v2 = true;
        else if (arg == "raw")
            raw = true;
        else if (arg == "pty")
            pty = true;
        else if (arg.compare(0, 5, "TERM=") == 0)
            r.term = arg.substr(5);
        // Arguments of later clients are passed over, as the phone's daemon does.
    }
    if (raw && pty) return false;
    // Neither said: a terminal for an interactive shell, pipes for a command.
    r.pty = pty || (!raw && r.command.empty());
    *out = r;
    return true;
}

}  // namespace adb
}  // namespace phonesim
