// The emulated phone in a web browser: the live screen, the keys, touches, the
// hardware panel, the log and the verdicts, served over HTTP beside the prompt. Every
// action of the page is a command of the phone's one command table.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/screen.h"
#include "limits.h"

namespace phonesim {

class Phone;

struct WebOptions {
    std::string bind = "127.0.0.1";  // loopback unless the user says otherwise
    int port = 8754;                 // 0: any free port
    bool port_given = false;         // a given port that is taken is an error
    WebLimits limits;
};

// The answers of the page's requests without the HTTP around them, as the server
// gives them, so they can be checked without a socket.
struct WebReply {
    int status = 200;
    std::string json;  // the body
};
// POST /api/command: the body's checks and the command's dispatch. keys_at_once: keys
// go without waiting for the program to wait for them (a caller that looks at something
// else, as the monkey does).
WebReply web_command(Phone& phone, const std::string& body,
                     const std::function<bool()>& interrupted, bool keys_at_once = false);
// The data of the event stream's "log" event for one record of the program's log.
std::string web_log_data(const std::string& record);
// Why a request may not be answered (empty when it may): its Host names neither the
// address served (bind; any address when that is a wildcard) nor localhost, which a
// page of another site reaches only by rebinding its own name, or it would change the
// phone from a page of another origin. A client that is no browser sends no Origin.
std::string web_refusal(const std::string& bind, const std::string& method, const std::string& host,
                        const std::string& origin, const std::string& fetch_site);

// A picture of the screen at most width pixels across (a whole fraction of its size).
Image web_thumbnail(const Image& image, int width);

// One phone of a fleet as the wall shows it.
struct WebPhone {
    Phone* phone = nullptr;
    std::string serial;
    std::string adb;  // its adb address
};

// The page's address as a browser takes it: an IPv6 address in brackets.
std::string web_url(const std::string& bind, int port);
// Why the page cannot listen on ADDR whatever the port (no address, or none of this
// machine's); empty when it can.
std::string web_bind_problem(const std::string& addr);

class WebServer {
  public:
    WebServer();
    ~WebServer();
    // Starts serving the phone; a default port that is taken falls back to a free one.
    bool start(Phone& phone, const WebOptions& options, std::string* error);
    // Serves a fleet: the wall of every phone at /, and phone N's own page under
    // /phone/N/ (one phone: its page at /, as start does).
    bool start_fleet(const std::vector<WebPhone>& phones, const WebOptions& options,
                     std::string* error);
    int port() const;
    void stop();

  private:
    struct Site;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace phonesim
