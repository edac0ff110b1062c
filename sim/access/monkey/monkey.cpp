// The monkey soak. Every event is a line of the phone's command table, as the prompt
// would send it: keys, taps, strokes and the trackball of the input device, restarts
// of the program, and every other command the phone's devices offer (chargers, cards,
// headsets, stations, networks, modem answers ...) with arguments made from its
// synopsis, so a device that joins the phone joins the soak by itself. Afterwards the
// program must be running or have powered off by its own menu, never have ended
// otherwise, start again and read its verdicts, and leave a sound database whose
// every value is a verdict.
#include "monkey.h"

#include <stdio.h>
#include <string.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "access/cli/commands.h"
#include "host/phone.h"
#include "host/verdict_file.h"

namespace phonesim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBootWait = 60;  // generous: a sanitized build on a loaded machine
constexpr int kMaxStrokeMs = 300;

// One element of a synopsis: a word ("X1", "none|usb|ac|both", "LINE..."), or an
// optional group with its alternatives, each a sequence of elements.
struct Element {
    std::string word;
    std::vector<std::vector<Element>> group;
    bool is_group = false;
};

// Inside a group '|' separates alternatives of whole sequences ("[insert [MB]|remove]");
// outside one it separates alternatives of one word ("NAME|CODE").
std::vector<std::vector<Element>> parse_alternatives(const std::string& s, size_t* i,
                                                     bool in_group) {
    std::vector<std::vector<Element>> alternatives(1);
    while (*i < s.size()) {
        const char c = s[*i];
        if (c == ' ') {
            ++*i;
        } else if (c == ']') {
            if (in_group) break;
            ++*i;
        } else if (c == '|' && in_group) {
            ++*i;
            alternatives.emplace_back();
        } else if (c == '[') {
            ++*i;
            Element e;
            e.is_group = true;
            e.group = parse_alternatives(s, i, true);
            if (*i < s.size() && s[*i] == ']') ++*i;
            alternatives.back().push_back(std::move(e));
        } else {
            Element e;
            while (*i < s.size() && s[*i] != ' ' && s[*i] != '[' && s[*i] != ']' &&
                   !(in_group && s[*i] == '|'))
                e.word += s[(*i)++];
            alternatives.back().push_back(std::move(e));
        }
    }
    return alternatives;
}

bool is_placeholder(const std::string& word) {
    bool upper = false;
    for (char c : word) {
        if (c >= 'a' && c <= 'z') return false;
        upper = upper || (c >= 'A' && c <= 'Z');
    }
    return upper;
}

// Words no command should take for anything but a refusal.
const char* const kBadWords[] = {"-1",  "99999999999", "",      "x",    "\xff\xfe", "0x10",
                                 "1e3", "--",          "../..", "%s%n", "\"",       "-2147483648"};
// Words a placeholder may get besides a number: this phone's own names and the shapes
// of the answers and addresses the devices take.
const char* const kWords[] = {"velmora-lab",
                              "vlmr-headset",
                              "OK",
                              "ERROR",
                              "AT",
                              "AT+EUICC?",
                              "+EUICC: 0,0,1",
                              "+CME ERROR: 10",
                              "5C:F3:70:0A:B1:01",
                              "02:00:00:00:00:01",
                              "[WPA2-PSK-CCMP][ESS]"};

struct Generator {
    const Profile& profile;
    std::mt19937& rng;
    double bad_words;
    std::vector<std::string> words;

    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }

    std::string placeholder(const std::string& name) {
        const bool numbered =
            name.size() >= 1 && name.find_first_not_of("0123456789", 1) == std::string::npos;
        if (chance(bad_words)) return kBadWords[between(0, std::size(kBadWords) - 1)];
        if (numbered && name[0] == 'X') return std::to_string(between(0, profile.xres));
        if (numbered && name[0] == 'Y')
            return std::to_string(between(0, profile.yres + profile.yres / 2));
        if (name.size() >= 2 && name.compare(name.size() - 2, 2, "MS") == 0)
            return std::to_string(between(0, kMaxStrokeMs));
        if (chance(0.6)) return std::to_string(between(-100, 2000));
        return kWords[between(0, std::size(kWords) - 1)];
    }

    void word(const std::string& w) {
        std::string text = w;
        bool repeated = false;
        if (text.size() > 3 && text.compare(text.size() - 3, 3, "...") == 0) {
            text.resize(text.size() - 3);
            repeated = true;
        }
        // One of the word's alternatives.
        std::vector<std::string> alternatives;
        for (size_t i = 0; i <= text.size();) {
            size_t bar = text.find('|', i);
            if (bar == std::string::npos) bar = text.size();
            alternatives.push_back(text.substr(i, bar - i));
            i = bar + 1;
        }
        const int times = repeated ? between(1, 3) : 1;
        for (int t = 0; t < times; ++t) {
            const std::string& pick = alternatives[between(0, alternatives.size() - 1)];
            words.push_back(is_placeholder(pick) ? placeholder(pick) : pick);
        }
    }

    void sequence(const std::vector<Element>& elements) {
        for (size_t k = 0; k < elements.size(); ++k) {
            const Element& e = elements[k];
            if (e.is_group) {
                if (chance(0.5)) sequence(e.group[between(0, e.group.size() - 1)]);
            } else if (e.word == "...") {
                // More of what came before: a point is a pair of words.
                const size_t n =
                    k >= 2 && !elements[k - 2].is_group && elements[k - 2].word[0] == 'X' ? 2 : 1;
                for (int t = between(0, 3); t > 0 && k >= n; --t)
                    for (size_t j = k - n; j < k; ++j) sequence({elements[j]});
            } else {
                word(e.word);
            }
        }
    }
};

// The events the monkey sends, by weight.
enum Event { KEY, KEY_EVENT, TAP, STROKE, TRACKBALL, HARDWARE, RESTART, EVENT_KINDS };
constexpr double kWeights[EVENT_KINDS] = {50, 5, 12, 8, 3, 15, 0.7};
const char* const kEventNames[EVENT_KINDS] = {
    "keys", "key events", "taps", "strokes", "trackball moves", "device commands", "restarts"};

struct WeightedKey {
    const char* name;
    double weight;
};
// The menus move with the volume keys, select with power and leave with back.
constexpr WeightedKey kKeys[] = {{"voldown", 25}, {"volup", 15}, {"power", 25}, {"back", 15},
                                 {"menu", 5},     {"home", 5},   {"up", 3},     {"down", 3},
                                 {"hook", 2},     {"end", 2}};

// Commands the monkey sends by their own kind of event, and those that are no
// hardware change: the table's own (screen, files, help) and any that names a host
// path, a file of the root or a wait.
bool is_hardware_command(const Command& c) {
    static const std::set<std::string> kNot = {"key",     "touch", "swipe", "rel-y",
                                               "restart", "set",   "help",  "text",
                                               "last-text"};
    if (!c.remote || kNot.count(c.name)) return false;
    for (const char* word : {"PATH", "FILE", "REGEX", "SECONDS"})
        if (c.args.find(word) != std::string::npos) return false;
    return true;
}

std::string join(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) {
        std::string q =
            w.empty() || w.find_first_of(" \t\"'\\") != std::string::npos ? "'" + w + "'" : w;
        if (w.find('\'') != std::string::npos) {
            q = "\"";
            for (char c : w)
                q += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
            q += "\"";
        }
        line += (line.empty() ? "" : " ") + q;
    }
    return line;
}

struct Options {
    double seconds = 60;
    double rate = 20;
    uint32_t seed = 0;
    bool seed_given = false;
    bool trace = false;
    PhoneOptions phone;
};

const char kUsage[] =
    "usage: phone-sim monkey [--seconds N] [--seed S] [--rate R] [--trace]\n"
    "                        [--profile NAME|FILE] [--root DIR] [--set KEY=VALUE]... [--verbose]\n"
    "\n"
    "Sends random keys, taps, strokes, hardware changes (every device command of the\n"
    "phone) and restarts for N seconds (default 60), R events a second (default 20), from\n"
    "seed S (default: the clock, printed). Then checks that the program is running (or\n"
    "powered off by its menu) and never ended otherwise, starts it again, and checks the\n"
    "result database: PRAGMA integrity_check ok and every stored value 0, 1 or 2.\n"
    "--trace prints every event as its command line. Exit status: 0 the phone came\n"
    "through, 1 it did not, 2 bad usage or no boot, 66 the program reported a sanitizer error.\n";

bool parse(int argc, char** argv, Options* o) {
    o->phone.echo_output = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                fprintf(stderr, "phone-sim monkey: %s needs a value\n", a.c_str());
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--seconds" || a == "--rate") {
            double d = 0;
            if (!value(&v) || !parse_seconds_arg(v, &d) ||
                (a == "--rate" && (d <= 0 || d > 1000))) {
                fprintf(stderr,
                        "phone-sim monkey: %s needs a number (seconds up to a day, a rate up to "
                        "1000)\n",
                        a.c_str());
                return false;
            }
            (a == "--seconds" ? o->seconds : o->rate) = d;
        } else if (a == "--seed") {
            int s = 0;
            if (!value(&v) || !parse_int_arg(v, &s) || s < 0) {
                fprintf(stderr, "phone-sim monkey: --seed needs a number from 0 to 2147483647\n");
                return false;
            }
            o->seed = static_cast<uint32_t>(s);
            o->seed_given = true;
        } else if (a == "--profile") {
            if (!value(&o->phone.profile)) return false;
        } else if (a == "--root") {
            if (!value(&o->phone.root)) return false;
        } else if (a == "--set") {
            if (!value(&v)) return false;
            o->phone.overrides.push_back(v);
        } else if (a == "--trace") {
            o->trace = true;
        } else if (a == "--verbose") {
            o->phone.echo_output = true;
        } else {
            fprintf(stderr, "phone-sim monkey: unknown argument \"%s\"\n", a.c_str());
            return false;
        }
    }
    return true;
}

// The soak itself, on a phone that has booted.
struct Soak {
    Phone& phone;
    const Options& options;
    std::mt19937 rng;
    std::vector<const Command*> hardware;
    long counts[EVENT_KINDS] = {};
    long refused = 0;
    long power_offs = 0;
    std::vector<std::string> crashes;  // how each unexpected end looked
    std::vector<std::string> recent;   // the last events, for a crash report

    Soak(Phone& p, const Options& o) : phone(p), options(o), rng(o.seed) {
        for (const Command& c : phone.commands().commands())
            if (is_hardware_command(c)) hardware.push_back(&c);
    }

    int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

    std::vector<std::string> next_event(Event kind) {
        const Profile& p = phone.profile();
        auto key_name = [&] {
            std::vector<double> w;
            for (const WeightedKey& k : kKeys) w.push_back(k.weight);
            return std::string(
                kKeys[std::discrete_distribution<int>(w.begin(), w.end())(rng)].name);
        };
        auto x = [&] { return std::to_string(between(0, p.xres)); };
        auto y = [&] { return std::to_string(between(0, p.yres + p.yres / 2)); };
        switch (kind) {
            case KEY:
                return {"key", key_name()};
            case KEY_EVENT: {
                static const char* const kValues[] = {"down", "up", "repeat"};
                return {"key", key_name(), kValues[between(0, 2)]};
            }
            case TAP:
                return {"touch", x(), y()};
            case STROKE:
                return {"swipe", x(), y(), x(), y(), std::to_string(between(0, kMaxStrokeMs))};
            case TRACKBALL:
                return {"rel-y", std::to_string(between(-5, 5))};
            case HARDWARE: {
                const Command& c = *hardware[between(0, hardware.size() - 1)];
                std::vector<std::string> words{c.name};
                if (std::bernoulli_distribution(0.05)(rng)) {
                    // Bad words: the command must refuse them and change nothing.
                    for (int n = between(0, 3); n > 0; --n)
                        words.push_back(kBadWords[between(0, std::size(kBadWords) - 1)]);
                    return words;
                }
                std::vector<std::string> args = random_arguments(c.args, p, rng);
                words.insert(words.end(), args.begin(), args.end());
                return words;
            }
            default:
                return {"restart"};
        }
    }

    // The program ended by itself: powered off by its menu (it is powered on again),
    // or anything else, which the soak counts as a crash.
    void check_alive() {
        if (phone.running()) return;
        if (phone.powered_off()) {
            ++power_offs;
        } else {
            std::string what =
                "the program ended with status " + std::to_string(phone.exit_status()) + " after:";
            for (const std::string& e : recent) what += "\n    " + e;
            crashes.push_back(what);
        }
        phone.boot();
    }

    void run() {
        std::vector<double> weights(std::begin(kWeights), std::end(kWeights));
        if (hardware.empty()) weights[HARDWARE] = 0;
        std::discrete_distribution<int> pick(weights.begin(), weights.end());
        std::exponential_distribution<double> gap(options.rate);
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(options.seconds));
        while (Clock::now() < end) {
            const Event kind = static_cast<Event>(pick(rng));
            const std::vector<std::string> words = next_event(kind);
            const std::string line = join(words);
            if (options.trace) printf("%s\n", line.c_str());
            recent.push_back(line);
            if (recent.size() > 8) recent.erase(recent.begin());
            CommandContext ctx(phone);
            ctx.keys_at_once = true;
            counts[kind]++;
            if (!phone.command(ctx, words)) ++refused;
            check_alive();
            std::this_thread::sleep_for(
                std::chrono::duration<double>(std::min(gap(rng), 5 / options.rate)));
        }
        check_alive();
    }
};

}  // namespace

std::vector<std::string> random_arguments(const std::string& synopsis, const Profile& profile,
                                          std::mt19937& rng, double bad_words) {
    size_t i = 0;
    const std::vector<std::vector<Element>> top = parse_alternatives(synopsis, &i, false);
    Generator g{profile, rng, bad_words, {}};
    g.sequence(top[0]);
    return g.words;
}

int monkey_main(int argc, char** argv) {
    Options options;
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (!parse(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (!options.seed_given)
        options.seed = static_cast<uint32_t>(Clock::now().time_since_epoch().count() & 0x7FFFFFFF);
    printf("monkey: seed %u, %g s at %g events a second\n", options.seed, options.seconds,
           options.rate);
    fflush(stdout);

    bool passed = true;
    {
        Phone phone(options.phone);
        if (!phone.boot()) return 2;
        if (!phone.wait_log("^<14>-TEST_WIFI,", kBootWait)) {
            fprintf(stderr, "phone-sim monkey: the program did not come up\n");
            return 2;
        }
        Soak soak(phone, options);
        soak.run();

        long events = 0;
        std::string by_kind;
        for (int k = 0; k < EVENT_KINDS; ++k) {
            events += soak.counts[k];
            by_kind +=
                std::string(k ? ", " : "") + std::to_string(soak.counts[k]) + " " + kEventNames[k];
        }
        printf("monkey: %ld events: %s; %ld refused; %ld power-offs by the menu\n", events,
               by_kind.c_str(), soak.refused, soak.power_offs);
        std::string names;
        for (const Command* c : soak.hardware) names += " " + c->name;
        printf("monkey: device commands:%s\n", names.empty() ? " none" : names.c_str());
        printf("monkey: crashes: %zu\n", soak.crashes.size());
        for (const std::string& c : soak.crashes) printf("monkey: %s\n", c.c_str());
        passed = soak.crashes.empty();

        // A program that came through starts again and reads every verdict.
        const bool restarted = phone.restart() && phone.wait_log("^<14>-TEST_WIFI,", kBootWait);
        printf("monkey: started again after the soak: %s\n", restarted ? "yes" : "NO");
        passed = passed && restarted;
        phone.kill();

        VerdictFile file;
        std::string error;
        const bool read = read_verdict_file(verdict_file_path(phone.root()), &file, &error);
        const bool expected = phone.profile().productinfo != "present" || file.complete();
        printf("monkey: database: %s\n", read ? file.describe().c_str() : error.c_str());
        passed = passed && read && expected && (!file.exists || file.intact());
        fflush(stdout);
        // The phone ends here; a sanitizer report of the program ends phone-sim with 66.
    }
    printf("monkey: no sanitizer report\nmonkey: %s\n",
           passed ? "the phone came through" : "FAILED");
    return passed ? 0 : 1;
}

}  // namespace phonesim
