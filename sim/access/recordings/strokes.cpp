// Finger strokes on the touch panel: `trace X1 Y1 X2 Y2 ...` puts a finger down at the
// first point, draws it through every further point and lifts it, as one contact.
// The frames come in the protocol of the phone's first touch controller (A: each
// contact closed by SYN_MT_REPORT, the lift an empty report; B: slot 0 under a
// tracking id, the lift tracking id -1), a frame every few pixels of the path and
// every few milliseconds, as a finger sliding over the glass reports itself: a trace
// along an edge reaches every cell a test draws there.
//
// No profile keys of its own: the panel is the input device's (the "input" key).
#include <linux/input.h>
#include <stdlib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "host/phone.h"

namespace phonesim {

namespace {

// Pixels between two frames at most, and the time between frames.
constexpr int kStepPixels = 6;
constexpr auto kFrameGap = std::chrono::milliseconds(5);
constexpr size_t kMaxPoints = 1000;

struct Point {
    int x, y;
};

const AbsAxis* axis_of(const InputDeviceProfile& device, int code) {
    for (const AbsAxis& a : device.abs)
        if (a.code == code) return &a;
    return nullptr;
}

// The raw value that the program's rule (pixel = raw * size / range) maps onto p or
// the pixel nearest it.
int raw_of(int p, int size, const AbsAxis& axis) {
    const long range = static_cast<long>(axis.max) - axis.min;
    return static_cast<int>((static_cast<long>(p) * range + size / 2) / size);
}

class Strokes final : public Device {
  public:
    const char* name() const override { return "strokes"; }

    void add_commands(CommandTable& table) override {
        table.add({"trace", "X1 Y1 X2 Y2 ...",
                   "one finger stroke through every point, in dense frames", 4, 2 * kMaxPoints,
                   [this](CommandContext& ctx, const std::vector<std::string>& a) {
                       return trace(ctx, a);
                   }});
    }

  private:
    bool trace(CommandContext& ctx, const std::vector<std::string>& args) {
        if (args.size() % 2 != 0) return ctx.fail("usage: trace X1 Y1 X2 Y2 ... (pairs of pixels)");
        const Profile& profile = ctx.phone.profile();
        int device = -1;
        for (size_t i = 0; i < profile.input.size() && device < 0; ++i)
            if (profile.input[i].kind == "touch") device = static_cast<int>(i);
        if (device < 0) return ctx.fail("trace: the phone has no touch panel");
        const InputDeviceProfile& panel = profile.input[static_cast<size_t>(device)];
        const AbsAxis* ax = axis_of(panel, ABS_MT_POSITION_X);
        const AbsAxis* ay = axis_of(panel, ABS_MT_POSITION_Y);
        if (!ax || !ay || ax->max <= ax->min || ay->max <= ay->min)
            return ctx.fail("trace: the touch panel reports no position ranges");

        const int w = profile.xres, h = profile.yres;
        std::vector<Point> points;
        for (size_t i = 0; i < args.size(); i += 2) {
            Point p;
            if (!parse_int_arg(args[i], &p.x) || !parse_int_arg(args[i + 1], &p.y))
                return ctx.fail("usage: trace X1 Y1 X2 Y2 ... (pairs of pixels)");
            // As for touch: the board's key area lies below the display.
            if (p.x < 0 || p.x > w || p.y < 0 || p.y > h + h / 2)
                return ctx.fail("trace: " + args[i] + "," + args[i + 1] +
                                " is off the panel (x 0.." + std::to_string(w) + ", y 0.." +
                                std::to_string(h + h / 2) + ")");
            points.push_back(p);
        }

        // One stroke at a time, so two traces never interleave their frames.
        std::lock_guard<std::mutex> guard(lock_);
        InputDevice& input = ctx.phone.input();
        const bool protocol_b = panel.protocol == "B";
        const int tracking_id = next_tracking_id_;
        next_tracking_id_ = tracking_id % 65535 + 1;
        bool ok = true;
        auto send = [&](int type, int code, int value) {
            ok = input.send(device, type, code, value) && ok;
        };
        bool first = true;
        auto frame = [&](int x, int y) {
            if (protocol_b && first) {
                send(EV_ABS, ABS_MT_SLOT, 0);
                send(EV_ABS, ABS_MT_TRACKING_ID, tracking_id);
            }
            first = false;
            send(EV_ABS, ABS_MT_POSITION_X, raw_of(x, w, *ax));
            send(EV_ABS, ABS_MT_POSITION_Y, raw_of(y, h, *ay));
            if (!protocol_b) send(EV_SYN, SYN_MT_REPORT, 0);
            send(EV_SYN, SYN_REPORT, 0);
            std::this_thread::sleep_for(kFrameGap);
        };
        frame(points[0].x, points[0].y);
        for (size_t i = 1; i < points.size(); ++i) {
            const Point a = points[i - 1], b = points[i];
            const int length = std::max(abs(b.x - a.x), abs(b.y - a.y));
            const int steps = (length + kStepPixels - 1) / kStepPixels;
            for (int s = 1; s <= steps; ++s)
                frame(a.x + (b.x - a.x) * s / steps, a.y + (b.y - a.y) * s / steps);
        }
        if (protocol_b) {
            send(EV_ABS, ABS_MT_TRACKING_ID, -1);
        } else {
            send(EV_SYN, SYN_MT_REPORT, 0);
        }
        send(EV_SYN, SYN_REPORT, 0);
        if (!ok) return ctx.fail("trace: the touch panel is not running");
        return true;
    }

    std::mutex lock_;
    int next_tracking_id_ = 30001;  // apart from the ids the input device's own strokes use
};

}  // namespace

std::unique_ptr<Device> make_strokes_device() {
    return std::make_unique<Strokes>();
}

}  // namespace phonesim
