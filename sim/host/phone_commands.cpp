// The phone's own commands: the screen, the waits, files of the phone root, restart,
// quit and help. The devices add theirs beside them.
#include <stdio.h>

#include <chrono>
#include <thread>

#include "access/cli/commands.h"
#include "pattern.h"
#include "phone.h"
#include "sandbox.h"

namespace phonesim {

namespace {

constexpr double kDefaultLogWait = 10;
constexpr double kDefaultTextWait = 5;
constexpr double kFirstFrameWait = 3;
// Waits run in slices so that an interrupt and a program that ends are noticed promptly.
constexpr double kSlice = 0.25;

using Clock = std::chrono::steady_clock;

// Runs wait(slice) until it succeeds, the time is up, the program ends or the caller
// interrupts.
template <typename Wait>
bool sliced_wait(CommandContext& ctx, double seconds, Wait wait) {
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds));
    for (;;) {
        double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left < 0) left = 0;
        bool ended = !ctx.phone.running();
        if (wait(left < kSlice ? left : kSlice)) return true;
        if (ended || ctx.interrupted() || left <= 0) return false;
    }
}

bool check_regex(CommandContext& ctx, const std::string& pattern) {
    std::regex check;
    std::string error;
    return compile_pattern(pattern, &check, &error) || ctx.fail(error);
}

void print_runs(CommandContext& ctx, const std::vector<TextRun>& runs) {
    for (const TextRun& run : runs) ctx.out += format_text_run(run) + "\n";
}

bool wait_command(CommandContext& ctx, const std::vector<std::string>& a, bool log) {
    double seconds = log ? kDefaultLogWait : kDefaultTextWait;
    if (a.size() == 2 && !parse_seconds_arg(a[1], &seconds))
        return ctx.fail(log ? "usage: wait-log REGEX [SECONDS]" : "usage: wait-text REGEX [SECONDS]");
    // A pattern that does not compile fails once here, not again at every slice.
    if (!check_regex(ctx, a[0])) return false;
    // Every slice of a text wait goes on from the frame the one before stopped at, so a
    // frame up for a moment between two slices is seen as well.
    uint64_t next_frame = 0;
    std::vector<TextRun> frame;
    bool ok = sliced_wait(ctx, seconds, [&](double slice) {
        return log ? ctx.phone.wait_log(a[0], slice)
                   : ctx.phone.wait_text(a[0], slice, &frame, &next_frame);
    });
    // The frame that matched, which may be gone already.
    if (ok && !log) print_runs(ctx, frame);
    if (!ok && !ctx.interrupted())
        ctx.fail(std::string(log ? "no log record" : "no text on the screen") + " matched \"" +
                 a[0] + "\"" + (ctx.phone.running() ? "" : " before the program ended"));
    return ok;
}

}  // namespace

void add_phone_commands(CommandTable& table) {
    auto local = [&table](Command c) {
        c.remote = false;
        table.add(std::move(c));
    };
    local({"shot", "FILE", "save the screen as PNG (after the first frame, up to 3 s)", 1, 1,
               [](CommandContext& ctx, const std::vector<std::string>& a) {
                   // Right after boot the display may not be up yet: the program pans once
                   // when it opens the framebuffer and again with its first frame. The check
                   // is close, so that a shot taken at start-up shows that first frame.
                   sliced_wait(ctx, kFirstFrameWait, [&](double slice) {
                       if (ctx.phone.pan_count() >= 2) return true;
                       std::this_thread::sleep_for(
                           std::chrono::duration<double>(slice < 0.001 ? slice : 0.001));
                       return false;
                   });
                   std::string error;
                   Image image = ctx.phone.screen();
                   if (image.width == 0) return ctx.fail("no screen to take: the phone has no framebuffer");
                   if (!write_png(image, a[0], &error)) return ctx.fail(error);
                   return true;
               }});
    table.add({"text", "", "print the text on the screen (ROW COL #RRGGBB TEXT, @X,Y in the bars)", 0, 0,
               [](CommandContext& ctx, const std::vector<std::string>&) {
                   print_runs(ctx, ctx.phone.text());
                   return true;
               }});
    table.add({"last-text", "", "print the text of the frame shown before the one on display", 0, 0,
               [](CommandContext& ctx, const std::vector<std::string>&) {
                   print_runs(ctx, ctx.phone.last_text());
                   return true;
               }});
    local({"wait-text", "REGEX [SECONDS]",
               "wait for text in the frame on display or any after it, however brief, and print "
               "the frame that matched (default 5 s)", 1, 2,
               [](CommandContext& ctx, const std::vector<std::string>& a) {
                   return wait_command(ctx, a, false);
               }});
    local({"wait-log", "REGEX [SECONDS]",
               "wait for a log record after the last one matched (default 10 s)", 1, 2,
               [](CommandContext& ctx, const std::vector<std::string>& a) {
                   return wait_command(ctx, a, true);
               }});
    local({"wait-key", "[SECONDS]",
           "wait until the program waits for a key: its menu or prompt is drawn and its key "
           "queue emptied (default 10 s)",
           0, 1, [](CommandContext& ctx, const std::vector<std::string>& a) {
               double seconds = kDefaultLogWait;
               if (a.size() == 1 && !parse_seconds_arg(a[0], &seconds))
                   return ctx.fail("usage: wait-key [SECONDS]");
               if (ctx.phone.wait_key_wait(seconds, ctx.interrupted)) return true;
               char why[96];
               snprintf(why, sizeof why, "the program did not wait for a key within %g s", seconds);
               return ctx.fail(ctx.interrupted() ? "wait-key: interrupted" : why);
           }});
    local({"sleep", "SECONDS", "wait", 1, 1,
               [](CommandContext& ctx, const std::vector<std::string>& a) {
                   double seconds = 0;
                   if (!parse_seconds_arg(a[0], &seconds)) return ctx.fail("usage: sleep SECONDS");
                   sliced_wait(ctx, seconds, [](double slice) {
                       std::this_thread::sleep_for(std::chrono::duration<double>(slice));
                       return false;
                   });
                   return true;
               }});
    table.add({"set", "PATH VALUE...", "write VALUE and a line feed to PATH in the phone root", 2,
               SIZE_MAX, [](CommandContext& ctx, const std::vector<std::string>& a) {
                   if (ctx.phone.is_own_file(a[0]))
                       return ctx.fail("set: " + a[0] +
                                       " belongs to the emulated phone itself; use its device's "
                                       "commands instead");
                   std::string value;
                   for (size_t i = 1; i < a.size(); i++) value += (i > 1 ? " " : "") + a[i];
                   std::string err;
                   if (!write_root_file(ctx.phone.root(), a[0], value + "\n", false, &err))
                       return ctx.fail("set: " + err);
                   return true;
               }});
    table.add({"restart", "", "end the program as a kill would and start it again", 0, 0,
               [](CommandContext& ctx, const std::vector<std::string>&) {
                   if (!ctx.phone.restart()) return ctx.fail("restart: the program did not start");
                   return true;
               }});
    local({"quit", "", "end the program and leave", 0, 0,
               [](CommandContext& ctx, const std::vector<std::string>&) {
                   ctx.quit = true;
                   return true;
               }});
    table.add({"help", "", "list the commands", 0, 0,
               [](CommandContext& ctx, const std::vector<std::string>&) {
                   ctx.out += ctx.phone.commands().help();
                   return true;
               }});
}

}  // namespace phonesim
