// The device server. One thread accepts connections; every connection has a thread
// of its own that reads its requests and calls the device, so a device that takes
// its time over one request (a seek, a slow sensor) holds up only the caller.
#include "device_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <linux/sockios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <thread>

#include "devices/wire.h"
#include "sandbox.h"

namespace phonesim {

namespace {

struct RouteRef {
    Device* device;
    size_t device_index;
    size_t route;
    Route info;
};

struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
    uint32_t stream_open = 0;  // the open this connection carries, for a Stream route
    bool batched = false;      // whether its writes are taken in batches
    // The read end of the pipe a writer's open of a piped route writes to, or -1; its
    // writes come from there, whole lines at a time.
    int pipe_fd = -1;
    // Set while bytes the program wrote to its stream have left the socket but not yet
    // reached the device.
    std::atomic<bool> delivering{false};
};

// A batched stream's writes are taken every kBatchInterval until none has come for
// kBatchQuiet; then the next write wakes its thread again.
constexpr std::chrono::microseconds kBatchInterval{2000};
constexpr std::chrono::milliseconds kBatchQuiet{250};

struct Open {
    Device* device;
    OpenFile file;
    int stream_fd;  // -1 for a File route
};

bool send_message(int fd, const WireHeader& header, const void* payload) {
    char buf[sizeof(WireHeader) + WIRE_MAX_PAYLOAD];
    size_t size = header.size > WIRE_MAX_PAYLOAD ? WIRE_MAX_PAYLOAD : header.size;
    memcpy(buf, &header, sizeof header);
    reinterpret_cast<WireHeader*>(buf)->size = static_cast<uint32_t>(size);
    if (size) memcpy(buf + sizeof header, payload, size);
    ssize_t n;
    do {
        n = ::send(fd, buf, sizeof header + size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof header + size);
}

// The reply to an open, with the descriptor the opener is to use instead of the
// connection (-1: none).
bool send_open_reply(int fd, const WireHeader& header, int passed_fd) {
    if (passed_fd < 0) return send_message(fd, header, nullptr);
    WireHeader h = header;
    h.size = 0;
    iovec iov{&h, sizeof h};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof control);
    msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passed_fd, sizeof passed_fd);
    ssize_t n;
    do {
        n = sendmsg(fd, &m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof h);
}

// A pipe for a writer's open of a piped route: the write end blocks when full, as a
// socket's would; the read end is drained without blocking. Its buffer is made as
// large as the system lets, for a burst of records.
bool make_line_pipe(int ends[2]) {
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    (void)fcntl(ends[0], F_SETPIPE_SZ, 1 << 20);
    if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    return true;
}

}  // namespace

struct DeviceServer::Impl {
    std::string socket_path;
    std::vector<Device*> devices;
    std::vector<RouteRef> routes;  // by (device index, route)
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread acceptor;

    std::mutex lock;  // guards connections and opens
    std::vector<std::unique_ptr<Connection>> connections;
    std::map<uint32_t, Open> opens;
    std::atomic<uint32_t> next_id{1};
    bool stopping = false;

    void accept_loop();
    void serve(Connection* conn);
    const RouteRef* find_route(uint32_t device, uint32_t route) const {
        for (const RouteRef& r : routes)
            if (r.device_index == device && r.route == route) return &r;
        return nullptr;
    }
    void handle(Connection* conn, const WireHeader& h, const char* payload, bool* keep);
    void drain_pipe(Connection* conn);
    void deliver(Connection* conn, const char* data, size_t size);
    void end_open(uint32_t id);
    static constexpr size_t kAnyRoute = static_cast<size_t>(-1);
    bool writes_pending(const Device* device, size_t route, const Connection* self);
    void wait_for_writers(const Device* device, size_t route, const Connection* self);
};

// Whether a stream open of the device that may write (of one route, or of any when
// route is kAnyRoute), other than self's, has bytes left in its socket or in delivery.
bool DeviceServer::Impl::writes_pending(const Device* device, size_t route,
                                        const Connection* self) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& c : connections) {
        if (c.get() == self || !c->stream_open || c->done) continue;
        auto it = opens.find(c->stream_open);
        if (it == opens.end() || it->second.device != device ||
            (route != kAnyRoute && it->second.file.route != route) ||
            (it->second.file.flags & O_ACCMODE) == O_RDONLY)
            continue;
        int unread = 0;
        const int in = c->pipe_fd >= 0 ? c->pipe_fd : c->fd;
        if (c->delivering || (ioctl(in, FIONREAD, &unread) == 0 && unread > 0)) return true;
    }
    return false;
}

// What a process stored into an attribute before an open of it began is the device's
// before the open, as in a kernel, where the store is done when the write returns.
// Here a stream's bytes reach the device on its connection's own thread, maybe not yet:
// the open of a storing route waits until no other stream open of the route that may
// write has bytes left in its socket or in delivery (half a second at most, so that no
// open can hang on a writer).
void DeviceServer::Impl::wait_for_writers(const Device* device, size_t route,
                                         const Connection* self) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (writes_pending(device, route, self) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void DeviceServer::Impl::end_open(uint32_t id) {
    Open open;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = opens.find(id);
        if (it == opens.end()) return;
        open = it->second;
        opens.erase(it);
    }
    open.device->close(open.file);
}

void DeviceServer::Impl::handle(Connection* conn, const WireHeader& h, const char* payload,
                                bool* keep) {
    WireHeader reply;
    memset(&reply, 0, sizeof reply);
    reply.op = h.op;
    reply.result = -1;
    reply.error = EINVAL;
    std::vector<uint8_t> out;
    std::function<void()> after;
    switch (h.op) {
        case WIRE_OPEN: {
            const RouteRef* r = find_route(h.device, h.route);
            if (!r) {
                reply.error = ENODEV;
                break;
            }
            Open open{r->device, {}, -1};
            open.file.id = next_id.fetch_add(1);
            open.file.route = r->route;
            open.file.path = r->info.path;
            open.file.flags = local_open_flags(h.flags);
            open.file.pid = h.pid;
            bool stream = r->info.mode == RouteMode::Stream;
            if (stream && conn->stream_open) {  // one open a stream connection
                reply.error = EBUSY;
                break;
            }
            if (r->info.stores) wait_for_writers(r->device, r->route, conn);
            // The device hears of the open first; the open is registered and its
            // reply sent under the lock that sends take, so the reply is the first
            // message a stream connection carries.
            int err = r->device->open(open.file);
            if (err != 0) {
                reply.error = err;
                break;
            }
            reply.result = 0;
            reply.error = 0;
            reply.open_id = open.file.id;
            // A writer of a piped route writes to a pipe of its own from now on; a pipe
            // that cannot be had leaves it on the connection.
            int ends[2] = {-1, -1};
            const bool piped = stream && r->info.piped_lines &&
                               (open.file.flags & O_ACCMODE) == O_WRONLY && make_line_pipe(ends);
            {
                std::lock_guard<std::mutex> guard(lock);
                if (stream) {
                    open.stream_fd = conn->fd;
                    conn->stream_open = open.file.id;
                    conn->batched = r->info.batched;
                    conn->pipe_fd = ends[0];
                }
                opens[open.file.id] = open;
                const bool sent = send_open_reply(conn->fd, reply, ends[1]);
                if (piped) ::close(ends[1]);
                if (!sent) {
                    *keep = false;
                    return;
                }
            }
            r->device->opened(open.file);
            return;
        }
        case WIRE_IOCTL:
        case WIRE_CLOSE: {
            Open open;
            {
                std::lock_guard<std::mutex> guard(lock);
                auto it = opens.find(h.open_id);
                if (it == opens.end()) {
                    reply.error = EBADF;
                    break;
                }
                open = it->second;
            }
            if (!open.device) {
                reply.error = EBADF;
                break;
            }
            if (h.op == WIRE_CLOSE) {
                end_open(h.open_id);
                reply.result = 0;
                reply.error = 0;
                break;
            }
            IoctlCall call;
            call.request = h.request;
            call.value = h.value;
            call.data.assign(payload, payload + h.size);
            IoctlResult res = open.device->ioctl(open.file, call);
            after = std::move(res.after);
            reply.result = res.result;
            reply.error = res.result < 0 ? res.error : 0;
            reply.flags = (res.pass ? WIRE_PASS : 0) | (res.end_process ? WIRE_END_PROCESS : 0);
            if (call.data.size() > h.size) call.data.resize(h.size);
            out = std::move(call.data);
            break;
        }
        case WIRE_CALL: {
            if (h.device >= devices.size()) {
                reply.error = ENOSYS;
                break;
            }
            IoctlCall call;
            call.value = h.value;
            IoctlResult res = devices[h.device]->call(std::string(payload, h.size), call);
            reply.result = res.result;
            reply.error = res.result < 0 ? res.error : 0;
            reply.flags = res.end_process ? WIRE_END_PROCESS : 0;
            break;
        }
        default:
            *keep = false;  // a peer that speaks something else is dropped
            return;
    }
    reply.size = static_cast<uint32_t>(out.size());
    if (!send_message(conn->fd, reply, out.data())) *keep = false;
    if (after) after();  // whether or not the answer reached the caller
}

void DeviceServer::Impl::deliver(Connection* conn, const char* data, size_t size) {
    Open open;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = opens.find(conn->stream_open);
        if (it == opens.end()) return;
        open = it->second;
    }
    open.device->write(open.file, data, size);
}

// A piped writer's lines, until every copy of the write end is closed (the writer
// and what it forked have all let it go) or the server stops. A batched route's pipe
// is drained at short intervals while writes come, as a connection's is.
void DeviceServer::Impl::drain_pipe(Connection* conn) {
    // Lines longer than this are given in pieces rather than held without end.
    constexpr size_t kLongestLine = 64 * 1024;
    std::vector<char> buf(64 * 1024);
    std::string carry;  // the start of a line whose end has not been read yet
    bool draining = false;
    auto last_write = std::chrono::steady_clock::now();
    for (;;) {
        pollfd fds[2] = {{conn->pipe_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        const int limit = draining ? static_cast<int>(kBatchInterval.count() / 1000) : -1;
        const int rc = poll(draining ? fds + 1 : fds, draining ? 1 : 2, limit);
        if (rc < 0 && errno != EINTR) break;
        if (rc > 0 && (fds[1].revents & POLLIN)) break;  // the server stops
        conn->delivering = true;
        ssize_t n;
        do {
            n = read(conn->pipe_fd, buf.data(), buf.size());
        } while (n < 0 && errno == EINTR);
        const auto now = std::chrono::steady_clock::now();
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            conn->delivering = false;
            draining = conn->batched && now - last_write < kBatchQuiet;
            continue;
        }
        if (n <= 0) break;
        last_write = now;
        draining = conn->batched;
        carry.append(buf.data(), static_cast<size_t>(n));
        // A write of a record is whole in the pipe (a record is far shorter than what
        // the pipe writes at once), so what is left without its line's end once the
        // pipe is empty was written so: it is a record of its own, as it was written.
        int left = 0;
        size_t upto = 0;
        if (ioctl(conn->pipe_fd, FIONREAD, &left) == 0 && left == 0) {
            upto = carry.size();
        } else {
            const size_t nl = carry.rfind('\n');
            if (nl != std::string::npos) {
                upto = nl + 1;
            } else if (carry.size() >= kLongestLine) {
                upto = carry.size();
            }
        }
        if (upto > 0) {
            deliver(conn, carry.data(), upto);
            carry.erase(0, upto);
        }
        conn->delivering = false;
    }
    // What a writer left without its line's end is still its own.
    if (!carry.empty()) deliver(conn, carry.data(), carry.size());
    conn->delivering = false;
}

void DeviceServer::Impl::serve(Connection* conn) {
    std::vector<char> buf(sizeof(WireHeader) + WIRE_MAX_PAYLOAD);
    bool reset = false;
    // A batched stream's thread waits on the socket only while its writer is quiet.
    // Once writes come it takes them at short intervals, without waiting on the
    // socket, so the writes of a busy writer find no one to wake, as a kernel's log
    // buffer takes records without running its reader.
    bool draining = false;
    auto last_write = std::chrono::steady_clock::now();
    for (;;) {
        if (conn->pipe_fd >= 0) {
            drain_pipe(conn);
            break;
        }
        // A stream's bytes are marked as in delivery before they are taken, so that
        // whoever waits for the device to have them (an open of a storing route, a wait
        // for a log record) sees them one way or the other.
        const bool stream = conn->stream_open != 0;
        const bool batched = stream && conn->batched;
        ssize_t n;
        if (batched && draining) {
            conn->delivering = true;
            do {
                n = recv(conn->fd, buf.data(), buf.size(), MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            const auto now = std::chrono::steady_clock::now();
            if (n > 0) {
                last_write = now;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                conn->delivering = false;
                draining = now - last_write < kBatchQuiet;
                if (draining) std::this_thread::sleep_for(kBatchInterval);
                continue;
            }
        } else {
            do {
                n = recv(conn->fd, buf.data(), buf.size(), stream ? MSG_PEEK : 0);
            } while (n < 0 && errno == EINTR);
            if (stream && n > 0) {
                conn->delivering = true;
                do {
                    n = recv(conn->fd, buf.data(), buf.size(), MSG_DONTWAIT);
                } while (n < 0 && errno == EINTR);
                if (batched) {
                    draining = true;
                    last_write = std::chrono::steady_clock::now();
                }
            }
        }
        // A peer that closes with data of ours unread resets the connection, and the
        // reset is reported ahead of what it wrote before closing: read that too.
        if (n <= 0) conn->delivering = false;
        if (n < 0 && errno == ECONNRESET && !reset) {
            reset = true;
            continue;
        }
        if (n <= 0) break;
        if (conn->stream_open) {
            // The program wrote to its stream: the bytes as they are, one write a call.
            Open open;
            {
                std::lock_guard<std::mutex> guard(lock);
                auto it = opens.find(conn->stream_open);
                if (it == opens.end()) {
                    conn->delivering = false;
                    break;
                }
                open = it->second;
            }
            open.device->write(open.file, buf.data(), static_cast<size_t>(n));
            conn->delivering = false;
            continue;
        }
        WireHeader h;
        if (static_cast<size_t>(n) < sizeof h) break;
        memcpy(&h, buf.data(), sizeof h);
        if (h.size != static_cast<size_t>(n) - sizeof h) break;
        bool keep = true;
        handle(conn, h, buf.data() + sizeof h, &keep);
        if (!keep) break;
    }
    if (conn->stream_open) end_open(conn->stream_open);
    conn->done = true;
}

void DeviceServer::Impl::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (!(fds[1].revents & POLLIN)) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors the socket stays readable; don't spin on it.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) usleep(10000);
            continue;
        }
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) {
            ::close(fd);
            return;
        }
        // Connections whose peer has gone are collected as new ones come.
        for (size_t i = 0; i < connections.size();) {
            if (connections[i]->done) {
                connections[i]->thread.join();
                ::close(connections[i]->fd);
                if (connections[i]->pipe_fd >= 0) ::close(connections[i]->pipe_fd);
                connections.erase(connections.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
        auto conn = std::make_unique<Connection>();
        conn->fd = fd;
        Connection* c = conn.get();
        conn->thread = std::thread([this, c] { serve(c); });
        connections.push_back(std::move(conn));
    }
}

bool DeviceServer::start(const std::string& state, const std::vector<Device*>& devices,
                         std::string* error) {
    stop();
    auto impl = std::make_unique<Impl>();
    impl->devices = devices;
    std::string table;
    for (size_t d = 0; d < devices.size(); ++d) {
        std::vector<Route> routes = devices[d]->routes();
        for (size_t r = 0; r < routes.size(); ++r) {
            const Route& route = routes[r];
            if (route.path.empty() || route.path[0] != '/' ||
                route.path.find_first_of(" \t\n") != std::string::npos) {
                *error = std::string(devices[d]->name()) + ": bad route \"" + route.path + "\"";
                return false;
            }
            impl->routes.push_back({devices[d], d, r, route});
            table += "route " + std::to_string(d) + " " + std::to_string(r) + " " +
                     (route.mode == RouteMode::Stream ? "stream " : "file ") + route.path + "\n";
        }
        for (const LegacyIoctl& io : devices[d]->legacy_ioctls()) {
            char line[96];
            snprintf(line, sizeof line, "ioctl %lx %u %u\n", io.request, io.size, io.dir);
            table += line;
        }
        for (const std::string& dir : devices[d]->overlays()) {
            if (dir.size() < 2 || dir[0] != '/' || dir.back() == '/' ||
                dir.find_first_of(" \t\n") != std::string::npos) {
                *error = std::string(devices[d]->name()) + ": bad overlay \"" + dir + "\"";
                return false;
            }
            table += "overlay " + dir + "\n";
        }
        for (const std::string& call : devices[d]->calls())
            table += "call " + std::to_string(d) + " " + call + "\n";
    }
    if (!write_root_file(state, ROUTES_FILE_NAME, table, false, error)) return false;

    impl->socket_path = state + "/" + DEVICE_SOCKET_NAME;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (impl->socket_path.size() >= sizeof addr.sun_path) {
        *error = "state directory path too long for the device socket: " + impl->socket_path;
        return false;
    }
    memcpy(addr.sun_path, impl->socket_path.c_str(), impl->socket_path.size() + 1);
    unlink(impl->socket_path.c_str());
    auto fail = [&](const std::string& message) {
        *error = message + ": " + strerror(errno);
        if (impl->listen_fd >= 0) ::close(impl->listen_fd);
        for (int fd : impl->wake)
            if (fd >= 0) ::close(fd);
        return false;
    };
    impl->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return fail("device socket");
    if (bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(impl->listen_fd, 64) != 0)
        return fail("cannot listen on " + impl->socket_path);
    chmod(impl->socket_path.c_str(), 0666);
    if (pipe2(impl->wake, O_CLOEXEC) != 0) return fail("pipe");
    Impl* raw = impl.get();
    impl->acceptor = std::thread([raw] { raw->accept_loop(); });
    impl_ = impl.release();
    return true;
}

void DeviceServer::stop() {
    Impl* impl = impl_.load();
    if (!impl) return;
    {
        std::lock_guard<std::mutex> guard(impl->lock);
        impl->stopping = true;
        for (auto& c : impl->connections) shutdown(c->fd, SHUT_RDWR);
    }
    char byte = 1;
    while (write(impl->wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    impl->acceptor.join();
    // No new connection comes now; the threads of the others see their end.
    for (auto& c : impl->connections) {
        shutdown(c->fd, SHUT_RDWR);
        c->thread.join();
        ::close(c->fd);
        if (c->pipe_fd >= 0) ::close(c->pipe_fd);
    }
    ::close(impl->listen_fd);
    ::close(impl->wake[0]);
    ::close(impl->wake[1]);
    unlink(impl->socket_path.c_str());
    impl_ = nullptr;
    delete impl;
}

bool DeviceServer::send(uint32_t open_id, const void* data, size_t size, int wait_ms) {
    Impl* impl = impl_.load();
    if (!impl) return false;
    for (bool waited = false;; waited = true) {
        int room = -1;  // a descriptor to wait on for room, the lock released
        {
            std::lock_guard<std::mutex> guard(impl->lock);
            auto it = impl->opens.find(open_id);
            if (it == impl->opens.end() || it->second.stream_fd < 0) return false;
            ssize_t n;
            do {
                n = ::send(it->second.stream_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            // A packet goes whole or not at all.
            if (n >= 0 || errno != EAGAIN || waited || wait_ms <= 0)
                return n == static_cast<ssize_t>(size);
            room = fcntl(it->second.stream_fd, F_DUPFD_CLOEXEC, 0);
        }
        if (room < 0) return false;
        pollfd p{room, POLLOUT, 0};
        while (poll(&p, 1, wait_ms) < 0 && errno == EINTR) {
        }
        close(room);
    }
}

bool DeviceServer::unread(uint32_t open_id) {
    Impl* impl = impl_.load();
    if (!impl) return false;
    std::lock_guard<std::mutex> guard(impl->lock);
    auto it = impl->opens.find(open_id);
    if (it == impl->opens.end() || it->second.stream_fd < 0) return false;
    // A Unix socket counts what it sent until the peer has read it.
    int queued = 0;
    return ioctl(it->second.stream_fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

void DeviceServer::end_output(uint32_t open_id) {
    Impl* impl = impl_.load();
    if (!impl) return;
    std::lock_guard<std::mutex> guard(impl->lock);
    auto it = impl->opens.find(open_id);
    if (it != impl->opens.end() && it->second.stream_fd >= 0)
        shutdown(it->second.stream_fd, SHUT_WR);
}

bool DeviceServer::writes_pending(const Device* device) {
    Impl* impl = impl_.load();
    return impl && impl->writes_pending(device, Impl::kAnyRoute, nullptr);
}

void DeviceServer::wait_for_writes(const Device* device) {
    Impl* impl = impl_.load();
    if (impl) impl->wait_for_writers(device, Impl::kAnyRoute, nullptr);
}

void DeviceServer::hang_up(uint32_t open_id) {
    Impl* impl = impl_.load();
    if (!impl) return;
    std::lock_guard<std::mutex> guard(impl->lock);
    auto it = impl->opens.find(open_id);
    if (it != impl->opens.end() && it->second.stream_fd >= 0)
        shutdown(it->second.stream_fd, SHUT_RDWR);
}

}  // namespace phonesim
