// The web server's connections. cpp-httplib serves each connection on one thread of a
// fixed pool for its whole life, so a few event streams, clients that never read or
// send slowly, or idle connections leave nothing for the page. Here every connection
// has a thread of its own, a request must arrive whole within a deadline, an idle
// connection is closed after a while (and at once when the connections run out), and
// event streams are counted against a limit of their own.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "limits.h"

namespace phonesim {

class WebConnections {
  public:
    // Limits are set before the server starts.
    void set_limits(const WebLimits& limits) { limits_ = limits; }
    const WebLimits& limits() const { return limits_; }

    // Runs fn (one connection's work) on a thread of its own; at the limit it waits
    // for a free thread and the longest-idle connection, or the one sending its head
    // longest, is closed to make one.
    void run(std::function<void()> fn);
    // Shuts every open connection down and waits for their threads to end.
    void shutdown();

    // A connection's life: open (idle), reading a request's head, busy while its body
    // is read and it is answered, idle again between requests, closed.
    void opened(int fd);
    void reading(int fd);
    void busy(int fd);
    void idle(int fd);
    void close(int fd);
    bool closing();

    // An event stream may start unless the limit is reached.
    bool take_stream();
    void give_stream();

  private:
    enum class State { Idle, Head, Busy };
    struct Open {
        State state = State::Idle;
        unsigned long long since = 0;  // when it entered its state
        bool evicted = false;          // shut to make room; its thread closes it
    };
    void worker(std::function<void()> fn);
    void set_state(int fd, State state);
    void make_room();  // mu_ held

    WebLimits limits_;
    std::mutex mu_;
    std::condition_variable ended_;
    size_t threads_ = 0;
    size_t streams_ = 0;
    bool closing_ = false;
    std::deque<std::function<void()>> waiting_;
    unsigned long long tick_ = 0;
    size_t evicting_ = 0;  // connections shut for those waiting, not yet closed
    std::map<int, Open> open_;
};

// Where the requests that act on the phone do their work: a few threads that live as
// long as the server. The phone's sandbox dies with the thread that started it
// (bubblewrap's --die-with-parent follows the thread), so a restart or power-on must not
// come from a connection's thread, which ends with its connection.
class WebWorkers {
  public:
    explicit WebWorkers(size_t threads);
    ~WebWorkers();
    // Runs fn on one of the threads and returns once it has run.
    void run(const std::function<void()>& fn);

  private:
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

// cpp-httplib's server with its connections served as above.
class WebHttpServer : public httplib::Server {
  public:
    explicit WebHttpServer(WebConnections& connections);
    // The library listens with a backlog of five; a burst of clients needs more.
    void widen_backlog();
    // What a body past every limit is told (the limits of the requests that take one).
    void set_too_large_reason(std::string why) { too_large_ = std::move(why); }

  private:
    bool process_and_close_socket(socket_t sock) override;
    WebConnections& connections_;
    std::string too_large_ = "the request's body is too large";
};

}  // namespace phonesim
