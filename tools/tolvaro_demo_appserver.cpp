// tolvaro-demo-appserver: a small stand-in application server for the demo and
// the benchmark. Every answer says which server gave it, so that balancing,
// session affinity and failover can be watched from a plain HTTP client.
//
//   tolvaro-demo-appserver --port P --name NAME --clone-id ID
//   tolvaro-demo-appserver --port P --body-size N
//
// It listens on 127.0.0.1 (port 0 picks a free one), prints one line
// "NAME listening on 127.0.0.1:PORT" on standard output once it serves, and
// stops cleanly on SIGINT or SIGTERM.
#include "test_app_server.h"

#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower((unsigned char)text[i]) != std::tolower((unsigned char)prefix[i])) return false;
    return true;
}

// The value of the first "JSESSIONID" cookie over all Cookie headers; false when none.
bool sessionCookie(const TestRequest& req, std::string& value) {
    for (const auto& [name, header] : req.headers) {
        if (name.size() != 6 || !startsWithNoCase(name, "Cookie")) continue;
        std::string_view rest(header);
        while (!rest.empty()) {
            size_t semi = rest.find(';');
            std::string_view pair = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos || trim(pair.substr(0, eq)) != "JSESSIONID") continue;
            value.assign(trim(pair.substr(eq + 1)));
            return true;
        }
    }
    return false;
}

// Whether `cloneId` is one of the clone IDs after the session part of `value`.
bool carriesClone(std::string_view value, std::string_view cloneId) {
    size_t colon = value.find(':');
    while (colon != std::string_view::npos) {
        size_t next = value.find(':', colon + 1);
        std::string_view clone = value.substr(colon + 1, next == std::string_view::npos ? next : next - colon - 1);
        if (clone.substr(0, clone.find('*')) == cloneId) return true;
        colon = next;
    }
    return false;
}

std::string newSessionId() {
    static constexpr char ALPHABET[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<int> pick(0, (int)sizeof ALPHABET - 2);
    std::string id(20, '0');
    for (char& c : id) c = ALPHABET[pick(generator)];
    return id;
}

std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

struct Identity {
    std::string name;
    std::string cloneId;
};

// The demo answer: who answered, what it was asked, which session it saw.
ResponsePlan demoPage(const Identity& self, uint16_t port, const TestRequest& req) {
    ResponsePlan plan;
    std::string cookie;
    bool hasSession = sessionCookie(req, cookie);
    std::string issued;
    std::string sessionNote;
    if (!hasSession) {
        issued = newSessionId() + (self.cloneId.empty() ? "" : ":" + self.cloneId);
        sessionNote = "none, new session JSESSIONID=" + issued;
    } else if (!self.cloneId.empty() && !carriesClone(cookie, self.cloneId)) {
        // Another server owned the session: take it over, as a cluster member would.
        std::string sessionPart = cookie.substr(0, cookie.find(':'));
        issued = sessionPart + ":" + self.cloneId;
        sessionNote = "JSESSIONID=" + cookie + " (taken over, now JSESSIONID=" + issued + ")";
    } else {
        sessionNote = "JSESSIONID=" + cookie;
    }
    if (!issued.empty()) plan.headers.emplace_back("Set-Cookie", "JSESSIONID=" + issued + "; Path=/");
    plan.headers.emplace_back("Cache-Control", "no-store");

    std::vector<std::pair<std::string, std::string>> facts = {
        {"server", self.name},
        {"clone ID", self.cloneId.empty() ? "(none)" : self.cloneId},
        {"listening on", "127.0.0.1:" + std::to_string(port)},
        {"request", req.method + " " + req.target + " " + req.version},
        {"session", sessionNote},
        {"connection", "#" + std::to_string(req.connectionId) + ", request " +
                           std::to_string(req.indexOnConnection) + " on it"},
    };
    for (const auto& [name, value] : req.headers)
        if (startsWithNoCase(name, "$QV")) facts.emplace_back(name, value);

    const std::string* accept = req.header("Accept");
    if (accept != nullptr && accept->find("text/html") != std::string::npos) {
        std::string body = "<!DOCTYPE html>\n<html><head><title>" + htmlEscape(self.name) +
                           "</title></head><body>\n<h1>Answered by " + htmlEscape(self.name) +
                           "</h1>\n<table>\n";
        for (const auto& [name, value] : facts)
            body += "<tr><th align=\"left\">" + htmlEscape(name) + "</th><td>" + htmlEscape(value) + "</td></tr>\n";
        body += "</table>\n</body></html>\n";
        plan.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        plan.body = std::move(body);
    } else {
        std::string body = "Answered by " + self.name + "\n";
        for (const auto& [name, value] : facts) body += "  " + name + ": " + value + "\n";
        plan.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
        plan.body = std::move(body);
    }
    return plan;
}

// The clock time of an answer, so that a cached fragment shows its age.
std::string clockTime() {
    std::time_t now = std::time(nullptr);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", std::localtime(&now));
    return text;
}

// The ESI page under /esi: the plug-in assembles it from a header fragment
// that it caches for 30 s (shared by every user) and a per-session fragment
// that it fetches for every request. False for any other path.
bool esiPage(const Identity& self, const TestRequest& req, ResponsePlan& plan) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    plan.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    if (path == "/esi") {
        plan.headers.emplace_back("Surrogate-Control", "content=\"ESI/1.0\", cacheid=\"URL\", max-age=30");
        plan.body = "ESI page, assembled by the plug-in from two fragments:\n"
                    "<esi:include src=\"/esi/header\"/>"
                    "<esi:include src=\"/esi/session\"/>";
    } else if (path == "/esi/header") {
        plan.headers.emplace_back("Surrogate-Control", "cacheid=\"URL\", max-age=30");
        plan.body = "  shared header: made by " + self.name + " at " + clockTime() +
                    " (cached by the plug-in for 30 s)\n";
    } else if (path == "/esi/session") {
        std::string cookie;
        std::string session = sessionCookie(req, cookie) ? "JSESSIONID=" + cookie : "no session";
        plan.body = "  your part: " + session + ", made by " + self.name + " at " + clockTime() +
                    " (never cached)\n";
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Stand-in application server for the Tolvaro demo and benchmark"};
    Identity self;
    unsigned port = 0;
    long long bodySize = -1;
    self.name = "demo";
    app.add_option("--port", port, "Port on 127.0.0.1 to listen on (0: a free one)")->check(CLI::Range(0, 65535));
    app.add_option("--name", self.name, "Server name shown in every answer");
    app.add_option("--clone-id", self.cloneId, "Clone ID appended to new session identifiers");
    bool esiBench = false;
    app.add_flag("--esi-bench", esiBench,
                 "Serve the ESI benchmark's pages under /bench/ (an ESI page of three cached fragments, "
                 "the same page whole, and a plain 4 KiB page) instead of the demo page");
    app.add_option("--body-size", bodySize, "Serve exactly this many bytes to every request instead of the page")
        ->check(CLI::Range(0LL, 1LL << 30));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    // A shell starts background jobs with SIGINT ignored; take the default
    // back, then block the stop signals before any thread exists, so every
    // server thread inherits the mask and only sigwait below sees them.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    TestAppServer server;
    server.setRecording(false);
    if (esiBench) {
        // About 4 KiB assembled: three fragments of 1300 bytes and the page's own text.
        std::string fragments[3];
        std::string page = "<html><body>\n";
        std::string whole = page;
        for (int i = 0; i < 3; ++i) {
            fragments[i] = "<div id=\"f" + std::to_string(i + 1) + "\">" +
                           std::string(1300 - 22, (char)('a' + i)) + "</div>\n";
            const std::string src = "/bench/f" + std::to_string(i + 1);
            page += "<esi:include src=\"" + src + "\"/>";
            whole += fragments[i];
            ResponsePlan fragment;
            fragment.headers = {{"Content-Type", "text/html"},
                                {"Surrogate-Control", "max-age=3600, cacheid=\"URL\""},
                                {"Cache-Control", "max-age=3600"}};
            fragment.body = fragments[i];
            server.setPathResponse(src, fragment);
        }
        page += "\n<p>" + std::string(80, 'p') + "</p></body></html>\n";
        whole += "\n<p>" + std::string(80, 'p') + "</p></body></html>\n";
        ResponsePlan esi;
        esi.headers = {{"Content-Type", "text/html"},
                       {"Surrogate-Control", "max-age=3600, content=\"ESI/1.0\", cacheid=\"URL\""},
                       {"Cache-Control", "max-age=3600"}};
        esi.body = page;
        server.setPathResponse("/bench/page", esi);
        ResponsePlan assembled;
        assembled.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=3600"}};
        assembled.body = whole;
        server.setPathResponse("/bench/whole", assembled);
        ResponsePlan plain;
        plain.headers = {{"Content-Type", "text/html"}};
        plain.body = std::string(4096, 'x');
        server.setPathResponse("/bench/plain", plain);
    }
    if (bodySize >= 0) {
        ResponsePlan plan;
        plan.headers.emplace_back("Content-Type", "application/octet-stream");
        plan.body.resize((size_t)bodySize);
        for (size_t i = 0; i < plan.body.size(); ++i) plan.body[i] = (char)('a' + i % 26);
        server.setResponse(std::move(plan));
    } else {
        // port() is set before the first connection thread starts.
        server.setHandler([&self, &server](const TestRequest& req) {
            ResponsePlan esi;
            if (esiPage(self, req, esi)) return esi;
            return demoPage(self, server.port(), req);
        });
    }
    if (!server.start((uint16_t)port)) {
        std::fprintf(stderr, "tolvaro-demo-appserver: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    std::printf("%s listening on 127.0.0.1:%u\n", self.name.c_str(), (unsigned)server.port());
    std::fflush(stdout);

    int received = 0;
    while (sigwait(&stopSignals, &received) != 0) {
    }
    server.stop();
    std::printf("%s stopped\n", self.name.c_str());
    return 0;
}
