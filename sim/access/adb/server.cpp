#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "devices/memory_card.h"
#include "host/phone.h"
#include "host/sandbox.h"
#include "inside/tools/properties.h"
#include "packet.h"

namespace phonesim {

namespace {

using Clock = std::chrono::steady_clock;

// A client that has not said who it is in this time is no adb server.
constexpr auto kHandshakeTime = std::chrono::seconds(10);
// A client that takes nothing for this long is gone.
constexpr int kSendTimeoutSeconds = 30;
// When every place is held, one is given up to a newcomer at most this often.
constexpr auto kEvictionGap = std::chrono::milliseconds(200);
// While a service's process may have ended unseen, the connection looks this often.
constexpr int kReapPollMs = 20;
constexpr const char kFeatures[] = "shell_v2,stat_v2,ls_v2,fixed_push_mkdir";

void close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Sends all of it, as far as the client takes it within the send time-out.
// A message's header and payload, however the socket takes them.
bool send_all(int fd, const std::string& head, const char* data, size_t size) {
    const size_t total = head.size() + size;
    size_t done = 0;
    while (done < total) {
        iovec parts[2];
        int count = 0;
        if (done < head.size()) parts[count++] = {const_cast<char*>(head.data()) + done, head.size() - done};
        const size_t into = done > head.size() ? done - head.size() : 0;
        if (size > into) parts[count++] = {const_cast<char*>(data) + into, size - into};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = static_cast<size_t>(count);
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One way between phone-sim and a service's process: [0] the process's end, [1] ours.
// A socket rather than a pipe, so a write to a process that has gone is an error and
// no SIGPIPE for whatever hosts the phone.
// Each end holds two payloads, so one write takes a whole payload of the client's and
// the next can follow while the process reads it.
bool channel(int fds[2]) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    const int size = 2 * static_cast<int>(adb::kMaxPayload);
    for (int fd : pair) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    fds[0] = pair[0];
    fds[1] = pair[1];
    return true;
}

// A property file is a few KiB; one the phone has grown without end gives none.
constexpr size_t kPropertyFileLimit = 1u << 20;

// The banner's properties, read from the phone's files as the phone's daemon reads them.
std::string device_banner(const std::string& root) {
    std::map<std::string, std::string> props;
    parse_properties(root_text(root, "default.prop", kPropertyFileLimit), &props);
    parse_properties(root_text(root, "system/build.prop", kPropertyFileLimit), &props);
    std::string banner = "device::";
    for (const char* name : {"ro.product.name", "ro.product.model", "ro.product.device"}) {
        std::string value = props[name];
        // The banner's own separators cannot be part of a value.
        for (char& c : value)
            if (c == ';' || c == '=') c = ' ';
        banner += std::string(name) + "=" + value + ";";
    }
    return banner + "features=" + kFeatures;
}

// Bytes on their way to the client: read into place at the end, sent from the front,
// without a copy between.
class Outbox {
  public:
    bool empty() const { return head_ == tail_; }
    size_t size() const { return tail_ - head_; }
    const char* data() const { return buf_.get() + head_; }
    // Room for n bytes at the end; commit(k) keeps the first k of them.
    char* space(size_t n) {
        if (cap_ - tail_ >= n) return buf_.get() + tail_;
        const size_t held = size();
        if (cap_ - held >= n) {
            memmove(buf_.get(), data(), held);
        } else {
            const size_t cap = std::max(2 * cap_, held + n);
            std::unique_ptr<char[]> bigger(new char[cap]);  // not filled: read into
            if (held > 0) memcpy(bigger.get(), data(), held);
            buf_ = std::move(bigger);
            cap_ = cap;
        }
        head_ = 0;
        tail_ = held;
        return buf_.get() + tail_;
    }
    void commit(size_t n) { tail_ += n; }
    void append(const std::string& bytes) {
        if (bytes.empty()) return;
        memcpy(space(bytes.size()), bytes.data(), bytes.size());
        commit(bytes.size());
    }
    void consume(size_t n) {
        head_ += n;
        if (head_ == tail_) head_ = tail_ = 0;
    }

  private:
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0, head_ = 0, tail_ = 0;
};

// One open stream: a service's process inside the phone and what travels between it
// and the client.
struct Stream {
    uint32_t local = 0;   // our id
    uint32_t remote = 0;  // the client's
    bool v2 = false;      // shell protocol framing
    bool pty = false;
    pid_t pid = -1;
    int in_fd = -1;   // the process's standard input (the terminal's master with a pty)
    int out_fd = -1;  // its standard output (the same master with a pty)
    int err_fd = -1;  // its standard error, apart only in the shell protocol without a pty
    bool reaped = false;
    int status = 0;
    std::string to_process;    // the client's bytes not yet taken by the process
    bool okay_owed = false;    // the client's last write is answered once they are taken
    bool close_input = false;  // the client closed standard input: once to_process is out
    Outbox to_client;
    bool awaiting_okay = false;
    bool exit_sent = false;
    bool reboot = false;  // the reboot service: the phone power-cycles once it is answered
    adb::ShellPacketReader shell{adb::kMaxPayload};
};

// How much of the phone a connection takes, for choosing which one makes room when
// every place is held: its thread writes, the acceptor reads.
class ConnLoad {
  public:
    void connected() {
        std::lock_guard<std::mutex> guard(lock_);
        connected_ = true;
    }
    void opened() {
        std::lock_guard<std::mutex> guard(lock_);
        roll(Clock::now());
        ++opens_[1];
    }
    void streams(size_t n) {
        std::lock_guard<std::mutex> guard(lock_);
        streams_ = n;
    }
    // The order in which connections give up their place: one that never said CNXN
    // (the oldest first), then the one that keeps the phone busiest (streams open now
    // and opened of late), then the newest. A station's idle connection, there long
    // before, stays: clients that come back as fast as they are closed would
    // otherwise take it in turns with each other.
    bool yields_before(ConnLoad& other) {
        if (&other == this) return false;
        const auto now = Clock::now();
        std::scoped_lock guard(lock_, other.lock_);
        if (connected_ != other.connected_) return !connected_;
        if (!connected_) return born_ < other.born_;
        roll(now);
        other.roll(now);
        const size_t mine = busy(), theirs = other.busy();
        if (mine != theirs) return mine > theirs;
        return born_ > other.born_;
    }

  private:
    // Stream opens counted in windows of kWindow: this one and the one before.
    static constexpr auto kWindow = std::chrono::seconds(5);
    void roll(Clock::time_point now) {
        while (now - window_ >= kWindow) {
            opens_[0] = opens_[1];
            opens_[1] = 0;
            window_ += kWindow;
            if (opens_[0] == 0) window_ = now;  // idle for ages: no need to step through it
        }
    }
    size_t busy() const { return streams_ + opens_[0] + opens_[1]; }

    std::mutex lock_;
    const Clock::time_point born_ = Clock::now();
    Clock::time_point window_ = born_;
    bool connected_ = false;
    size_t streams_ = 0;
    size_t opens_[2] = {0, 0};
};

}  // namespace

struct AdbServer::Impl {
    Phone& phone;
    int listen_fd = -1;
    int port = 0;
    int wake[2] = {-1, -1};  // written to end the accept loop
    std::thread acceptor;
    // The phone is power-cycled on a thread that lives as long as the endpoint: the
    // sandbox dies with the thread that started it (bubblewrap's --die-with-parent
    // follows the parent thread), so a thread that ends after the boot would take the
    // new program with it.
    std::thread power;
    bool reboot_asked = false;

    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    bool stopping = false;
    bool rebooting = false;
    struct Conn {
        int fd;
        std::thread thread;
        bool done = false;
        bool evicted = false;  // shut to make room for a newer client; its thread ends
        ConnLoad load;
    };
    std::list<Conn> conns;
    Clock::time_point last_eviction;

    explicit Impl(Phone& p) : phone(p) {}
    void accept_loop();
    void serve(Conn* c);
    size_t live() const;
    void make_room();
    void reap_finished();
    void power_loop();
    void reboot();
};

namespace {

// The work of one connection.
class Connection {
  public:
    Connection(Phone& phone, int fd, ConnLoad* load, std::function<void()> reboot)
        : phone_(phone), fd_(fd), load_(load), reboot_(std::move(reboot)) {}
    ~Connection() {
        for (auto& [id, s] : streams_) end_process(s);
    }
    // Serves until the client goes, breaks the protocol, or stop says so.
    void run(const std::function<bool()>& stop);
    const std::string& why() const { return why_; }

  private:
    bool handle(adb::Message& m);
    bool open_stream(uint32_t remote, const std::string& service);
    bool start_shell(Stream& s, const adb::ShellRequest& req);
    // join_stderr: the process's standard error goes into the stream too; else to
    // phone-sim's own, where the phone's daemon logs.
    bool start_raw(Stream& s, const std::vector<std::string>& argv, bool join_stderr);
    bool client_data(Stream& s, std::string& data);
    void flush_to_process(Stream& s);
    bool input_answerable(const Stream& s) const;
    void read_output(Stream& s, int* fd, uint8_t id);
    bool pump(Stream& s, bool* finished);
    void end_process(Stream& s);
    bool send(uint32_t command, uint32_t arg0, uint32_t arg1, const std::string& data = {}) {
        return send(command, arg0, arg1, data.data(), data.size());
    }
    // The header and the payload go out together from where they are, without a copy
    // into one message; the payload's sum only for a client old enough to check it.
    bool send(uint32_t command, uint32_t arg0, uint32_t arg1, const char* data, size_t size) {
        const std::string head =
            adb::encode_header(command, arg0, arg1, data, size, send_checksum_);
        if (!send_all(fd_, head, data, size)) {
            why_ = "the client stopped reading";
            return false;
        }
        return true;
    }
    bool fail(const std::string& why) {
        why_ = why;
        return false;
    }

    Phone& phone_;
    int fd_;
    ConnLoad* load_;
    std::function<void()> reboot_;
    adb::MessageReader reader_{adb::kMaxPayload};
    bool connected_ = false;
    uint32_t max_payload_ = adb::kMinPayload;
    bool send_checksum_ = true;  // until the client's version says it reads none
    uint32_t next_local_ = 1;
    std::map<uint32_t, Stream> streams_;
    std::string why_;
};

void Connection::run(const std::function<bool()>& stop) {
    auto deadline = Clock::now() + kHandshakeTime;
    std::vector<char> buf(64 * 1024);
    adb::Message m;
    for (;;) {
        if (stop()) return;
        std::vector<pollfd> fds{{fd_, POLLIN, 0}};
        std::vector<std::pair<Stream*, int*>> owners{{nullptr, nullptr}};
        bool reaping = false;
        for (auto& [id, s] : streams_) {
            // Output is read on while a write waits for its OKAY, so that a whole
            // payload is ready to go when it comes: one write in flight, each as full
            // as the client takes.
            bool room = s.to_client.size() < max_payload_;
            if (room && s.out_fd >= 0) {
                fds.push_back(
                    {s.out_fd,
                     static_cast<short>(POLLIN | (s.pty && !s.to_process.empty() ? POLLOUT : 0)),
                     0});
                owners.push_back({&s, &s.out_fd});
            } else if (s.pty && s.in_fd >= 0 && !s.to_process.empty()) {
                fds.push_back({s.in_fd, POLLOUT, 0});
                owners.push_back({&s, &s.in_fd});
            }
            if (room && s.err_fd >= 0) {
                fds.push_back({s.err_fd, POLLIN, 0});
                owners.push_back({&s, &s.err_fd});
            }
            if (!s.pty && s.in_fd >= 0 && !s.to_process.empty()) {
                fds.push_back({s.in_fd, POLLOUT, 0});
                owners.push_back({&s, &s.in_fd});
            }
            reaping = reaping || (s.pid > 0 && !s.reaped && s.out_fd < 0 && s.err_fd < 0);
        }
        int timeout = reaping ? kReapPollMs : 200;
        if (!connected_) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                why_ = "no CNXN in time";
                return;
            }
            if (left < timeout) timeout = static_cast<int>(left);
        }
        int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) return;
        if (r > 0 && fds[0].revents) {
            // The rest of a large payload is received where it belongs; anything else
            // through buf, a few messages at a time.
            size_t room = 0;
            char* in_place = reader_.payload_space(&room);
            if (room < buf.size()) in_place = nullptr;
            ssize_t n =
                in_place ? recv(fd_, in_place, room, 0) : recv(fd_, buf.data(), buf.size(), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) n = -2;
            if (n == 0 || n == -1) return;  // the client went
            if (n > 0) {
                // The messages before a malformed one are served first.
                bool whole = in_place ? reader_.payload_filled(static_cast<size_t>(n))
                                      : reader_.feed(buf.data(), static_cast<size_t>(n));
                while (reader_.next(&m)) {
                    if (!handle(m)) return;
                    reader_.recycle(std::move(m.data));
                }
                if (!whole) {
                    why_ = reader_.error();
                    return;
                }
            }
        }
        for (size_t i = 1; r > 0 && i < fds.size(); i++) {
            if (!fds[i].revents) continue;
            Stream* s = owners[i].first;
            if (!streams_.count(s->local)) continue;  // closed by the client meanwhile
            if ((fds[i].revents & POLLOUT) || (owners[i].second == &s->in_fd && fds[i].revents))
                flush_to_process(*s);
            if (owners[i].second == &s->out_fd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                read_output(*s, &s->out_fd, adb::kShellStdout);
            if (owners[i].second == &s->err_fd && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                read_output(*s, &s->err_fd, adb::kShellStderr);
        }
        for (auto it = streams_.begin(); it != streams_.end();) {
            bool finished = false;
            if (!pump(it->second, &finished)) return;
            if (finished) {
                bool reboot = it->second.reboot;
                end_process(it->second);
                it = streams_.erase(it);
                if (reboot) {
                    reboot_();
                    return;
                }
            } else {
                ++it;
            }
        }
        load_->streams(streams_.size());
    }
}

bool Connection::handle(adb::Message& m) {
    if (!connected_) {
        if (m.command != adb::kCnxn)
            return fail("a " + adb::command_name(m.command) + " before CNXN");
        if (m.arg0 < adb::kVersionMin) return fail("a protocol version too old");
        if (m.arg1 < adb::kMinPayload) return fail("a payload limit under 4096");
        max_payload_ = std::min(m.arg1, adb::kMaxPayload);
        reader_.set_checksum(m.arg0 < adb::kVersionSkipChecksum);
        connected_ = true;
        load_->connected();
        // The answer is summed whatever the version: the client learns ours from it.
        const bool answered = send(adb::kCnxn, std::min(m.arg0, adb::kVersion), adb::kMaxPayload,
                                   device_banner(phone_.root()));
        send_checksum_ = m.arg0 < adb::kVersionSkipChecksum;
        return answered;
    }
    switch (m.command) {
        case adb::kOpen: {
            if (m.arg0 == 0 || m.arg1 != 0) return fail("an OPEN with bad ids");
            for (const auto& [id, s] : streams_)
                if (s.remote == m.arg0) return fail("an OPEN of an id already open");
            std::string service = m.data;
            while (!service.empty() && service.back() == '\0') service.pop_back();
            return open_stream(m.arg0, service);
        }
        case adb::kWrte:
        case adb::kOkay:
        case adb::kClse: {
            // A message for a stream that has just been closed crossed our CLSE.
            if (m.arg1 == 0 && m.command == adb::kClse) return true;  // an OPEN refused
            if (m.arg1 == 0 || m.arg1 >= next_local_)
                return fail("a " + adb::command_name(m.command) + " for a stream never opened");
            auto it = streams_.find(m.arg1);
            if (it == streams_.end()) return true;
            Stream& s = it->second;
            if (s.remote != m.arg0)
                return fail("a " + adb::command_name(m.command) + " with the wrong ids");
            if (m.command == adb::kClse) {
                end_process(s);
                streams_.erase(it);
                return true;
            }
            if (m.command == adb::kOkay) {
                if (!s.awaiting_okay) return fail("an OKAY for nothing sent");
                s.awaiting_okay = false;
                return true;
            }
            if (s.okay_owed) return fail("a WRTE before the last one was answered");
            return client_data(s, m.data);
        }
        default:
            return fail("a " + adb::command_name(m.command) + " after the connection was made");
    }
}

// A phone's vold keeps an inserted card mounted at /sdcard: each service mounts it
// first, through the phone's own mount tool, so that `adb push x /sdcard/` lands on the
// card the panel shows inserted. A card that does not mount leaves /sdcard the empty
// read-only directory it is without one. The mount, and its server, go with the service.
std::vector<std::string> with_card(const std::vector<std::string>& argv) {
    std::vector<std::string> out = {"/bin/sh", "-c",
                                    std::string("[ -e ") + kCardNode + " ] && " + kCardOwnerEnv +
                                        "=$$ mount -t vfat " + kCardNode +
                                        " /sdcard </dev/null >/dev/null 2>&1; exec \"$0\" \"$@\""};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// "reboot", with or without a reason (recovery, bootloader), as a station's script
// gives it to adb shell.
bool is_reboot_command(const std::string& command) {
    std::istringstream words(command);
    std::string first, reason, more;
    words >> first >> reason >> more;
    return first == "reboot" && more.empty() && (reason.empty() || reason[0] != '-');
}

bool Connection::open_stream(uint32_t remote, const std::string& service) {
    load_->opened();
    if (streams_.size() >= static_cast<size_t>(AdbServer::kMaxStreams))
        return send(adb::kClse, 0, remote);
    Stream s;
    s.local = next_local_++;
    s.remote = remote;
    adb::ShellRequest req;
    bool ok;
    if (adb::parse_shell_service(service, &req) && is_reboot_command(req.command)) {
        // The phone's reboot tool has the kernel restart the phone: the power cycle
        // that adb reboot makes, once the client has its answer.
        s.reboot = true;
        s.reaped = true;
        ok = true;
    } else if (adb::parse_shell_service(service, &req)) {
        ok = start_shell(s, req);
    } else if (service == "sync:") {
        ok = start_raw(s, {"adbd", "sync"}, false);
    } else if (service == "root:") {
        // The phone's daemon runs as root already (ro.secure=0, ro.debuggable=1).
        s.to_client.append("adbd is already running as root\n");
        s.reaped = true;
        ok = true;
    } else if (service == "reboot:") {
        s.reboot = true;
        s.reaped = true;
        ok = true;
    } else {
        ok = false;  // a service the phone does not offer
    }
    if (!ok) return send(adb::kClse, 0, remote);
    uint32_t local = s.local;
    streams_.emplace(local, std::move(s));
    return send(adb::kOkay, local, remote);
}

bool Connection::start_raw(Stream& s, const std::vector<std::string>& argv, bool join_stderr) {
    int in[2], out[2];
    if (!channel(in)) return false;
    if (!channel(out)) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    s.pid = phone_.spawn(with_card(argv), in[0], out[0], join_stderr ? out[0] : -1);
    close(in[0]);
    s.in_fd = in[1];
    s.out_fd = out[1];
    close(out[0]);
    set_nonblocking(s.in_fd);
    set_nonblocking(s.out_fd);
    if (s.pid < 0) {
        end_process(s);
        return false;
    }
    return true;
}

bool Connection::start_shell(Stream& s, const adb::ShellRequest& req) {
    s.v2 = req.v2;
    s.pty = req.pty;
    std::vector<std::string> argv;
    if (s.pty) {
        // The shell leads a session of its own on the terminal, so that ^C and job
        // control reach what runs in it.
        argv = {"env", "TERM=" + (req.term.empty() ? std::string("dumb") : req.term), "setsid",
                "-c", "sh"};
        if (req.command.empty())
            argv.push_back("-i");
        else
            argv.insert(argv.end(), {"-c", req.command});
        int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0) return false;
        char name[128];
        if (grantpt(master) != 0 || unlockpt(master) != 0 ||
            ptsname_r(master, name, sizeof name) != 0) {
            close(master);
            return false;
        }
        int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) {
            close(master);
            return false;
        }
        s.pid = phone_.spawn(with_card(argv), slave, slave, slave, false, name);
        close(slave);
        s.in_fd = master;
        s.out_fd = master;
        set_nonblocking(master);
        if (s.pid < 0) {
            end_process(s);
            return false;
        }
        return true;
    }
    // Without a command the shell reads its commands from the stream.
    argv = {"sh"};
    if (!req.command.empty()) argv.insert(argv.end(), {"-c", req.command});
    if (!s.v2) return start_raw(s, argv, true);
    int in[2], out[2], err[2];
    if (!channel(in)) return false;
    if (!channel(out)) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    if (!channel(err)) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return false;
    }
    s.pid = phone_.spawn(with_card(argv), in[0], out[0], err[0]);
    for (int fd : {in[0], out[0], err[0]}) close(fd);
    s.in_fd = in[1];
    s.out_fd = out[1];
    s.err_fd = err[1];
    for (int fd : {s.in_fd, s.out_fd, s.err_fd}) set_nonblocking(fd);
    if (s.pid < 0) {
        end_process(s);
        return false;
    }
    return true;
}

bool Connection::client_data(Stream& s, std::string& data) {
    // With nothing of the last write left for the process, this one is answered at once,
    // before it goes to the process: the client sends the next meanwhile, and the stream
    // holds at most two payloads for the process still.
    const bool answer_now = s.to_process.empty();
    if (!s.v2) {
        if (s.in_fd >= 0 && s.to_process.empty())
            s.to_process.swap(data);  // the payload itself, not a copy
        else if (s.in_fd >= 0)
            s.to_process += data;
    } else {
        if (!s.shell.feed(data.data(), data.size()))
            return fail("in a shell stream: " + s.shell.error());
        adb::ShellPacket p;
        while (s.shell.next(&p)) {
            switch (p.id) {
                case adb::kShellStdin:
                    if (s.in_fd >= 0 && !s.close_input) s.to_process += p.data;
                    break;
                case adb::kShellCloseStdin:
                    // A terminal has no end of input of its own: the shell reads on.
                    if (!s.pty) s.close_input = true;
                    break;
                case adb::kShellWindowSize: {
                    unsigned rows, cols, xp, yp;
                    // The client ends the text with a NUL.
                    std::string text = p.data.substr(0, p.data.find('\0'));
                    if (s.pty && s.in_fd >= 0 &&
                        adb::parse_window_size(text, &rows, &cols, &xp, &yp)) {
                        winsize ws;
                        ws.ws_row = static_cast<unsigned short>(rows);
                        ws.ws_col = static_cast<unsigned short>(cols);
                        ws.ws_xpixel = static_cast<unsigned short>(xp);
                        ws.ws_ypixel = static_cast<unsigned short>(yp);
                        ioctl(s.in_fd, TIOCSWINSZ, &ws);
                    }
                    break;
                }
                default:
                    break;  // the device's own kinds mean nothing coming from the client
            }
        }
        if (!s.shell.error().empty()) return fail("in a shell stream: " + s.shell.error());
    }
    if (answer_now) {
        if (!send(adb::kOkay, s.local, s.remote)) return false;
        flush_to_process(s);
        return true;
    }
    flush_to_process(s);
    if (!input_answerable(s)) {
        s.okay_owed = true;
        return true;
    }
    return send(adb::kOkay, s.local, s.remote);
}

// A client's write is answered once what the process has not taken fits one payload:
// the client sends the next while the process takes the last, and a stream never holds
// more than two payloads for it.
bool Connection::input_answerable(const Stream& s) const {
    return s.to_process.size() <= max_payload_ || s.in_fd < 0;
}

void Connection::flush_to_process(Stream& s) {
    while (!s.to_process.empty() && s.in_fd >= 0) {
        ssize_t n = s.pty ? write(s.in_fd, s.to_process.data(), s.to_process.size())
                          : ::send(s.in_fd, s.to_process.data(), s.to_process.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            // The process takes no more input: what was left for it goes.
            s.to_process.clear();
            if (!s.pty) close_fd(&s.in_fd);
            break;
        }
        if (static_cast<size_t>(n) < s.to_process.size()) {
            s.to_process.erase(0, static_cast<size_t>(n));
        } else {
            // Taken whole: its memory goes back for the next payload to be received into.
            reader_.recycle(std::move(s.to_process));
            s.to_process.clear();
        }
    }
    if (s.to_process.empty() && s.close_input && !s.pty && s.in_fd >= 0) {
        shutdown(s.in_fd, SHUT_WR);  // the process reads the end of its input
        close_fd(&s.in_fd);
    }
}

void Connection::read_output(Stream& s, int* fd, uint8_t id) {
    // Read into place, behind the room for a shell packet's header.
    const size_t head = s.v2 ? adb::kShellHeaderSize : 0;
    const size_t room = max_payload_ - head;
    char* at = s.to_client.space(head + room);
    ssize_t n = read(*fd, at + head, room);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        // The end of the output (a terminal's master reads EIO once the shell is gone).
        if (s.pty) {
            s.in_fd = -1;
            s.to_process.clear();
        }
        close_fd(fd);
        return;
    }
    if (s.v2) {
        at[0] = static_cast<char>(id);
        for (int i = 0; i < 4; i++)
            at[1 + i] = static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xff);
    }
    s.to_client.commit(head + static_cast<size_t>(n));
}

// Moves a stream on: its answer to the client's last write, its output, its end.
bool Connection::pump(Stream& s, bool* finished) {
    if (s.okay_owed && input_answerable(s)) {
        s.okay_owed = false;
        if (s.in_fd < 0) s.to_process.clear();
        if (!send(adb::kOkay, s.local, s.remote)) return false;
    }
    if (s.pid > 0 && !s.reaped) {
        int st;
        pid_t r = waitpid(s.pid, &st, WNOHANG);
        if (r == s.pid || (r < 0 && errno == ECHILD)) {
            s.reaped = true;
            s.status = r == s.pid ? (WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st)) : 1;
        }
    }
    bool output_over = s.out_fd < 0 && s.err_fd < 0 && s.reaped;
    if (output_over && s.v2 && !s.exit_sent && s.to_client.empty()) {
        s.to_client.append(adb::encode_shell_packet(
            adb::kShellExit, std::string(1, static_cast<char>(s.status & 0xff))));
        s.exit_sent = true;
    }
    if (!s.awaiting_okay && !s.to_client.empty()) {
        size_t n = std::min(s.to_client.size(), static_cast<size_t>(max_payload_));
        if (!send(adb::kWrte, s.local, s.remote, s.to_client.data(), n)) return false;
        s.to_client.consume(n);
        s.awaiting_okay = true;
    }
    if (s.reboot) {
        // No answer: the connection just goes, as the phone's daemon goes down with
        // the phone, so the client's server has seen the device go before the command
        // that asked for it returns.
        *finished = true;
        return true;
    }
    if (output_over && (!s.v2 || s.exit_sent) && s.to_client.empty() && !s.awaiting_okay) {
        if (!send(adb::kClse, s.local, s.remote)) return false;
        *finished = true;
    }
    return true;
}

void Connection::end_process(Stream& s) {
    if (s.pid > 0 && !s.reaped) {
        // The sandbox takes everything the service started with it.
        kill(s.pid, SIGKILL);
        while (waitpid(s.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        s.reaped = true;
    }
    if (s.out_fd == s.in_fd) s.in_fd = -1;
    close_fd(&s.in_fd);
    close_fd(&s.out_fd);
    close_fd(&s.err_fd);
}

}  // namespace

void AdbServer::Impl::serve(Conn* c) {
    const int fd = c->fd;
    {
        // A connection made while the phone power-cycles is answered once it is back.
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return !rebooting || stopping; });
    }
    Connection conn(phone, fd, &c->load, [this] {
        std::lock_guard<std::mutex> guard(lock);
        if (rebooting || stopping) return;
        rebooting = true;
        reboot_asked = true;
        changed.notify_all();
    });
    conn.run([this] {
        std::lock_guard<std::mutex> guard(lock);
        return stopping || rebooting;
    });
    std::lock_guard<std::mutex> guard(lock);
    if (!conn.why().empty() && !c->evicted)
        phone.note("phone-sim: adb: a connection ended: " + conn.why());
}

void AdbServer::Impl::power_loop() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [&] { return reboot_asked || stopping; });
        if (stopping) return;
        reboot_asked = false;
        guard.unlock();
        reboot();
        guard.lock();
    }
}

void AdbServer::Impl::reboot() {
    // Every connection ends first, as the phone's daemon goes down with the phone: the
    // client's server sees the device go, and waits for it to come back.
    std::list<Conn> gone;
    {
        std::unique_lock<std::mutex> guard(lock);
        for (Conn& c : conns) shutdown(c.fd, SHUT_RDWR);
        gone.splice(gone.end(), conns);
    }
    for (Conn& c : gone) {
        if (c.thread.get_id() == std::this_thread::get_id()) continue;
        if (c.thread.joinable()) c.thread.join();
        close(c.fd);
    }
    if (!phone.power_cycle()) fprintf(stderr, "phone-sim: adb: the phone did not boot again\n");
    std::lock_guard<std::mutex> guard(lock);
    rebooting = false;
    changed.notify_all();
}

void AdbServer::Impl::reap_finished() {
    std::list<Conn> finished;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = conns.begin(); it != conns.end();) {
            if (it->done) {
                auto next = std::next(it);
                finished.splice(finished.end(), conns, it);
                it = next;
            } else {
                ++it;
            }
        }
    }
    for (Conn& c : finished) {
        if (c.thread.joinable()) c.thread.join();
        close(c.fd);
    }
}

// With the lock held: the connections that hold a place.
size_t AdbServer::Impl::live() const {
    size_t n = 0;
    for (const Conn& c : conns) n += !c.done && !c.evicted;
    return n;
}

// With the lock held: while every place is taken, the connection that yields first
// (ConnLoad::yields_before) is shut; its thread ends it and reap_finished clears it.
void AdbServer::Impl::make_room() {
    while (live() >= static_cast<size_t>(kMaxConnections)) {
        Conn* victim = nullptr;
        for (Conn& c : conns)
            if (!c.done && !c.evicted && (!victim || c.load.yields_before(victim->load)))
                victim = &c;
        victim->evicted = true;
        shutdown(victim->fd, SHUT_RDWR);
        last_eviction = Clock::now();
        phone.note("phone-sim: adb: a connection was closed to make room for a new client");
    }
}

void AdbServer::Impl::accept_loop() {
    for (;;) {
        // Places are given up one at a time, kEvictionGap apart, while a newcomer waits
        // in the listen queue: clients that come back as fast as they are closed would
        // otherwise close each other, and every station with them, before anyone has
        // been seen to keep the phone busy.
        int wait_ms = 500;
        bool full_now = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            const auto since = Clock::now() - last_eviction;
            if (live() >= static_cast<size_t>(kMaxConnections) && since < kEvictionGap) {
                full_now = true;
                wait_ms = 1 + static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kEvictionGap - since)
                        .count());
            }
        }
        pollfd fds[2] = {{full_now ? -1 : listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        int r = poll(fds, 2, wait_ms);
        reap_finished();
        if (r < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (r <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv = {kSendTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            close(fd);
            continue;
        }
        // A new client always gets in: connections that hold every place and keep
        // opening streams would otherwise lock out every other station for good.
        make_room();
        Conn* c = &conns.emplace_back();
        c->fd = fd;
        c->thread = std::thread([this, c] {
            serve(c);
            shutdown(c->fd, SHUT_RDWR);
            std::lock_guard<std::mutex> g(lock);
            c->done = true;
        });
    }
}

AdbServer::AdbServer(Phone& phone) : impl_(std::make_unique<Impl>(phone)) {}

AdbServer::~AdbServer() {
    stop();
}

int AdbServer::port() const {
    return impl_->port;
}

bool AdbServer::start(int port, std::string* error) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("adb: cannot make a socket: ") + strerror(errno);
        return false;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
        *error = "adb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return false;
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (pipe2(impl_->wake, O_CLOEXEC) != 0) {
        *error = std::string("adb: cannot make a pipe: ") + strerror(errno);
        close(fd);
        return false;
    }
    impl_->listen_fd = fd;
    impl_->port = ntohs(addr.sin_port);
    impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
    impl_->power = std::thread([this] { impl_->power_loop(); });
    return true;
}

void AdbServer::stop() {
    if (impl_->listen_fd < 0) return;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->stopping = true;
        for (auto& c : impl_->conns) shutdown(c.fd, SHUT_RDWR);
        impl_->changed.notify_all();
    }
    char byte = 0;
    ssize_t unused = write(impl_->wake[1], &byte, 1);
    (void)unused;
    if (impl_->acceptor.joinable()) impl_->acceptor.join();
    if (impl_->power.joinable()) impl_->power.join();
    std::list<Impl::Conn> left;
    {
        std::lock_guard<std::mutex> guard(impl_->lock);
        left.splice(left.end(), impl_->conns);
    }
    for (auto& c : left) {
        if (c.thread.joinable()) c.thread.join();
        close(c.fd);
    }
    close_fd(&impl_->listen_fd);
    close_fd(&impl_->wake[0]);
    close_fd(&impl_->wake[1]);
}

}  // namespace phonesim
