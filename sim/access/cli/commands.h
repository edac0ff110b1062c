// The emulated phone's commands: one table that the prompt, scripts, the Phone class
// and the web page all dispatch through. The phone adds its own commands (screen,
// waits, files, restart) and every device adds those it offers.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace phonesim {

class Phone;

// What a running command has to hand.
struct CommandContext {
    Phone& phone;
    std::string out;    // what the command prints (the prompt shows it on standard output)
    std::string error;  // why it failed, without the "phone-sim: " prefix
    bool quit = false;  // set by quit: the caller ends the session
    // Keys and taps go out at once rather than once the program waits for a key (the
    // monkey's, which come when they like).
    bool keys_at_once = false;
    // True once the caller wants waits to stop early (Ctrl-C, SIGTERM).
    std::function<bool()> interrupted = [] { return false; };

    explicit CommandContext(Phone& p) : phone(p) {}
    // Convenience for handlers: records the error and returns false.
    bool fail(const std::string& message) {
        error = message;
        return false;
    }
};

struct Command {
    std::string name;
    std::string args;  // the argument synopsis, "X1 Y1 X2 Y2 [MS]"
    std::string help;  // one line
    size_t min_args = 0;
    size_t max_args = 0;  // words after the name
    // args are the words after the name; returns false with ctx.error set.
    std::function<bool(CommandContext& ctx, const std::vector<std::string>& args)> run;
    // Whether the web page may run it: not the ones that write host files, end
    // phone-sim or only wait.
    bool remote = true;
};

// Runs around every command of the table, with the command found and its arguments;
// calls run (the command itself) and returns what it returns. The session recorder
// watches the operator's actions through it.
using CommandHook = std::function<bool(CommandContext& ctx, const Command& command,
                                       const std::vector<std::string>& args,
                                       const std::function<bool()>& run)>;

class CommandTable {
public:
    // A second command of one name is a programming error: the later one is ignored.
    void add(Command command);
    // Set while the table is made, before any command runs.
    void set_hook(CommandHook hook) { hook_ = std::move(hook); }
    const Command* find(const std::string& name) const;
    const std::vector<Command>& commands() const { return commands_; }
    // The help text: one line a command, its synopsis and help.
    std::string help() const;
    // Runs words[0] with the rest as its arguments; unknown names, a wrong number of
    // arguments and a failed command return false with ctx.error set.
    bool run(CommandContext& ctx, const std::vector<std::string>& words) const;

private:
    std::vector<Command> commands_;
    CommandHook hook_;
};

// The phone's own commands (screen, waits, files, restart, quit, help).
void add_phone_commands(CommandTable& table);

// Splits a command line into words as a shell does: quotes (" or ') group words; a
// backslash escapes any character outside quotes, only " and \ inside double quotes
// (before anything else it stays), nothing inside single quotes. Returns false for an
// unterminated quote.
bool split_command_line(const std::string& line, std::vector<std::string>* words);

// Argument parsers shared by the commands; false for anything but the whole word.
bool parse_int_arg(const std::string& word, int* out);
bool parse_seconds_arg(const std::string& word, double* out);

}  // namespace phonesim
