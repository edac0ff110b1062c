// phone-sim: the emulated phone at a prompt or driven by a script, and `phone-sim exec`
// to run any command inside a phone.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "host/phone.h"
#include "commands.h"
#include "exit_status.h"
#include "access/fleet/fleet.h"
#include "access/monkey/monkey.h"
#include "prompt.h"
#include "access/adb/server.h"
#include "access/web/server.h"

using phonesim::Phone;
using phonesim::PhoneOptions;
using phonesim::kExitCommandFailed;
using phonesim::kExitInterrupted;
using phonesim::kExitOk;
using phonesim::kExitPoweredOff;
using phonesim::kExitProgramEnded;
using phonesim::kExitUnavailable;
using phonesim::kExitUsage;

namespace {

// The longest command line read; a longer one is refused as a whole.
constexpr size_t kMaxLine = 1 << 20;

// The handler does nothing but set this flag; the loops below poll it, since little else may be
// done safely inside a signal handler.
volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: phone-sim [--profile NAME|FILE] [--root DIR] [--set KEY=VALUE]... [--arch ARCH]\n"
    "                 [--script FILE] [--quiet] [--adb PORT]\n"
    "       phone-sim serve [--port N] [--bind ADDR] [same options]\n"
    "       phone-sim exec [--profile NAME|FILE] [--root DIR] [--set KEY=VALUE]... [--arch ARCH]\n"
    "                      -- CMD [ARG...]\n"
    "       phone-sim monkey [--seconds N] [--seed S] [--rate R] [same options] (monkey --help)\n"
    "       phone-sim fleet N [--root DIR] [--adb-base PORT] [same options] (fleet --help)\n"
    "\n"
    "Boots the factory test on an emulated phone and takes commands one a line, from the\n"
    "script or from standard input (type \"help\" at the prompt). serve also shows the\n"
    "phone in a web browser (http://127.0.0.1:8754/ by default, or a free port when that\n"
    "one is taken). exec runs CMD inside a phone instead and exits with its status.\n"
    "--arch arm32 runs the 32-bit ARM build under qemu-arm (the same as --set arch=arm32).\n"
    "--adb PORT answers adb on 127.0.0.1:PORT (0: a free port), in every mode but exec.\n"
    "Exit status: 0 done, 1 a script command failed, 2 bad usage (arguments, profile),\n"
    "3 the phone powered off, 4 the program ended otherwise, 69 the machine could not\n"
    "run the phone (its sandbox, its root, a port taken), 130 interrupted.\n";

void error(const std::string& msg) { fprintf(stderr, "phone-sim: %s\n", msg.c_str()); }

// Lines of a script or of standard input, read in linear time whatever their length.
struct LineReader {
    int fd = -1;
    std::string pending;
    size_t scanned = 0;   // bytes of pending known to hold no line feed
    bool skipping = false;  // inside a line that was too long, up to its line feed
    // Counts lines handed out, including blank, comment and refused ones, so that an error can
    // name the line as an editor numbers it.
    unsigned long number = 0;
};

// Reads one line, noticing Ctrl-C and a program that ends while it waits. Returns 1
// with a line, 2 for a line over the limit (refused, its bytes dropped), 0 at end of
// input, -1 when it stopped waiting for another reason.
int read_line(LineReader* in, std::string* line, Phone& phone, bool serving) {
    for (;;) {
        // Starting at scanned skips bytes searched on earlier rounds; searching from 0 after each
        // read would make a long line cost quadratic time.
        size_t nl = in->pending.find('\n', in->scanned);
        if (nl != std::string::npos) {
            // The limit is inclusive: a line of exactly 1048576 bytes passes. The skipping test
            // catches a long line whose start was already dropped and whose remaining tail looks
            // short.
            bool too_long = in->skipping || nl > kMaxLine;
            *line = too_long ? std::string() : in->pending.substr(0, nl);
            // Whatever follows the line feed stays in pending, so one read may serve many calls,
            // and the next call can return a line without touching the descriptor.
            in->pending.erase(0, nl + 1);
            in->scanned = 0;
            in->skipping = false;
            in->number++;
            return too_long ? 2 : 1;
        }
        in->scanned = in->pending.size();
        // With no line feed found, pending is all one unfinished line. Dropping it here bounds the
        // memory used to about the limit plus one read buffer, however much arrives.
        if (in->pending.size() > kMaxLine) {
            // Keep nothing of a line that is refused anyway.
            in->skipping = true;
            in->pending.clear();
            in->scanned = 0;
        }
        // Looked at after the buffered lines, so a line already read is still returned when a stop
        // comes; run_commands tests g_stop itself before using it.
        if (g_stop || (!serving && !phone.running())) return -1;
        struct pollfd p = {in->fd, POLLIN, 0};
        // The timeout makes the loop come back to the test above at least every 200 ms on quiet
        // input, which is how the end of the program is noticed. A signal makes poll return -1 and
        // takes the same way round.
        int r = poll(&p, 1, 200);
        if (r <= 0) continue;
        char buf[65536];
        ssize_t got = read(in->fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // A read error is treated like end of input. A last line without a line feed still counts
        // as a line; the call after it finds pending empty and returns 0.
        if (got <= 0) {
            if (in->pending.empty() && !in->skipping) return 0;
            bool too_long = in->skipping;
            *line = in->pending;
            in->pending.clear();
            in->scanned = 0;
            in->skipping = false;
            in->number++;
            return too_long ? 2 : 1;
        }
        in->pending.append(buf, static_cast<size_t>(got));
    }
}

// bubblewrap's own complaint when it could not make the sandbox: the program never
// ran, so nothing it logged can be there.
bool sandbox_failed(Phone& phone, std::string* why) {
    // A log record proves that the program ran, so the sandbox had started and the wait below is
    // skipped.
    if (!phone.log_records().empty()) return false;
    // The end of the program can be seen before its standard error has been read out.
    if (!phone.wait_other_line("^bwrap: ", 2)) return false;
    for (const std::string& line : phone.other_lines())
        if (line.compare(0, 7, "bwrap: ") == 0) {
            *why = line;
            return true;
        }
    return false;
}

// The program ended on its own: says how, and gives phone-sim's exit status.
int report_end(Phone& phone) {
    // Asked first, because a sandbox that failed to start would otherwise be reported as a program
    // that ended, with status 4 instead of 69.
    if (std::string why; sandbox_failed(phone, &why)) {
        fprintf(stderr, "phone-sim: the phone's sandbox could not start (%s); "
                        "scripts/check-sandbox.sh tells why\n", why.c_str());
        return kExitUnavailable;
    }
    if (phone.powered_off()) {
        fprintf(stderr, "phone-sim: the phone powered off\n");
        return kExitPoweredOff;
    }
    fprintf(stderr, "phone-sim: the program ended (status %d)\n", phone.exit_status());
    return kExitProgramEnded;
}

// serving: the web page goes on when the program ends or input runs out, until quit
// or a signal.
// prompt: the terminal's line editor, or null for a script or piped input.
int run_commands(Phone& phone, int fd, phonesim::Prompt* prompt, bool serving) {
    const bool interactive = prompt != nullptr;
    LineReader in;
    in.fd = fd;
    std::string line;
    for (;;) {
        int got;
        if (prompt) {
            // The callback repeats the stop conditions of read_line above, so both sources of
            // lines give up for the same reasons and their results can share the code below.
            got = prompt->read_line(&line, [&] { return !g_stop && (serving || phone.running()); });
            if (got == 1) in.number++;
            // The prompt sets no length limit and keeps no count, so both are done here, and a
            // line that is too long becomes the same 2 that read_line returns.
            if (got == 1 && line.size() > kMaxLine) got = 2;
        } else {
            got = read_line(&in, &line, phone, serving);
        }
        // Comes before the test of got, because a signal also makes the readers return -1 and
        // would then be reported as the program's end.
        if (g_stop) return kExitInterrupted;
        if (got < 0) return report_end(phone);
        if (got == 0) {
            if (interactive) fputs("\n", stdout);
            fflush(stdout);
            // Running out of input is success for a script or a prompt, even with the phone still
            // running. When serving, the process sleeps until a signal, as the web page still
            // needs the phone.
            if (!serving) return kExitOk;
            while (!g_stop) pause();
            return kExitInterrupted;
        }
        // A new context for each line, so output, an error or quit from one command cannot leak
        // into the next.
        phonesim::CommandContext ctx(phone);
        ctx.interrupted = [] { return g_stop != 0; };
        bool ok;
        std::vector<std::string> words;
        if (got == 2) {
            ok = ctx.fail("line " + std::to_string(in.number) + " is longer than " +
                          std::to_string(kMaxLine) + " bytes");
        } else {
            size_t first = line.find_first_not_of(" \t\r");
            // A # starts a comment when it is the first character after blanks; later in a line it
            // is an ordinary character and reaches the command.
            if (first == std::string::npos || line[first] == '#') continue;
            if (!phonesim::split_command_line(line, &words))
                ok = ctx.fail("unterminated quote in: " + line);
            else
                ok = phone.command(ctx, words);
        }
        // Printed even when the command failed, and flushed so that a reader on a pipe gets each
        // answer before the next command runs.
        if (!ctx.out.empty()) {
            fwrite(ctx.out.data(), 1, ctx.out.size(), stdout);
            fflush(stdout);
        }
        if (!ok && !ctx.error.empty()) error(ctx.error);
        // The order of these four tests decides the exit status when several hold. A script
        // command that fails because the phone powered off gives 3, not 1, and a signal during any
        // command gives 130.
        if (g_stop) return kExitInterrupted;
        if (ctx.quit) return kExitOk;
        if (!serving && !phone.running()) return report_end(phone);
        // A script or piped input stops at its first failure, since later lines may depend on it.
        // At the prompt or when serving, the error is shown and the next line is read.
        if (!ok && !interactive && !serving) return kExitCommandFailed;
    }
}

struct Args {
    PhoneOptions options;
    std::string script;
    bool exec = false;
    bool serve = false;
    phonesim::WebOptions web;
    int adb_port = -1;  // -1: no adb endpoint
    bool help = false;
    std::vector<std::string> command;
};

bool parse_args(int argc, char** argv, Args* args) {
    int i = 1;
    // The mode word counts as one only in first place; after an option, "serve" is an unknown
    // argument.
    if (i < argc && strcmp(argv[i], "exec") == 0) {
        args->exec = true;
        i++;
    } else if (i < argc && strcmp(argv[i], "serve") == 0) {
        args->serve = true;
        i++;
    }
    args->options.echo_output = true;
    for (; i < argc; i++) {
        std::string a = argv[i];
        // Not taken in exec mode, where "exec ls --help" has to hand --help on to ls.
        if (!args->exec && (a == "--help" || a == "-h")) {
            args->help = true;
            return true;
        }
        // Captures i by reference, so taking a value also moves the outer loop past it. The value
        // may itself begin with a dash: "--script --quiet" names a script called --quiet.
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) {
                error(a + " needs a value");
                return false;
            }
            *out = argv[++i];
            return true;
        };
        if (a == "--profile") {
            if (!value(&args->options.profile)) return false;
        } else if (a == "--root") {
            if (!value(&args->options.root)) return false;
        } else if (a == "--set") {
            std::string kv;
            if (!value(&kv)) return false;
            args->options.overrides.push_back(kv);
        } else if (a == "--arch") {
            std::string arch;
            if (!value(&arch)) return false;
            // Goes into the same list as --set, in command-line order, so "--arch arm32" and
            // "--set arch=arm32" leave identical options.
            args->options.overrides.push_back("arch=" + arch);
        } else if (a == "--script" && !args->exec) {
            if (!value(&args->script)) return false;
        } else if ((a == "--port" || a == "--bind") && args->serve) {
            std::string v;
            if (!value(&v)) return false;
            if (a == "--bind") {
                // Checked while parsing, so an unusable address ends as a usage error before a
                // phone is booted.
                if (std::string why = phonesim::web_bind_problem(v); !why.empty()) {
                    error("--bind " + v + ": " + why);
                    return false;
                }
                args->web.bind = v;
                continue;
            }
            if (!phonesim::parse_int_arg(v, &args->web.port) || args->web.port < 0 ||
                args->web.port > 65535) {
                error("--port needs a number from 0 to 65535, not \"" + v + "\"");
                return false;
            }
            // Remembered apart from the number, which alone cannot tell a requested port from the
            // default.
            args->web.port_given = true;
        } else if (a == "--adb" && !args->exec) {
            std::string v;
            if (!value(&v)) return false;
            // Negative numbers are refused, so -1 in adb_port can only mean that the option was
            // not given.
            if (!phonesim::parse_int_arg(v, &args->adb_port) || args->adb_port < 0 ||
                args->adb_port > 65535) {
                error("--adb needs a port from 0 to 65535, not \"" + v + "\"");
                return false;
            }
            // A warning is printed but does not refuse the port; parsing goes on.
            const std::string warning =
                phonesim::adb_emulator_range_warning(args->adb_port, args->adb_port);
            if (!warning.empty()) error(warning);
        } else if (a == "--quiet" && !args->exec) {
            args->options.echo_output = false;
        } else if (args->exec && (a == "--" || a[0] != '-')) {
            // The first word without a leading dash, or whatever follows "--", starts the command.
            // The inner loop then takes all the rest, leaving i at argc, so options after it
            // belong to the command.
            if (a == "--") i++;
            for (; i < argc; i++) args->command.push_back(argv[i]);
        } else {
            error("unknown argument \"" + a + "\"");
            return false;
        }
    }
    if (args->exec && args->command.empty()) {
        error("exec needs a command");
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    // These two modes parse their own options; the shift by one makes the mode word their argv[0].
    if (argc > 1 && strcmp(argv[1], "monkey") == 0) return phonesim::monkey_main(argc - 1, argv + 1);
    if (argc > 1 && strcmp(argv[1], "fleet") == 0) return phonesim::fleet_main(argc - 1, argv + 1);
    Args args;
    if (!parse_args(argc, argv, &args)) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    if (args.help) {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    // Leaves before the script, signal and terminal setup below, none of which applies to a single
    // command.
    if (args.exec) {
        Phone phone(args.options);
        return phone.exec(args.command);
    }

    int fd = STDIN_FILENO;
    if (!args.script.empty()) {
        // Opened before the boot, so a mistyped script name fails at once as a usage error.
        fd = open(args.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error("cannot read script " + args.script + ": " + strerror(errno));
            return kExitUsage;
        }
    }
    struct sigaction sa;
    // The zeroed flags leave out SA_RESTART, so a signal interrupts a blocked read with EINTR and
    // g_stop is seen soon, instead of the call being resumed.
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // Writing to a closed pipe or socket then fails with an error instead of killing the process
    // before the phone is shut down.
    signal(SIGPIPE, SIG_IGN);

    // At a terminal the prompt edits lines and keeps its own line below the echoed log.
    std::unique_ptr<phonesim::Prompt> prompt;
    if (args.script.empty() && isatty(fd)) {
        prompt = std::make_unique<phonesim::Prompt>();
        phonesim::Prompt* p = prompt.get();
        // Holds a bare pointer, so the prompt must outlive the phone that calls this; it is
        // declared outside the block that holds the phone.
        args.options.echo = [p](const std::string& text) { p->print(text); };
    }
    int status;
    {
        Phone phone(args.options);
        // A refused profile is the caller's mistake and gives 2; any other failed boot is put down
        // to the machine and gives 69.
        if (!phone.boot()) return phone.profile_refused() ? kExitUsage : kExitUnavailable;
        phonesim::WebServer web;
        if (args.serve) {
            std::string err;
            if (!web.start(phone, args.web, &err)) {
                error(err);
                return kExitUnavailable;
            }
            // Asks the server for its port, as it may differ from the one in the options, for
            // example when 0 was given.
            printf("phone-sim: the phone is on %s\n",
                   phonesim::web_url(args.web.bind, web.port()).c_str());
            fflush(stdout);
        }
        phonesim::AdbServer adb(phone);
        if (args.adb_port >= 0) {
            std::string err;
            if (!adb.start(args.adb_port, &err)) {
                error(err);
                return kExitUnavailable;
            }
            fprintf(stderr, "phone-sim: adb on 127.0.0.1:%d\n", adb.port());
        }
        status = run_commands(phone, fd, prompt.get(), args.serve);
        // Both servers work on phone, so they are stopped while it still exists; the end of the
        // block then destroys it.
        adb.stop();
        web.stop();
    }
    if (fd != STDIN_FILENO) close(fd);
    return status;
}
