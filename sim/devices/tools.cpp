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
#include "devices/state_files.h"
#include "host/sandbox.h"
#include "inside/tools/tool.h"

#ifndef PHONESIM_TOOL
#define PHONESIM_TOOL "phonesim-tool"
#endif

namespace phonesim {

namespace {

constexpr const char TOOL_LOG[] = "tool-log";  // of the state directory

class Tools final : public Device {
public:
    const char* name() const override { return "tools"; }

    bool populate(const DeviceContext& ctx, std::string* error) override {
        state_ = ctx.state;
        // Each boot starts a new log; a restart keeps it.
        if (!make_phone_written_file(ctx, TOOL_LOG, error)) return false;
        if (!write_root_file(ctx.root, "system/bin/phonesim-tool", "", true, error)) return false;
        // A kept root has them; whatever else the phone left under a tool's name goes.
        for (const Tool* t = tool_table(); t->name; ++t)
            if (!link_in_root(ctx.root, "phonesim-tool", std::string("system/bin/") + t->name, error))
                return false;
        return true;
    }
    void sandbox_args(const DeviceContext& ctx, std::vector<std::string>* args) override {
        args->insert(args->end(), {"--ro-bind", PHONESIM_TOOL, "/system/bin/phonesim-tool"});
        bind_phone_written_file(ctx, TOOL_LOG, args);
    }
    std::vector<std::string> own_files() const override { return {"system/bin/phonesim-tool"}; }

    void add_commands(CommandTable& table) override {
        table.add({"tool-log", "[NAME]",
                   "print the calls of the phone's tools (or of one): MS NAME ARGS...", 0, 1,
                   [this](CommandContext& ctx, const std::vector<std::string>& a) {
                       std::string text, error;
                       if (!read_state_text(state_, TOOL_LOG, &text, &error))
                           return ctx.fail("tool-log: " + error);
                       ctx.out += tool_log_lines(text, a.empty() ? "" : a[0]);
                       return true;
                   }});
    }

private:
    std::string state_;
};

}  // namespace

std::unique_ptr<Device> make_tools_device() { return std::make_unique<Tools>(); }

}  // namespace phonesim
