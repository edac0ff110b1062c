// The framebuffer /dev/graphics/fb0: a plain file of the phone root that the program
// maps, with the screen-information and pan requests answered here. The page on
// display and the order of the first pans are what the phone shows. Each pan's page is
// copied once the program has its answer, so that a frame up for a moment can be read
// after the next has replaced it; only the newest page is kept whole, each frame before
// it as the rows in which it differs from the one after it (a key press redraws a row
// or two), so a phone in use holds little more than an idle one.
//
// The overlay plane /dev/graphics/fb1, as a phone's display controller has one for a
// camera's preview: a plain file of one page of 32-bit pixels, the display's width by
// its height less the program's button bar, placed over the top of the screen. The
// camera library maps it, draws, and pans it to show a picture; FBIOBLANK switches the
// plane on (FB_BLANK_UNBLANK) and off. While it is on, every frame shown (the
// program's pans and the plane's pictures) is the program's page with the plane over
// it; the program's pages themselves never hold the plane's pixels.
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
#include <array>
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
constexpr size_t REQUEST_TIMES = 64;  // of the last pans, for timing what led to each
// Frames kept: enough for a test's last screens and the menus after them, within a
// bound that many phones side by side can afford at the largest screen (counting the
// bytes each keeps: a page for the newest, its band for the others).
constexpr size_t KEPT_FRAMES = 16;
constexpr size_t KEPT_FRAME_BYTES = 64u << 20;

constexpr const char* PLANE_FILE = "dev/graphics/fb1";
constexpr size_t PLANE_PIXEL_BYTES = 4;

int plane_rows(const Profile& p) {
    return p.yres > OVERLAY_UNCOVERED_ROWS ? p.yres - OVERLAY_UNCOVERED_ROWS : 0;
}

long plane_bytes(const Profile& p) {
    return static_cast<long>(p.xres) * plane_rows(p) * static_cast<long>(PLANE_PIXEL_BYTES);
}

void set_plane_var_info(const Profile& p, fb_var_screeninfo* var) {
    memset(var, 0, sizeof *var);
    var->xres = var->xres_virtual = static_cast<__u32>(p.xres);
    var->yres = var->yres_virtual = static_cast<__u32>(plane_rows(p));
    var->bits_per_pixel = 32;
    var->red = {0, 8, 0};
    var->green = {8, 8, 0};
    var->blue = {16, 8, 0};
    var->height = var->width = 0xffffffffu;
}

void set_plane_fix_info(const Profile& p, fb_fix_screeninfo* fix) {
    memset(fix, 0, sizeof *fix);
    snprintf(fix->id, sizeof fix->id, "vlmr-overlay");
    fix->smem_len = static_cast<__u32>(plane_bytes(p));
    fix->type = FB_TYPE_PACKED_PIXELS;
    fix->visual = FB_VISUAL_TRUECOLOR;
    fix->line_length = static_cast<__u32>(p.xres * PLANE_PIXEL_BYTES);
}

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
    ~Display() override {
        if (plane_fd_ >= 0) ::close(plane_fd_);
    }
    const char* name() const override { return "display"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        profile_ = *ctx.profile;
        root_ = ctx.root;
        if (!profile_.has_framebuffer) {
            remove_root_file(ctx.root, FB_FILE);
            remove_root_file(ctx.root, PLANE_FILE);
            if (plane_fd_ >= 0) ::close(plane_fd_);
            plane_fd_ = -1;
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
        if (ok) make_plane();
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
        // A program that ended with its camera open took the plane's picture with it.
        std::lock_guard<std::mutex> compose(compose_lock_);
        plane_on_ = false;
        raw_frame_.reset();
        raw_bytes_.clear();
        std::lock_guard<std::mutex> guard(lock_);
        page_ = -1;
        count_ = 0;
        history_.clear();
        requested_.fill({});
        frames_.clear();
        kept_bytes_ = 0;
        panned_.notify_all();
    }

    std::vector<Route> routes() const override {
        return {{"/dev/graphics/fb0", RouteMode::File}, {"/dev/graphics/fb1", RouteMode::File}};
    }
    std::vector<LegacyIoctl> legacy_ioctls() const override {
        return {{FBIOGET_VSCREENINFO, sizeof(fb_var_screeninfo), _IOC_READ},
                {FBIOGET_FSCREENINFO, fix_size(), _IOC_READ},
                {FBIOPAN_DISPLAY, sizeof(fb_var_screeninfo), _IOC_READ | _IOC_WRITE},
                {FBIOBLANK, 0, _IOC_NONE}};
    }
    std::vector<std::string> own_files() const override { return {FB_FILE, PLANE_FILE}; }

    IoctlResult ioctl(OpenFile& file, IoctlCall& call) override {
        if (file.route == kPlaneRoute) return plane_ioctl(call);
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
        const auto arrived = std::chrono::steady_clock::now();
        // The program is answered first and the page copied after, before the next
        // request of its thread: a pan costs it no copy. Until the copy is done no
        // other pan is answered, so no thread can draw over the page being copied
        // (it is drawn on again only after a pan to the other one).
        std::vector<unsigned char> buffer;
        {
            std::unique_lock<std::mutex> guard(lock_);
            copied_.wait(guard, [&] { return !copying_; });
            copying_ = true;
            // Pans are kept one at a time, so this one becomes pan count_ + 1.
            requested_[(count_ + 1) % REQUEST_TIMES] = {count_ + 1, arrived};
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
        std::vector<unsigned char> buffer;
        {
            std::lock_guard<std::mutex> guard(lock_);
            buffer = std::move(pending_);
        }
        std::vector<unsigned char> raw = read_page(page, std::move(buffer));
        announce_boot();
        std::lock_guard<std::mutex> compose(compose_lock_);
        if (!plane_on_) {
            raw_bytes_.clear();
            raw_frame_ = push_frame(std::move(raw), page);
            return;
        }
        // The program's page is kept as it is for the plane's next pictures.
        std::vector<unsigned char> shown = raw;
        compose_plane(&shown, profile_.xres, profile_.bits_per_pixel, plane_, plane_rows(profile_));
        raw_bytes_ = std::move(raw);
        raw_frame_.reset();
        push_frame(std::move(shown), page);
    }

    // A new frame on display: from a pan of the program to page, or (page -1) from the
    // overlay plane. Called with compose_lock_ held.
    std::shared_ptr<const Frame> push_frame(std::vector<unsigned char> bytes, int page) {
        auto frame = std::make_shared<Frame>();
        frame->bytes = std::move(bytes);
        std::shared_ptr<Frame> before;
        uint64_t before_serial = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (!frames_.empty() && frames_.back().full) {
                before = frames_.back().full;
                before_serial = frames_.back().serial;
            }
            if (page >= 0) {
                page_ = page;
                ++count_;
                if (history_.size() < PAN_HISTORY) history_.push_back(page_);
            }
            frame->serial = ++serial_;
            Kept kept;
            kept.serial = frame->serial;
            kept.text = frame->text;
            kept.full = frame;
            kept_bytes_ += kept.bytes();
            frames_.push_back(std::move(kept));
            trim();
            if (page >= 0) {
                copying_ = false;
                copied_.notify_all();
            }
            panned_.notify_all();
        }
        if (before) keep_band(before, before_serial, *frame);
        return frame;
    }

    // The frame before the newest keeps only the rows in which it differs from it, found
    // once the new frame counts as shown, so that no one waiting for it waits for this.
    void keep_band(const std::shared_ptr<Frame>& before, uint64_t before_serial, const Frame& newer) {
        // Only the new frame's own copies are read; the frame it is set against is held
        // here, so a later pan cannot take its page meanwhile.
        Band band = band_between(before->bytes, newer.bytes);
        std::lock_guard<std::mutex> guard(lock_);
        // A restart, or many pans since, may have let the frame go.
        for (Kept& older : frames_) {
            if (older.serial != before_serial || older.full != before) continue;
            kept_bytes_ -= older.bytes();
            older.band_top = band.top;
            older.band = std::move(band.bytes);
            older.full.reset();
            // A page no reader holds gives its memory to a later one, which is then
            // copied into pages already there instead of new ones to be cleared.
            if (before.use_count() == 1 && spare_.size() < 2) spare_.push_back(std::move(before->bytes));
            kept_bytes_ += older.bytes();
            trim();
            break;
        }
    }

    // Lets the oldest frames go past the bounds, keeping at least two.
    void trim() {
        while (frames_.size() > 2 && (frames_.size() > KEPT_FRAMES || kept_bytes_ > KEPT_FRAME_BYTES)) {
            kept_bytes_ -= frames_.front().bytes();
            frames_.pop_front();
        }
    }

    // The plane's requests. A picture is copied before the pan is answered, so the
    // library may draw the next one into the same page as soon as it has its answer.
    IoctlResult plane_ioctl(IoctlCall& call) {
        const Profile& p = profile_;
        switch (call.request) {
            case FBIOGET_VSCREENINFO:
            case FBIOGET_FSCREENINFO:
            case FBIOPAN_DISPLAY:
            case FBIOBLANK:
                break;
            default:
                return IoctlResult::passed();
        }
        if (p.framebuffer_ioctls_fail || plane_fd_ < 0) return IoctlResult::fail(EINVAL);
        if (call.request == FBIOGET_VSCREENINFO) {
            fb_var_screeninfo var;
            set_plane_var_info(p, &var);
            return answer(call, &var, sizeof var);
        }
        if (call.request == FBIOGET_FSCREENINFO) {
            fb_fix_screeninfo fix;
            set_plane_fix_info(p, &fix);
            if (!profile_arm32(p)) return answer(call, &fix, sizeof fix);
            FixScreenInfo32 fix32 = fix_info_32(fix);
            return answer(call, &fix32, sizeof fix32);
        }
        std::lock_guard<std::mutex> compose(compose_lock_);
        if (call.request == FBIOBLANK) {
            if (call.value > FB_BLANK_POWERDOWN) return IoctlResult::fail(EINVAL);
            const bool on = call.value == FB_BLANK_UNBLANK;
            if (on == plane_on_) return IoctlResult::ok();
            plane_on_ = on;
            if (on) read_plane();
            show_plane();
            return IoctlResult::ok();
        }
        fb_var_screeninfo want;
        if (call.data.size() < sizeof want) return IoctlResult::fail(EFAULT);
        memcpy(&want, call.data.data(), sizeof want);
        if (want.xoffset != 0 || want.yoffset != 0) return IoctlResult::fail(EINVAL);
        // A plane that is off is read when it comes on.
        if (!plane_on_) return IoctlResult::ok();
        read_plane();
        show_plane();
        return IoctlResult::ok();
    }

    // What the plane holds now; past a file cut short it is black. compose_lock_ held.
    void read_plane() {
        plane_.resize(static_cast<size_t>(plane_bytes(profile_)));
        size_t done = 0;
        while (done < plane_.size()) {
            ssize_t n = pread(plane_fd_, plane_.data() + done, plane_.size() - done,
                              static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        std::fill(plane_.begin() + static_cast<long>(done), plane_.end(), 0);
    }

    // A frame of the program's last page with the plane over it while it is on, or
    // without it once it is off. Nothing before the program's first pan: the screen
    // shows no frame of the running program yet. compose_lock_ held.
    void show_plane() {
        if (!raw_frame_ && raw_bytes_.empty()) return;
        std::vector<unsigned char> page = raw_bytes_.empty() ? raw_frame_->bytes : raw_bytes_;
        if (!plane_on_) {
            raw_bytes_.clear();
            raw_frame_ = push_frame(std::move(page), -1);
            return;
        }
        if (raw_bytes_.empty()) raw_bytes_ = raw_frame_->bytes;
        raw_frame_.reset();
        compose_plane(&page, profile_.xres, profile_.bits_per_pixel, plane_, plane_rows(profile_));
        push_frame(std::move(page), -1);
    }

    // The plane's file, made afresh at each boot: whatever the phone left in its place
    // goes, and a place the phone has made unusable leaves the phone without a plane.
    void make_plane() {
        if (plane_fd_ >= 0) ::close(plane_fd_);
        plane_fd_ = -1;
        remove_root_file(root_, PLANE_FILE);
        std::string error;
        int fd = open_in_root(root_, PLANE_FILE, O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, &error);
        if (fd < 0) return;
        if (ftruncate(fd, plane_bytes(profile_)) != 0) {
            ::close(fd);
            return;
        }
        plane_fd_ = fd;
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
    std::chrono::steady_clock::time_point pan_requested_at(unsigned pan) const override {
        std::lock_guard<std::mutex> guard(lock_);
        const Request& r = requested_[pan % REQUEST_TIMES];
        return r.pan == pan ? r.at : std::chrono::steady_clock::time_point();
    }
    uint64_t frame_serial() const override {
        std::unique_lock<std::mutex> guard = settled();
        return frames_.empty() ? 0 : frames_.back().serial;
    }
    std::vector<std::shared_ptr<const Frame>> frames_from(uint64_t serial) const override {
        std::unique_lock<std::mutex> guard = settled();
        std::vector<std::shared_ptr<const Frame>> out;
        size_t first = frames_.size();
        while (first > 0 && frames_[first - 1].serial >= serial) --first;
        if (first == frames_.size()) return out;
        out.resize(frames_.size() - first);
        // From the newest back, each older page made from the one after it.
        std::vector<unsigned char> page;
        for (size_t i = frames_.size(); i-- > first;) {
            std::shared_ptr<const Frame> f = whole(i, &page, i == first);
            out[i - first] = std::move(f);
        }
        return out;
    }
    std::shared_ptr<const Frame> frame(uint64_t serial) const override {
        std::unique_lock<std::mutex> guard = settled();
        size_t at = frames_.size();
        while (at > 0 && frames_[at - 1].serial > serial) --at;
        if (at == 0 || frames_[at - 1].serial != serial) return nullptr;
        std::vector<unsigned char> page;
        std::shared_ptr<const Frame> f;
        for (size_t i = frames_.size(); i-- > at - 1;) f = whole(i, &page, i == at - 1);
        return f;
    }
    uint64_t wait_frame(uint64_t seen, double seconds) const override {
        std::unique_lock<std::mutex> guard(lock_);
        panned_.wait_for(guard, std::chrono::duration<double>(seconds),
                         [&] { return serial_ != seen; });
        return serial_;
    }

  private:
    // Rows [top, top + bytes / line) of a page: where a frame differs from the next.
    struct Band {
        long top = 0;
        std::vector<unsigned char> bytes;
    };
    // A frame kept: the newest whole, each older one as its band against the next.
    struct Kept {
        uint64_t serial = 0;
        std::shared_ptr<FrameText> text;
        std::shared_ptr<Frame> full;
        long band_top = 0;
        std::vector<unsigned char> band;
        // The whole page made for a reader, handed out again while one holds it.
        mutable std::weak_ptr<const Frame> view;
        size_t bytes() const { return (full ? full->bytes.size() : 0) + band.size(); }
    };

    long line_bytes() const { return profile_page_bytes(profile_) / profile_.yres; }

    Band band_between(const std::vector<unsigned char>& older,
                      const std::vector<unsigned char>& newer) const {
        Band band;
        const size_t line = static_cast<size_t>(line_bytes());
        size_t top = 0, bottom = std::min(older.size(), newer.size()) / line;
        while (top < bottom && !memcmp(&older[top * line], &newer[top * line], line)) ++top;
        while (bottom > top && !memcmp(&older[(bottom - 1) * line], &newer[(bottom - 1) * line], line))
            --bottom;
        band.top = static_cast<long>(top);
        band.bytes.assign(older.begin() + static_cast<long>(top * line),
                          older.begin() + static_cast<long>(bottom * line));
        return band;
    }

    // Frame i whole, `page` holding frame i + 1's bytes on entry (nothing for the
    // newest) and frame i's on return; `last` lets the page go into the frame.
    std::shared_ptr<const Frame> whole(size_t i, std::vector<unsigned char>* page, bool last) const {
        const Kept& k = frames_[i];
        if (k.full) {
            if (!last) *page = k.full->bytes;
            return k.full;
        }
        // Every page of a run has the same size, so the band lies inside the next page.
        const size_t at = static_cast<size_t>(k.band_top * line_bytes());
        if (at + k.band.size() <= page->size())
            std::copy(k.band.begin(), k.band.end(), page->begin() + static_cast<long>(at));
        if (auto held = k.view.lock()) return held;
        auto f = std::make_shared<Frame>();
        f->serial = k.serial;
        f->text = k.text;
        f->bytes = last ? std::move(*page) : *page;
        k.view = f;
        return f;
    }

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

    static constexpr size_t kPlaneRoute = 1;

    Profile profile_;
    std::string root_;
    int fb_fd_ = -1;
    int plane_fd_ = -1;
    // Held while a frame is made and kept, so that frames of the program and of the
    // plane follow each other whole; taken before lock_.
    std::mutex compose_lock_;
    bool plane_on_ = false;
    std::vector<unsigned char> plane_;  // the plane's last picture
    // The program's last page as it panned it: the frame itself while the plane was
    // off, else a copy of its own.
    std::shared_ptr<const Frame> raw_frame_;
    std::vector<unsigned char> raw_bytes_;
    mutable std::mutex lock_;
    mutable std::condition_variable panned_;
    mutable std::condition_variable copied_;
    bool copying_ = false;                 // a pan is answered and its page not yet kept
    std::vector<unsigned char> pending_;   // the buffer that page goes into
    int page_ = -1;
    unsigned count_ = 0;
    std::vector<int> history_;
    // The running program's frames, oldest first, numbered on from serial_.
    struct Request {
        unsigned pan = 0;
        std::chrono::steady_clock::time_point at;
    };
    std::array<Request, REQUEST_TIMES> requested_{};
    std::deque<Kept> frames_;
    std::vector<std::vector<unsigned char>> spare_;  // of frames let go, for the next
    size_t kept_bytes_ = 0;
    uint64_t serial_ = 0;
    bool boot_announced_ = false;
};

}  // namespace

void compose_plane(std::vector<unsigned char>* page, int xres, int bits_per_pixel,
                   const std::vector<unsigned char>& plane, int plane_rows) {
    if (xres <= 0 || plane_rows <= 0) return;
    const size_t px_bytes = bits_per_pixel == 16 ? 2 : 4;
    size_t pixels = static_cast<size_t>(xres) * static_cast<size_t>(plane_rows);
    pixels = std::min({pixels, plane.size() / PLANE_PIXEL_BYTES, page->size() / px_bytes});
    unsigned char* out = page->data();
    const unsigned char* in = plane.data();
    for (size_t i = 0; i < pixels; ++i, in += PLANE_PIXEL_BYTES) {
        if (px_bytes == 2) {
            const unsigned v = ((in[0] >> 3) << 11) | ((in[1] >> 2) << 5) | (in[2] >> 3);
            out[2 * i] = static_cast<unsigned char>(v & 0xFF);
            out[2 * i + 1] = static_cast<unsigned char>(v >> 8);
        } else {
            memcpy(out + 4 * i, in, 3);
            out[4 * i + 3] = 0xFF;
        }
    }
}

std::unique_ptr<DisplayDevice> make_display_device() { return std::make_unique<Display>(); }

}  // namespace phonesim
