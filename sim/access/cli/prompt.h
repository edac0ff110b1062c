// phone-sim's prompt at a terminal: line editing and history (GNU readline), with the
// lines the phone echoes while the operator types printed above the prompt, which
// stays on its own line below them with the line being edited.
#pragma once

#include <functional>
#include <string>

namespace phonesim {

class Prompt {
public:
    Prompt();
    ~Prompt();
    Prompt(const Prompt&) = delete;
    Prompt& operator=(const Prompt&) = delete;

    // Prints echoed output: at once while no line is being read, else above the prompt
    // from the reading thread. Safe from any thread.
    void print(const std::string& text);

    // Reads one line at "phone> ". keep_waiting is asked five times a second and ends
    // the wait when it says false. Returns 1 with a line, 0 at end of input (Ctrl-D),
    // -1 when keep_waiting ended it.
    int read_line(std::string* line, const std::function<bool()>& keep_waiting);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace phonesim
