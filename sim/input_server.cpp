// The device server. Every open of an emulated event node is one connected
// SOCK_SEQPACKET client; each event goes to every client of its device as one
// message, so two descriptors on one node both see the whole stream, as on evdev.
#include "input_server.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "input_wire.h"

namespace phonesim {

namespace {

constexpr int MAX_CLIENTS = 256;
constexpr int MAX_SWIPE_MS = 60000;
constexpr int SWIPE_FRAME_MS = 10;
// Key codes the headset's key device reports (hook and end-call); every other key
// goes to the keypad.
constexpr int HEADSET_KEYS[] = {KEY_MEDIA, KEY_END};

struct Client {
    int fd = -1;
    int device = -1;  // -1 until the client has said which node it opened
    bool dead = false;
    unsigned long dropped = 0;
};

bool make_dirs(const std::string& path, std::string* error) {
    std::string part;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        part = path.substr(0, pos);
        if (part.empty()) continue;
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            if (error) *error = "cannot create " + part + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

bool write_file(const std::string& path, const std::string& contents, std::string* error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (error) *error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < contents.size()) {
        ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (error) *error = "cannot write " + path + ": " + strerror(errno);
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    return true;
}

// A name that becomes one file in a directory of the phone root must stay there.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

const AbsAxis* find_axis(const InputDeviceProfile& device, int code) {
    for (const AbsAxis& axis : device.abs)
        if (axis.code == code) return &axis;
    return nullptr;
}

input_event make_event(int type, int code, int value) {
    input_event ev;
    memset(&ev, 0, sizeof ev);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    ev.input_event_sec = now.tv_sec;
    ev.input_event_usec = now.tv_nsec / 1000;
    ev.type = static_cast<uint16_t>(type);
    ev.code = static_cast<uint16_t>(code);
    ev.value = value;
    return ev;
}

// The raw panel value the program maps back onto pixel p, given its rule
// pixel = raw * size / range with truncation. Where no raw value maps exactly (a
// range one short of the screen skips a pixel) the nearer neighbour is taken.
long raw_for_pixel(long p, long size, long range) {
    long raw = (p * range + size - 1) / size;
    if (raw * size / range != p && raw > 0) {
        long below = (raw - 1) * size / range;
        if (std::labs(below - p) <= std::labs(raw * size / range - p)) --raw;
    }
    return raw;
}

}  // namespace

struct InputServer::Impl {
    Profile profile;
    std::string socket_path;
    int listen_fd = -1;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex clients_lock;  // guards clients; only the server thread closes them
    std::vector<Client> clients;

    std::mutex command_lock;  // one frame (or swipe) at a time
    int next_tracking_id = 1;

    void serve();
    void handle_client(size_t index, short revents);
    void drop_client(size_t index);
    bool send_frame(int device, const std::vector<input_event>& events);
    int device_of_kind(const char* kind) const;
};

void InputServer::Impl::drop_client(size_t index) {
    const Client& c = clients[index];
    if (c.dropped)
        fprintf(stderr, "phone-sim: a reader of /dev/input/%s fell behind and lost %lu events\n",
                profile.input[static_cast<size_t>(c.device)].node.c_str(), c.dropped);
    int fd = c.fd;
    clients.erase(clients.begin() + static_cast<long>(index));
    close(fd);
}

// Called with clients_lock held, so the answer to a new client goes out before any
// event can: the hello is always the first message it reads.
void InputServer::Impl::handle_client(size_t index, short revents) {
    Client& client = clients[index];
    char buf[INPUT_NODE_MAX + 1];
    ssize_t n = recv(client.fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (revents & (POLLHUP | POLLERR)) drop_client(index);
        return;
    }
    if (n <= 0) {
        drop_client(index);
        return;
    }
    if (client.device >= 0) return;  // a registered client has nothing to say; ignore it
    buf[n] = '\0';
    InputHello hello{ENODEV};
    for (size_t i = 0; i < profile.input.size(); ++i) {
        if (profile.input[i].node == buf) {
            hello.error = 0;
            client.device = static_cast<int>(i);
            break;
        }
    }
    if (::send(client.fd, &hello, sizeof hello, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof hello ||
        hello.error != 0)
        drop_client(index);
}

void InputServer::Impl::serve() {
    std::vector<pollfd> fds;
    std::vector<int> watched;
    for (;;) {
        fds.clear();
        watched.clear();
        fds.push_back({wake[0], POLLIN, 0});
        fds.push_back({listen_fd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> guard(clients_lock);
            for (const Client& c : clients) {
                fds.push_back({c.fd, POLLIN, 0});
                watched.push_back(c.fd);
            }
        }
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) return;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Out of descriptors the socket stays readable; don't spin on it.
            if (fd < 0 && errno != EAGAIN && errno != EINTR && errno != ECONNABORTED)
                usleep(10000);
            if (fd >= 0) {
                std::lock_guard<std::mutex> guard(clients_lock);
                if (clients.size() >= MAX_CLIENTS) {
                    close(fd);
                } else {
                    Client c;
                    c.fd = fd;
                    clients.push_back(c);
                }
            }
        }
        std::lock_guard<std::mutex> guard(clients_lock);
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            // Only this thread removes clients, so the descriptor is still the one polled.
            auto it = std::find_if(clients.begin(), clients.end(),
                                   [&](const Client& c) { return c.fd == watched[i - 2]; });
            if (it != clients.end())
                handle_client(static_cast<size_t>(it - clients.begin()), fds[i].revents);
        }
    }
}

// A client that does not read loses events instead of holding up the others; the
// rest of a frame that did not fit is left out for it as well.
bool InputServer::Impl::send_frame(int device, const std::vector<input_event>& events) {
    std::lock_guard<std::mutex> guard(clients_lock);
    for (Client& c : clients) {
        if (c.device != device || c.dead) continue;
        for (size_t i = 0; i < events.size(); ++i) {
            ssize_t n;
            do {
                n = ::send(c.fd, &events[i], sizeof events[i], MSG_DONTWAIT | MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            if (n == static_cast<ssize_t>(sizeof events[i])) continue;
            if (n < 0 && errno != EAGAIN && errno != ENOBUFS) c.dead = true;
            c.dropped += events.size() - i;
            break;
        }
    }
    return true;
}

int InputServer::Impl::device_of_kind(const char* kind) const {
    for (size_t i = 0; i < profile.input.size(); ++i)
        if (profile.input[i].kind == kind) return static_cast<int>(i);
    return -1;
}

bool InputServer::populate_root(const std::string& root, const Profile& profile,
                                std::string* error) {
    const std::string input_dir = root + "/dev/input";
    if (!make_dirs(input_dir, error) || !make_dirs(root + "/dev/.phonesim", error)) return false;
    bool any_keys = false;
    for (const InputDeviceProfile& device : profile.input) {
        if (!plain_file_name(device.node)) {
            if (error) *error = "bad input node name \"" + device.node + "\"";
            return false;
        }
        if (device.has_virtual_keys) {
            if (!plain_file_name(device.name)) {
                if (error) *error = "input device \"" + device.name + "\" has virtual keys but "
                                    "its name cannot be a file name";
                return false;
            }
            any_keys = true;
        }
    }
    for (const std::string& other : profile.input_other) {
        if (!plain_file_name(other)) {
            if (error) *error = "bad input entry name \"" + other + "\"";
            return false;
        }
    }
    // The nodes are placeholders: the shim turns opens of event nodes into clients of
    // the server, and the other entries stay plain files the program never opens.
    for (const InputDeviceProfile& device : profile.input)
        if (!write_file(input_dir + "/" + device.node, "", error)) return false;
    for (const std::string& other : profile.input_other)
        if (!write_file(input_dir + "/" + other, "", error)) return false;
    if (!any_keys) return true;
    const std::string keys_dir = root + "/sys/board_properties";
    if (!make_dirs(keys_dir, error)) return false;
    for (const InputDeviceProfile& device : profile.input) {
        if (device.has_virtual_keys &&
            !write_file(keys_dir + "/virtualkeys." + device.name, device.virtual_keys, error))
            return false;
    }
    return true;
}

bool InputServer::start(const std::string& root, const Profile& profile, std::string* error) {
    stop();
    Impl* impl = new Impl;
    impl->profile = profile;
    const std::string dir = root + "/dev/.phonesim";
    impl->socket_path = dir + "/" + INPUT_SOCKET_NAME;
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        if (impl->listen_fd >= 0) close(impl->listen_fd);
        if (impl->wake[0] >= 0) close(impl->wake[0]);
        if (impl->wake[1] >= 0) close(impl->wake[1]);
        delete impl;
        return false;
    };
    if (impl->socket_path.size() >= sizeof addr.sun_path)
        return fail("phone root path too long for the device socket: " + impl->socket_path);
    if (!make_dirs(dir, error)) return fail(error ? *error : std::string());
    memcpy(addr.sun_path, impl->socket_path.c_str(), impl->socket_path.size() + 1);
    unlink(impl->socket_path.c_str());
    impl->listen_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (impl->listen_fd < 0) return fail(std::string("device socket: ") + strerror(errno));
    if (bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(impl->listen_fd, 64) != 0)
        return fail("cannot listen on " + impl->socket_path + ": " + strerror(errno));
    chmod(impl->socket_path.c_str(), 0666);
    if (pipe2(impl->wake, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + strerror(errno));
    impl->thread = std::thread([impl] { impl->serve(); });
    impl_ = impl;
    return true;
}

void InputServer::stop() {
    if (!impl_) return;
    char byte = 1;
    while (write(impl_->wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    impl_->thread.join();
    for (Client& c : impl_->clients) close(c.fd);
    close(impl_->listen_fd);
    close(impl_->wake[0]);
    close(impl_->wake[1]);
    unlink(impl_->socket_path.c_str());
    delete impl_;
    impl_ = nullptr;
}

bool InputServer::send(int device, int type, int code, int value) {
    if (!impl_ || device < 0 || device >= static_cast<int>(impl_->profile.input.size()) ||
        type < 0 || type > EV_MAX || code < 0 || code > KEY_MAX)
        return false;
    std::lock_guard<std::mutex> guard(impl_->command_lock);
    return impl_->send_frame(device, {make_event(type, code, value)});
}

bool InputServer::key(int code, int value) {
    if (!impl_ || code <= 0 || code > KEY_MAX || value < 0 || value > 2) return false;
    int device = -1;
    if (std::find(std::begin(HEADSET_KEYS), std::end(HEADSET_KEYS), code) !=
        std::end(HEADSET_KEYS))
        device = impl_->device_of_kind("headset");
    if (device < 0) device = impl_->device_of_kind("keypad");
    if (device < 0) return false;
    std::lock_guard<std::mutex> guard(impl_->command_lock);
    return impl_->send_frame(device,
                             {make_event(EV_KEY, code, value), make_event(EV_SYN, SYN_REPORT, 0)});
}

bool InputServer::key_press(int code) { return key(code, 1) && key(code, 0); }

bool InputServer::touch(int x, int y) { return swipe(x, y, x, y, 0); }

// Protocol A drivers report each contact with SYN_MT_REPORT and lift the finger
// with an empty frame; protocol B drivers keep the contact in slot 0 under a
// tracking id and lift it with tracking id -1.
bool InputServer::swipe(int x1, int y1, int x2, int y2, int ms) {
    if (!impl_ || ms < 0 || ms > MAX_SWIPE_MS) return false;
    const Profile& profile = impl_->profile;
    int device = impl_->device_of_kind("touch");
    if (device < 0) return false;
    const InputDeviceProfile& panel = profile.input[static_cast<size_t>(device)];
    const AbsAxis* ax = find_axis(panel, ABS_MT_POSITION_X);
    const AbsAxis* ay = find_axis(panel, ABS_MT_POSITION_Y);
    if (!ax || !ay || ax->max <= ax->min || ay->max <= ay->min) return false;
    // Points below the display are the board's key area; allow that much beyond it.
    const int w = profile.xres, h = profile.yres;
    for (int v : {x1, x2})
        if (v < 0 || v > w) return false;
    for (int v : {y1, y2})
        if (v < 0 || v > h + h / 2) return false;
    const long range_x = static_cast<long>(ax->max) - ax->min;
    const long range_y = static_cast<long>(ay->max) - ay->min;
    const bool protocol_b = panel.protocol == "B";

    std::lock_guard<std::mutex> guard(impl_->command_lock);
    const int tracking_id = impl_->next_tracking_id;
    impl_->next_tracking_id = tracking_id % 65535 + 1;
    // A tap is one frame; a stroke has a frame every SWIPE_FRAME_MS and at least its
    // two ends.
    const bool moves = x1 != x2 || y1 != y2;
    const int steps = std::max(ms / SWIPE_FRAME_MS, moves ? 1 : 0);
    for (int i = 0; i <= steps; ++i) {
        long px = x1 + (steps ? static_cast<long>(x2 - x1) * i / steps : 0);
        long py = y1 + (steps ? static_cast<long>(y2 - y1) * i / steps : 0);
        std::vector<input_event> frame;
        if (protocol_b && i == 0) {
            frame.push_back(make_event(EV_ABS, ABS_MT_SLOT, 0));
            frame.push_back(make_event(EV_ABS, ABS_MT_TRACKING_ID, tracking_id));
        }
        frame.push_back(make_event(EV_ABS, ABS_MT_POSITION_X,
                                   static_cast<int>(raw_for_pixel(px, w, range_x))));
        frame.push_back(make_event(EV_ABS, ABS_MT_POSITION_Y,
                                   static_cast<int>(raw_for_pixel(py, h, range_y))));
        if (!protocol_b) frame.push_back(make_event(EV_SYN, SYN_MT_REPORT, 0));
        frame.push_back(make_event(EV_SYN, SYN_REPORT, 0));
        impl_->send_frame(device, frame);
        if (i < steps) std::this_thread::sleep_for(std::chrono::milliseconds(ms / steps));
    }
    if (protocol_b)
        return impl_->send_frame(device, {make_event(EV_ABS, ABS_MT_TRACKING_ID, -1),
                                          make_event(EV_SYN, SYN_REPORT, 0)});
    return impl_->send_frame(
        device, {make_event(EV_SYN, SYN_MT_REPORT, 0), make_event(EV_SYN, SYN_REPORT, 0)});
}

bool InputServer::rel_y(int amount) {
    if (!impl_) return false;
    int device = impl_->device_of_kind("rel");
    if (device < 0) return false;
    std::lock_guard<std::mutex> guard(impl_->command_lock);
    return impl_->send_frame(
        device, {make_event(EV_REL, REL_Y, amount), make_event(EV_SYN, SYN_REPORT, 0)});
}

int key_code_by_name(const std::string& name) {
    struct Named {
        const char* name;
        int code;
    };
    static constexpr Named NAMES[] = {
        {"power", KEY_POWER},   {"volup", KEY_VOLUMEUP},     {"volumeup", KEY_VOLUMEUP},
        {"voldown", KEY_VOLUMEDOWN}, {"volumedown", KEY_VOLUMEDOWN}, {"menu", KEY_MENU},
        {"home", KEY_HOMEPAGE}, {"back", KEY_BACK},          {"up", KEY_UP},
        {"down", KEY_DOWN},     {"headset", KEY_MEDIA},      {"hook", KEY_MEDIA},
    };
    for (const Named& n : NAMES)
        if (strcasecmp(name.c_str(), n.name) == 0) return n.code;
    if (name.empty() || name.size() > 4) return -1;
    int code = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return -1;
        code = code * 10 + (c - '0');
    }
    return code > 0 && code <= KEY_MAX ? code : -1;
}

}  // namespace phonesim
