// logcat: the records of the phone's log device /dev/log/main, those since power-on
// and then each new one until it is stopped (or, with -d, those there are and no
// more), filtered and printed as the platform's logcat does.
//   logcat [-d] [-c] [-s] [-v threadtime|brief|time|tag|process|raw] [-b main] [TAG[:PRIO]]...
// A filter TAG:PRIO lets a tag's records through from priority PRIO up (V D I W E F,
// S for none), TAG alone means TAG:V, and *:PRIO sets it for every other tag; -s starts
// from *:S. -c empties the log and prints nothing.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tool.h"

namespace phonesim {

namespace {

// Reads the log device in blocks, cuts the bytes into lines, splits each line into a Record, and
// writes those the Filters let through in the chosen layout. The whole command line is checked
// before the device is opened, so a bad option or filter costs a usage message and no log data.
// Clearing is a separate path that asks the device to flush and returns before anything is read.
// Otherwise the loop goes on until the device reports its end, a read or poll fails, or standard
// output takes no more.
constexpr unsigned long kLoggerFlushLog = _IO(0xAE, 4);
constexpr const char kLogDevice[] = "/dev/log/main";
constexpr const char kPriorities[] = "VDIWEFS";

// The rank is the letter's position in kPriorities, so V is 0, W is 3 and S is 6, and ranks
// compare as severities. A letter outside the list ranks as V. The test of p itself is needed
// because strchr also finds the terminating NUL.
int priority_rank(char p) {
    const char* at = strchr(kPriorities, p);
    return at && p ? static_cast<int>(at - kPriorities) : 0;
}

// One record, as the log device keeps it: "MM-DD HH:MM:SS.mmm  PID  TID P TAG : text".
struct Record {
    std::string stamp, pid, tid, tag, text;
    char priority = 'V';
};

// Returns false on a line of another shape, possibly with some fields already filled, so the
// record is used only after true. The minimum length of 19 keeps the three fixed positions inside
// the line; the stamp is its first 18 characters.
bool parse_record(const std::string& line, Record* r) {
    if (line.size() < 19 || line[2] != '-' || line[5] != ' ' || line[14] != '.') return false;
    r->stamp = line.substr(0, 18);
    size_t p = 18;
    std::string* ids[] = {&r->pid, &r->tid};
    for (std::string* id : ids) {
        while (p < line.size() && line[p] == ' ') p++;
        size_t start = p;
        while (p < line.size() && line[p] >= '0' && line[p] <= '9') p++;
        if (start == p) return false;
        *id = line.substr(start, p - start);
    }
    // Here p is at the blank after the TID, so the priority is one further on, a blank follows it,
    // and the tag starts at p + 3.
    if (p + 3 > line.size() || line[p] != ' ' || line[p + 2] != ' ') return false;
    r->priority = line[p + 1];
    // The first ": " ends the tag, so a message may itself contain ": " and stay whole.
    size_t colon = line.find(": ", p + 3);
    size_t tag_end = colon == std::string::npos ? line.size() : colon;
    r->tag = line.substr(p + 3, tag_end - (p + 3));
    while (!r->tag.empty() && r->tag.back() == ' ') r->tag.pop_back();
    if (!r->tag.empty() && r->tag.back() == ':') r->tag.pop_back();  // an empty message
    r->text = colon == std::string::npos ? "" : line.substr(colon + 2);
    return true;
}

struct Filters {
    int fallback = 0;  // for tags not named
    std::map<std::string, int> tags;
    // A tag's own filter replaces the fallback, it does not add to it. With fallback S and "wifi"
    // at I (2), a W record (3) of wifi passes and every other tag is dropped, since a least rank
    // of 6 lets nothing through, whatever the priority.
    bool pass(const Record& r) const {
        auto it = tags.find(r.tag);
        int least = it != tags.end() ? it->second : fallback;
        return priority_rank(r.priority) >= least && least < priority_rank('S');
    }
};

// Splits at the last colon, so a tag may contain colons. "wifi:w" stores rank 3 for wifi, "wifi:*"
// and plain "wifi" store 0, and "*:E" sets the fallback to 4. A tag given twice keeps the later
// rank.
bool add_filter(const std::string& filter, Filters* f) {
    size_t colon = filter.rfind(':');
    std::string tag = colon == std::string::npos ? filter : filter.substr(0, colon);
    int rank = 0;
    if (colon != std::string::npos) {
        std::string prio = filter.substr(colon + 1);
        if (prio.size() != 1) return false;
        char c = static_cast<char>(toupper(static_cast<unsigned char>(prio[0])));
        if (c == '*') c = 'V';
        if (!strchr(kPriorities, c)) return false;
        rank = priority_rank(c);
    }
    if (tag.empty()) return false;
    if (tag == "*")
        f->fallback = rank;
    else
        f->tags[tag] = rank;
    return true;
}

std::string format(const std::string& how, const std::string& line, const Record& r) {
    char head[128];
    if (how == "brief") {
        snprintf(head, sizeof head, "%c/%-8s(%5s): ", r.priority, r.tag.c_str(), r.pid.c_str());
    } else if (how == "time") {
        snprintf(head, sizeof head, "%s %c/%-8s(%5s): ", r.stamp.c_str(), r.priority, r.tag.c_str(),
                 r.pid.c_str());
    } else if (how == "tag") {
        snprintf(head, sizeof head, "%c/%-8s: ", r.priority, r.tag.c_str());
    } else if (how == "process") {
        return std::string(1, r.priority) + "(" + r.pid + ") " + r.text + "  (" + r.tag + ")\n";
    } else if (how == "raw") {
        return r.text + "\n";
    } else {
        return line + "\n";  // threadtime: as the device keeps it
    }
    return head + r.text + "\n";
}

int usage(const char* why) {
    fprintf(stderr, "logcat: %s\n", why);
    fprintf(stderr,
            "usage: logcat [-d] [-c] [-s] [-v threadtime|brief|time|tag|process|raw] [-b main] "
            "[TAG[:PRIORITY]]...\n");
    return 1;
}

}  // namespace

// Exit status is 1 for a bad command line or a device that cannot be opened or cleared, and 0 once
// reading has begun, however it ends.
int tool_logcat(const ToolCall& call) {
    bool dump = false, clear = false;
    std::string how = "threadtime";
    Filters filters;
    std::vector<std::string> filters_given;
    for (int i = 1; i < call.argc; i++) {
        std::string a = call.argv[i];
        if (a.size() > 1 && a[0] == '-') {
            for (size_t j = 1; j < a.size(); j++) {
                char o = a[j];
                if (o == 'd')
                    dump = true;
                else if (o == 'c')
                    clear = true;
                else if (o == 's')
                    filters.fallback = priority_rank('S');
                else if (o == 'v' || o == 'b') {
                    // The value is the rest of the word or, if that is empty, the next argument:
                    // "-dvtime" sets dump and then the time layout, as "-d -v time" does. The
                    // break below leaves the word, whose remaining letters were the value.
                    std::string value = a.substr(j + 1);
                    if (value.empty()) {
                        if (++i >= call.argc) return usage("an option needs a value");
                        value = call.argv[i];
                    }
                    if (o == 'b' && value != "main")
                        return usage(("no log buffer " + value).c_str());
                    if (o == 'v') {
                        static const char* const kFormats[] = {"threadtime", "brief",   "time",
                                                               "tag",        "process", "raw"};
                        bool known = false;
                        for (const char* f : kFormats) known = known || value == f;
                        if (!known) return usage(("unknown output format " + value).c_str());
                        how = value;
                    }
                    break;
                } else {
                    return usage(("unknown option -" + std::string(1, o)).c_str());
                }
            }
            continue;
        }
        filters_given.push_back(a);
    }
    // Filters are applied after all options, so "*:W" overrides -s even when it stands before it.
    for (const std::string& s : filters_given)
        if (!add_filter(s, &filters)) return usage(("bad filter " + s).c_str());

    if (clear) {
        int fd = open(kLogDevice, O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ioctl(fd, kLoggerFlushLog) != 0) {
            fprintf(stderr, "logcat: cannot clear %s: %s\n", kLogDevice, strerror(errno));
            return 1;
        }
        close(fd);
        return 0;
    }
    // Only a dump opens the device non-blocking; a following reader may wait in read.
    int fd = open(kLogDevice, O_RDONLY | O_CLOEXEC | (dump ? O_NONBLOCK : 0));
    if (fd < 0) {
        fprintf(stderr, "logcat: cannot open %s: %s\n", kLogDevice, strerror(errno));
        return 1;
    }
    std::string pending;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        pending.append(buf.data(), static_cast<size_t>(n));
        std::string out;
        size_t start = 0;
        // Handles complete lines only. A line cut off by the end of a read stays in pending and is
        // joined with the next block.
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = pending.substr(start, nl - start);
            Record r;
            if (!parse_record(line, &r)) {
                // Not a record the device made: shown as it is to an unfiltered reader.
                if (filters.fallback == 0 && filters.tags.empty()) out += line + "\n";
                continue;
            }
            if (filters.pass(r)) out += format(how, line, r);
        }
        pending.erase(0, start);
        if (!write_stdout(out)) break;
    }
    close(fd);
    return 0;
}

}  // namespace phonesim
