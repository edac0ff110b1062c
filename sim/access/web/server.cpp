// The web page's server, on cpp-httplib. The page is static files compiled into
// phone-sim; everything live goes through a few JSON endpoints and one event stream:
//
//   GET  /api/info       the phone: screen size, virtual keys, commands, state
//   GET  /api/events     server-sent events: "frame" (a PNG, base64) at every pan,
//                        "log" (one record), "state" (running, powered off);
//                        ?log=N starts the log at record N instead of the newest
//   GET  /api/text       the screen reader's runs of the current screen
//   GET  /api/verdicts   the rows of the phone's result database
//   GET  /api/records    the newest runs the program recorded there, newest first
//   GET  /screen.png     the screen as PNG
//   POST /api/command    one command line of the command table (text body)
//   POST /api/power      "restart" (the program) or "on" (after power-off)
//   POST /api/replay     a recording uploaded (the body), played by the table's
//                        replay-data into the query's node at its speed
#include "server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <httplib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "access/cli/commands.h"
#include "access/recordings/replay.h"
#include "host/phone.h"
#include "host/verdict_file.h"
#include "assets.h"
#include "connections.h"

namespace phonesim {

namespace {

constexpr size_t MAX_BODY = 4096;
constexpr double EVENT_SLICE = 0.05;  // how often a quiet event stream looks again
constexpr int KEEPALIVE_SLICES = 200;
constexpr int kThumbWidth = 160;  // the wall's pictures, in pixels across

std::string body_too_large() {
    return "the request's body is too large: a recording is at most " +
           std::to_string(kMaxRecordingUpload / 1024) + " KiB, a command one line of " +
           std::to_string(MAX_BODY) + " bytes";
}

std::string base64(const std::string& in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (static_cast<uint8_t>(in[i]) << 16) | (static_cast<uint8_t>(in[i + 1]) << 8) |
                     static_cast<uint8_t>(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out += table[(v >> k) & 63];
    }
    if (i < in.size()) {
        uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Texts of the program and of the commands (log records, a request's own words) need
// not be UTF-8; what is not comes out as U+FFFD rather than failing the answer.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

WebReply error_reply(int status, const std::string& message) {
    return {status, json_text({{"ok", false}, {"error", message}})};
}

void reply(httplib::Response& res, const WebReply& r) {
    res.status = r.status;
    res.set_content(r.json, "application/json");
}

void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    reply(res, {status, json_text(body)});
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
    reply(res, error_reply(status, message));
}

// A body the page sent: bounded, one line of text.
bool read_line_body(const std::string& body, WebReply* refused) {
    if (body.empty() || body.size() > MAX_BODY) {
        *refused = error_reply(
            400, "the body must be one line of 1 to " + std::to_string(MAX_BODY) + " bytes");
        return false;
    }
    for (char c : body) {
        if (c == '\0' || c == '\n' || c == '\r') {
            *refused = error_reply(400, "the body must be one line of text");
            return false;
        }
    }
    return true;
}

// The virtual keys of the touch panel, from its board file's text.
nlohmann::json virtual_keys(const Profile& profile) {
    nlohmann::json keys = nlohmann::json::array();
    for (const InputDeviceProfile& d : profile.input) {
        if (d.kind != "touch" || !d.has_virtual_keys) continue;
        std::vector<long> fields;
        std::string text = d.virtual_keys;
        for (size_t i = 0; i <= text.size();) {
            size_t j = text.find_first_of(":\n", i);
            if (j == std::string::npos) j = text.size();
            std::string field = text.substr(i, j - i);
            if (!field.empty()) fields.push_back(strtol(field.c_str(), nullptr, 0));
            i = j + 1;
        }
        for (size_t k = 0; k + 5 < fields.size(); k += 6)
            keys.push_back({{"code", fields[k + 1]},
                            {"x", fields[k + 2]},
                            {"y", fields[k + 3]},
                            {"w", fields[k + 4]},
                            {"h", fields[k + 5]}});
    }
    return keys;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ip_literal(const std::string& name) {
    unsigned char addr[16];
    return inet_pton(AF_INET, name.c_str(), addr) == 1 ||
           inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// The name of a Host header without its port ("[::1]:80" is "::1"); false for what is
// no host[:port].
bool host_name(const std::string& host, std::string* name) {
    std::string port;
    if (!host.empty() && host[0] == '[') {
        size_t close = host.find(']');
        if (close == std::string::npos) return false;
        *name = host.substr(1, close - 1);
        port = host.substr(close + 1);
    } else {
        size_t colon = host.find(':');
        *name = host.substr(0, colon);
        if (colon != std::string::npos) port = host.substr(colon);
    }
    if (!port.empty() && (port[0] != ':' || port.size() < 2 ||
                          port.find_first_not_of("0123456789", 1) != std::string::npos))
        return false;
    *name = lower(*name);
    return !name->empty();
}


// The rows of a phone's result database, read from a private copy: SQLite never opens
// a file (or a journal) the phone made. None before the program has made the file.
bool verdict_rows(const std::string& root, nlohmann::json* rows, std::string* error) {
    std::vector<VerdictRow> found;
    *rows = nlohmann::json::array();
    if (!read_verdict_rows(root, &found, error)) return false;
    for (const VerdictRow& r : found)
        rows->push_back({{"id", r.id}, {"name", r.name}, {"value", r.value}});
    return true;
}

// The title bar's text: the name of the test (or menu) on screen.
std::string screen_title(Phone& phone) {
    std::string title;
    for (const TextRun& r : phone.text())
        if (!r.on_grid && r.y < 70) title += (title.empty() ? "" : " ") + r.text;
    return title;
}

}  // namespace

Image web_thumbnail(const Image& image, int width) {
    // Whole steps of the source, each thumbnail pixel the mean of its box, so thin
    // strokes of the text still show.
    const int step = std::max(1, (image.width + width - 1) / std::max(1, width));
    Image out;
    out.width = image.width / step;
    out.height = image.height / step;
    out.rgb.resize(static_cast<size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; y++)
        for (int x = 0; x < out.width; x++) {
            uint32_t r = 0, g = 0, b = 0;
            for (int dy = 0; dy < step; dy++)
                for (int dx = 0; dx < step; dx++) {
                    const uint32_t p = image.at(x * step + dx, y * step + dy);
                    r += p >> 16 & 0xFF;
                    g += p >> 8 & 0xFF;
                    b += p & 0xFF;
                }
            const uint32_t n = static_cast<uint32_t>(step * step);
            out.rgb[static_cast<size_t>(y) * out.width + x] = (r / n) << 16 | (g / n) << 8 | b / n;
        }
    return out;
}

std::string web_url(const std::string& bind, int port) {
    const bool v6 = bind.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + bind + "]" : bind) + ":" + std::to_string(port) + "/";
}

std::string web_refusal(const std::string& bind, const std::string& method, const std::string& host,
                        const std::string& origin, const std::string& fetch_site) {
    std::string name;
    const bool wildcard = bind.empty() || bind == "0.0.0.0" || bind == "::";
    const std::string served = wildcard ? "an address of this machine" : bind;
    if (!host_name(host, &name) ||
        !(name == "localhost" || name == lower(bind) || (wildcard && ip_literal(name))))
        return "the Host \"" + host + "\" is not this phone's address (" + served +
               " or localhost): refused";
    if (method == "GET" || method == "HEAD" || method == "OPTIONS") return "";
    if (origin.empty()) {
        if (fetch_site.empty() || fetch_site == "same-origin" || fetch_site == "none") return "";
        return "a request from another site may not change the phone: refused";
    }
    if (lower(origin) != "http://" + lower(host))
        return "a request from \"" + origin +
               "\" may not change the phone, only the page's own: refused";
    return "";
}

WebReply web_command(Phone& phone, const std::string& body,
                     const std::function<bool()>& interrupted, bool keys_at_once) {
    WebReply refused;
    if (!read_line_body(body, &refused)) return refused;
    std::vector<std::string> words;
    if (!split_command_line(body, &words) || words.empty())
        return error_reply(400, "not a command line: " + body);
    const Command* c = phone.commands().find(words[0]);
    if (!c) return error_reply(400, "unknown command \"" + words[0] + "\"");
    if (!c->remote) return error_reply(403, "\"" + words[0] + "\" is for the prompt only");
    CommandContext ctx(phone);
    ctx.interrupted = interrupted;
    ctx.keys_at_once = keys_at_once;
    bool ok = phone.command(ctx, words);
    return {ok ? 200 : 400, json_text({{"ok", ok}, {"out", ctx.out}, {"error", ctx.error}})};
}

std::string web_log_data(const std::string& record) {
    return json_text(record);
}

// A phone the server shows. A fleet's phones each have a page of their own under
// /phone/N/; the wall at / shows them all.
struct WebServer::Site {
    WebPhone info;
    Phone* phone = nullptr;
    // Every stream sends the same frame: it is encoded once for all of them.
    std::mutex frame_lock;
    uint64_t frame_shown = ~uint64_t{0};
    std::string frame_base64;
    // The wall's picture of the frame, encoded apart so that the wall never waits on
    // (or delays) the phone's own page.
    std::mutex thumb_lock;
    unsigned thumb_count = ~0u;
    std::string thumb_base64;

    // The frame of that serial, as the event's data; false before the first pan.
    bool frame(uint64_t serial, std::string* data) {
        if (serial == 0) return false;
        std::lock_guard<std::mutex> lock(frame_lock);
        if (serial != frame_shown) {
            std::string png, error;
            if (!encode_png(phone->screen(), &png, &error)) return false;
            frame_shown = serial;
            frame_base64 = base64(png);
        }
        *data = frame_base64;
        return true;
    }
    bool thumb(unsigned count, std::string* data) {
        if (count == 0) return false;
        std::lock_guard<std::mutex> lock(thumb_lock);
        if (count != thumb_count) {
            std::string png, error;
            if (!encode_png(web_thumbnail(phone->screen(), kThumbWidth), &png, &error))
                return false;
            thumb_count = count;
            thumb_base64 = base64(png);
        }
        *data = thumb_base64;
        return true;
    }
};

struct WebServer::Impl {
    Phone* phone = nullptr;  // the first phone's
    std::vector<std::unique_ptr<Site>> sites;
    bool fleet = false;
    WebConnections connections;
    WebHttpServer server{connections};
    std::thread thread;
    int port = 0;
    std::string bind;
    std::atomic<bool> stopping{false};
    std::unique_ptr<WebWorkers> workers;

    void routes();
    void wall_routes();
    // The phone a request is for: the only one, or the fleet's phone its path names.
    Site* site_of(const httplib::Request& req) {
        if (!fleet) return sites[0].get();
        if (req.matches.size() < 2) return nullptr;
        int index = -1;
        if (!parse_int_arg(req.matches[1].str(), &index) || index < 0 ||
            static_cast<size_t>(index) >= sites.size())
            return nullptr;
        return sites[static_cast<size_t>(index)].get();
    }
    static nlohmann::json state(Phone* phone) {
        return {{"running", phone->running()}, {"powered_off", phone->powered_off()}};
    }
};

void WebServer::Impl::routes() {
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        const std::string why =
            web_refusal(bind, req.method, req.get_header_value("Host"),
                        req.get_header_value("Origin"), req.get_header_value("Sec-Fetch-Site"));
        if (why.empty()) return httplib::Server::HandlerResponse::Unhandled;
        reply_error(res, 403, why);
        return httplib::Server::HandlerResponse::Handled;
    });

    // A fleet's phone N has its page under /phone/N/ (the page asks for its data by
    // relative paths); the wall takes /.
    const std::string pre = fleet ? R"(/phone/(\d+))" : "";
    for (const WebAsset* a = web_assets(); a->path; ++a) {
        std::string path = a->path;
        const WebAsset* asset = a;
        const auto serve = [asset](const httplib::Request&, httplib::Response& res) {
            res.set_content(asset->data, asset->size, asset->type);
        };
        if (path == "/index.html") path = pre + "/";
        if (path == "/wall.html" && fleet) path = "/";
        server.Get(path, serve);
    }
    if (fleet) {
        server.Get(pre, [this](const httplib::Request& req, httplib::Response& res) {
            if (!site_of(req)) return reply_error(res, 404, "no such phone");
            res.set_redirect(req.path + "/");
        });
    }
    wall_routes();

    server.Get(pre + "/api/info", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        Phone* phone = site->phone;
        const Profile& p = phone->profile();
        nlohmann::json commands = nlohmann::json::array();
        for (const Command& c : phone->commands().commands())
            commands.push_back(
                {{"name", c.name}, {"args", c.args}, {"help", c.help}, {"remote", c.remote}});
        nlohmann::json info = {{"profile", p.name},    {"xres", p.xres},
                               {"yres", p.yres},       {"virtual_keys", virtual_keys(p)},
                               {"commands", commands}, {"state", state(phone)}};
        reply_json(res, 200, info);
    });

    server.Get(pre + "/screen.png", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        Phone* phone = site->phone;
        std::string png, error;
        if (!encode_png(phone->screen(), &png, &error)) return reply_error(res, 404, error);
        res.set_content(png, "image/png");
    });

    server.Get(pre + "/api/text", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        Phone* phone = site->phone;
        nlohmann::json runs = nlohmann::json::array();
        for (const TextRun& r : phone->text()) {
            char color[8];
            snprintf(color, sizeof color, "#%06X", r.color & 0xFFFFFF);
            runs.push_back({{"row", r.row},
                            {"col", r.col},
                            {"on_grid", r.on_grid},
                            {"x", r.x},
                            {"y", r.y},
                            {"color", color},
                            {"text", r.text}});
        }
        reply_json(res, 200, runs);
    });

    server.Get(pre + "/api/verdicts", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        nlohmann::json rows;
        std::string error;
        if (!verdict_rows(site->phone->root(), &rows, &error)) return reply_error(res, 500, error);
        reply_json(res, 200, rows);
    });

    server.Get(pre + "/api/records", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        // From a private copy, as the verdicts: a file without records has none.
        std::vector<RunRecordRow> found;
        std::string error;
        if (!read_run_records(site->phone->root(), 50, &found, &error))
            return reply_error(res, 500, error);
        nlohmann::json runs = nlohmann::json::array();
        for (const RunRecordRow& r : found) {
            nlohmann::json measured = nlohmann::json::parse(r.measurements, nullptr, false);
            if (!measured.is_array()) measured = nlohmann::json::array();
            runs.push_back({{"seq", r.seq},
                            {"boot", r.boot},
                            {"serial", r.serial},
                            {"test", r.test},
                            {"source", r.source},
                            {"verdict", r.verdict},
                            {"started_ms", r.started_ms},
                            {"ended_ms", r.ended_ms},
                            {"measurements", measured}});
        }
        reply_json(res, 200, runs);
    });

    server.Post(pre + "/api/command", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        Phone* phone = site->phone;
        WebReply r;
        workers->run(
            [&] { r = web_command(*phone, req.body, [this] { return stopping.load(); }); });
        reply(res, r);
    });

    server.Post(pre + "/api/replay", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        Phone* phone = site->phone;
        if (req.body.empty() || req.body.size() > kMaxRecordingUpload)
            return reply_error(res, 400,
                               "a recording of 1 byte to " + std::to_string(kMaxRecordingUpload / 1024) +
                                   " KiB is uploaded as the body");
        // The query's words are plain: a node name and a number.
        const std::string node = req.get_param_value("node"), speed = req.get_param_value("speed");
        for (const std::string* word : {&node, &speed})
            for (char c : *word)
                if (!isalnum(static_cast<unsigned char>(c)) && !strchr("._/-", c))
                    return reply_error(res, 400, "node and speed are plain words, not \"" + *word + "\"");
        std::vector<std::string> words{"replay-data", base64(req.body)};
        if (!node.empty()) words.push_back(node);
        if (!speed.empty()) {
            words.push_back("--speed");
            words.push_back(speed);
        }
        CommandContext ctx(*phone);
        ctx.interrupted = [this] { return stopping.load(); };
        bool ok = phone->command(ctx, words);
        reply_json(res, ok ? 200 : 400, {{"ok", ok}, {"out", ctx.out}, {"error", ctx.error}});
    });

    server.Post(pre + "/api/power", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        Phone* phone = site->phone;
        const std::string& what = req.body;
        WebReply refused;
        if (!read_line_body(what, &refused)) return reply(res, refused);
        if (what != "restart" && what != "on")
            return reply_error(res, 400, "power: \"restart\" or \"on\", not \"" + what + "\"");
        bool ok = false;
        workers->run([&] { ok = what == "restart" ? phone->restart() : phone->boot(); });
        reply_json(res, ok ? 200 : 500, {{"ok", ok}, {"state", state(phone)}});
    });

    server.Get(pre + "/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        Site* site = site_of(req);
        if (!site) return reply_error(res, 404, "no such phone");
        Phone* phone = site->phone;
        if (!connections.take_stream()) {
            return reply_error(res, 503,
                               "too many event streams (" +
                                   std::to_string(connections.limits().streams) +
                                   " at once): close a tab of the page");
        }
        // Given back when the response ends, whether the stream ran or not.
        std::shared_ptr<void> stream_slot(nullptr, [this](void*) { connections.give_stream(); });
        size_t log_next = phone->log_records().size();
        // A page coming back (a tab shown again, a stream dropped) goes on where it left:
        // each log event's id is the index of the record after it.
        const std::string resume = req.has_param("log") ? req.get_param_value("log")
                                                        : req.get_header_value("Last-Event-ID");
        int from = 0;
        if (!resume.empty() && parse_int_arg(resume, &from) && from >= 0)
            log_next = std::min(log_next, static_cast<size_t>(from));
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, site, phone, stream_slot, log_next](size_t, httplib::DataSink& sink) mutable {
                uint64_t seen = ~uint64_t{0};
                std::string last_state;
                int quiet = 0;
                auto send = [&](const char* event, const std::string& data, size_t id = 0) {
                    std::string msg = std::string("event: ") + event + "\n";
                    if (id) msg += "id: " + std::to_string(id) + "\n";
                    msg += "data: " + data + "\n\n";
                    return sink.write(msg.data(), msg.size());
                };
                while (!stopping && sink.is_writable()) {
                    bool sent = false;
                    // Every frame shown: the program's pans and a camera's preview.
                    const uint64_t shown = phone->wait_new_frame(seen, EVENT_SLICE);
                    if (shown != seen) {
                        seen = shown;
                        std::string data;
                        if (site->frame(shown, &data) && !send("frame", data)) break;
                        sent = true;
                    }
                    std::vector<std::string> records = phone->log_records_from(log_next, 0);
                    for (const std::string& r : records)
                        if (!send("log", web_log_data(r), ++log_next)) return false;
                    std::string now = json_text(state(phone));
                    if (now != last_state) {
                        last_state = now;
                        if (!send("state", now)) break;
                        sent = true;
                    }
                    sent = sent || !records.empty();
                    quiet = sent ? 0 : quiet + 1;
                    if (quiet >= KEEPALIVE_SLICES) {
                        quiet = 0;
                        if (!sink.write(":\n\n", 3)) break;
                    }
                }
                sink.done();
                return true;
            });
    });

    // The library's own refusals (a route that is not there, a body past every limit)
    // get a reason of ours that says which.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return;
        std::string why;
        if (res.status == 404)
            why = "no such page";
        else if (res.status == 413)
            why = body_too_large();
        else
            why = "the request was refused (HTTP " + std::to_string(res.status) + ")";
        res.set_content(json_text({{"ok", false}, {"error", why}}), "application/json");
    });
}

// The wall: every phone of the fleet at a glance. Its pictures come by one event
// stream for all phones, so a wall of many phones holds one of the browser's few
// connections to the page, and none of the phones' own streams.
void WebServer::Impl::wall_routes() {
    server.Get("/api/wall", [this](const httplib::Request&, httplib::Response& res) {
        nlohmann::json phones = nlohmann::json::array();
        for (size_t i = 0; i < sites.size(); i++) {
            Site& s = *sites[i];
            nlohmann::json rows;
            std::string error;
            if (!verdict_rows(s.phone->root(), &rows, &error)) rows = nlohmann::json::array();
            phones.push_back({{"index", i},
                              {"serial", s.info.serial},
                              {"adb", s.info.adb},
                              {"url", fleet ? "/phone/" + std::to_string(i) + "/" : "/"},
                              {"title", screen_title(*s.phone)},
                              {"verdicts", rows},
                              {"state", state(s.phone)}});
        }
        reply_json(res, 200, phones);
    });

    server.Get("/api/wall/events", [this](const httplib::Request&, httplib::Response& res) {
        if (!connections.take_stream()) {
            return reply_error(res, 503,
                               "too many event streams (" +
                                   std::to_string(connections.limits().streams) +
                                   " at once): close a tab of the page");
        }
        std::shared_ptr<void> stream_slot(nullptr, [this](void*) { connections.give_stream(); });
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream", [this, stream_slot](size_t, httplib::DataSink& sink) {
                std::vector<unsigned> seen(sites.size(), ~0u);
                int quiet = 0;
                while (!stopping && sink.is_writable()) {
                    bool sent = false;
                    for (size_t i = 0; i < sites.size(); i++) {
                        const unsigned count = sites[i]->phone->pan_count();
                        if (count == seen[i]) continue;
                        seen[i] = count;
                        std::string png;
                        if (!sites[i]->thumb(count, &png)) continue;
                        const std::string msg =
                            "event: thumb\ndata: " + json_text({{"index", i}, {"png", png}}) + "\n\n";
                        if (!sink.write(msg.data(), msg.size())) return false;
                        sent = true;
                    }
                    quiet = sent ? 0 : quiet + 1;
                    if (quiet >= KEEPALIVE_SLICES) {
                        quiet = 0;
                        if (!sink.write(":\n\n", 3)) break;
                    }
                    if (!sent) std::this_thread::sleep_for(std::chrono::duration<double>(EVENT_SLICE));
                }
                sink.done();
                return true;
            });
    });
}

std::string web_bind_problem(const std::string& addr) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(addr.c_str(), "0", &hints, &found) != 0 || !found)
        return "no address of this machine (such as 127.0.0.1, 0.0.0.0 or ::)";
    // A name may give several addresses (localhost: ::1 and 127.0.0.1); one will do.
    std::string why;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why = strerror(errno);
            continue;
        }
        const bool bound = bind(fd, a->ai_addr, a->ai_addrlen) == 0;
        if (!bound) why = errno == EADDRNOTAVAIL ? "no address of this machine" : strerror(errno);
        close(fd);
        if (bound) {
            why.clear();
            break;
        }
    }
    freeaddrinfo(found);
    return why;
}

WebServer::WebServer() : impl_(std::make_unique<Impl>()) {}
WebServer::~WebServer() {
    stop();
}

bool WebServer::start(Phone& phone, const WebOptions& options, std::string* error) {
    return start_fleet({WebPhone{&phone, "", ""}}, options, error);
}

bool WebServer::start_fleet(const std::vector<WebPhone>& phones, const WebOptions& options,
                            std::string* error) {
    if (phones.empty()) {
        *error = "no phone to serve";
        return false;
    }
    for (const WebPhone& p : phones) {
        auto site = std::make_unique<Site>();
        site->info = p;
        site->phone = p.phone;
        impl_->sites.push_back(std::move(site));
    }
    impl_->phone = phones[0].phone;
    impl_->fleet = phones.size() > 1;
    impl_->bind = options.bind;
    impl_->connections.set_limits(options.limits);
    impl_->workers = std::make_unique<WebWorkers>(options.limits.workers);
    // Bodies over the limit still get an answer of ours (400 with a reason); only what
    // is far over it is cut off by the library.
    impl_->server.set_payload_max_length(kMaxRecordingUpload + 64 * 1024);
    impl_->server.set_too_large_reason(body_too_large());
    // A port is one phone's: the library's default options would let a second
    // phone-sim listen on it too (SO_REUSEPORT), and requests went to either.
    impl_->server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    impl_->routes();
    // An address this machine cannot listen on is told apart from a port that is taken.
    if (std::string why = web_bind_problem(options.bind); !why.empty()) {
        *error = "cannot listen on " + options.bind + ": " + why;
        return false;
    }
    int port = options.port;
    bool bound = false;
    if (port > 0) bound = impl_->server.bind_to_port(options.bind, port);
    if (!bound && (port == 0 || !options.port_given)) {
        port = impl_->server.bind_to_any_port(options.bind);
        bound = port > 0;
    }
    if (!bound) {
        *error = "cannot listen on " + options.bind + ":" + std::to_string(options.port) +
                 (options.port_given ? " (is the port taken?)" : "");
        return false;
    }
    impl_->port = port;
    impl_->server.widen_backlog();
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    return true;
}

int WebServer::port() const {
    return impl_->port;
}

void WebServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->stopping = true;
    impl_->server.stop();
    impl_->thread.join();
    impl_->workers.reset();
}

}  // namespace phonesim
