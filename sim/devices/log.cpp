// The log device /dev/log/main: the channel of the program's log records, apart from
// its standard error, so that no other output can pass for a record. Every write is
// one or more whole records, one a line.
//
// The device keeps the records since power-on, up to a kernel log buffer's worth, for
// its readers (the phone's logcat): an open for reading is given every record kept and
// then each new one, several lines to a message, at the pace the reader reads. An open
// with O_NONBLOCK is a dump: it ends after the records there were at the open. The
// logger's flush request (LOGGER_FLUSH_LOG) empties the buffer.
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "host/device_server.h"
#include "devices/devices.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr unsigned long kLoggerFlushLog = _IO(0xAE, 4);
constexpr size_t kBufferBytes = 256 * 1024;
constexpr size_t kMessageBytes = 16 * 1024;
// A reader whose socket is full is tried again this much later.
constexpr auto kRetry = std::chrono::milliseconds(10);

class Log final : public LogDevice {
  public:
    ~Log() override { stop(); }
    const char* name() const override { return "log"; }
    bool populate(const DeviceContext& ctx, std::string* error) override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            first_ += records_.size();  // a power-on starts an empty buffer
            records_.clear();
            bytes_ = 0;
        }
        return write_root_file(ctx.root, "dev/log/main", "", true, error);
    }
    bool start(const DeviceContext& ctx, std::string*) override {
        std::lock_guard<std::mutex> guard(lock_);
        server_ = ctx.server;
        stopping_ = false;
        sender_ = std::thread([this] { send_to_readers(); });
        return true;
    }
    void stop() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
            readers_.clear();
            server_ = nullptr;
        }
        wake_.notify_all();
        if (sender_.joinable()) sender_.join();
    }
    std::vector<Route> routes() const override {
        Route r{"/dev/log/main", RouteMode::Stream};
        r.batched = true;
        r.piped_lines = true;
        return {r};
    }
    std::vector<std::string> own_files() const override { return {"dev/log/main"}; }
    int open(OpenFile& file) override {
        if ((file.flags & O_ACCMODE) != O_RDONLY) return 0;
        std::lock_guard<std::mutex> guard(lock_);
        Reader& r = readers_[file.id];
        r.next = first_;
        r.dump = (file.flags & O_NONBLOCK) != 0;
        r.end = first_ + records_.size();
        return 0;
    }
    void opened(OpenFile& file) override {
        if ((file.flags & O_ACCMODE) == O_RDONLY) wake_.notify_all();
    }
    void close(OpenFile& file) override {
        std::lock_guard<std::mutex> guard(lock_);
        readers_.erase(file.id);
    }
    IoctlResult ioctl(OpenFile&, IoctlCall& call) override {
        if (call.request != kLoggerFlushLog) return IoctlResult::fail(ENOTTY);
        std::lock_guard<std::mutex> guard(lock_);
        first_ += records_.size();
        records_.clear();
        bytes_ = 0;
        return IoctlResult::ok();
    }
    void write(OpenFile&, const void* data, size_t size) override {
        Sink sink;
        {
            std::lock_guard<std::mutex> guard(lock_);
            sink = sink_;
        }
        const char* p = static_cast<const char*>(data);
        const char* end = p + size;
        while (p < end) {
            const char* nl =
                static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = nl ? nl : end;
            std::string line(p, stop);
            if (sink) sink(line);
            keep(std::move(line));
            p = nl ? nl + 1 : end;
        }
        wake_.notify_all();
    }
    void set_sink(Sink sink) override {
        std::lock_guard<std::mutex> guard(lock_);
        sink_ = std::move(sink);
    }

  private:
    struct Reader {
        uint64_t next = 0;  // index of the next record it is given
        uint64_t end = 0;   // a dump's last record, one past it
        bool dump = false;
        bool ended = false;
    };

    void keep(std::string line) {
        std::lock_guard<std::mutex> guard(lock_);
        bytes_ += line.size() + 1;
        records_.push_back(std::move(line));
        while (bytes_ > kBufferBytes && !records_.empty()) {
            bytes_ -= records_.front().size() + 1;
            records_.pop_front();
            ++first_;
        }
    }

    // Gives each reader what it has not had, as much as its socket takes; returns
    // whether some reader is still owed records it could not take now.
    bool serve_readers() {
        bool owed = false;
        for (auto& [id, r] : readers_) {
            if (r.ended) continue;
            if (r.next < first_) r.next = first_;  // the oldest went while it did not read
            uint64_t stop = first_ + records_.size();
            if (r.dump && r.end < stop) stop = r.end;
            while (r.next < stop) {
                std::string message;
                uint64_t n = r.next;
                while (n < stop && (message.empty() ||
                                    message.size() + records_[n - first_].size() < kMessageBytes)) {
                    message += records_[n - first_];
                    message += '\n';
                    ++n;
                }
                if (!server_->send(id, message.data(), message.size())) {
                    owed = true;
                    break;
                }
                r.next = n;
            }
            if (r.dump && r.next >= stop) {
                server_->end_output(id);
                r.ended = true;
            }
        }
        return owed;
    }

    void send_to_readers() {
        std::unique_lock<std::mutex> guard(lock_);
        while (!stopping_) {
            bool owed = server_ && serve_readers();
            if (owed)
                wake_.wait_for(guard, kRetry);
            else
                wake_.wait(guard);
        }
    }

    std::mutex lock_;  // guards everything below
    std::condition_variable wake_;
    Sink sink_;
    DeviceServer* server_ = nullptr;
    std::deque<std::string> records_;
    uint64_t first_ = 0;  // index of records_.front() since the device was made
    size_t bytes_ = 0;
    std::map<uint32_t, Reader> readers_;
    bool stopping_ = true;
    std::thread sender_;
};

}  // namespace

std::unique_ptr<LogDevice> make_log_device() {
    return std::make_unique<Log>();
}

}  // namespace phonesim
