#include "prompt.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// readline's header needs stdio's FILE first.
#include <readline/history.h>
#include <readline/readline.h>

#include <mutex>
#include <vector>

namespace phonesim {

namespace {

// readline hands a finished line to a plain function: it lands here for the one
// read_line that is waiting.
bool g_line_done = false;
char* g_line = nullptr;

void on_line(char* line) {
    g_line_done = true;
    g_line = line;
    // The next line is not read before read_line installs the handler again.
    rl_callback_handler_remove();
}

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

struct Prompt::Impl {
    std::mutex mu;
    bool reading = false;  // a line is being edited: only the reading thread may print
    std::string pending;   // echoed while reading, printed above the prompt
    int wake[2] = {-1, -1};

    // The reading thread's: moves the edited line out of the way, prints what came,
    // and draws the prompt and the line again below it.
    void flush_above_prompt() {
        char drain[256];
        while (read(wake[0], drain, sizeof drain) > 0) {
        }
        std::string text;
        {
            std::lock_guard<std::mutex> lock(mu);
            text.swap(pending);
        }
        if (text.empty()) return;
        rl_clear_visible_line();
        write_all(STDERR_FILENO, text);
        rl_on_new_line();
        rl_redisplay();
    }
};

Prompt::Prompt() : impl_(new Impl) {
    if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
    // Ctrl-C stays phone-sim's own: it ends the session as it does without a terminal.
    rl_catch_signals = 0;
    rl_catch_sigwinch = 1;
    using_history();
}

Prompt::~Prompt() {
    for (int fd : impl_->wake)
        if (fd >= 0) close(fd);
    delete impl_;
}

void Prompt::print(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        if (impl_->reading) {
            impl_->pending += text;
            if (impl_->wake[1] >= 0) (void)!write(impl_->wake[1], "", 1);
            return;
        }
    }
    write_all(STDERR_FILENO, text);
}

int Prompt::read_line(std::string* line, const std::function<bool()>& keep_waiting) {
    g_line_done = false;
    g_line = nullptr;
    // Reading first: from here on echoed lines wait for the prompt to make room.
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->reading = true;
    }
    rl_callback_handler_install("phone> ", on_line);
    int result = -1;
    for (;;) {
        impl_->flush_above_prompt();
        if (!keep_waiting()) break;
        struct pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
        int r = poll(p, impl_->wake[0] >= 0 ? 2 : 1, 200);
        if (r <= 0) continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            rl_callback_read_char();
            if (g_line_done) {
                result = g_line ? 1 : 0;
                break;
            }
        }
    }
    if (!g_line_done) {
        // Leave the terminal as it was found, on a fresh line.
        rl_callback_handler_remove();
        write_all(STDOUT_FILENO, "\n");
    }
    if (result == 1) {
        *line = g_line;
        if (!line->empty()) add_history(g_line);
    }
    free(g_line);
    g_line = nullptr;
    std::string rest;
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->reading = false;
        rest.swap(impl_->pending);
    }
    write_all(STDERR_FILENO, rest);
    return result;
}

}  // namespace phonesim
