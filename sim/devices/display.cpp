// The framebuffer /dev/graphics/fb0: a plain file of the phone root that the program
// maps, with the screen-information and pan requests answered here. The page on
// display and the order of the first pans are what the phone shows. Each pan's page is
// copied once the program has its answer, so that a frame up for a moment can be read
// after the next has replaced it.
//
// Profile keys: xres, yres, bits_per_pixel (16, 24, 32), smem_len (0: two pages),
// has_framebuffer, framebuffer_ioctls_fail (every request fails), pan_fails (the pan
// alone fails).
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "devices/devices.h"
#include "host/sandbox.h"
#include "inside/tools/properties.h"

namespace phonesim {

namespace {

constexpr size_t PAN_HISTORY = 32;  // enough for start-up and a few redraws
// Frames kept: enough for a test's last screens and the menus after them, within a
// bound that many phones side by side can afford at the largest screen.
constexpr size_t KEPT_FRAMES = 16;
constexpr size_t KEPT_FRAME_BYTES = 64u << 20;

void set_var_info(const Profile& p, fb_var_screeninfo* var) {
    memset(var, 0, sizeof *var);
    long line = profile_page_bytes(p) / p.yres;
    var->xres = var->xres_virtual = static_cast<__u32>(p.xres);
    var->yres = static_cast<__u32>(p.yres);
    long virt = profile_smem_len(p) / line;
    if (virt > 2L * p.yres) virt = 2L * p.yres;
    var->yres_virtual = static_cast<__u32>(virt);
    var->bits_per_pixel = static_cast<__u32>(p.bits_per_pixel);
    if (p.bits_per_pixel == 16) {
        var->red = {11, 5, 0};
        var->green = {5, 6, 0};
        var->blue = {0, 5, 0};
    } else {
        var->red = {0, 8, 0};
        var->green = {8, 8, 0};
        var->blue = {16, 8, 0};
        if (p.bits_per_pixel == 32) var->transp = {24, 8, 0};
    }
    var->height = var->width = 0xffffffffu;
}

void set_fix_info(const Profile& p, fb_fix_screeninfo* fix) {
    memset(fix, 0, sizeof *fix);
    snprintf(fix->id, sizeof fix->id, "vlmr-fb");
    fix->smem_len = static_cast<__u32>(profile_smem_len(p));
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = FB_VISUAL_TRUECOLOR;
    fix->ypanstep = 1;
    fix->line_length = static_cast<__u32>(profile_page_bytes(p) / p.yres);
}

// fb_fix_screeninfo as the phone's 32-bit kernel lays it out: its two addresses are
// unsigned longs, 32 bits there, so the record is 68 bytes where the host's is 80.
struct FixScreenInfo32 {
    char id[16];
    uint32_t smem_start;
    uint32_t smem_len;
    uint32_t type;
    uint32_t type_aux;
    uint32_t visual;
    uint16_t xpanstep;
    uint16_t ypanstep;
    uint16_t ywrapstep;
    uint32_t line_length;
    uint32_t mmio_start;
    uint32_t mmio_len;
    uint32_t accel;
    uint16_t capabilities;
    uint16_t reserved[2];
};
static_assert(sizeof(FixScreenInfo32) == 68, "the 32-bit kernel's fixed screen information");

FixScreenInfo32 fix_info_32(const fb_fix_screeninfo& fix) {
    FixScreenInfo32 f;
    memset(&f, 0, sizeof f);
    memcpy(f.id, fix.id, sizeof f.id);
    f.smem_start = static_cast<uint32_t>(fix.smem_start);
    f.smem_len = fix.smem_len;
    f.type = fix.type;
    f.type_aux = fix.type_aux;
    f.visual = fix.visual;
    f.xpanstep = fix.xpanstep;
    f.ypanstep = fix.ypanstep;
    f.ywrapstep = fix.ywrapstep;
    f.line_length = fix.line_length;
    f.mmio_start = static_cast<uint32_t>(fix.mmio_start);
    f.mmio_len = fix.mmio_len;
    f.accel = fix.accel;
    f.capabilities = fix.capabilities;
    return f;
}

class Display final : public DisplayDevice {
public:
    const char* name() const override { return "display"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        profile_ = *ctx.profile;
        root_ = ctx.root;
        if (!profile_.has_framebuffer) {
            remove_root_file(ctx.root, FB_FILE);
            return true;
        }
        // Booting is a power-on: the memory starts black, whatever an earlier run left.
        // It is written out rather than left a hole, so that it is there when the
        // program maps it, as a phone's display memory is: a hole would have the file
        // system find room for every page at the program's first writes.
        int fd = open_in_root(ctx.root, FB_FILE, O_RDWR | O_CREAT, error);
        if (fd < 0) return false;
        const long size = profile_smem_len(profile_);
        bool ok = ftruncate(fd, size) == 0;
        if (!ok) *error = std::string("cannot size the framebuffer: ") + strerror(errno);
        static const std::vector<char> black(1 << 20, 0);
        for (long at = 0; ok && at < size;) {
            const size_t n = static_cast<size_t>(std::min<long>(size - at, static_cast<long>(black.size())));
            const ssize_t w = pwrite(fd, black.data(), n, at);
            ok = w > 0;
            if (!ok) *error = std::string("cannot clear the framebuffer: ") + strerror(errno);
            at += w;
        }
        ::close(fd);
        {
            std::lock_guard<std::mutex> guard(lock_);
            boot_announced_ = false;
        }
        // The properties set since power-on go with it, as the property area does.
        return ok && write_root_file(ctx.root, kRuntimeProperties + 1, "", false, error) &&
               write_fb_attributes(ctx.root, error);
    }

    // The driver's attributes that a station's tools read for the screen's geometry.
    bool write_fb_attributes(const std::string& root, std::string* error) {
        fb_var_screeninfo var;
        set_var_info(profile_, &var);
        fb_fix_screeninfo fix;
        set_fix_info(profile_, &fix);
        const std::string dir = "sys/class/graphics/fb0/";
        const std::pair<const char*, std::string> attributes[] = {
            {"virtual_size", std::to_string(var.xres_virtual) + "," + std::to_string(var.yres_virtual)},
            {"bits_per_pixel", std::to_string(var.bits_per_pixel)},
            {"stride", std::to_string(fix.line_length)},
            {"name", fix.id},
        };
        for (const auto& [name, value] : attributes)
            if (!write_root_file(root, dir + name, value + "\n", false, error)) return false;
        return true;
    }

    bool start(const DeviceContext&, std::string* error) override {
        stop();
        if (!profile_.has_framebuffer) return true;
        fb_fd_ = open_in_root(root_, FB_FILE, O_RDONLY, error);
        return fb_fd_ >= 0;
    }

    void stop() override {
        if (fb_fd_ >= 0) ::close(fb_fd_);
        fb_fd_ = -1;
    }

    void program_starting() override {
        std::lock_guard<std::mutex> guard(lock_);
        page_ = -1;
        count_ = 0;
        history_.clear();
        frames_.clear();
        kept_bytes_ = 0;
        panned_.notify_all();
    }

    std::vector<Route> routes() const override { return {{"/dev/graphics/fb0", RouteMode::File}}; }
    std::vector<LegacyIoctl> legacy_ioctls() const override {
        return {{FBIOGET_VSCREENINFO, sizeof(fb_var_screeninfo), _IOC_READ},
                {FBIOGET_FSCREENINFO, fix_size(), _IOC_READ},
                {FBIOPAN_DISPLAY, sizeof(fb_var_screeninfo), _IOC_READ | _IOC_WRITE}};
    }
    std::vector<std::string> own_files() const override { return {FB_FILE}; }

    IoctlResult ioctl(OpenFile&, IoctlCall& call) override {
        const Profile& p = profile_;
        switch (call.request) {
            case FBIOGET_VSCREENINFO:
            case FBIOGET_FSCREENINFO:
            case FBIOPAN_DISPLAY:
                break;
            default:
                return IoctlResult::passed();
        }
        if (p.framebuffer_ioctls_fail) return IoctlResult::fail(EINVAL);
        if (call.request == FBIOGET_VSCREENINFO) {
            fb_var_screeninfo var;
            set_var_info(p, &var);
            // As the driver reports it: where the page on display begins.
            var.yoffset = static_cast<__u32>(std::max(0, pan_page()) * p.yres);
            return answer(call, &var, sizeof var);
        }
        if (call.request == FBIOGET_FSCREENINFO) {
            fb_fix_screeninfo fix;
            set_fix_info(p, &fix);
            if (!profile_arm32(p)) return answer(call, &fix, sizeof fix);
            FixScreenInfo32 fix32 = fix_info_32(fix);
            return answer(call, &fix32, sizeof fix32);
        }
        if (p.pan_fails) return IoctlResult::fail(EINVAL);
        fb_var_screeninfo want;
        if (call.data.size() < sizeof want) return IoctlResult::fail(EFAULT);
        memcpy(&want, call.data.data(), sizeof want);
        fb_var_screeninfo var;
        set_var_info(p, &var);
        // As the driver checks it: the panned window must lie inside the memory.
        if (want.xoffset != 0 || static_cast<uint64_t>(want.yoffset) + var.yres > var.yres_virtual)
            return IoctlResult::fail(EINVAL);
        const int page = static_cast<int>(want.yoffset / var.yres);
        // The program is answered first and the page copied after, before the next
        // request of its thread: a pan costs it no copy. Until the copy is done no
        // other pan is answered, so no thread can draw over the page being copied
        // (it is drawn on again only after a pan to the other one).
        std::vector<unsigned char> buffer;
        {
            std::unique_lock<std::mutex> guard(lock_);
            copied_.wait(guard, [&] { return !copying_; });
            copying_ = true;
            if (!spare_.empty()) {
                buffer = std::move(spare_.back());
                spare_.pop_back();
            }
            pending_ = std::move(buffer);
        }
        IoctlResult answered = IoctlResult::ok();
        answered.after = [this, page] { keep_frame(page); };
        return answered;
    }

    // What a pan to page showed, kept; then the pan counts as done.
    void keep_frame(int page) {
        auto frame = std::make_shared<Frame>();
        std::vector<unsigned char> buffer;
        {
            std::lock_guard<std::mutex> guard(lock_);
            buffer = std::move(pending_);
        }
        frame->bytes = read_page(page, std::move(buffer));
        announce_boot();
        std::lock_guard<std::mutex> guard(lock_);
        page_ = page;
        ++count_;
        if (history_.size() < PAN_HISTORY) history_.push_back(page_);
        frame->serial = ++serial_;
        kept_bytes_ += frame->bytes.size();
        frames_.push_back(std::move(frame));
        while (frames_.size() > 2 &&
               (frames_.size() > KEPT_FRAMES || kept_bytes_ > KEPT_FRAME_BYTES)) {
            kept_bytes_ -= frames_.front()->bytes.size();
            // A frame no reader holds gives its memory to a later one, which is then
            // copied into pages already there instead of new ones to be cleared.
            if (frames_.front().use_count() == 1 && spare_.size() < 2)
                spare_.push_back(std::move(frames_.front()->bytes));
            frames_.pop_front();
        }
        copying_ = false;
        copied_.notify_all();
        panned_.notify_all();
    }

    // The program's first frame since power-on is the end of the boot, as init's
    // sys.boot_completed marks it, which a station's wait-for-boot loop reads.
    void announce_boot() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (boot_announced_) return;
            boot_announced_ = true;
        }
        std::string error;
        const int fd = open_in_root(root_, kRuntimeProperties + 1, O_WRONLY | O_APPEND | O_CREAT, &error);
        static const char kLine[] = "sys.boot_completed=1\n";
        if (fd < 0 || ::write(fd, kLine, sizeof kLine - 1) != static_cast<ssize_t>(sizeof kLine - 1))
            fprintf(stderr, "phone-sim: cannot mark the boot completed: %s\n", error.c_str());
        if (fd >= 0) ::close(fd);
    }

    int pan_page() const override {
        std::unique_lock<std::mutex> guard = settled();
        return page_;
    }
    unsigned pan_count() const override {
        std::unique_lock<std::mutex> guard = settled();
        return count_;
    }
    unsigned wait_pan(unsigned seen, double seconds) const override {
        std::unique_lock<std::mutex> guard(lock_);
        panned_.wait_for(guard, std::chrono::duration<double>(seconds),
                         [&] { return count_ != seen; });
        return count_;
    }
    std::vector<int> pan_pages() const override {
        std::unique_lock<std::mutex> guard = settled();
        return history_;
    }
    uint64_t frame_serial() const override {
        std::unique_lock<std::mutex> guard = settled();
        return frames_.empty() ? 0 : frames_.back()->serial;
    }
    std::vector<std::shared_ptr<const Frame>> frames_from(uint64_t serial) const override {
        std::unique_lock<std::mutex> guard = settled();
        std::vector<std::shared_ptr<const Frame>> out;
        for (const auto& f : frames_)
            if (f->serial >= serial) out.push_back(f);
        return out;
    }

  private:
    // The lock, once a pan the program has been answered for is kept too: what the
    // phone shows includes it from then on (a copy takes a millisecond or two).
    std::unique_lock<std::mutex> settled() const {
        std::unique_lock<std::mutex> guard(lock_);
        copied_.wait_for(guard, std::chrono::seconds(2), [&] { return !copying_; });
        return guard;
    }

    // The page as it is now, in bytes (a spare buffer, or empty); past a short
    // framebuffer's end it is black.
    std::vector<unsigned char> read_page(int page, std::vector<unsigned char> bytes = {}) const {
        const long page_bytes = profile_page_bytes(profile_);
        bytes.resize(static_cast<size_t>(page_bytes));
        size_t done = 0;
        while (fb_fd_ >= 0 && done < bytes.size()) {
            ssize_t n = pread(fb_fd_, bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(page) * page_bytes + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        std::fill(bytes.begin() + static_cast<long>(done), bytes.end(), 0);
        return bytes;
    }

    uint32_t fix_size() const {
        return profile_arm32(profile_) ? sizeof(FixScreenInfo32) : sizeof(fb_fix_screeninfo);
    }
    static IoctlResult answer(IoctlCall& call, const void* data, size_t size) {
        if (call.data.size() < size) return IoctlResult::fail(EFAULT);
        memcpy(call.data.data(), data, size);
        return IoctlResult::ok();
    }

    Profile profile_;
    std::string root_;
    int fb_fd_ = -1;
    mutable std::mutex lock_;
    mutable std::condition_variable panned_;
    mutable std::condition_variable copied_;
    bool copying_ = false;                 // a pan is answered and its page not yet kept
    std::vector<unsigned char> pending_;   // the buffer that page goes into
    int page_ = -1;
    unsigned count_ = 0;
    std::vector<int> history_;
    // The running program's frames, oldest first, numbered on from serial_.
    std::deque<std::shared_ptr<Frame>> frames_;
    std::vector<std::vector<unsigned char>> spare_;  // of frames let go, for the next
    size_t kept_bytes_ = 0;
    uint64_t serial_ = 0;
    bool boot_announced_ = false;
};

}  // namespace

std::unique_ptr<DisplayDevice> make_display_device() { return std::make_unique<Display>(); }

}  // namespace phonesim
