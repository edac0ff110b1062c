// getevent: the phone's input devices and their events, as the platform's getevent
// prints them.
//   getevent [-t] [-l] [-p] [-i] [-q] [-c COUNT] [DEVICE]
// Without -p it streams every event of every device of /dev/input as
// "DEVICE: TYPE CODE VALUE" in hex (of DEVICE alone without its path), -l naming types,
// codes and key values, -t with the event's time; -c stops after COUNT events. -p
// lists each device's name, identity and the events it reports (keys, axes with their
// ranges) and stops; -i adds the identity to the listing without -p's events; -q
// leaves out the listing of devices.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool.h"

namespace phonesim {

namespace {

// A code paired with its printed name. A table need not be complete: a code it lacks comes out of
// find_label as null, and the printers then show it in hex.
struct Label {
    int code;
    const char* name;
};

// The # operator takes its argument unexpanded, so L(EV_KEY) gives {1, "EV_KEY"}. Wrapping L in
// another macro would expand the constant first and print its number as the name.
#define L(x) \
    { x, #x }
constexpr Label kTypes[] = {L(EV_SYN), L(EV_KEY), L(EV_REL), L(EV_ABS), L(EV_MSC), L(EV_SW),
                            L(EV_LED), L(EV_SND), L(EV_REP), L(EV_FF),  L(EV_PWR)};
constexpr Label kSyn[] = {L(SYN_REPORT), L(SYN_CONFIG), L(SYN_MT_REPORT), L(SYN_DROPPED)};
constexpr Label kKeys[] = {
    L(KEY_ESC),   L(KEY_ENTER), L(KEY_HOME),     L(KEY_UP),         L(KEY_LEFT),     L(KEY_RIGHT),
    L(KEY_END),   L(KEY_DOWN),  L(KEY_MUTE),     L(KEY_VOLUMEDOWN), L(KEY_VOLUMEUP), L(KEY_POWER),
    L(KEY_MENU),  L(KEY_BACK),  L(KEY_HOMEPAGE), L(KEY_CAMERA),     L(KEY_SEARCH),   L(KEY_MEDIA),
    L(BTN_MOUSE), L(BTN_RIGHT), L(BTN_TOUCH),    L(BTN_TOOL_FINGER)};
constexpr Label kRel[] = {L(REL_X), L(REL_Y), L(REL_WHEEL)};
constexpr Label kAbs[] = {L(ABS_X),
                          L(ABS_Y),
                          L(ABS_Z),
                          L(ABS_PRESSURE),
                          L(ABS_MT_SLOT),
                          L(ABS_MT_TOUCH_MAJOR),
                          L(ABS_MT_TOUCH_MINOR),
                          L(ABS_MT_WIDTH_MAJOR),
                          L(ABS_MT_WIDTH_MINOR),
                          L(ABS_MT_ORIENTATION),
                          L(ABS_MT_POSITION_X),
                          L(ABS_MT_POSITION_Y),
                          L(ABS_MT_TOOL_TYPE),
                          L(ABS_MT_BLOB_ID),
                          L(ABS_MT_TRACKING_ID),
                          L(ABS_MT_PRESSURE)};
constexpr Label kSw[] = {L(SW_LID), L(SW_HEADPHONE_INSERT), L(SW_MICROPHONE_INSERT),
                         L(SW_LINEOUT_INSERT), L(SW_JACK_PHYSICAL_INSERT)};
#undef L

// The first match wins, so of several names with one value the table's entry decides: code 0x110
// prints as BTN_MOUSE, though BTN_LEFT has the same value.
template <size_t N>
const char* find_label(const Label (&table)[N], int code) {
    for (const Label& l : table)
        if (l.code == code) return l.name;
    return nullptr;
}

// Codes mean something only within their type: 0 is SYN_REPORT under EV_SYN but ABS_X under
// EV_ABS. Types without a table here, such as EV_MSC, give null, which callers must handle.
const char* code_label(int type, int code) {
    switch (type) {
        case EV_SYN:
            return find_label(kSyn, code);
        case EV_KEY:
            return find_label(kKeys, code);
        case EV_REL:
            return find_label(kRel, code);
        case EV_ABS:
            return find_label(kAbs, code);
        case EV_SW:
            return find_label(kSw, code);
        default:
            return nullptr;
    }
}

// The short names of the listing's event kinds.
const char* type_short(int type) {
    switch (type) {
        case EV_KEY:
            return "KEY";
        case EV_REL:
            return "REL";
        case EV_ABS:
            return "ABS";
        case EV_MSC:
            return "MSC";
        case EV_SW:
            return "SW ";
        case EV_LED:
            return "LED";
        case EV_SND:
            return "SND";
        case EV_REP:
            return "REP";
        case EV_FF:
            return "FF ";
        default:
            return "???";
    }
}

// The highest code of a type, which sizes the bitmap asked of the device and bounds the walk over
// it. Zero marks a type the listing leaves out, such as EV_PWR.
int max_code(int type) {
    switch (type) {
        case EV_KEY:
            return KEY_MAX;
        case EV_REL:
            return REL_MAX;
        case EV_ABS:
            return ABS_MAX;
        case EV_MSC:
            return MSC_MAX;
        case EV_SW:
            return SW_MAX;
        case EV_LED:
            return LED_MAX;
        case EV_SND:
            return SND_MAX;
        case EV_REP:
            return REP_MAX;
        case EV_FF:
            return FF_MAX;
        default:
            return 0;
    }
}

// Tests bit n of a device's capability mask, lowest bit of each byte first: BTN_TOUCH, 330, is bit
// 2 of byte 41. A number past the end of the mask reads as not set.
bool bit(const std::vector<uint8_t>& bits, int n) {
    return static_cast<size_t>(n / 8) < bits.size() &&
           (bits[static_cast<size_t>(n / 8)] >> (n % 8)) & 1;
}

struct Options {
    bool times = false, labels = false, possible = false, info = false, quiet = false;
    bool no_path = false;
    // Negative means no limit. Zero is a real limit: the devices are still listed, but no event is
    // read.
    long count = -1;
};

// Holds a plain descriptor with no destructor, so copying a Node shares the open device and the
// end of a copy does not close it.
struct Node {
    std::string path;
    int fd = -1;
};

// Prints one opened device, asking it through ioctls on node.fd. A query that fails leaves zeros,
// an empty name or a missing section, and the rest is still printed.
void print_listing(int number, const Node& node, const Options& o) {
    printf("add device %d: %s\n", number, node.path.c_str());
    if (o.info || o.possible) {
        input_id id;
        memset(&id, 0, sizeof id);
        int version = 0;
        ioctl(node.fd, EVIOCGID, &id);
        ioctl(node.fd, EVIOCGVERSION, &version);
        printf("  bus:      %04x\n  vendor    %04x\n  product   %04x\n  version   %04x\n",
               id.bustype, id.vendor, id.product, id.version);
    }
    // One byte less than the buffer is requested, so the zero at its end survives a name that
    // fills the rest.
    char name[256] = "";
    if (ioctl(node.fd, EVIOCGNAME(sizeof name - 1), name) < 0) name[0] = '\0';
    printf("  name:     \"%s\"\n", name);
    if (!o.possible) return;
    int version = 0;
    ioctl(node.fd, EVIOCGVERSION, &version);
    // The driver version is packed as major, minor and patch: 0x010001 prints as 1.0.1.
    printf("  version:  %d.%d.%d\n", version >> 16, (version >> 8) & 0xff, version & 0xff);
    printf("  events:\n");
    std::vector<uint8_t> types(EV_MAX / 8 + 1, 0);
    // Event type 0 asks for the mask of supported types rather than codes. EV_MAX is 31, so four
    // bytes hold it.
    if (ioctl(node.fd, EVIOCGBIT(0, types.size()), types.data()) < 0) types.assign(types.size(), 0);
    for (int type = EV_KEY; type <= EV_MAX; type++) {
        if (!bit(types, type) || max_code(type) == 0) continue;
        std::vector<uint8_t> codes(static_cast<size_t>(max_code(type)) / 8 + 1, 0);
        if (ioctl(node.fd, EVIOCGBIT(type, codes.size()), codes.data()) < 0) continue;
        printf("    %s (%04x):", type_short(type), type);
        // For axes this only tells the first from the later ones; for other types it counts the
        // codes on the current line.
        int on_line = 0;
        for (int code = 0; code <= max_code(type); code++) {
            if (!bit(codes, code)) continue;
            const char* label = o.labels ? code_label(type, code) : nullptr;
            if (type == EV_ABS) {
                // The first axis follows the heading on its line. Later ones are indented 15
                // spaces, the width of "    ABS (0003):", so the columns line up.
                if (on_line++) printf("               ");
                if (label)
                    printf(" %-20s", label);
                else
                    printf(" %04x ", code);
                input_absinfo abs;
                if (ioctl(node.fd, EVIOCGABS(code), &abs) == 0)
                    printf(" : value %d, min %d, max %d, fuzz %d, flat %d, resolution %d\n",
                           abs.value, abs.minimum, abs.maximum, abs.fuzz, abs.flat, abs.resolution);
                else
                    printf("\n");
                continue;
            }
            // A line takes eight hex codes or four labels, so nine unlabelled keys print as eight
            // and one.
            if (on_line == 8 || (label && on_line == 4)) {
                printf("\n               ");
                on_line = 0;
            }
            if (label)
                printf(" %-20s", label);
            else
                printf(" %04x ", code);
            on_line++;
        }
        // Axes have already ended their own lines.
        if (type != EV_ABS) printf("\n");
    }
    printf("  input props:\n    <none>\n");
}

void print_event(const Node& node, const input_event& ev, const Options& o) {
    if (o.times)
        printf("[%8ld.%06ld] ", static_cast<long>(ev.input_event_sec),
               static_cast<long>(ev.input_event_usec));
    if (!o.no_path) printf("%s: ", node.path.c_str());
    if (!o.labels) {
        // The value is printed as unsigned 32 bits, so -1, as when a touch's tracking id is
        // released, shows as ffffffff.
        printf("%04x %04x %08x\n", ev.type, ev.code, static_cast<unsigned>(ev.value));
        return;
    }
    char type[16], code[16];
    const char* tl = find_label(kTypes, ev.type);
    const char* cl = code_label(ev.type, ev.code);
    if (!tl) snprintf(type, sizeof type, "%04x", ev.type);
    if (!cl) snprintf(code, sizeof code, "%04x", ev.code);
    // The precision cuts long names to keep the columns: SW_JACK_PHYSICAL_INSERT becomes
    // SW_JACK_PHYSICAL_INS here, while the listing prints it whole.
    printf("%-12.12s %-20.20s ", tl ? tl : type, cl ? cl : code);
    // Key values 0, 1 and 2 have names; any other value falls through to hex.
    if (ev.type == EV_KEY && ev.value >= 0 && ev.value <= 2)
        printf("%s\n", ev.value == 0 ? "UP" : ev.value == 1 ? "DOWN" : "REPEAT");
    else
        printf("%08x\n", static_cast<unsigned>(ev.value));
}

// One record as the device gives it: the host's layout, or the 32-bit kernel's on a
// phone that runs the ARM build of the program.
bool decode(const char* data, ssize_t size, input_event* ev) {
    memset(ev, 0, sizeof *ev);
    if (size == static_cast<ssize_t>(sizeof(input_event))) {
        memcpy(ev, data, sizeof *ev);
        return true;
    }
    // The 32-bit layout: two 4-byte time words, then type at 8, code at 10 and value at 12. Where
    // the host's own record is 16 bytes, the branch above has already taken it.
    if (size == 16) {
        uint32_t sec, usec;
        memcpy(&sec, data, 4);
        memcpy(&usec, data + 4, 4);
        ev->input_event_sec = sec;
        ev->input_event_usec = usec;
        memcpy(&ev->type, data + 8, 2);
        memcpy(&ev->code, data + 10, 2);
        memcpy(&ev->value, data + 12, 4);
        return true;
    }
    return false;
}

int usage() {
    fprintf(stderr, "Usage: getevent [-t] [-l] [-p] [-i] [-q] [-c count] [device]\n");
    return 1;
}

}  // namespace

// Parses the options, gathers and opens the devices, lists them, then polls them until the count
// is reached, every device is gone or output fails.
int tool_getevent(const ToolCall& call) {
    Options o;
    std::string only;
    for (int i = 1; i < call.argc; i++) {
        std::string a = call.argv[i];
        // A lone "-" counts as a device name. A second name is a usage error.
        if (a.size() < 2 || a[0] != '-') {
            if (!only.empty()) return usage();
            only = a;
            continue;
        }
        // Letters may be bundled, so -tl is the same as -t -l.
        for (size_t j = 1; j < a.size(); j++) {
            switch (a[j]) {
                case 't':
                    o.times = true;
                    break;
                case 'l':
                    o.labels = true;
                    break;
                case 'p':
                    o.possible = true;
                    break;
                case 'i':
                    o.info = true;
                    break;
                case 'q':
                    o.quiet = true;
                    break;
                case 'c': {
                    // The count may be attached or be the next argument: -c5, -tc5 and -c 5 all
                    // give 5. Taking the next one advances i, so it is not read again as a device.
                    std::string v = a.substr(j + 1);
                    if (v.empty()) {
                        if (++i >= call.argc) return usage();
                        v = call.argv[i];
                    }
                    char* end = nullptr;
                    o.count = strtol(v.c_str(), &end, 10);
                    if (v.empty() || *end || o.count < 0) return usage();
                    // The rest of this argument was the number, and the break leaves only the
                    // switch, so j is moved to the end to stop the letter loop.
                    j = a.size();
                    break;
                }
                default:
                    return usage();
            }
        }
    }
    std::vector<Node> nodes;
    if (!only.empty()) {
        nodes.push_back({only});
    } else {
        DIR* dir = opendir("/dev/input");
        if (!dir) {
            fprintf(stderr, "getevent: cannot open /dev/input: %s\n", strerror(errno));
            return 1;
        }
        while (dirent* e = readdir(dir))
            if (strncmp(e->d_name, "event", 5) == 0)
                nodes.push_back({std::string("/dev/input/") + e->d_name});
        closedir(dir);
        // In the order of their numbers, as the devices came up.
        std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
            // 16 is the length of "/dev/input/event". Comparing the numbers puts event2 before
            // event10, which a comparison of text would not.
            return atoi(a.path.c_str() + 16) < atoi(b.path.c_str() + 16);
        });
    }
    int number = 0;
    std::vector<Node> open_nodes;
    for (Node& n : nodes) {
        n.fd = open(n.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (n.fd < 0) {
            fprintf(stderr, "could not open %s, %s\n", n.path.c_str(), strerror(errno));
            continue;
        }
        // Counts devices that opened, from 1, so it need not match the number in the path.
        ++number;
        // -p wins over -q, since its listing is the whole output.
        if (!o.quiet || o.possible) print_listing(number, n, o);
        open_nodes.push_back(n);
    }
    // Sends the listing out before the wait for events, which may be long; into a pipe it would
    // otherwise sit in the buffer.
    fflush(stdout);
    // A device named that cannot be opened fails the call, listing or not.
    if (!only.empty() && open_nodes.empty()) return 1;
    if (o.possible || open_nodes.empty()) return 0;
    if (!only.empty()) o.no_path = true;
    std::vector<pollfd> fds;
    // fds[i] and open_nodes[i] must stay the same device, so entries are never erased from either.
    for (const Node& n : open_nodes) fds.push_back({n.fd, POLLIN, 0});
    long seen = 0;
    while (o.count < 0 || seen < o.count) {
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            // Hangups and errors are read too, so that read reports the end. Ignoring them would
            // make poll return at once, over and over.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[64];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                // The device went away (unplugged): its events end, the others go on.
                if (got == 0 || errno != EINTR) fds[i].fd = -1;
                continue;
            }
            input_event ev;
            if (!decode(buf, got, &ev)) continue;
            print_event(open_nodes[i], ev, o);
            fflush(stdout);
            // Leaves only the inner loop; the outer condition then ends the stream. Ready devices
            // later in the list are not read once the count is met.
            if (o.count >= 0 && ++seen >= o.count) break;
        }
        bool any = false;
        for (const pollfd& p : fds) any = any || p.fd >= 0;
        if (!any) break;
        // Stops once the output can no longer be written, rather than reading events for nobody.
        if (ferror(stdout)) return 1;
    }
    return 0;
}

}  // namespace phonesim
