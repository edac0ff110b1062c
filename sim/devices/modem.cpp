// The modem. Its AT channels /dev/stty_w1 and /dev/stty_w4 are the slaves of real
// pseudo-terminals bound into the sandbox; an AT engine here serves the masters, one
// thread a channel, and answers every command as the profile says. Each channel keeps
// a transcript of what the program wrote and what the modem answered (`modem-log`);
// `modem-answer` changes an answer while the phone runs.
//
// Profile keys, all under "modem" (every one optional; the defaults are a healthy
// two-card phone):
//   count    the property ro.modem.w.count in /system/build.prop: a number or a text;
//            null leaves the property out. Default 2. The line follows this key at
//            every boot, whatever the profile's build.prop says.
//   nodes    the channel nodes that exist, of "stty_w1" and "stty_w4". Default both.
//   answers  command -> answer text, lines separated by "\n". The final "OK" is added
//            unless the last line is a final result itself ("OK", "ERROR",
//            "+CME ERROR: n", "+CMS ERROR: n"). A command is looked up by its whole
//            text, then by its name (the text before '=' or '?'); a command found
//            under neither gets "ERROR". Defaults: "AT", "AT+SMMSWAP", "AT+SFUN", "AT+SPVLOOP" answer
//            just OK, "AT+CGMR" a version line, "AT+SGMR" calibration items "BITn:...".
//   sim      per channel, the answer to "AT+EUICC?" (default "+EUICC: 0,0,1" on both).
//   echo     true: the modem echoes every command line before its answer.
//   faults   a list; the first entry that matches a command changes its answer:
//            {"command": whole text or name (absent: every command),
//             "channel": 0 or 1 (absent: both), "times": N (absent: always),
//             "delay_ms": N (the answer, or the fault, comes that much later),
//             "kind": one of
//               "silent"     no answer at all
//               "error"      "ERROR"
//               "cme"        "+CME ERROR: <code>" (key "code", default 10)
//               "garbage"    the bytes of "text" (default a few control and high
//                            bytes and a NUL) before the answer
//               "long_line"  a line of "bytes" characters (default 2100) before it
//               "too_long"   "bytes" more answer text (default 1100) in 100-byte lines
//               "after_ok"   the answer, then the "lines" (default ["+SIND: 4"])
//               "prompt"     the input prompt "> " and nothing more
//               "mid_line"   the start of a line ("text", default the answer's first
//                            line cut in half) and then silence
//               "eof"        "text" (default none) and then the channel is closed
//               "echo"       the command line echoed before the answer
//               "unsolicited" the "lines" (default "+CREG: 0", "RING", "+CSQ: 20,99")
//                            sent unasked, "at" "before" the answer, "inside" it
//                            (after its first line; the default) or "after" it
//               "twice"      the whole answer twice
//               "late"       the answer's first "split" lines (default 1) now and the
//                            rest "tail_ms" later (default 6000, past the program's wait)}
//            A fault without a kind only delays the answer.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "host/profile_value.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr const char* kChannelNames[] = {"stty_w1", "stty_w4"};
constexpr int kChannelCount = 2;
constexpr const char* kBuildProp = "system/build.prop";
constexpr const char* kCountProperty = "ro.modem.w.count";
constexpr size_t kTranscriptMax = 20000;

const std::map<std::string, std::string>& default_answers() {
    static const std::map<std::string, std::string> answers = {
        {"AT", ""},
        {"AT+SMMSWAP", ""},
        {"AT+SFUN", ""},
        {"AT+SPVLOOP", ""},
        {"AT+CGMR", "vlmr-w-modem V1.0.3 build 20150318"},
        {"AT+SGMR",
         "BIT0:GSM calibrated BIT1:WCDMA calibrated BIT2:antenna passed BIT3:final test passed"},
    };
    return answers;
}

std::string command_name(const std::string& cmd) {
    size_t end = cmd.find_first_of("=?");
    return end == std::string::npos ? cmd : cmd.substr(0, end);
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    if (text.empty()) return lines;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? nl : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

bool is_final_result(const std::string& line) {
    return line == "OK" || line == "ERROR" || line.rfind("+CME ERROR", 0) == 0 ||
           line.rfind("+CMS ERROR", 0) == 0;
}

std::string frame(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += "\r\n" + line + "\r\n";
    return out;
}

// The lines of an answer text, the final OK added unless it ends in a final result.
std::vector<std::string> answer_lines(const std::string& text) {
    std::vector<std::string> lines = split_lines(text);
    if (lines.empty() || !is_final_result(lines.back())) lines.push_back("OK");
    return lines;
}

// An answer text as the modem sends it: each line framed, the final OK added.
std::string framed_answer(const std::string& text) {
    return frame(answer_lines(text));
}

// The transcript's form of bytes: printable ASCII as it is, the rest escaped.
std::string escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string text_of(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

// The kinds of a modem fault; "" is only the delay.
constexpr const char* kFaultKinds[] = {"",         "silent",   "error",  "cme",         "garbage",
                                       "long_line", "too_long", "after_ok", "prompt",     "mid_line",
                                       "eof",      "echo",     "unsolicited", "twice",    "late"};
// The most bytes a fault's long line may add: what a channel takes in a few seconds.
constexpr int kMaxFaultBytes = 1 << 20;

// A fault's own lines, or the kind's; the profile's rules made them texts.
std::vector<std::string> fault_lines(const json& params, const std::vector<std::string>& fallback) {
    auto it = params.find("lines");
    if (it == params.end() || !it->is_array()) return fallback;
    std::vector<std::string> lines;
    for (const json& l : *it)
        if (l.is_string()) lines.push_back(l.get<std::string>());
    return lines;
}

struct Fault {
    std::string command;  // empty: every command
    int channel = -1;     // -1: both
    int times = -1;       // -1: always
    int delay_ms = 0;
    std::string kind;
    json params;
};

struct Entry {
    long long ms;
    int channel;
    const char* dir;  // ">>" the program wrote, "<<" the modem answered, "--" an event
    std::string text;
};

class ModemDevice;

// One AT channel: the pseudo-terminal, the engine thread serving its master and what
// the program has written of the command being received.
struct Channel {
    int index = 0;
    int master = -1;
    int keeper = -1;  // our own open of the slave, so the master never reads as hung up
    std::string slave_path;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<bool> closed{false};
};

class ModemDevice : public Device {
  public:
    const char* name() const override { return "modem"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        if (!configure(ctx, error)) return false;
        // A kept root may hold the mount point of a node this profile leaves out.
        for (int i = 0; i < kChannelCount; ++i) {
            const std::string node = std::string("dev/") + kChannelNames[i];
            if (present_[i]) {
                if (!write_root_file(ctx.root, node, "", true, error)) return false;
            } else {
                remove_root_file(ctx.root, node);
            }
        }
        return true;
    }

    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        std::string error;
        if (!open_channels(&error)) {
            fprintf(stderr, "phone-sim: modem: %s\n", error.c_str());
            return;
        }
        (void)ctx;
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& c : channels_) {
            if (!c || c->closed) continue;
            args->insert(args->end(), {"--dev-bind", c->slave_path,
                                       std::string("/dev/") + kChannelNames[c->index]});
        }
    }

    bool start(const DeviceContext& ctx, std::string* error) override {
        boot_ = Clock::now();
        // Here rather than in populate: the profile's files, build.prop among them,
        // are written after the devices have populated the root.
        if (!write_count_property(ctx.root, error)) return false;
        return open_channels(error);
    }

    void stop() override {
        std::vector<std::unique_ptr<Channel>> gone;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto& c : channels_) gone.push_back(std::move(c));
            channels_.clear();
        }
        for (auto& c : gone) {
            if (c) close_channel(c.get());
        }
    }

    ~ModemDevice() override { stop(); }

    // What the old program left unread, and answers still to come, must not reach
    // the new one.
    void program_starting() override {
        std::lock_guard<std::mutex> guard(lock_);
        ++generation_;
        for (auto& c : channels_) {
            if (!c || c->closed) continue;
            tcflush(c->keeper, TCIOFLUSH);
            tcflush(c->master, TCIOFLUSH);
            wake(c.get());
        }
    }

    std::vector<std::string> profile_keys() const override {
        return {"modem.count", "modem.nodes", "modem.answers", "modem.sim", "modem.echo",
                "modem.faults"};
    }
    void profile_rules(ProfileRules& rules) const override {
        std::vector<std::string> nodes;
        for (const char* n : kChannelNames) nodes.insert(nodes.end(), {n, std::string("/dev/") + n});
        const ValueRule line = text_value(4096, true);
        rules.add("modem.count", scalar_value());
        rules.add("modem.nodes", list_of(one_of(nodes)));
        rules.add("modem.answers", map_of(scalar_value()));
        rules.add("modem.sim", list_of(scalar_value(), kChannelCount));
        rules.add("modem.echo", boolean_value());
        rules.add("modem.faults",
                  list_of(object_of({{"command", line},
                                     {"channel", whole_number(-1, kChannelCount - 1)},
                                     {"times", whole_number(-1, INT32_MAX)},
                                     {"delay_ms", delay_ms()},
                                     {"kind", one_of(std::vector<std::string>(std::begin(kFaultKinds),
                                                                              std::end(kFaultKinds)))},
                                     {"code", whole_number(0, 65535)},
                                     {"text", scalar_value()},
                                     {"bytes", whole_number(0, kMaxFaultBytes)},
                                     {"lines", list_of(line)},
                                     {"at", one_of({"before", "inside", "after"})},
                                     {"split", whole_number(0, 4096)},
                                     {"tail_ms", delay_ms()}})));
    }
    void add_commands(CommandTable& table) override {
        table.add({"modem-log", "[CHANNEL]",
                   "the modem's transcript: MS CHANNEL >> (program) or << (modem) TEXT", 0, 1,
                   [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       int only = -1;
                       if (!args.empty()) {
                           only = channel_by_name(args[0]);
                           if (only < 0) return ctx.fail("no modem channel " + args[0]);
                       }
                       ctx.out += transcript(only);
                       return true;
                   }});
        table.add({"modem-answer", "CMD [LINE...]",
                   "answer CMD with these lines (and OK, unless the last is a final result)", 1, 64,
                   [this](CommandContext& ctx, const std::vector<std::string>& args) {
                       std::string text;
                       for (size_t i = 1; i < args.size(); ++i) {
                           if (i > 1) text += "\n";
                           text += args[i];
                       }
                       if (args[0].empty() || args[0].find_first_of("\r\n") != std::string::npos)
                           return ctx.fail("not a modem command: " + args[0]);
                       std::lock_guard<std::mutex> guard(lock_);
                       overrides_[args[0]] = text;
                       return true;
                   }});
    }

  private:
    bool configure(const DeviceContext& ctx, std::string* error) {
        std::lock_guard<std::mutex> guard(lock_);
        const json none = json::object();
        const json& m = ctx.profile->raw.contains("modem") ? ctx.profile->raw["modem"] : none;
        if (!m.is_object()) return fail(error, "\"modem\" must be an object");
        answers_ = default_answers();
        overrides_.clear();
        faults_.clear();
        sim_answers_.assign(kChannelCount, "+EUICC: 0,0,1");
        count_text_ = "2";
        has_count_ = true;
        echo_ = false;
        for (bool& p : present_) p = true;
        try {
            if (m.contains("count")) {
                has_count_ = !m["count"].is_null();
                count_text_ = text_of(m["count"]);
                if (count_text_.find_first_of("\r\n") != std::string::npos)
                    return fail(error, "modem.count must be one line");
            }
            if (m.contains("nodes")) {
                for (bool& p : present_) p = false;
                for (const json& n : m["nodes"]) {
                    int i = channel_by_name(n.get<std::string>());
                    if (i < 0) return fail(error, "modem.nodes: no channel " + n.dump());
                    present_[i] = true;
                }
            }
            if (m.contains("answers")) {
                for (auto& [cmd, text] : m["answers"].items()) answers_[cmd] = text_of(text);
            }
            if (m.contains("sim")) {
                const json& sim = m["sim"];
                for (size_t i = 0; i < sim.size() && i < sim_answers_.size(); ++i)
                    sim_answers_[i] = text_of(sim[i]);
            }
            echo_ = m.value("echo", false);
            if (m.contains("faults")) {
                for (const json& f : m["faults"]) {
                    Fault fault;
                    fault.command = f.value("command", "");
                    fault.channel = f.value("channel", -1);
                    fault.times = f.value("times", -1);
                    fault.delay_ms = f.value("delay_ms", 0);
                    fault.kind = f.value("kind", "");
                    fault.params = f;
                    if (!known_kind(fault.kind))
                        return fail(error, "modem.faults: unknown kind \"" + fault.kind + "\"");
                    const std::string at = f.value("at", "inside");
                    if (at != "before" && at != "inside" && at != "after")
                        return fail(
                            error,
                            "modem.faults: \"at\" is before, inside or after, not \"" + at + "\"");
                    if (f.contains("lines")) f["lines"].get<std::vector<std::string>>();
                    faults_.push_back(fault);
                }
            }
        } catch (const json::exception& e) {
            return fail(error, std::string("modem: ") + e.what());
        }
        return true;
    }

    static bool known_kind(const std::string& kind) {
        for (const char* k : kFaultKinds) {
            if (kind == k) return true;
        }
        return false;
    }

    static bool fail(std::string* error, const std::string& message) {
        *error = message;
        return false;
    }

    static int channel_by_name(const std::string& name) {
        for (int i = 0; i < kChannelCount; ++i) {
            if (name == kChannelNames[i] || name == std::string("/dev/") + kChannelNames[i])
                return i;
        }
        return -1;
    }

    // The property line belongs to the phone's system image, so it follows the
    // profile at every boot; the rest of the file stays as it is.
    bool write_count_property(const std::string& root, std::string* error) {
        // What the phone left there, read as any phone-made file is (bounded, no link).
        const std::string contents = root_text(root, kBuildProp);
        std::string kept;
        for (const std::string& line : split_lines(contents)) {
            if (line.empty() || line.rfind(std::string(kCountProperty) + "=", 0) == 0) continue;
            kept += line + "\n";
        }
        if (has_count_) kept += std::string(kCountProperty) + "=" + count_text_ + "\n";
        return write_root_file(root, kBuildProp, kept, false, error);
    }

    // Creates the pseudo-terminal of every present channel that has none yet.
    bool open_channels(std::string* error) {
        std::lock_guard<std::mutex> guard(lock_);
        if (channels_.size() < kChannelCount) channels_.resize(kChannelCount);
        for (int i = 0; i < kChannelCount; ++i) {
            if (!present_[i]) continue;
            if (channels_[i] && channels_[i]->closed) {
                // Closed by the modem: a new boot or run brings a new channel.
                close_channel(channels_[i].get());
                channels_[i].reset();
            }
            if (channels_[i]) continue;
            auto c = std::make_unique<Channel>();
            c->index = i;
            int master = -1, slave = -1;
            if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
                return fail(error, std::string("openpty: ") + strerror(errno));
            // The phone's channel driver passes bytes as they are, both ways.
            struct termios raw;
            if (tcgetattr(master, &raw) == 0) {
                cfmakeraw(&raw);
                tcsetattr(master, TCSANOW, &raw);
            }
            char path[64];
            if (ptsname_r(master, path, sizeof path) != 0 ||
                pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
                ::close(master);
                ::close(slave);
                return fail(error, std::string("pty: ") + strerror(errno));
            }
            fcntl(master, F_SETFD, FD_CLOEXEC);
            fcntl(slave, F_SETFD, FD_CLOEXEC);
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
            c->master = master;
            c->keeper = slave;
            c->slave_path = path;
            Channel* raw_c = c.get();
            c->thread = std::thread([this, raw_c] { serve(raw_c); });
            channels_[i] = std::move(c);
        }
        return true;
    }

    static void wake(Channel* c) {
        char b = 1;
        if (::write(c->wake[1], &b, 1) < 0) {
            // The pipe is full: the thread has a wake-up pending already.
        }
    }

    void close_channel(Channel* c) {
        c->closed = true;
        wake(c);
        if (c->thread.joinable()) c->thread.join();
        for (int* fd : {&c->master, &c->keeper, &c->wake[0], &c->wake[1]}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    long long now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - boot_).count();
    }

    void record(int channel, const char* dir, const std::string& text) {
        std::lock_guard<std::mutex> guard(log_lock_);
        if (transcript_.size() >= kTranscriptMax) transcript_.erase(transcript_.begin());
        transcript_.push_back({now_ms(), channel, dir, text});
    }

    std::string transcript(int only) {
        std::lock_guard<std::mutex> guard(log_lock_);
        std::string out;
        for (const Entry& e : transcript_) {
            if (only >= 0 && e.channel != only) continue;
            out += std::to_string(e.ms) + " " + kChannelNames[e.channel] + " " + e.dir + " " +
                   escaped(e.text) + "\n";
        }
        return out;
    }

    // Waits up to ms for a wake-up; false when the wait was cut short (stop or restart).
    bool pause(Channel* c, int ms, unsigned long gen) {
        const auto until = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (c->closed || generation() != gen) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0) return true;
            struct pollfd p = {c->wake[0], POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) > 0) drain_wake(c);
        }
    }

    static void drain_wake(Channel* c) {
        char buf[64];
        while (::read(c->wake[0], buf, sizeof buf) == static_cast<ssize_t>(sizeof buf)) {
        }
    }

    unsigned long generation() {
        std::lock_guard<std::mutex> guard(lock_);
        return generation_;
    }

    // Writes all of data unless the channel goes or the program restarts meanwhile.
    bool send(Channel* c, const std::string& data, unsigned long gen) {
        size_t done = 0;
        while (done < data.size()) {
            if (c->closed || generation() != gen) return false;
            ssize_t n = ::write(c->master, data.data() + done, data.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            struct pollfd p[2] = {{c->master, POLLOUT, 0}, {c->wake[0], POLLIN, 0}};
            if (poll(p, 2, 100) > 0 && (p[1].revents & POLLIN)) drain_wake(c);
        }
        return true;
    }

    // A byte count of a fault, held to what a channel can take in a few seconds.
    static size_t size_param(const json& params, int fallback) {
        int v = value_or(params, "bytes", fallback);
        return static_cast<size_t>(v < 0 ? 0 : v > (1 << 20) ? (1 << 20) : v);
    }

    struct Plan {
        std::string bytes;
        int delay_ms = 0;
        bool hang_up = false;
        std::string tail;  // sent tail_ms after bytes
        int tail_ms = 0;
    };

    std::string answer_text(const std::string& cmd, int channel) {
        const std::string name = command_name(cmd);
        for (const std::string& key : {cmd, name}) {
            auto o = overrides_.find(key);
            if (o != overrides_.end()) return o->second;
        }
        if (cmd == "AT+EUICC?" && channel < static_cast<int>(sim_answers_.size()))
            return sim_answers_[channel];
        for (const std::string& key : {cmd, name}) {
            auto a = answers_.find(key);
            if (a != answers_.end()) return a->second;
        }
        return "ERROR";
    }

    Plan plan_for(const std::string& cmd, int channel) {
        std::lock_guard<std::mutex> guard(lock_);
        const std::string text = answer_text(cmd, channel);
        const std::string normal = framed_answer(text);
        Plan plan;
        plan.bytes = (echo_ ? cmd + "\r" : "") + normal;
        const std::string name = command_name(cmd);
        for (Fault& f : faults_) {
            if (!f.command.empty() && f.command != cmd && f.command != name) continue;
            if (f.channel >= 0 && f.channel != channel) continue;
            if (f.times == 0) continue;
            if (f.times > 0) --f.times;
            plan.delay_ms = f.delay_ms;
            const json& p = f.params;
            if (f.kind == "silent") {
                plan.bytes.clear();
            } else if (f.kind == "error") {
                plan.bytes = frame({"ERROR"});
            } else if (f.kind == "cme") {
                plan.bytes = frame({"+CME ERROR: " + std::to_string(value_or(p, "code", 10))});
            } else if (f.kind == "garbage") {
                static const std::string junk("\x01\x7f\xfe\x00\x1b[2J\xff", 8);
                plan.bytes = (p.contains("text") ? text_of(p["text"]) : junk) + plan.bytes;
            } else if (f.kind == "long_line") {
                plan.bytes = "\r\n" + std::string(size_param(p, 2100), 'x') + "\r\n" + plan.bytes;
            } else if (f.kind == "too_long") {
                std::vector<std::string> lines = split_lines(text);
                if (!lines.empty() && is_final_result(lines.back())) lines.pop_back();
                for (size_t left = size_param(p, 1100); left > 0; left -= left < 100 ? left : 100)
                    lines.push_back(std::string(left < 100 ? left : 100, 'y'));
                lines.push_back("OK");
                plan.bytes = frame(lines);
            } else if (f.kind == "after_ok") {
                std::vector<std::string> extra = {"+SIND: 4"};
                extra = fault_lines(p, extra);
                plan.bytes += frame(extra);
            } else if (f.kind == "prompt") {
                plan.bytes = "\r\n> ";
            } else if (f.kind == "mid_line") {
                std::vector<std::string> lines = split_lines(text);
                std::string first = lines.empty() ? "+SIND" : lines[0];
                plan.bytes =
                    "\r\n" + (p.contains("text") ? text_of(p["text"])
                                                 : first.substr(0, (first.size() + 1) / 2));
            } else if (f.kind == "eof") {
                plan.bytes = p.contains("text") ? text_of(p["text"]) : "";
                plan.hang_up = true;
            } else if (f.kind == "echo") {
                plan.bytes = cmd + "\r" + normal;
            } else if (f.kind == "unsolicited") {
                std::vector<std::string> extra = {"+CREG: 0", "RING", "+CSQ: 20,99"};
                extra = fault_lines(p, extra);
                std::vector<std::string> lines = answer_lines(text);
                const std::string at = value_or<std::string>(p, "at", "inside");
                const size_t where = at == "before"     ? 0
                                     : at == "after"    ? lines.size()
                                     : lines.size() > 1 ? 1
                                                        : 0;
                lines.insert(lines.begin() + static_cast<long>(where), extra.begin(), extra.end());
                plan.bytes = (echo_ ? cmd + "\r" : "") + frame(lines);
            } else if (f.kind == "twice") {
                // In one write, so the copy is on the channel with the answer.
                plan.bytes += plan.bytes;
            } else if (f.kind == "late") {
                std::vector<std::string> lines = answer_lines(text);
                const size_t split =
                    std::min(lines.size(), static_cast<size_t>(std::max(0, value_or(p, "split", 1))));
                plan.bytes = (echo_ ? cmd + "\r" : "") +
                             frame(std::vector<std::string>(
                                 lines.begin(), lines.begin() + static_cast<long>(split)));
                plan.tail = frame(std::vector<std::string>(lines.begin() + static_cast<long>(split),
                                                           lines.end()));
                plan.tail_ms = value_or(p, "tail_ms", 6000);
            }
            break;
        }
        return plan;
    }

    void serve(Channel* c) {
        std::string input;
        unsigned long gen = generation();
        char buf[512];
        while (!c->closed) {
            struct pollfd p[2] = {{c->master, POLLIN, 0}, {c->wake[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR) break;
            if (p[1].revents & POLLIN) drain_wake(c);
            if (c->closed) break;
            const unsigned long now_gen = generation();
            if (now_gen != gen) {
                input.clear();
                gen = now_gen;
            }
            if (!(p[0].revents & POLLIN)) {
                // Without a reader the master may report an error; nothing to serve yet.
                if (p[0].revents & (POLLERR | POLLHUP)) pause(c, 50, gen);
                continue;
            }
            ssize_t n = ::read(c->master, buf, sizeof buf);
            if (n <= 0) continue;
            input.append(buf, static_cast<size_t>(n));
            size_t cr;
            while (!c->closed && (cr = input.find('\r')) != std::string::npos) {
                std::string cmd = input.substr(0, cr);
                input.erase(0, cr + 1);
                size_t first = cmd.find_first_not_of("\r\n");
                if (first == std::string::npos) continue;
                cmd.erase(0, first);
                record(c->index, ">>", cmd);
                answer(c, cmd, gen);
                if (c->closed) break;
                if (generation() != gen) input.clear();
            }
        }
    }

    void answer(Channel* c, const std::string& cmd, unsigned long gen) {
        Plan plan = plan_for(cmd, c->index);
        if (plan.delay_ms > 0 && !pause(c, plan.delay_ms, gen)) return;
        if (!plan.bytes.empty()) {
            if (!send(c, plan.bytes, gen)) return;
            record(c->index, "<<", plan.bytes);
        }
        if (!plan.tail.empty()) {
            if (!pause(c, plan.tail_ms, gen) || !send(c, plan.tail, gen)) return;
            record(c->index, "<<", plan.tail);
        }
        if (plan.hang_up) {
            // The channel ends as a modem that went away: the program reads end of
            // file, and the node cannot be opened again while this sandbox runs.
            record(c->index, "--", "closed");
            std::lock_guard<std::mutex> guard(lock_);
            ::close(c->master);
            ::close(c->keeper);
            c->master = -1;
            c->keeper = -1;
            c->closed = true;
        }
    }

    std::mutex lock_;  // configuration, channels, generation
    std::map<std::string, std::string> answers_;
    std::map<std::string, std::string> overrides_;
    std::vector<std::string> sim_answers_;
    std::vector<Fault> faults_;
    std::string count_text_;
    bool has_count_ = true;
    bool echo_ = false;
    bool present_[kChannelCount] = {true, true};
    std::vector<std::unique_ptr<Channel>> channels_;
    unsigned long generation_ = 0;
    Clock::time_point boot_ = Clock::now();

    std::mutex log_lock_;
    std::vector<Entry> transcript_;
};

}  // namespace

std::unique_ptr<Device> make_modem_device() {
    return std::make_unique<ModemDevice>();
}

}  // namespace phonesim
