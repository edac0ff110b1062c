// phone-sim fleet N: a line of phones on one machine.
#include "fleet.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <map>
#include <thread>

#include "access/adb/server.h"
#include "access/cli/commands.h"
#include "access/cli/exit_status.h"
#include "access/web/server.h"
#include "host/phone.h"
#include "host/profile.h"
#include "host/sandbox.h"

namespace phonesim {

namespace {

constexpr size_t kMaxPhones = 4096;
constexpr size_t kMaxLine = 1 << 20;
constexpr int kDefaultAdbBase = 15600;
// A phone's part besides its framebuffer (the program, the device server's threads,
// the phone's tools), and the most frames a phone keeps of what it showed.
constexpr long kPhoneBaseMiB = 12;
constexpr long kKeptFrames = 16;
constexpr long kKeptFrameBytes = 64L << 20;
// Serials are what adb and the line's systems name a phone by: no blanks or colons.
constexpr const char kSerialChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-";
constexpr size_t kSerialMax = 91;  // a property value's bytes

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: phone-sim fleet N [--profile NAME|FILE] [--set KEY=VALUE]... [--arch ARCH]\n"
    "                 [--root DIR] [--serial-prefix TEXT] [--adb-base PORT]\n"
    "                 [--port N] [--bind ADDR] [--restart never|always] [--script FILE]\n"
    "\n"
    "Boots N phones, phone i with its root DIR/phone-i, the serial TEXT and i (ro.serialno),\n"
    "adb on 127.0.0.1:PORT+i (default 15600; 0: free ports) and its page under\n"
    "/phone/i/ of one web server, whose / shows every phone side by side. Prints each\n"
    "phone and writes them to DIR/fleet.json. Commands come one a line as at phone-sim's\n"
    "prompt, to every phone or to those of \"@SET CMD ...\" (@3, @0,2, @4-7, @all);\n"
    "{serial} and {index} in a word become each phone's own. \"phones\" lists them,\n"
    "\"quit\" ends the fleet. --restart always boots a phone that died again.\n"
    "Exit status: 0 done, 1 a script command failed, 2 bad usage or no phone booted,\n"
    "130 interrupted.\n";

void error(const std::string& msg) { fprintf(stderr, "phone-sim: %s\n", msg.c_str()); }

struct FleetArgs {
    size_t count = 0;
    std::string profile = "default";
    std::vector<std::string> overrides;
    std::string root;
    std::string serial_prefix = "VLMR";
    int adb_base = kDefaultAdbBase;
    WebOptions web;
    bool restart = false;
    std::string script;
};

bool parse_count(const std::string& word, size_t* count) {
    int n = 0;
    if (!parse_int_arg(word, &n) || n < 1 || static_cast<size_t>(n) > kMaxPhones) return false;
    *count = static_cast<size_t>(n);
    return true;
}

bool parse_args(int argc, char** argv, FleetArgs* args) {
    if (argc < 2 || !parse_count(argv[1], &args->count)) {
        error("fleet needs the number of phones first, 1 to " + std::to_string(kMaxPhones) +
              (argc < 2 ? std::string() : ", not \"" + std::string(argv[1]) + "\""));
        return false;
    }
    for (int i = 2; i < argc; i++) {
        const std::string a = argv[i];
        std::string v;
        if (a.rfind("--", 0) != 0) {
            error("unknown argument \"" + a + "\"");
            return false;
        }
        if (i + 1 >= argc) {
            error(a + " needs a value");
            return false;
        }
        v = argv[++i];
        int port = 0;
        if (a == "--profile") {
            args->profile = v;
        } else if (a == "--set") {
            args->overrides.push_back(v);
        } else if (a == "--arch") {
            args->overrides.push_back("arch=" + v);
        } else if (a == "--root") {
            args->root = v;
        } else if (a == "--serial-prefix") {
            args->serial_prefix = v;
        } else if (a == "--script") {
            args->script = v;
        } else if (a == "--bind") {
            args->web.bind = v;
        } else if (a == "--restart") {
            if (v != "never" && v != "always") {
                error("--restart is never or always, not \"" + v + "\"");
                return false;
            }
            args->restart = v == "always";
        } else if (a == "--adb-base" || a == "--port") {
            if (!parse_int_arg(v, &port) || port < 0 || port > 65535) {
                error(a + " needs a port from 0 to 65535, not \"" + v + "\"");
                return false;
            }
            if (a == "--port") {
                args->web.port = port;
                args->web.port_given = true;
            } else {
                args->adb_base = port;
            }
        } else {
            error("unknown argument \"" + a + "\"");
            return false;
        }
    }
    if (args->adb_base > 0 && args->adb_base + static_cast<long>(args->count) - 1 > 65535) {
        error("--adb-base " + std::to_string(args->adb_base) + " leaves no port for phone " +
              std::to_string(65536 - args->adb_base) + " of " + std::to_string(args->count) +
              " (the last port is 65535)");
        return false;
    }
    const std::string warning = adb_emulator_range_warning(
        args->adb_base, args->adb_base + static_cast<int>(args->count) - 1);
    if (!warning.empty()) error(warning);
    return true;
}

long available_mib() {
    std::ifstream in("/proc/meminfo");
    std::string name;
    long kib = 0;
    std::string unit;
    while (in >> name >> kib >> unit)
        if (name == "MemAvailable:") return kib / 1024;
    return -1;
}

// Phone i's serial: the prefix and the index, the index as wide as the fleet's last.
std::string serial_of(const std::string& prefix, size_t index, size_t count) {
    const int width = std::max<int>(2, static_cast<int>(std::to_string(count - 1).size()));
    char digits[32];
    snprintf(digits, sizeof digits, "%0*zu", width, index);
    return prefix + digits;
}

// The serial a profile gives the phone (after every override).
std::string profile_serial(const Profile& profile) {
    const auto product = profile.raw.find("product");
    if (product == profile.raw.end() || !product->is_object()) return "";
    const auto serial = product->find("serialno");
    return serial != product->end() && serial->is_string() ? serial->get<std::string>() : "";
}

// A thread that lives as long as its phone and runs what is asked of the phone: a
// phone's sandbox ends with the thread that started it, so boots, restarts and
// commands (which may restart the program) all run here.
class Keeper {
  public:
    Keeper() : thread_([this] { serve(); }) {}
    ~Keeper() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stop_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }
    std::future<void> post(std::function<void()> task) {
        auto job = std::make_shared<std::packaged_task<void()>>(std::move(task));
        std::future<void> done = job->get_future();
        {
            std::lock_guard<std::mutex> lock(lock_);
            tasks_.push_back([job] { (*job)(); });
        }
        ready_.notify_all();
        return done;
    }

  private:
    void serve() {
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            ready_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    std::thread thread_;
};

// One phone of the fleet.
struct Member {
    size_t index = 0;
    std::string serial;
    std::string root;
    std::vector<std::string> overrides;
    std::unique_ptr<Phone> phone;
    std::unique_ptr<AdbServer> adb;
    // Made after the phone and ended before it: the phone's sandbox ends on this
    // thread, in the phone's destructor, after it is joined.
    std::unique_ptr<Keeper> keeper;
    std::string adb_address;
    std::string url;
    std::string state = "booting";  // running, powered off, dead
};

class Fleet {
  public:
    explicit Fleet(FleetArgs args) : args_(std::move(args)) {}
    ~Fleet();
    int run();

  private:
    bool plan();
    bool listen();
    void boot_all();
    void write_manifest();
    void watch();
    int commands(int fd);
    bool dispatch(const std::string& line, bool* quit);
    std::string phones_text();
    void note(const std::string& line) {
        std::lock_guard<std::mutex> lock(out_lock_);
        fprintf(stderr, "phone-sim: %s\n", line.c_str());
        fflush(stderr);
    }

    FleetArgs args_;
    std::string dir_;
    bool temp_dir_ = false;
    std::vector<std::unique_ptr<Member>> members_;
    WebServer web_;
    std::string web_url_;
    std::mutex out_lock_;
    std::mutex state_lock_;
    std::mutex manifest_lock_;  // one writer of fleet.json at a time
    std::atomic<bool> ending_{false};
    std::thread watcher_;
    // Why the fleet could not start: the caller's mistake, or the machine's.
    int refusal_ = kExitUsage;
};

Fleet::~Fleet() {
    ending_ = true;
    if (watcher_.joinable()) watcher_.join();
    web_.stop();
    for (auto& m : members_)
        if (m->adb) m->adb->stop();
    // Every phone ends with the fleet, each with its whole sandbox.
    members_.clear();
    if (temp_dir_) remove_tree(dir_);
}

// Everything that can be refused is refused here, before any phone starts.
bool Fleet::plan() {
    Profile base;
    std::string err;
    if (!load_profile(args_.profile, args_.overrides, &base, &err)) {
        error(err);
        return false;
    }
    const FleetEstimate need = fleet_memory_estimate(profile_page_bytes(base), args_.count);
    const long have = available_mib();
    if (have >= 0 && need.total_mib > have) {
        error("a fleet of " + std::to_string(args_.count) + " phones needs about " +
              std::to_string(need.total_mib) + " MiB (" + std::to_string(need.per_phone_mib) +
              " MiB a phone of " + std::to_string(base.xres) + "x" + std::to_string(base.yres) +
              "), and this machine has " + std::to_string(have) + " MiB available: at most " +
              std::to_string(have / std::max(1L, need.per_phone_mib)) + " phones fit");
        refusal_ = kExitUnavailable;
        return false;
    }
    if (args_.serial_prefix.find_first_not_of(kSerialChars) != std::string::npos) {
        error("--serial-prefix \"" + args_.serial_prefix +
              "\": a serial holds letters, digits, '.', '_' and '-' only");
        return false;
    }
    std::map<std::string, size_t> serials;
    for (size_t i = 0; i < args_.count; i++) {
        auto m = std::make_unique<Member>();
        m->index = i;
        const std::string serial = serial_of(args_.serial_prefix, i, args_.count);
        if (serial.size() > kSerialMax) {
            error("--serial-prefix: the serial " + serial + " is longer than " +
                  std::to_string(kSerialMax) + " bytes");
            return false;
        }
        // The fleet's serial first, so that the user's own --set of it is seen (and
        // refused below when it makes the phones alike).
        m->overrides.push_back("product.serialno=\"" + serial + "\"");
        m->overrides.insert(m->overrides.end(), args_.overrides.begin(), args_.overrides.end());
        Profile p;
        if (!load_profile(args_.profile, m->overrides, &p, &err)) {
            error(err);
            return false;
        }
        m->serial = profile_serial(p);
        const auto seen = serials.emplace(m->serial, i);
        if (!seen.second) {
            error("phones " + std::to_string(seen.first->second) + " and " +
                  std::to_string(i) + " would both have the serial \"" + m->serial +
                  "\": every phone of a fleet needs its own (check --serial-prefix and any "
                  "--set of product.serialno)");
            return false;
        }
        members_.push_back(std::move(m));
    }

    if (args_.root.empty()) {
        const char* tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/phonesim-fleet-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            error("cannot create a folder for the fleet in " + templ + ": " + strerror(errno));
            refusal_ = kExitUnavailable;
            return false;
        }
        dir_ = buf.data();
        temp_dir_ = true;
    } else {
        dir_ = args_.root;
        while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
        if (mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) {
            error("cannot create the fleet's folder " + dir_ + ": " + strerror(errno));
            refusal_ = kExitUnavailable;
            return false;
        }
        struct stat st;
        if (stat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error("--root " + dir_ + " is not a folder");
            return false;
        }
    }
    for (auto& m : members_) {
        m->root = dir_ + "/" + serial_of("phone-", m->index, args_.count);
        PhoneOptions options;
        options.profile = args_.profile;
        options.root = m->root;
        options.overrides = m->overrides;
        const std::string tag = "[" + m->serial + "] ";
        options.echo = [this, tag](const std::string& text) {
            std::lock_guard<std::mutex> lock(out_lock_);
            fputs((tag + text).c_str(), stderr);
            fflush(stderr);
        };
        m->phone = std::make_unique<Phone>(options);
        m->keeper = std::make_unique<Keeper>();
    }
    return true;
}

// Every port is had before any phone starts: a fleet that cannot have one starts none.
bool Fleet::listen() {
    for (auto& m : members_) {
        const int port = args_.adb_base == 0 ? 0 : args_.adb_base + static_cast<int>(m->index);
        m->adb = std::make_unique<AdbServer>(*m->phone);
        std::string err;
        if (!m->adb->start(port, &err)) {
            error("phone " + std::to_string(m->index) + " (" + m->serial + "): " + err +
                  " (is the port taken?); no phone was started");
            refusal_ = kExitUnavailable;
            return false;
        }
        m->adb_address = "127.0.0.1:" + std::to_string(m->adb->port());
    }
    std::vector<WebPhone> sites;
    for (auto& m : members_) sites.push_back({m->phone.get(), m->serial, m->adb_address});
    std::string err;
    if (!web_.start_fleet(sites, args_.web, &err)) {
        error(err + "; no phone was started");
        refusal_ = kExitUnavailable;
        return false;
    }
    web_url_ = web_url(args_.web.bind, web_.port());
    for (auto& m : members_)
        m->url = members_.size() > 1 ? web_url_ + "phone/" + std::to_string(m->index) + "/" : web_url_;
    return true;
}

void Fleet::boot_all() {
    // Every phone boots at once, each on its keeper, a few cores' worth at a time.
    const size_t at_once = std::max(2u, std::thread::hardware_concurrency());
    std::deque<std::future<void>> booting;
    for (auto& member : members_) {
        if (g_stop) break;
        Member* m = member.get();
        booting.push_back(m->keeper->post([this, m] {
            const bool ok = m->phone->boot();
            std::lock_guard<std::mutex> lock(state_lock_);
            m->state = ok ? "running" : "dead";
        }));
        if (booting.size() >= at_once) {
            booting.front().wait();
            booting.pop_front();
        }
    }
    for (auto& b : booting) b.wait();
}

void Fleet::write_manifest() {
    nlohmann::json phones = nlohmann::json::array();
    {
        std::lock_guard<std::mutex> lock(state_lock_);
        for (auto& m : members_)
            phones.push_back({{"index", m->index},
                              {"serial", m->serial},
                              {"root", m->root},
                              {"adb", m->adb_address},
                              {"url", m->url},
                              {"state", m->state}});
    }
    const nlohmann::json doc = {{"wall", web_url_}, {"phones", phones}};
    std::lock_guard<std::mutex> lock(manifest_lock_);
    const std::string path = dir_ + "/fleet.json", part = path + ".part";
    {
        std::ofstream out(part, std::ios::trunc);
        out << doc.dump(2) << "\n";
        if (!out) {
            note("cannot write " + part);
            return;
        }
    }
    if (rename(part.c_str(), path.c_str()) != 0)
        note("cannot write " + path + ": " + strerror(errno));
}

// A phone that dies is reported once, and booted again when --restart says so (on its
// keeper, without holding up the watch of the others). One that powered off through
// its own menu has ended as its operator asked, and is left off.
void Fleet::watch() {
    while (!ending_ && !g_stop) {
        bool changed = false;
        for (auto& member : members_) {
            Member* m = member.get();
            {
                std::lock_guard<std::mutex> lock(state_lock_);
                if (m->state != "running") continue;
            }
            if (m->phone->running()) continue;
            const bool off = m->phone->powered_off();
            const bool again = args_.restart && !off;
            note("phone " + std::to_string(m->index) + " (" + m->serial + ") " +
                 (off ? std::string("powered off")
                      : "died (the program ended, status " + std::to_string(m->phone->exit_status()) +
                            ")" + (again ? "; booting it again" : "")));
            {
                std::lock_guard<std::mutex> lock(state_lock_);
                m->state = off ? "powered off" : again ? "booting" : "dead";
            }
            changed = true;
            if (!again) continue;
            m->keeper->post([this, m] {
                const bool back = m->phone->boot();
                note("phone " + std::to_string(m->index) + " (" + m->serial + ") " +
                     (back ? "booted again" : "does not boot again"));
                {
                    std::lock_guard<std::mutex> lock(state_lock_);
                    m->state = back ? "running" : "dead";
                }
                write_manifest();
            });
        }
        if (changed) write_manifest();
        for (int i = 0; i < 5 && !ending_ && !g_stop; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string Fleet::phones_text() {
    std::string out;
    std::lock_guard<std::mutex> lock(state_lock_);
    for (auto& m : members_)
        out += std::to_string(m->index) + " " + m->serial + " " + m->adb_address + " " + m->url +
               " " + m->root + " " + m->state + "\n";
    return out;
}

std::string substitute(std::string word, const Member& m) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{serial}", m.serial}, {"{index}", std::to_string(m.index)}})
        for (size_t at; (at = word.find(key)) != std::string::npos;) word.replace(at, key.size(), value);
    return word;
}

// One line: the fleet's own command, or a phone command to the phones it names, run on
// all of them at once; their output comes in the phones' order, each line tagged.
bool Fleet::dispatch(const std::string& line, bool* quit) {
    std::vector<std::string> words;
    if (!split_command_line(line, &words)) {
        error("unterminated quote in: " + line);
        return false;
    }
    if (words.empty()) return true;
    std::vector<size_t> chosen;
    std::string err;
    if (words[0][0] == '@') {
        if (!parse_phone_set(words[0].substr(1), members_.size(), &chosen, &err)) {
            error(err);
            return false;
        }
        words.erase(words.begin());
        if (words.empty()) {
            error("\"@SET\" needs a command after it");
            return false;
        }
    } else {
        if (words[0] == "quit") {
            *quit = true;
            return true;
        }
        if (words[0] == "phones" || words[0] == "help") {
            std::string out = words[0] == "phones" ? phones_text()
                                                   : std::string(kUsage) + "\n" +
                                                         members_[0]->phone->commands().help();
            std::lock_guard<std::mutex> lock(out_lock_);
            fputs(out.c_str(), stdout);
            fflush(stdout);
            return true;
        }
        parse_phone_set("all", members_.size(), &chosen, &err);
    }
    if (words[0] == "quit") {
        error("quit ends the whole fleet: give it without @SET");
        return false;
    }
    struct Result {
        bool ok = false;
        std::string out, error;
    };
    std::vector<Result> results(chosen.size());
    std::vector<std::future<void>> running;
    for (size_t k = 0; k < chosen.size(); k++) {
        Member* m = members_[chosen[k]].get();
        Result* r = &results[k];
        std::vector<std::string> own;
        for (const std::string& word : words) own.push_back(substitute(word, *m));
        running.push_back(m->keeper->post([m, r, own] {
            CommandContext ctx(*m->phone);
            ctx.interrupted = [] { return g_stop != 0; };
            r->ok = m->phone->command(ctx, own);
            r->out = std::move(ctx.out);
            r->error = std::move(ctx.error);
        }));
    }
    for (auto& f : running) f.wait();
    bool all_ok = true;
    std::lock_guard<std::mutex> lock(out_lock_);
    for (size_t k = 0; k < chosen.size(); k++) {
        const Member& m = *members_[chosen[k]];
        const std::string tag = "[" + m.serial + "] ";
        for (size_t at = 0; at < results[k].out.size();) {
            size_t nl = results[k].out.find('\n', at);
            if (nl == std::string::npos) nl = results[k].out.size();
            printf("%s%s\n", tag.c_str(), results[k].out.substr(at, nl - at).c_str());
            at = nl + 1;
        }
        if (!results[k].ok) {
            fprintf(stderr, "phone-sim: %s%s\n", tag.c_str(), results[k].error.c_str());
            all_ok = false;
        }
    }
    fflush(stdout);
    fflush(stderr);
    return all_ok;
}

// A script's failed command ends the fleet with status 1, as a script of phone-sim's
// does; from standard input (a person, or a station feeding it) the error is printed
// and every phone goes on.
int Fleet::commands(int fd) {
    const bool interactive = args_.script.empty();
    std::string pending;
    bool at_end = false;
    for (;;) {
        if (g_stop) return kExitInterrupted;
        const size_t nl = pending.find('\n');
        if (nl == std::string::npos && !at_end) {
            if (pending.size() > kMaxLine) {
                error("a line is longer than " + std::to_string(kMaxLine) + " bytes");
                if (!interactive) return kExitCommandFailed;
                pending.clear();
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            char buf[65536];
            const ssize_t got = read(fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0)
                at_end = true;
            else
                pending.append(buf, static_cast<size_t>(got));
            continue;
        }
        if (nl == std::string::npos && pending.empty()) {
            // Input is over; the fleet (its page, its adb endpoints) stays until ended.
            while (!g_stop) pause();
            return kExitInterrupted;
        }
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl == std::string::npos ? pending.size() : nl + 1);
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        bool quit = false;
        const bool ok = dispatch(line, &quit);
        if (quit) return kExitOk;
        if (g_stop) return kExitInterrupted;
        if (!ok && !interactive) return kExitCommandFailed;
    }
}

int Fleet::run() {
    if (!plan() || !listen()) return refusal_;
    boot_all();
    if (g_stop) return kExitInterrupted;
    size_t up = 0;
    for (auto& m : members_) {
        if (m->state == "running")
            up++;
        else
            note("phone " + std::to_string(m->index) + " (" + m->serial + ") did not boot");
    }
    write_manifest();
    printf("phone-sim: a fleet of %zu phones, the wall on %s, the list in %s/fleet.json\n",
           members_.size(), web_url_.c_str(), dir_.c_str());
    fputs(phones_text().c_str(), stdout);
    fflush(stdout);
    if (up == 0) {
        error("no phone of the fleet booted");
        // A profile the phones refuse is the caller's; anything else kept them from the
        // machine.
        return members_.front()->phone->profile_refused() ? kExitUsage : kExitUnavailable;
    }
    watcher_ = std::thread([this] { watch(); });
    int fd = STDIN_FILENO;
    if (!args_.script.empty()) {
        fd = open(args_.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error("cannot read script " + args_.script + ": " + strerror(errno));
            return kExitUsage;
        }
    }
    const int status = commands(fd);
    if (fd != STDIN_FILENO) close(fd);
    return status;
}

}  // namespace

bool parse_phone_set(const std::string& word, size_t count, std::vector<size_t>* phones,
                     std::string* error) {
    phones->clear();
    if (word == "all") {
        for (size_t i = 0; i < count; i++) phones->push_back(i);
        return true;
    }
    std::vector<bool> in(count, false);
    for (size_t at = 0; at <= word.size();) {
        size_t comma = word.find(',', at);
        if (comma == std::string::npos) comma = word.size();
        const std::string part = word.substr(at, comma - at);
        at = comma + 1;
        const size_t dash = part.find('-');
        int lo = -1, hi = -1;
        const bool ok = dash == std::string::npos
                            ? parse_int_arg(part, &lo) && (hi = lo) >= 0
                            : parse_int_arg(part.substr(0, dash), &lo) &&
                                  parse_int_arg(part.substr(dash + 1), &hi);
        if (!ok || lo < 0 || hi < lo) {
            *error = "\"@" + word + "\" names no phones: give @all, @N, @N-M or a list of them (@0,3-5)";
            return false;
        }
        if (static_cast<size_t>(hi) >= count) {
            *error = "\"@" + word + "\": the fleet has phones 0 to " + std::to_string(count - 1);
            return false;
        }
        for (int i = lo; i <= hi; i++) in[static_cast<size_t>(i)] = true;
    }
    for (size_t i = 0; i < count; i++)
        if (in[i]) phones->push_back(i);
    return true;
}

FleetEstimate fleet_memory_estimate(long page_bytes, size_t count) {
    // Two framebuffer pages, and the frames the phone keeps of what it showed (at most
    // 16 of them, or what fits in 64 MiB), once the phone has been used a while.
    const long kept = std::max(2L, std::min(kKeptFrames, kKeptFrameBytes / std::max(1L, page_bytes)));
    FleetEstimate e;
    e.per_phone_mib = kPhoneBaseMiB + (page_bytes * (2 + kept) + (1 << 20) - 1) / (1 << 20);
    e.total_mib = e.per_phone_mib * static_cast<long>(count);
    return e;
}

int fleet_main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    FleetArgs args;
    if (!parse_args(argc, argv, &args)) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    Fleet fleet(args);
    return fleet.run();
}

}  // namespace phonesim
