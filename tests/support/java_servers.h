// Debian's Tomcat 10 and Jetty 9 as application servers for end-to-end
// tests: each instance runs from a private base directory under /tmp (never
// the system services), on a free loopback port, with one web application
// served at /app.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

enum class JavaServerKind { Tomcat, Jetty };

const char* javaServerKindName(JavaServerKind kind);  // "tomcat" or "jetty"

class JavaServer {
   public:
    // `instance` becomes Tomcat's jvmRoute or Jetty's workerName (the suffix
    // of its session ids after a '.') and the JVM's system property
    // "fixture.instance", which the test application reports. `webapp` is the
    // directory served at /app.
    JavaServer(JavaServerKind kind, std::string instance, std::string webapp);
    ~JavaServer();  // kills the JVM if it still runs and removes the base
    JavaServer(const JavaServer&) = delete;
    JavaServer& operator=(const JavaServer&) = delete;

    // Writes the base directory for a new free port and starts the JVM
    // without waiting for it. False with the reason in `why`.
    bool launch(std::string* why);
    // Waits until /app/ answers (the JSP `probe` compiled and served with 200);
    // launches again on another port when the port was taken meanwhile.
    bool waitServing(std::string* why);
    bool start(std::string* why) { return launch(why) && waitServing(why); }
    // Graceful: SIGTERM (the JVM's shutdown stops the server), SIGKILL after a
    // while; otherwise SIGKILL at once. True when it had to be killed no more
    // forcibly than asked.
    bool stop(bool graceful = true);

    JavaServerKind kind() const { return kind_; }
    const std::string& instance() const { return instance_; }
    uint16_t port() const { return port_; }
    bool running() const { return pid_ > 0; }
    const std::string& base() const { return base_; }
    // What the JVM wrote to its standard output and error.
    std::string output() const;

    // The page that waitServing asks for; compiling it proves the JSP
    // compiler works.
    std::string probe = "/app/echo.jsp";
    // > 0: the server closes a kept connection idle for this long (Tomcat's
    // keepAliveTimeout, Jetty's idle timeout); 0 leaves the server's default.
    int idleTimeoutMs = 0;

   private:
    bool writeBase();

    JavaServerKind kind_;
    std::string instance_;
    std::string webapp_;
    std::string base_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// Launches every server, then waits for each: the JVMs start side by side.
// False with the first reason when one does not come up.
bool startJavaServers(const std::vector<JavaServer*>& servers, std::string* why);
