#include "connections.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <thread>

namespace phonesim {

namespace {

using Clock = std::chrono::steady_clock;

int poll_for(int fd, short events, int ms) {
    pollfd p = {fd, events, 0};
    for (;;) {
        int n = poll(&p, 1, ms < 0 ? 0 : ms);
        if (n >= 0 || errno != EINTR) return n;
    }
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr;
    socklen_t len = sizeof addr;
    int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                   : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (got != 0 || getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv,
                                sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        ip.clear();
        port = 0;
        return;
    }
    ip = host;
    port = atoi(serv);
}

// Bytes that the peer's socket holds and its program has not read, when the peer is a
// socket of this machine (the page on loopback, as it is served by default); -1 when it
// is not, or the kernel will not say.
long peer_unread(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.ss_family != peer.ss_family)
        return -1;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;
    ask.req.sdiag_family = static_cast<uint8_t>(peer.ss_family);
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The peer's socket: its own address first, ours as its destination.
    if (peer.ss_family == AF_INET) {
        const auto* p = reinterpret_cast<const sockaddr_in*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
        ask.req.id.idiag_sport = p->sin_port;
        ask.req.id.idiag_dport = l->sin_port;
        memcpy(ask.req.id.idiag_src, &p->sin_addr, sizeof p->sin_addr);
        memcpy(ask.req.id.idiag_dst, &l->sin_addr, sizeof l->sin_addr);
    } else if (peer.ss_family == AF_INET6) {
        const auto* p = reinterpret_cast<const sockaddr_in6*>(&peer);
        const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
        ask.req.id.idiag_sport = p->sin6_port;
        ask.req.id.idiag_dport = l->sin6_port;
        memcpy(ask.req.id.idiag_src, &p->sin6_addr, sizeof p->sin6_addr);
        memcpy(ask.req.id.idiag_dst, &l->sin6_addr, sizeof l->sin6_addr);
    } else {
        return -1;
    }
    const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return -1;
    long unread = -1;
    alignas(nlmsghdr) char answer[1024];
    timeval tv = {0, 200000};
    setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (send(nl, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        const ssize_t n = recv(nl, answer, sizeof answer, 0);
        const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
        if (n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) &&
            NLMSG_OK(head, static_cast<size_t>(n)) && head->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
            unread = static_cast<long>(msg->idiag_rqueue);
        }
    }
    ::close(nl);
    return unread;
}

// One connection's socket as the library reads and writes it. Reads end at the
// request's deadline however slowly the bytes trickle in, so a slow sender cannot keep
// a thread by sending a byte now and then. A client is dropped once it has taken
// nothing of what was written to it for the write timeout: what waits in our send
// queue and, for a peer of this machine, in its receive queue unread, counts as not
// taken, so a stream nobody reads is ended although the kernel's buffers still have
// room for it.
class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(int fd, int write_ms) : fd_(fd), write_ms_(write_ms) {}

    void start_request(int request_ms) {
        deadline_ = Clock::now() + std::chrono::milliseconds(request_ms);
    }
    Clock::time_point deadline() const { return deadline_; }
    bool has_buffered() const { return begin_ < buffer_.size(); }
    // What has come of the request and not yet been read by the library.
    const std::string& buffer() const { return buffer_; }
    size_t begin() const { return begin_; }
    void drop_read() {
        buffer_.erase(0, begin_);
        begin_ = 0;
    }
    void replace(size_t from, size_t to, const std::string& with) {
        buffer_.replace(from, to - from, with);
    }
    // Reads what more the client sends, waiting until `until` at the latest; false at
    // the end of the connection or the deadline.
    bool fill(Clock::time_point until) {
        if (poll_for(fd_, POLLIN, ms_until(until)) <= 0) return false;
        char chunk[16384];
        ssize_t n = recv_some(chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    // Bytes are there beyond the buffer, already sent.
    bool more_waiting() const { return poll_for(fd_, POLLIN, 0) > 0; }

    bool is_readable() const override {
        return has_buffered() || poll_for(fd_, POLLIN, ms_until(deadline_)) > 0;
    }
    bool is_writable() const override {
        return !stalled() && poll_for(fd_, POLLOUT, write_ms_) > 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (!has_buffered()) {
            buffer_.clear();
            begin_ = 0;
            if (!is_readable()) return -1;
            char chunk[4096];
            ssize_t n = recv_some(chunk, sizeof chunk);
            if (n <= 0) return n;
            buffer_.assign(chunk, static_cast<size_t>(n));
        }
        size_t n = std::min(size, buffer_.size() - begin_);
        memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n > 0) written_ += static_cast<unsigned long long>(n);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, true, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address_of(fd_, false, ip, port);
    }
    socket_t socket() const override { return fd_; }

  private:
    static int ms_until(Clock::time_point t) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    }
    ssize_t recv_some(char* into, size_t size) {
        for (;;) {
            ssize_t n = recv(fd_, into, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }
    // The client has taken nothing of what waits for it for the write timeout. Looked
    // at a few times a second: an event stream asks at every slice.
    bool stalled() const {
        const auto now = Clock::now();
        if (dropped_ || now < next_look_) return dropped_;
        next_look_ = now + std::chrono::milliseconds(std::min(250, std::max(1, write_ms_ / 4)));
        int queued = 0;
        if (ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
        const long unread = peer_unread(fd_);
        const unsigned long long waiting = std::min<unsigned long long>(
            written_, static_cast<unsigned long long>(queued) +
                          static_cast<unsigned long long>(unread > 0 ? unread : 0));
        const unsigned long long taken = written_ - waiting;
        if (waiting == 0 || taken != taken_) {
            taken_ = taken;
            progress_ = now;
            return false;
        }
        dropped_ = now - progress_ >= std::chrono::milliseconds(write_ms_);
        return dropped_;
    }

    int fd_;
    int write_ms_;
    Clock::time_point deadline_ = Clock::now();
    std::string buffer_;
    size_t begin_ = 0;
    unsigned long long written_ = 0;
    mutable unsigned long long taken_ = 0;
    mutable Clock::time_point progress_ = Clock::now();
    mutable Clock::time_point next_look_ = Clock::now();
    mutable bool dropped_ = false;  // once dropped, nothing more is written
};

// What the head check found: the request goes on to the library, the connection is
// closed without a word (its head did not come in time), or it is refused.
struct HeadCheck {
    enum { Pass, Close, Refuse } outcome = Pass;
    int status = 0;
    std::string why;
};

HeadCheck refuse(int status, std::string why) {
    return {HeadCheck::Refuse, status, std::move(why)};
}

std::string lower_case(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Where the line that starts at `from` ends (past its LF), npos while it is not whole.
size_t line_end(const std::string& b, size_t from) {
    const size_t lf = b.find('\n', from);
    return lf == std::string::npos ? lf : lf + 1;
}

std::string line_at(const std::string& b, size_t from, size_t end) {
    size_t n = end - from - 1;
    if (n > 0 && b[from + n - 1] == '\r') --n;
    return b.substr(from, n);
}

constexpr size_t kMaxHead = 8192;
// Headers that say one thing about the request: two of them could be read either way.
constexpr const char* kSingleHeaders[] = {"host", "origin", "content-length",
                                          "transfer-encoding", "sec-fetch-site"};

// Reads the request's head, and its body when it has one, into the stream's buffer
// before the library sees them, and refuses what two readers of HTTP could take for
// different requests: a header given twice, a length that is no number, a length
// beside chunked transfer, bytes beyond the body, a head folded over lines. The
// library then reads the request from the buffer as it came, but for an
// Expect: 100-continue, which is answered here, and the transfer coding, written in
// the one spelling the library knows.
HeadCheck check_request(ConnectionStream& stream, const WebLimits& limits, size_t max_body,
                        const std::string& too_large) {
    stream.drop_read();
    const std::string& b = stream.buffer();
    const size_t start = stream.begin();
    const auto head_deadline =
        std::min(stream.deadline(), Clock::now() + std::chrono::milliseconds(limits.head_ms));
    // The head: up to its empty line, blank lines before the request line skipped.
    size_t at = start, request_line = std::string::npos;
    std::vector<std::pair<size_t, size_t>> lines;  // each header line's bounds
    for (;;) {
        const size_t end = line_end(b, at);
        if (end == std::string::npos) {
            if (b.size() - start > kMaxHead) return refuse(431, "the request's head is over 8 KiB");
            if (!stream.fill(head_deadline)) return {HeadCheck::Close, 0, ""};
            continue;
        }
        if (end - start > kMaxHead) return refuse(431, "the request's head is over 8 KiB");
        const bool blank = line_at(b, at, end).empty();
        if (request_line == std::string::npos) {
            if (!blank) request_line = at;
        } else if (blank) {
            at = end;
            break;
        } else {
            lines.push_back({at, end});
        }
        at = end;
    }
    const size_t head_end = at;
    const std::string first = line_at(b, request_line, line_end(b, request_line));
    const std::string method = first.substr(0, first.find(' '));

    std::map<std::string, std::string> single;
    bool expect_continue = false;
    std::string head = first + "\r\n";
    for (const auto& [from, end] : lines) {
        const std::string line = line_at(b, from, end);
        if (line[0] == ' ' || line[0] == '\t')
            return refuse(400, "a header folded over two lines is not taken");
        if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos)
            return refuse(400, "a header holds a bare carriage return or a zero byte");
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            return refuse(400, "a header line without a colon: \"" + line + "\"");
        const std::string name = lower_case(line.substr(0, colon));
        if (name.empty() || name.find_first_of(" \t") != std::string::npos)
            return refuse(400, "a header name with blanks or none: \"" + line + "\"");
        const std::string value = trimmed(line.substr(colon + 1));
        for (const char* h : kSingleHeaders) {
            if (name != h) continue;
            if (single.count(name))
                return refuse(400, "two " + line.substr(0, colon) +
                                       " headers: which one is meant cannot be told");
            single[name] = value;
        }
        if (name == "expect" && lower_case(value) == "100-continue") {
            expect_continue = true;
            continue;
        }
        head += name == "transfer-encoding" ? "Transfer-Encoding: chunked" : line;
        head += "\r\n";
    }
    head += "\r\n";

    const bool has_length = single.count("content-length") != 0;
    const bool chunked = single.count("transfer-encoding") != 0;
    if (has_length && chunked)
        return refuse(400, "both Content-Length and Transfer-Encoding: a body has one length");
    if (chunked && lower_case(single["transfer-encoding"]) != "chunked")
        return refuse(400, "Transfer-Encoding \"" + single["transfer-encoding"] +
                               "\" is not taken (only chunked)");
    unsigned long long length = 0;
    if (has_length) {
        const std::string& v = single["content-length"];
        if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string::npos)
            return refuse(400, "Content-Length \"" + v + "\" is no length");
        length = std::stoull(v);
        if (length > max_body)
            return refuse(413, too_large + " (this one is " + v + " bytes)");
    }
    if (expect_continue && (length > 0 || chunked)) {
        static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (stream.write(kContinue, sizeof kContinue - 1) != sizeof kContinue - 1)
            return {HeadCheck::Close, 0, ""};
    }
    // The body, so that what follows it can be told from it.
    size_t body_end = head_end;
    if (has_length) {
        while (b.size() - head_end < length)
            if (!stream.fill(stream.deadline())) return {HeadCheck::Close, 0, ""};
        body_end = head_end + static_cast<size_t>(length);
    } else if (chunked) {
        size_t data = 0;
        for (bool last = false;;) {
            size_t end;
            while ((end = line_end(b, body_end)) == std::string::npos) {
                if (b.size() - body_end > kMaxHead) return refuse(400, "a chunk line over 8 KiB");
                if (!stream.fill(stream.deadline())) return {HeadCheck::Close, 0, ""};
            }
            const std::string line = line_at(b, body_end, end);
            body_end = end;
            if (last) {
                if (line.empty()) break;  // the end of the trailers
                continue;
            }
            const std::string size = trimmed(line.substr(0, line.find(';')));
            if (size.empty() || size.size() > 8 ||
                size.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return refuse(400, "a chunk size \"" + size + "\" that is no hex number");
            const size_t n = std::stoul(size, nullptr, 16);
            if (n == 0) {
                last = true;
                continue;
            }
            data += n;
            if (data > max_body)
                return refuse(413, too_large + " (this one is chunked, more than " +
                                       std::to_string(max_body) + " bytes)");
            while (b.size() - body_end < n + 2)
                if (!stream.fill(stream.deadline())) return {HeadCheck::Close, 0, ""};
            if (b.compare(body_end + n, 2, "\r\n") != 0)
                return refuse(400, "a chunk longer than its size says");
            body_end += n + 2;
        }
    }
    // A request that carries a body is the last of its bytes: what came with it is no
    // request of its own (a body cut short by its length, say).
    const bool takes_body =
        has_length || chunked || !(method == "GET" || method == "HEAD" || method == "OPTIONS");
    if (takes_body && (b.size() > body_end || stream.more_waiting()))
        return refuse(400, "bytes follow the request's body" +
                               (has_length ? " of Content-Length " + std::to_string(length) : "") +
                               ": one request at a time, each its own length");
    stream.replace(start, head_end, head);
    return {};
}

const char* status_text(int status) {
    switch (status) {
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return "Bad Request";
    }
}

// Answers a refused request with its reason and lets the client's bytes drain for a
// moment, so that closing does not reset the connection before it has read the answer.
void send_refusal(ConnectionStream& stream, int fd, const HeadCheck& check) {
    const std::string body =
        nlohmann::json({{"ok", false}, {"error", check.why}})
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    const std::string reply = "HTTP/1.1 " + std::to_string(check.status) + " " +
                              status_text(check.status) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (stream.write(reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    char sink[16384];
    size_t drained = 0;
    while (drained < (1u << 20) && poll_for(fd, POLLIN,
                                            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 until - Clock::now())
                                                                 .count())) > 0) {
        ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n <= 0) break;
        drained += static_cast<size_t>(n);
    }
}

// The library asks for a task queue per listen; ours hands each task to the
// connections.
class ConnectionQueue : public httplib::TaskQueue {
  public:
    explicit ConnectionQueue(WebConnections& connections) : connections_(connections) {}
    void enqueue(std::function<void()> fn) override { connections_.run(std::move(fn)); }
    void shutdown() override { connections_.shutdown(); }

  private:
    WebConnections& connections_;
};

}  // namespace

void WebConnections::run(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mu_);
    if (threads_ >= limits_.connections) {
        waiting_.push_back(std::move(fn));
        make_room();
        return;
    }
    ++threads_;
    lock.unlock();
    try {
        std::thread([this, fn = std::move(fn)]() mutable { worker(std::move(fn)); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the connection waits for one of those running, or is
        // served here when there is none.
        lock.lock();
        --threads_;
        if (threads_ > 0) {
            waiting_.push_back(std::move(fn));
            return;
        }
        lock.unlock();
        fn();
    }
}

void WebConnections::worker(std::function<void()> fn) {
    for (;;) {
        fn();
        // Nothing of the connection may outlive the count that shutdown() waits for.
        fn = nullptr;
        std::lock_guard<std::mutex> lock(mu_);
        if (waiting_.empty()) {
            --threads_;
            ended_.notify_all();
            return;
        }
        fn = std::move(waiting_.front());
        waiting_.pop_front();
    }
}

void WebConnections::make_room() {
    // One connection closed for each that waits: the one idle longest, else the one
    // that has been sending its head longest (a client that sends it a byte at a time
    // holds a place for nothing; a browser's head comes whole).
    while (evicting_ < waiting_.size()) {
        auto pick = open_.end();
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            const Open& c = it->second;
            if (c.evicted || c.state == State::Busy) continue;
            if (pick == open_.end()) {
                pick = it;
                continue;
            }
            const Open& p = pick->second;
            if (c.state != p.state ? c.state == State::Idle : c.since < p.since) pick = it;
        }
        if (pick == open_.end()) return;
        // Its thread sees the end at once and closes it; the fd stays open until then, so
        // it cannot be another file's by now.
        ::shutdown(pick->first, SHUT_RDWR);
        pick->second.evicted = true;
        ++evicting_;
    }
}

void WebConnections::shutdown() {
    std::unique_lock<std::mutex> lock(mu_);
    closing_ = true;
    for (auto& c : open_) ::shutdown(c.first, SHUT_RDWR);
    ended_.wait(lock, [this] { return threads_ == 0; });
}

void WebConnections::opened(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_[fd] = {State::Idle, ++tick_, false};
    if (closing_) ::shutdown(fd, SHUT_RDWR);
}

void WebConnections::set_state(int fd, State state) {
    std::lock_guard<std::mutex> lock(mu_);
    Open& c = open_[fd];
    c.state = state;
    c.since = ++tick_;
    if (!waiting_.empty() && state != State::Busy) make_room();
}

void WebConnections::reading(int fd) { set_state(fd, State::Head); }
void WebConnections::busy(int fd) { set_state(fd, State::Busy); }
void WebConnections::idle(int fd) { set_state(fd, State::Idle); }

void WebConnections::close(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = open_.find(fd);
    if (it != open_.end() && it->second.evicted) --evicting_;
    if (it != open_.end()) open_.erase(it);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool WebConnections::closing() {
    std::lock_guard<std::mutex> lock(mu_);
    return closing_;
}

bool WebConnections::take_stream() {
    std::lock_guard<std::mutex> lock(mu_);
    if (streams_ >= limits_.streams) return false;
    ++streams_;
    return true;
}

void WebConnections::give_stream() {
    std::lock_guard<std::mutex> lock(mu_);
    --streams_;
}

WebWorkers::WebWorkers(size_t threads) {
    for (size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this] {
            std::unique_lock<std::mutex> lock(mu_);
            for (;;) {
                ready_.wait(lock, [this] { return ending_ || !tasks_.empty(); });
                if (tasks_.empty()) return;
                std::function<void()> task = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                task();
                lock.lock();
            }
        });
}

WebWorkers::~WebWorkers() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        ending_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void WebWorkers::run(const std::function<void()>& fn) {
    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        tasks_.push_back([&] {
            fn();
            std::lock_guard<std::mutex> done_lock(done_mu);
            done = true;
            done_cv.notify_one();
        });
    }
    ready_.notify_one();
    std::unique_lock<std::mutex> done_lock(done_mu);
    done_cv.wait(done_lock, [&] { return done; });
}

WebHttpServer::WebHttpServer(WebConnections& connections) : connections_(connections) {
    new_task_queue = [this] { return new ConnectionQueue(connections_); };
}

void WebHttpServer::widen_backlog() {
    // Listening again on a listening socket only changes its backlog.
    ::listen(svr_sock_, connections_.limits().listen_backlog);
}

bool WebHttpServer::process_and_close_socket(socket_t sock) {
    const WebLimits& limits = connections_.limits();
    connections_.opened(sock);
    ConnectionStream stream(sock, limits.write_ms);
    for (size_t n = 0; n < limits.requests; ++n) {
        if (!stream.has_buffered() && poll_for(sock, POLLIN, limits.idle_ms) <= 0) break;
        connections_.reading(sock);
        stream.start_request(limits.request_ms);
        const HeadCheck check = check_request(stream, limits, payload_max_length_, too_large_);
        if (check.outcome == HeadCheck::Close) break;
        if (check.outcome == HeadCheck::Refuse) {
            connections_.busy(sock);
            send_refusal(stream, sock, check);
            break;
        }
        connections_.busy(sock);
        bool closed = false;
        const bool last = n + 1 == limits.requests || connections_.closing();
        if (!process_request(stream, last, closed, [](httplib::Request&) {}) || closed) break;
        connections_.idle(sock);
    }
    connections_.close(sock);
    return true;
}

}  // namespace phonesim
