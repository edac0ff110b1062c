/*
 * Keeps commands in the order they were added, finds and runs them by name, and turns typed text
 * into the values they take. A typed line goes through split_command_line to become words; run
 * takes the first as the name, checks how many follow and calls the command's function, through
 * the hook when one is set. A refusal by run returns false with its message in the context, while
 * the splitter and the two number parsers just return false and leave the wording to their caller.
 */
#include "commands.h"

#include <errno.h>
#include <stdlib.h>

namespace phonesim {

void CommandTable::add(Command command) {
    if (find(command.name)) return;
    commands_.push_back(std::move(command));
}

// The pointer leads into commands_, so a later add may move the vector's storage and leave it
// dangling.
const Command* CommandTable::find(const std::string& name) const {
    for (const Command& c : commands_)
        if (c.name == name) return &c;
    return nullptr;
}

std::string CommandTable::help() const {
    std::string text;
    for (const Command& c : commands_) {
        std::string synopsis = c.name + (c.args.empty() ? "" : " " + c.args);
        // Helps line up in column 33; a synopsis of 32 characters or more gets two spaces instead.
        if (synopsis.size() < 32) synopsis.resize(32, ' ');
        else synopsis += "  ";
        text += synopsis + c.help + "\n";
    }
    text += "Arguments may be quoted with \" or ' as in a shell: a backslash escapes any character\n"
            "outside quotes, only \" and \\ inside double quotes, nothing inside single quotes.\n";
    return text;
}

bool CommandTable::run(CommandContext& ctx, const std::vector<std::string>& words) const {
    if (words.empty()) return ctx.fail("no command");
    const Command* c = find(words[0]);
    if (!c) return ctx.fail("unknown command \"" + words[0] + "\" (try \"help\")");
    size_t n = words.size() - 1;
    if (n < c->min_args || n > c->max_args)
        return ctx.fail("usage: " + c->name + (c->args.empty() ? "" : " " + c->args));
    std::vector<std::string> args(words.begin() + 1, words.end());
    // The lambda holds args and c by reference, so a hook has to call it before returning, not
    // keep it.
    if (hook_) return hook_(ctx, *c, args, [&] { return c->run(ctx, args); });
    return c->run(ctx, args);
}

bool split_command_line(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quote) {
            if (c == quote) quote = 0;
            // As in a shell: inside double quotes a backslash escapes only what the
            // quoting needs (a quote, a backslash) and is kept before anything else, so
            // a regex's \( or \d arrives whole.
            else if (c == '\\' && quote == '"' && i + 1 < line.size() &&
                     (line[i + 1] == '"' || line[i + 1] == '\\'))
                word += line[++i];
            else word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            // Set by the quote itself, so "" yields an empty word.
            in_word = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            in_word = true;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) words->push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) return false;
    if (in_word) words->push_back(word);
    return true;
}

bool parse_int_arg(const std::string& s, int* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    // *end refuses "12x"; ERANGE in errno catches overflow of long, hence its reset above.
    if (*end || errno || v < -2147483647L || v > 2147483647L) return false;
    *out = static_cast<int>(v);
    return true;
}

bool parse_seconds_arg(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    // Written as !(v >= 0) so that "nan", which fails every comparison, is refused too.
    if (*end || !(v >= 0) || v > 86400) return false;
    *out = v;
    return true;
}

}  // namespace phonesim
