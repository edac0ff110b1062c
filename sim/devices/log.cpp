// The log device /dev/log/main: the channel of the program's log records, apart from
// its standard error, so that no other output can pass for a record. Every write is
// one or more whole records, one a line.
#include <fcntl.h>
#include <string.h>

#include <mutex>

#include "devices/devices.h"
#include "sandbox.h"

namespace phonesim {

namespace {

class Log final : public LogDevice {
public:
    const char* name() const override { return "log"; }
    bool populate(const DeviceContext& ctx, std::string* error) override {
        return write_root_file(ctx.root, "dev/log/main", "", true, error);
    }
    std::vector<Route> routes() const override {
        Route r{"/dev/log/main", RouteMode::Stream};
        r.batched = true;
        return {r};
    }
    std::vector<std::string> own_files() const override { return {"dev/log/main"}; }
    int open(OpenFile& file) override {
        if ((file.flags & O_ACCMODE) == O_RDONLY) return EACCES;  // a reader is logcat's
        return 0;
    }
    void write(OpenFile&, const void* data, size_t size) override {
        Sink sink;
        {
            std::lock_guard<std::mutex> guard(lock_);
            sink = sink_;
        }
        if (!sink) return;
        const char* p = static_cast<const char*>(data);
        const char* end = p + size;
        while (p < end) {
            const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            const char* stop = nl ? nl : end;
            sink(std::string(p, stop));
            p = nl ? nl + 1 : end;
        }
    }
    void set_sink(Sink sink) override {
        std::lock_guard<std::mutex> guard(lock_);
        sink_ = std::move(sink);
    }

private:
    std::mutex lock_;
    Sink sink_;
};

}  // namespace

std::unique_ptr<LogDevice> make_log_device() { return std::make_unique<Log>(); }

}  // namespace phonesim
