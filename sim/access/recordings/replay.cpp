// Recordings of real input devices played into the emulated ones: `replay FILE [NODE]
// [--speed X] [--range X0 X1 Y0 Y1]` (the prompt's, reading a host file) and
// `replay-data BASE64 ...` (the same for a recording sent whole, as the web page's
// upload does). Each device of the recording goes to the phone's device of its kind
// (touch panel, keypad, headset keys, trackball) or all of them to NODE. Touches are
// read in the recording's own protocol (single touch, anonymous contacts closed by
// SYN_MT_REPORT, or slots) and sent in the target panel's, their positions rescaled
// from the recording's axis ranges onto the panel's; every other event is carried as
// it is. Frames end where the recording's SYN_REPORT ends them, and the gaps between
// them are kept, divided by --speed.
//
// No profile keys of its own: the devices are the input device's (the "input" key).
#include "replay.h"

#include <linux/input.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "host/phone.h"
#include "recording.h"

namespace phonesim {

namespace {

constexpr double kUntimedFrameGap = 0.010;  // a typical panel's report rate
constexpr double kMaxSpeed = 1000;
constexpr double kMinSpeed = 0.001;
constexpr double kSlice = 0.1;  // how often a long gap looks for an interrupt
constexpr size_t kMaxArgs = 9;  // the recording, NODE, --speed X, --range X0 X1 Y0 Y1
// The headset's key device reports these; every other key is the keypad's.
constexpr int kHeadsetKeys[] = {KEY_MEDIA, KEY_END};

// The defaults stand when a word is absent: every source goes by its kind, at the recorded pace,
// with the recording's own axis ranges.
struct ReplayOptions {
    std::string node;  // "" : each source to the device of its kind
    double speed = 1;
    // When set, range_x and range_y replace the ranges of every touch source, even where the
    // recording gives its own.
    bool range_given = false;
    RecordedRange range_x, range_y;
};

struct OutEvent {
    int type, code, value;
};

// What goes out between two SYN_REPORTs for one device, the closing report included. The time is
// in seconds from the recording's first event, before --speed divides it.
struct Frame {
    double time;
    int device;  // index in the profile's input list
    std::vector<OutEvent> events;
};

// The decoder fills x and y in the recording's units; make_plan then overwrites them with the
// panel's before the encoder sees them.
struct Contact {
    int key;  // the recording's slot, or the contact's place in its frame
    int x, y;
};

// Tells the BTN_ codes from the KEY_ ones, whose numbers lie on both sides of them. BTN_TOUCH and
// the BTN_TOOL_ codes fall in the first range, so a touch panel's contact buttons do not make it
// look like a keypad.
bool is_button(int code) {
    return (code >= BTN_MISC && code < KEY_OK) || code >= BTN_TRIGGER_HAPPY;
}

const AbsAxis* axis_of(const InputDeviceProfile& device, int code) {
    for (const AbsAxis& a : device.abs)
        if (a.code == code) return &a;
    return nullptr;
}

// Reads the words from index first on, in any order. A repeated --speed or --range replaces the
// earlier one, while a second bare word is an error because the node is already set.
bool parse_options(const std::vector<std::string>& a, size_t first, ReplayOptions* o,
                   std::string* error) {
    for (size_t i = first; i < a.size(); ++i) {
        if (a[i] == "--speed") {
            char* end = nullptr;
            // With no word after --speed, end stays null; the size test in the condition below
            // comes first and keeps it from being read. The test is written as !(v >= kMinSpeed)
            // so that a NaN, which strtod accepts, is refused too.
            double v = i + 1 < a.size() ? strtod(a[i + 1].c_str(), &end) : 0;
            // Below the least factor, a day's recording would play for years.
            if (i + 1 >= a.size() || *end || !(v >= kMinSpeed) || v > kMaxSpeed) {
                *error = "--speed takes a factor from 0.001 to " + std::to_string(int(kMaxSpeed));
                return false;
            }
            o->speed = v;
            ++i;
        } else if (a[i] == "--range") {
            int v[4];
            // The count is checked before any of the four words is read, and the loop stops at the
            // first that is not a number, so the values of v are compared only once all four are
            // set.
            bool ok = i + 4 < a.size();
            for (int k = 0; ok && k < 4; ++k) ok = parse_int_arg(a[i + 1 + k], &v[k]);
            if (!ok || v[0] >= v[1] || v[2] >= v[3]) {
                *error = "--range takes X0 X1 Y0 Y1, each axis from a lower to a higher number";
                return false;
            }
            o->range_given = true;
            o->range_x = {v[0], v[1]};
            o->range_y = {v[2], v[3]};
            i += 4;
        } else if (o->node.empty() && a[i].rfind("--", 0) != 0) {
            // Both "/dev/input/event1" and "event1" give "event1", the form the profile's nodes
            // are compared in; 11 is the length of the prefix.
            o->node = a[i].rfind("/dev/input/", 0) == 0 ? a[i].substr(11) : a[i];
        } else {
            *error = "unexpected \"" + a[i] + "\"";
            return false;
        }
    }
    return true;
}

// What each device of the recording is, from the events it sent.
std::string kind_of_source(const Recording& rec, int source) {
    // headset_keys_only starts true and is cleared by the first other key, so it means something
    // only together with keys. A source with KEY_MEDIA alone is a headset; one with KEY_MEDIA and
    // KEY_POWER is a keypad.
    bool touch = false, keys = false, headset_keys_only = true, sw = false, rel = false;
    for (const RecordedEvent& e : rec.events) {
        if (e.source != source) continue;
        if (e.type == EV_ABS && (e.code == ABS_MT_POSITION_X || e.code == ABS_MT_POSITION_Y ||
                                 e.code == ABS_X || e.code == ABS_Y))
            touch = true;
        if (e.type == EV_KEY && !is_button(e.code)) {
            keys = true;
            if (std::find(std::begin(kHeadsetKeys), std::end(kHeadsetKeys), e.code) ==
                std::end(kHeadsetKeys))
                headset_keys_only = false;
        }
        sw = sw || e.type == EV_SW;
        rel = rel || e.type == EV_REL;
    }
    // The order decides for a source that sends several sorts of event: positions win over
    // everything, then a switch, then keys, then relative moves. A panel that also sends KEY_BACK
    // is therefore still "touch", and its key travels with the touches.
    if (touch) return "touch";
    if (sw || (keys && headset_keys_only)) return "headset";
    if (keys) return "keypad";
    if (rel) return "rel";
    // Nothing here can be played; make_plan leaves such a source without a device and passes over
    // its events.
    return "";
}

// Maps one axis of the recording onto the panel's.
class AxisMap {
  public:
    // With a null from, the axis stays unscaled and map() takes values as the panel's own. The
    // caller has checked that the panel's range is not empty; the recording's is checked here,
    // since map() divides by its width.
    bool init(const char* name, bool key_area, const RecordedRange* from, const AbsAxis& to,
              std::string* error) {
        to_ = {to.min, to.max};
        name_ = name;
        beyond_ = key_area;
        if (from) {
            if (from->max <= from->min) {
                *error = std::string("the recording's ") + name + " range " +
                         std::to_string(from->min) + ".." + std::to_string(from->max) +
                         " is empty; give --range X0 X1 Y0 Y1";
                return false;
            }
            from_ = *from;
            scaled_ = true;
        }
        return true;
    }
    // False for a value beyond the panel when the recording says nothing of its range.
    // The board's virtual keys lie below the display, where the panel reports Y beyond
    // its maximum (as far as half its range again, as the `touch` command allows).
    bool map(int v, int* out, std::string* error) const {
        const long span = static_cast<long>(to_.max) - to_.min;
        // For Y on a panel of 0..799 the span is 799 and the top 799 + 399 = 1198; for X the top
        // is the maximum itself.
        const long top = to_.max + (beyond_ ? span / 2 : 0);
        if (!scaled_) {
            if (v < to_.min || v > top) {
                *error = std::string("the recording's ") + name_ + " value " + std::to_string(v) +
                         " is beyond the panel's " + std::to_string(to_.min) + ".." +
                         std::to_string(top) +
                         " and the recording gives no range; give --range X0 X1 Y0 Y1";
                return false;
            }
            *out = v;
            return true;
        }
        // A straight line from one range onto the other, in double so that wide ranges do not
        // overflow. From 0..1079 onto 0..479, 540 gives 540 * 479 / 1079 = 239.7, rounded to 240.
        // Values outside the recorded range are carried along the same line and then clamped: with
        // Y from 0..1919 onto 0..799, 2000 becomes 833, below the display but under the top of
        // 1198.
        double t = to_.min + (static_cast<double>(v) - from_.min) * static_cast<double>(span) /
                                 (static_cast<double>(from_.max) - from_.min);
        *out = static_cast<int>(std::clamp<long>(std::lround(t), to_.min, top));
        return true;
    }

  private:
    RecordedRange from_, to_;
    bool scaled_ = false;
    bool beyond_ = false;
    const char* name_ = "";
};

// Sends the contacts of each frame in the target panel's protocol.
class TouchEncoder {
  public:
    explicit TouchEncoder(bool protocol_b) : b_(protocol_b) {}

    // The events of one frame, or none when the panel would report no change.
    std::vector<OutEvent> frame(const std::vector<Contact>& now) {
        std::vector<OutEvent> out;
        if (!b_) {
            // An empty frame is sent once, when the last contacts go. Further empty ones yield
            // nothing, so a stream of idle reports does not become a stream of lifts.
            if (now.empty() && !down_) return out;
            // Anonymous contacts have no identity to send a change against, so every frame lists
            // all of them with both coordinates, moved or not.
            for (const Contact& c : now) {
                out.push_back({EV_ABS, ABS_MT_POSITION_X, c.x});
                out.push_back({EV_ABS, ABS_MT_POSITION_Y, c.y});
                out.push_back({EV_SYN, SYN_MT_REPORT, 0});
            }
            // A SYN_MT_REPORT with no position before it is how this protocol says that no contact
            // is left.
            if (now.empty()) out.push_back({EV_SYN, SYN_MT_REPORT, 0});
            down_ = !now.empty();
            out.push_back({EV_SYN, SYN_REPORT, 0});
            return out;
        }
        // ABS_MT_SLOT is sent only on a change, because the choice of slot holds for the following
        // events and across frames. Every event about a contact must come after a select() of its
        // slot, or it would land on another finger.
        auto select = [&](int slot) {
            if (slot != slot_) out.push_back({EV_ABS, ABS_MT_SLOT, slot});
            slot_ = slot;
        };
        // Lifts go before landings: erasing the entry frees its slot, so a contact that lands in
        // the same frame can take it.
        for (auto it = slots_.begin(); it != slots_.end();) {
            bool kept = std::any_of(now.begin(), now.end(),
                                    [&](const Contact& c) { return c.key == it->first; });
            if (kept) {
                ++it;
                continue;
            }
            // The slot is selected while the entry still exists, and a tracking id of -1 then ends
            // the contact in it.
            select(it->second.slot);
            out.push_back({EV_ABS, ABS_MT_TRACKING_ID, -1});
            it = slots_.erase(it);
        }
        for (const Contact& c : now) {
            auto it = slots_.find(c.key);
            if (it == slots_.end()) {
                // Takes the lowest slot no contact holds, whatever slot the recording used. With 0
                // and 1 held and 0 lifted, the next new contact gets 0.
                int slot = 0;
                while (std::any_of(slots_.begin(), slots_.end(),
                                   [&](const auto& s) { return s.second.slot == slot; }))
                    ++slot;
                select(slot);
                out.push_back({EV_ABS, ABS_MT_TRACKING_ID, next_id_});
                // Ids run up to 65535 and then start again at 1, so they never become 0 or the -1
                // that means a lift.
                next_id_ = next_id_ % 65535 + 1;
                out.push_back({EV_ABS, ABS_MT_POSITION_X, c.x});
                out.push_back({EV_ABS, ABS_MT_POSITION_Y, c.y});
                slots_[c.key] = {slot, c.x, c.y};
                continue;
            }
            Slot& s = it->second;
            // A contact that has not moved sends nothing, and below only the changed coordinate
            // goes out. The comparison is in panel units: on a coarser panel two recorded
            // positions may round to the same point and give no event.
            if (s.x == c.x && s.y == c.y) continue;
            select(s.slot);
            if (s.x != c.x) out.push_back({EV_ABS, ABS_MT_POSITION_X, c.x});
            if (s.y != c.y) out.push_back({EV_ABS, ABS_MT_POSITION_Y, c.y});
            s.x = c.x;
            s.y = c.y;
        }
        // The report is added only when something changed, so an empty result means there is no
        // frame to send. make_plan relies on this when it adds a report of its own for carried
        // keys.
        if (!out.empty()) out.push_back({EV_SYN, SYN_REPORT, 0});
        return out;
    }
    bool down() const { return b_ ? !slots_.empty() : down_; }

  private:
    struct Slot {
        int slot, x, y;
    };
    bool b_;
    bool down_ = false;
    int slot_ = -1;  // the panel's slot is named before the first contact's events
    std::map<int, Slot> slots_;
    int next_id_ = 40001;  // apart from the ids of the other strokes
};

// Reads the contacts of one device of the recording frame by frame, whichever
// protocol it spoke.
class TouchDecoder {
  public:
    // Looks through all the events of the source before any is decoded, because the protocol
    // decides how even the first event is read.
    TouchDecoder(const Recording& rec, int source) {
        for (const RecordedEvent& e : rec.events) {
            if (e.source != source) continue;
            if (e.type == EV_SYN && e.code == SYN_MT_REPORT) anonymous_ = true;
            if (e.type == EV_ABS && (e.code == ABS_MT_SLOT || e.code == ABS_MT_TRACKING_ID))
                slots_seen_ = true;
            if (e.type == EV_ABS && (e.code == ABS_MT_POSITION_X || e.code == ABS_MT_POSITION_Y))
                mt_ = true;
            if (e.type == EV_KEY && e.code == BTN_TOUCH) btn_touch_ = true;
        }
        // A SYN_MT_REPORT anywhere settles it for anonymous contacts: such a panel may send
        // tracking ids as well, so ids alone do not prove slots.
        protocol_b_ = mt_ && slots_seen_ && !anonymous_;
    }
    // A panel may report each touch twice, as ABS_MT_ positions and as ABS_X and ABS_Y for
    // single-touch readers. When the former are present the latter are ignored, so a finger is not
    // counted twice.
    int x_code() const { return mt_ ? ABS_MT_POSITION_X : ABS_X; }
    int y_code() const { return mt_ ? ABS_MT_POSITION_Y : ABS_Y; }

    // Only gathers state; the contacts come from report(), which must be called once at each
    // SYN_REPORT, after that event has been passed here.
    void event(const RecordedEvent& e) {
        if (e.type == EV_KEY && e.code == BTN_TOUCH) {
            touching_ = e.value != 0;
            touch_changed_ = true;
        }
        if (e.type == EV_SYN && e.code == SYN_MT_REPORT) {
            close_contact();
            mt_report_ = true;
        }
        if (e.type != EV_ABS) return;
        if (protocol_b_) {
            // The slot stays chosen until the next ABS_MT_SLOT. It starts at 0, for a recording
            // that sends contacts before it names a slot.
            if (e.code == ABS_MT_SLOT) slot_ = e.value;
            // A lift clears only active and leaves the position. The kernel does not repeat an
            // unchanged coordinate, so a new contact in the slot at the same X sends no X and must
            // find the old one here. A finger whose tracking id was never recorded stays inactive.
            if (e.code == ABS_MT_TRACKING_ID) slots_[slot_].active = e.value >= 0;
            if (e.code == ABS_MT_POSITION_X) slots_[slot_].x = e.value, slots_[slot_].has_x = true;
            if (e.code == ABS_MT_POSITION_Y) slots_[slot_].y = e.value, slots_[slot_].has_y = true;
            return;
        }
        if (e.code == x_code()) pending_.x = e.value, pending_.has_x = true;
        if (e.code == y_code()) pending_.y = e.value, pending_.has_y = true;
    }

    // At SYN_REPORT: the contacts down in the frame it ends, in raw values.
    std::vector<Contact> report() {
        std::vector<Contact> now;
        if (protocol_b_) {
            for (const auto& [slot, s] : slots_)
                if (s.active && s.has_x && s.has_y) now.push_back({slot, s.x, s.y});
            return now;
        }
        if (mt_) {
            // Closes a last contact that no SYN_MT_REPORT ended. When one did, pending_ is already
            // empty and this adds nothing.
            close_contact();
            // A frame of contacts replaces the last; a frame with only its closing
            // report, or the touch key released, lifts them all.
            if (!frame_.empty())
                contacts_ = frame_;
            else if (mt_report_ || (touch_changed_ && !touching_))
                contacts_.clear();
        } else {
            // Single touch: the finger is down while BTN_TOUCH says so, or from the
            // first position on when the recording has no BTN_TOUCH.
            if (pending_.has_x) last_.x = pending_.x, last_.has_x = true;
            if (pending_.has_y) last_.y = pending_.y, last_.has_y = true;
            pending_ = {};
            // The single contact is rebuilt at each report from last_, which outlives both frames
            // and lifts, so a report that moves only X still has its Y.
            contacts_.clear();
            // Without BTN_TOUCH there is nothing to show a lift: the finger stays down to the end,
            // where make_plan's last loop lifts it.
            bool down = btn_touch_ ? touching_ : true;
            if (down && last_.has_x && last_.has_y) contacts_.push_back({0, last_.x, last_.y});
        }
        // These three describe a single frame. contacts_ is kept, so a frame with no word about
        // touches, such as one with only a key, leaves the fingers where they were.
        frame_.clear();
        mt_report_ = false;
        touch_changed_ = false;
        return contacts_;
    }

  private:
    struct Point {
        int x = 0, y = 0;
        bool has_x = false, has_y = false;
        bool active = false;
    };
    void close_contact() {
        if (!mt_) return;
        // A contact that repeats only one coordinate keeps the other from its last frame.
        size_t index = frame_.size();
        // With (200, 300) remembered for this place in the frame and only X = 210 sent, the
        // contact becomes (210, 300).
        Point p = pending_;
        if (index < previous_.size()) {
            if (!p.has_x) p.x = previous_[index].x, p.has_x = true;
            if (!p.has_y) p.y = previous_[index].y, p.has_y = true;
        }
        // At least one coordinate must have come in this frame. Without that test an empty
        // SYN_MT_REPORT, which means a lift, would bring back the remembered contact.
        if (p.has_x && p.has_y && (pending_.has_x || pending_.has_y)) {
            frame_.push_back({static_cast<int>(index), p.x, p.y});
            if (previous_.size() <= index) previous_.resize(index + 1);
            previous_[index] = {p.x, p.y, true, true, true};
        }
        pending_ = {};
    }

    bool anonymous_ = false, slots_seen_ = false, mt_ = false, btn_touch_ = false;
    bool protocol_b_ = false;
    bool touching_ = false, touch_changed_ = false, mt_report_ = false;
    int slot_ = 0;
    std::map<int, Point> slots_;
    Point pending_, last_;
    std::vector<Contact> frame_, contacts_;
    // By place in the frame; lifts do not clear it.
    std::vector<Point> previous_;
};

// Tries the axis the positions were read from, then its counterpart in the other protocol. Null
// means the recording describes neither, and AxisMap then takes the values unscaled.
const RecordedRange* source_range(const RecordedSource& s, int primary, int secondary) {
    auto it = s.ranges.find(primary);
    if (it == s.ranges.end()) it = s.ranges.find(secondary);
    return it == s.ranges.end() ? nullptr : &it->second;
}

// The whole playback, worked out before the first event goes out so that a bad
// recording changes nothing on the phone.
struct Plan {
    std::vector<Frame> frames;
    std::vector<std::string> targets;  // "event1 (touch)", one a device used
    // Counts everything sent, the SYN_ events included.
    size_t events = 0;
};

// Works in three passes: it gives each source a device and, for touches, a decoder, axis maps and
// an encoder; it runs the events through them in recorded order; then it closes what was left
// open. Needs at least one event, which parse_recording guarantees. On failure the plan may be
// half filled and must not be played.
bool make_plan(const Recording& rec, const Profile& profile, const ReplayOptions& o, Plan* plan,
               std::string* error) {
    auto find_node = [&](const std::string& node) {
        for (size_t i = 0; i < profile.input.size(); ++i)
            if (profile.input[i].node == node) return static_cast<int>(i);
        return -1;
    };
    auto find_kind = [&](const std::string& kind) {
        for (size_t i = 0; i < profile.input.size(); ++i)
            if (profile.input[i].kind == kind) return static_cast<int>(i);
        return -1;
    };
    int forced = -1;
    if (!o.node.empty()) {
        forced = find_node(o.node);
        if (forced < 0) {
            *error = "the phone has no event device " + o.node;
            return false;
        }
    }

    // The state of one source. Events of different sources may be interleaved, so each keeps its
    // own pending events and finger state, even when two play into the same device.
    struct Source {
        int device = -1;
        bool touch = false;
        std::unique_ptr<TouchDecoder> decoder;
        std::unique_ptr<TouchEncoder> encoder;
        AxisMap mx, my;
        std::vector<OutEvent> pending;  // carried events of the frame so far
    };
    std::vector<Source> sources(rec.sources.size());
    static const char* const kKindNames[][2] = {{"touch", "touch panel"},
                                                {"keypad", "keypad"},
                                                {"headset", "headset key device"},
                                                {"rel", "trackball"}};
    for (size_t i = 0; i < rec.sources.size(); ++i) {
        const std::string kind = kind_of_source(rec, static_cast<int>(i));
        Source& s = sources[i];
        if (kind.empty()) continue;  // nothing the phone's devices report
        // A node given by the user overrides only the destination. The kind still comes from the
        // events, as it decides whether they are decoded as touches.
        s.device = forced >= 0 ? forced : find_kind(kind);
        const std::string what = rec.sources[i].path.empty() ? "its" : rec.sources[i].path + "'s";
        if (s.device < 0) {
            std::string name = kind;
            for (const auto& k : kKindNames)
                if (kind == k[0]) name = k[1];
            *error =
                "the recording holds " + what + " events of a " + name + ", and the phone has none";
            return false;
        }
        const InputDeviceProfile& target = profile.input[static_cast<size_t>(s.device)];
        std::string label = target.node + " (" + target.kind + ")";
        // Several sources may share a device, above all with a given NODE; it is named once.
        if (std::find(plan->targets.begin(), plan->targets.end(), label) == plan->targets.end())
            plan->targets.push_back(label);
        if (kind != "touch") continue;
        const AbsAxis* ax = axis_of(target, ABS_MT_POSITION_X);
        const AbsAxis* ay = axis_of(target, ABS_MT_POSITION_Y);
        // Reached with a NODE that is no touch panel, for one. An empty range is refused as well,
        // since no position could be scaled onto it.
        if (!ax || !ay || ax->max <= ax->min || ay->max <= ay->min) {
            *error = "the recording holds touches, and " + target.node + " reports no positions";
            return false;
        }
        s.touch = true;
        s.decoder = std::make_unique<TouchDecoder>(rec, static_cast<int>(i));
        s.encoder = std::make_unique<TouchEncoder>(target.protocol == "B");
        const RecordedSource& rs = rec.sources[i];
        const int xc = s.decoder->x_code(), yc = s.decoder->y_code();
        const RecordedRange* rx =
            o.range_given ? &o.range_x
                          : source_range(rs, xc, xc == ABS_X ? ABS_MT_POSITION_X : ABS_X);
        const RecordedRange* ry =
            o.range_given ? &o.range_y
                          : source_range(rs, yc, yc == ABS_Y ? ABS_MT_POSITION_Y : ABS_Y);
        if (!s.mx.init("X", false, rx, *ax, error) || !s.my.init("Y", true, ry, *ay, error))
            return false;
    }
    if (plan->targets.empty()) {
        *error =
            "the recording holds no event the phone's devices report (keys, touches, switches, "
            "relative moves)";
        return false;
    }

    double first_time = rec.events.front().time;
    size_t untimed_frames = 0;
    // Empty frames are dropped before the counter moves, so an untimed recording plays its kept
    // frames evenly, the third at 0.02 s. A timed one counts from the first event of the whole
    // recording, which keeps the sources in step with each other.
    auto push = [&](Source& s, double time, std::vector<OutEvent> events) {
        if (events.empty()) return;
        double t = rec.timed ? time - first_time
                             : static_cast<double>(untimed_frames++) * kUntimedFrameGap;
        plan->events += events.size();
        plan->frames.push_back({t, s.device, std::move(events)});
    };
    for (const RecordedEvent& e : rec.events) {
        Source& s = sources[static_cast<size_t>(e.source)];
        if (s.device < 0) continue;
        const bool report = e.type == EV_SYN && e.code == SYN_REPORT;
        if (s.touch) s.decoder->event(e);
        // From a touch source the buttons and absolute axes stay behind, as the encoder expresses
        // the contacts anew; real keys on the panel, such as KEY_BACK, still pass. SYN_ events are
        // not carried either, because each frame gets its own ending.
        bool carried = (e.type == EV_KEY && !(s.touch && is_button(e.code))) || e.type == EV_SW ||
                       e.type == EV_REL || (e.type == EV_ABS && !s.touch);
        if (carried) s.pending.push_back({e.type, e.code, e.value});
        if (!report) continue;
        std::vector<OutEvent> frame = std::move(s.pending);
        // A moved-from vector holds nothing one may count on, so it is cleared before the next
        // frame.
        s.pending.clear();
        if (s.touch) {
            std::vector<Contact> raw = s.decoder->report();
            // Rewrites the contacts in place from the recording's units to the panel's. The only
            // failure is a value beyond the panel on an axis without a known range.
            for (Contact& c : raw)
                if (!s.mx.map(c.x, &c.x, error) || !s.my.map(c.y, &c.y, error)) return false;
            std::vector<OutEvent> touch = s.encoder->frame(raw);
            // The encoder gives nothing when no finger changed, and a key pressed in that frame
            // still needs a report to end it. Otherwise the encoder's own SYN_REPORT closes keys
            // and touches together.
            if (touch.empty() && !frame.empty()) touch.push_back({EV_SYN, SYN_REPORT, 0});
            frame.insert(frame.end(), touch.begin(), touch.end());
        } else if (!frame.empty()) {
            frame.push_back({EV_SYN, SYN_REPORT, 0});
        }
        push(s, e.time, std::move(frame));
    }
    // What the recording left unfinished: events without their SYN_REPORT, and a finger
    // still down.
    const double end_time = rec.events.back().time;
    for (Source& s : sources) {
        if (s.device < 0) continue;
        std::vector<OutEvent> frame = std::move(s.pending);
        // An empty set of contacts makes the encoder lift every finger. Its output ends in
        // SYN_REPORT, which also closes any carried events put before it.
        if (s.touch && s.encoder->down()) {
            std::vector<OutEvent> lift = s.encoder->frame({});
            frame.insert(frame.end(), lift.begin(), lift.end());
        } else if (!frame.empty()) {
            frame.push_back({EV_SYN, SYN_REPORT, 0});
        }
        push(s, end_time, std::move(frame));
    }
    // Possible even with a device found, for example when touches only ever gave one of the two
    // coordinates.
    if (plan->frames.empty()) {
        *error = "the recording holds no complete frame for the phone's devices";
        return false;
    }
    return true;
}

// The size is taken from the end of the file and checked against the limit before any memory is
// reserved for it. A stream that cannot tell its position gives -1 and is refused.
bool read_file(const std::string& path, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    if (size < 0) {
        *error = "cannot read " + path;
        return false;
    }
    if (static_cast<size_t>(size) > kMaxRecordingFile) {
        *error = path + " is larger than " + std::to_string(kMaxRecordingFile / (1024 * 1024)) +
                 " MiB, more than a recording holds";
        return false;
    }
    in.seekg(0);
    text->assign(static_cast<size_t>(size), '\0');
    if (!in.read(&(*text)[0], size)) {
        *error = "cannot read " + path;
        return false;
    }
    return true;
}

// Gathers 6 bits a character and writes three bytes for every four. Line breaks and other
// characters outside the alphabet are refused; the closing "=" signs may be left out.
bool decode_base64(const std::string& in, std::string* out) {
    out->clear();
    uint32_t bits = 0;
    int count = 0;
    size_t pad = 0;
    for (char c : in) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=') {
            ++pad;
            continue;
        } else
            return false;
        // Padding may stand only at the end, so a data character after it is an error.
        if (pad) return false;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        if (++count == 4) {
            out->push_back(static_cast<char>(bits >> 16));
            out->push_back(static_cast<char>(bits >> 8));
            out->push_back(static_cast<char>(bits));
            bits = 0;
            count = 0;
        }
    }
    // One character left over carries 6 bits, too few for a byte.
    if (count == 1 || pad > 2) return false;
    if (count == 2) out->push_back(static_cast<char>(bits >> 4));
    // Three characters hold 18 bits, of which the lowest 2 are filler. "TWE=" leaves 79236:
    // shifted by 10 it gives 77, "M", and shifted by 2 its low byte is 97, "a".
    if (count == 3) {
        out->push_back(static_cast<char>(bits >> 10));
        out->push_back(static_cast<char>(bits >> 2));
    }
    return true;
}

class Replay final : public Device {
  public:
    const char* name() const override { return "replay"; }

    void add_commands(CommandTable& table) override {
        table.add(
            {"replay", "FILE [NODE] [--speed X] [--range X0 X1 Y0 Y1]",
             "play a recording (evemu-record, getevent, evtest) into the phone's event devices", 1,
             kMaxArgs,
             [](CommandContext& ctx, const std::vector<std::string>& a) {
                 std::string text, error;
                 if (!read_file(a[0], &text, &error)) return ctx.fail("replay: " + error);
                 return play(ctx, "replay", text, a);
             },
             false});
        table.add({"replay-data", "BASE64 [NODE] [--speed X] [--range X0 X1 Y0 Y1]",
                   "play a recording given whole, in base64 (the web page's upload)", 1, kMaxArgs,
                   [](CommandContext& ctx, const std::vector<std::string>& a) {
                       std::string text;
                       // The limit is on the decoded bytes, so it is turned into the length of
                       // their base64, four characters for each three bytes begun. Checking it
                       // here avoids decoding an oversized argument.
                       if (a[0].size() > (kMaxRecordingUpload + 2) / 3 * 4)
                           return ctx.fail("replay-data: the recording is larger than " +
                                           std::to_string(kMaxRecordingUpload / 1024) + " KiB");
                       if (!decode_base64(a[0], &text))
                           return ctx.fail("replay-data: the recording is not base64");
                       return play(ctx, "replay-data", text, a);
                   }});
    }

  private:
    static bool play(CommandContext& ctx, const std::string& name, const std::string& text,
                     const std::vector<std::string>& args) {
        // Options, recording and plan are all settled before the first send, so an error in any of
        // them leaves the phone untouched. Options start at 1 because args[0] is the recording
        // itself.
        ReplayOptions options;
        std::string error;
        if (!parse_options(args, 1, &options, &error))
            return ctx.fail("usage: " + name +
                            " ... [NODE] [--speed X] [--range X0 X1 Y0 Y1]: " + error);
        Recording rec;
        if (!parse_recording(text, &rec, &error)) return ctx.fail(name + ": " + error);
        Plan plan;
        if (!make_plan(rec, ctx.phone.profile(), options, &plan, &error))
            return ctx.fail(name + ": " + error);

        InputDevice& input = ctx.phone.input();
        using Clock = std::chrono::steady_clock;
        // Each frame is due relative to this one moment and not to the frame before it, so time
        // lost in sending does not add up. At --speed 2, a frame recorded at 3.0 s is due 1.5 s
        // after it. A steady clock is not moved by changes to the host's time.
        const Clock::time_point start = Clock::now();
        size_t sent = 0;
        for (const Frame& f : plan.frames) {
            // The parser and the speed's bounds keep this within years; the clamp keeps
            // the conversion defined whatever reaches it.
            const double at = std::clamp(f.time / options.speed, 0.0, kMaxRecordingSpan / kMinSpeed);
            const Clock::time_point due =
                start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at));
            // Sleeps in slices of at most kSlice and asks about an interrupt before each. A frame
            // already due skips the loop and goes out at once.
            while (Clock::now() < due) {
                if (ctx.interrupted())
                    return ctx.fail(name + ": interrupted after " + std::to_string(sent) +
                                    " frames");
                std::this_thread::sleep_until(
                    std::min(due, Clock::now() + std::chrono::milliseconds(int(kSlice * 1000))));
            }
            for (const OutEvent& e : f.events) {
                // A refused event ends the replay on the spot. What was sent before stays sent,
                // and the count in the message covers whole frames only.
                if (!input.send(f.device, e.type, e.code, e.value))
                    return ctx.fail(name + ": " +
                                    ctx.phone.profile().input[static_cast<size_t>(f.device)].node +
                                    " took no events after " + std::to_string(sent) +
                                    " frames (unplugged, or the phone is off)");
            }
            ++sent;
        }
        std::ostringstream out;
        out << "replayed " << rec.format << ": " << plan.frames.size() << " frames, " << plan.events
            << " events into ";
        for (size_t i = 0; i < plan.targets.size(); ++i) out << (i ? ", " : "") << plan.targets[i];
        if (rec.skipped) out << "; " << rec.skipped << " lines of no format skipped";
        out << "\n";
        ctx.out += out.str();
        return true;
    }
};

}  // namespace

// The counterpart of decode_base64, with padding.
std::string encode_base64(const std::string& bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t n = std::min<size_t>(3, bytes.size() - i);
        uint32_t v = 0;
        // Fills a short last group with zero bytes. The cast to uint8_t matters where char is
        // signed: a byte of 0x80 or more would otherwise extend its sign over the other bits of v.
        for (size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
        // n bytes need n + 1 characters and the rest become "=". "Ma" makes v 0x4D6100, whose
        // first three groups of six bits are 19, 22 and 4, giving "TWE=".
        for (size_t k = 0; k < 4; ++k) out += k <= n ? table[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

std::unique_ptr<Device> make_replay_device() {
    return std::make_unique<Replay>();
}

}  // namespace phonesim
