// esi_monitor_tool: the application server of bench/esi_monitor.sh.
//
//   esi_monitor_tool --port P
//
// The tests' application server (recording off) with the pages of the ESI
// benchmark under /bench/: "page", an ESI page of three cached fragments
// (about 4 KiB assembled), "whole", the same page assembled, and "fill",
// 100 cacheable bytes whose cache id is the full URL, so that
// "/bench/fill?k=0" .. "?k=9999" fill the plug-in's response cache with
// 10 000 entries. It plays the invalidator servlet too: every monitor's
// exchange is accepted and kept, and while gathering is on, one thread sends
// the newest exchange a gather with mask 0x1000 (every cache entry), reads
// the whole reply, and sends the next one at once.
//
// Control, sent to the server directly: "GET /_servlet/on" and
// "/_servlet/off" start and stop the gathers (each answers once the loop has
// taken the change), "/_servlet/once" does one gather and answers its entry
// count, "/_servlet/stats" answers "exchanges X gathers G entries E ms M":
// exchanges accepted, gathers done, entries of the last one and milliseconds
// spent in all of them. It prints "esi-monitor listening on 127.0.0.1:PORT"
// once it serves and stops on SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bench_tool.h"
#include "test_app_server.h"

namespace {

constexpr int32_t GATHER = 2;
constexpr int32_t GATHER_ENTRIES = 0x1000;
constexpr int32_t ITEM_ENTRY = 12;
constexpr int32_t END = 6;
constexpr int REPLY_TIMEOUT_MS = 10000;

int32_t decodeInt(const std::string& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    return (int32_t)((uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]);
}

class Servlet {
public:
    explicit Servlet(TestAppServer& server) : server_(server), thread_([this] { run(); }) {}
    ~Servlet() {
        {
            std::lock_guard<std::mutex> g(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Gathers on or off; returns once the loop has seen the change.
    void setGathering(bool on) {
        std::unique_lock<std::mutex> g(mutex_);
        wanted_ = on;
        ++generation_;
        const uint64_t asked = generation_;
        changed_.notify_all();
        changed_.wait(g, [&] { return seen_ >= asked || stopping_; });
    }
    // One gather now; its entry count, or -1 without a live exchange.
    long once() {
        std::unique_lock<std::mutex> g(mutex_);
        onceAsked_ = true;
        changed_.notify_all();
        changed_.wait(g, [&] { return !onceAsked_ || stopping_; });
        return onceResult_;
    }
    std::string stats() {
        std::lock_guard<std::mutex> g(mutex_);
        return "exchanges " + std::to_string(exchanges_) + " gathers " + std::to_string(gathers_) +
               " entries " + std::to_string(lastEntries_) + " ms " + std::to_string(gatherMs_) + "\n";
    }

private:
    void run() {
        std::shared_ptr<InvalidatorExchange> exchange;
        for (;;) {
            // every new exchange replaces the one in use (the newest is alive)
            while (auto next = server_.nextInvalidator(0)) {
                exchange = std::move(next);
                std::lock_guard<std::mutex> g(mutex_);
                ++exchanges_;
            }
            bool gather = false;
            bool onceNow = false;
            {
                std::unique_lock<std::mutex> g(mutex_);
                changed_.wait_for(g, std::chrono::milliseconds(wanted_ ? 0 : 20),
                                  [&] { return stopping_ || onceAsked_ || seen_ != generation_; });
                if (stopping_) return;
                if (seen_ != generation_) {
                    seen_ = generation_;
                    changed_.notify_all();
                }
                onceNow = onceAsked_;
                gather = wanted_ || onceNow;
            }
            if (!gather) continue;
            long entries = -1;
            const auto start = std::chrono::steady_clock::now();
            if (exchange != nullptr && !exchange->peerClosed()) entries = gatherOnce(*exchange);
            const auto ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            if (entries < 0) exchange = nullptr;  // gone or broken: wait for the next one
            std::lock_guard<std::mutex> g(mutex_);
            if (entries >= 0) {
                ++gathers_;
                lastEntries_ = entries;
                gatherMs_ += ms;
            }
            if (onceNow) {
                onceResult_ = entries;
                onceAsked_ = false;
                changed_.notify_all();
            }
            // no exchange yet: do not spin while gathering is on
            if (entries < 0 && !onceNow) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Sends a gather of every cache entry and reads the reply to its end
    // marker: the number of entries, or -1 when the exchange failed.
    static long gatherOnce(InvalidatorExchange& exchange) {
        if (!exchange.send(invalidatorInt(GATHER) + invalidatorInt(GATHER_ENTRIES))) return -1;
        std::string bytes;
        if (!exchange.readReply(4, &bytes, REPLY_TIMEOUT_MS) || decodeInt(bytes) != GATHER) return -1;
        for (long entries = 0;; ++entries) {
            if (!exchange.readReply(4, &bytes, REPLY_TIMEOUT_MS)) return -1;
            const int32_t item = decodeInt(bytes);
            if (item == END) return entries;
            if (item != ITEM_ENTRY || !exchange.readReply(2, &bytes, REPLY_TIMEOUT_MS)) return -1;
            const size_t length = (size_t)((unsigned char)bytes[0] << 8 | (unsigned char)bytes[1]);
            if (!exchange.readReply(length, nullptr, REPLY_TIMEOUT_MS) ||
                !exchange.readReply(4, &bytes, REPLY_TIMEOUT_MS) || decodeInt(bytes) != END)
                return -1;
        }
    }

    TestAppServer& server_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    bool wanted_ = false;
    uint64_t generation_ = 0;  // changes asked for
    uint64_t seen_ = 0;        // changes the loop has taken
    bool onceAsked_ = false;
    long onceResult_ = -1;
    long exchanges_ = 0;
    long gathers_ = 0;
    long lastEntries_ = 0;
    double gatherMs_ = 0;
    std::thread thread_;  // last: starts once the fields above exist
};

ResponsePlan cached(const std::string& surrogate, std::string body) {
    ResponsePlan plan;
    plan.headers = {{"Content-Type", "text/html"},
                    {"Surrogate-Control", surrogate},
                    {"Cache-Control", "max-age=3600"}};
    plan.body = std::move(body);
    return plan;
}

}  // namespace

int main(int argc, char** argv) {
    const int port = atoi(benchToolArgValue(argc, argv, "--port", "0"));
    if (port < 0 || port > 65535) {
        fprintf(stderr, "esi_monitor_tool: bad port\n");
        return 64;
    }
    const sigset_t stop = benchToolBlockStopSignals();

    TestAppServer server;
    server.setRecording(false);
    server.setKeepBodies(false);
    server.setInvalidator(InvalidatorMode::Accept);

    // About 4 KiB assembled: three fragments of 1300 bytes and the page's own text.
    std::string page = "<html><body>\n";
    std::string whole = page;
    for (int i = 1; i <= 3; ++i) {
        const std::string src = "/bench/f" + std::to_string(i);
        std::string fragment = "<div id=\"f" + std::to_string(i) + "\">" +
                               std::string(1300 - 22, (char)('a' + i - 1)) + "</div>\n";
        page += "<esi:include src=\"" + src + "\"/>";
        whole += fragment;
        server.setPathResponse(src, cached("max-age=3600, cacheid=\"URL\"", fragment));
    }
    const std::string tail = "\n<p>" + std::string(80, 'p') + "</p></body></html>\n";
    page += tail;
    whole += tail;
    server.setPathResponse("/bench/page",
                           cached("max-age=3600, content=\"ESI/1.0\", cacheid=\"URL\"", page));
    ResponsePlan assembled;
    assembled.headers = {{"Content-Type", "text/html"}};
    assembled.body = whole;
    server.setPathResponse("/bench/whole", assembled);
    server.setPathResponse("/bench/fill", cached("max-age=3600, cacheid=\"URL\"", std::string(100, 'f')));

    Servlet servlet(server);
    server.setHandler([&servlet](const TestRequest& request) {
        ResponsePlan plan;
        if (request.target == "/_servlet/on") {
            servlet.setGathering(true);
            plan.body = "on\n";
        } else if (request.target == "/_servlet/off") {
            servlet.setGathering(false);
            plan.body = "off\n";
        } else if (request.target == "/_servlet/once") {
            plan.body = std::to_string(servlet.once()) + "\n";
        } else if (request.target == "/_servlet/stats") {
            plan.body = servlet.stats();
        } else {
            plan = benchToolNotFound();
        }
        return plan;
    });
    return benchToolServeUntilStopped(server, port, "esi_monitor_tool", "esi-monitor", stop);
}
