#include "connections.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// One connection's socket as the library reads and writes it. Reads end at the
// request's deadline however slowly the bytes trickle in, so a slow sender cannot keep
// a thread by sending a byte now and then; a write waits at most the write timeout.
// The library reads a request's head a byte at a time, hence the buffer.
class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(int fd, int write_ms) : fd_(fd), write_ms_(write_ms) {}

    void start_request(int request_ms) {
        deadline_ = Clock::now() + std::chrono::milliseconds(request_ms);
    }
    bool has_buffered() const { return begin_ < end_; }

    bool is_readable() const override {
        return has_buffered() || poll_for(fd_, POLLIN, left_ms()) > 0;
    }
    bool is_writable() const override { return poll_for(fd_, POLLOUT, write_ms_) > 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (!has_buffered()) {
            if (!is_readable()) return -1;
            ssize_t n = recv_some(buffer_, sizeof buffer_);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        size_t n = std::min(size, end_ - begin_);
        memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        for (;;) {
            ssize_t n = send(fd_, ptr, size, MSG_NOSIGNAL);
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
    int left_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        return static_cast<int>(left.count());
    }
    ssize_t recv_some(char* into, size_t size) {
        for (;;) {
            ssize_t n = recv(fd_, into, size, 0);
            if (n >= 0 || errno != EINTR) return n;
        }
    }

    int fd_;
    int write_ms_;
    Clock::time_point deadline_ = Clock::now();
    char buffer_[4096];
    size_t begin_ = 0;
    size_t end_ = 0;
};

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
        evict_idle();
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

void WebConnections::evict_idle() {
    auto oldest = open_.end();
    for (auto it = open_.begin(); it != open_.end(); ++it)
        if (it->second != 0 && (oldest == open_.end() || it->second < oldest->second)) oldest = it;
    if (oldest == open_.end()) return;
    // Its thread sees the end at once and closes it; the fd stays open until then, so
    // it cannot be another file's by now.
    ::shutdown(oldest->first, SHUT_RDWR);
    oldest->second = 0;
}

void WebConnections::shutdown() {
    std::unique_lock<std::mutex> lock(mu_);
    closing_ = true;
    for (auto& c : open_) ::shutdown(c.first, SHUT_RDWR);
    ended_.wait(lock, [this] { return threads_ == 0; });
}

void WebConnections::opened(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_[fd] = ++tick_;
    if (closing_) ::shutdown(fd, SHUT_RDWR);
}

void WebConnections::busy(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_[fd] = 0;
}

void WebConnections::idle(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_[fd] = ++tick_;
    if (!waiting_.empty()) evict_idle();
}

void WebConnections::close(int fd) {
    std::lock_guard<std::mutex> lock(mu_);
    open_.erase(fd);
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
        connections_.busy(sock);
        stream.start_request(limits.request_ms);
        bool closed = false;
        const bool last = n + 1 == limits.requests || connections_.closing();
        if (!process_request(stream, last, closed, [](httplib::Request&) {}) || closed) break;
        connections_.idle(sock);
    }
    connections_.close(sock);
    return true;
}

}  // namespace phonesim
