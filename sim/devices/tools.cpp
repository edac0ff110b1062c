// The phone's command-line tools: /system/bin names every tool of sim/inside/tools under its
// own name, as links to the one program that is all of them, and each call the
// program makes is in the tool log.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "access/cli/commands.h"
#include "devices/devices.h"
#include "host/phone.h"
#include "host/sandbox.h"
#include "inside/tools/tool.h"

#ifndef PHONESIM_TOOL
#define PHONESIM_TOOL "phonesim-tool"
#endif

namespace phonesim {

namespace {

constexpr const char TOOL_LOG[] = "dev/.phonesim/tool-log";

class Tools final : public Device {
public:
    const char* name() const override { return "tools"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        root_ = ctx.root;
        // Each boot starts a new log; a restart keeps it.
        if (!write_root_file(ctx.root, TOOL_LOG, "", false, error)) return false;
        if (!write_root_file(ctx.root, "system/bin/phonesim-tool", "", true, error)) return false;
        for (const Tool* t = tool_table(); t->name; ++t) {
            std::string link = ctx.root + "/system/bin/" + t->name;
            struct stat st;
            if (lstat(link.c_str(), &st) == 0) continue;  // a kept root has them
            if (symlink("phonesim-tool", link.c_str()) != 0) {
                *error = "cannot link " + link + ": " + strerror(errno);
                return false;
            }
        }
        return true;
    }
    void sandbox_args(const DeviceContext&, std::vector<std::string>* args) override {
        args->insert(args->end(), {"--ro-bind", PHONESIM_TOOL, "/system/bin/phonesim-tool"});
    }
    std::vector<std::string> own_files() const override {
        return {TOOL_LOG, "system/bin/phonesim-tool"};
    }

    void add_commands(CommandTable& table) override {
        table.add({"tool-log", "[NAME]",
                   "print the calls of the phone's tools (or of one): MS NAME ARGS...", 0, 1,
                   [this](CommandContext& ctx, const std::vector<std::string>& a) {
                       std::string error;
                       int fd = open_in_root(root_, TOOL_LOG, O_RDONLY, &error);
                       if (fd < 0) return ctx.fail("tool-log: " + error);
                       std::string text;
                       char buf[4096];
                       for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
                       ::close(fd);
                       for (size_t start = 0; start < text.size();) {
                           size_t nl = text.find('\n', start);
                           if (nl == std::string::npos) nl = text.size();
                           std::string line = text.substr(start, nl - start);
                           start = nl + 1;
                           size_t sp = line.find(' ');
                           std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
                           std::string name = rest.substr(0, rest.find(' '));
                           if (a.empty() || name == a[0]) ctx.out += line + "\n";
                       }
                       return true;
                   }});
    }

private:
    std::string root_;
};

}  // namespace

std::unique_ptr<Device> make_tools_device() { return std::make_unique<Tools>(); }

}  // namespace phonesim
