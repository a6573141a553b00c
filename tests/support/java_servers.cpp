/*
 * Runs Tomcat or Jetty as a child JVM from a private base directory. launch picks a port, writes
 * the configuration and forks; waitServing then polls the probe page, and launches again if the
 * JVM lost its port to another process. pid_ is the shared state: it is positive from a successful
 * fork until the child has been reaped or killed, and stop does nothing otherwise. The JVM's
 * output goes to output.log in the base directory, which also serves to find out why a start
 * failed.
 */
#include "java_servers.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "apache_harness.h"
#include "child_process.h"

extern char** environ;

namespace {

constexpr char JAVA[] = "/usr/bin/java";
constexpr char TOMCAT_HOME[] = "/usr/share/tomcat10";
constexpr char JETTY_HOME[] = "/usr/share/jetty9";
constexpr int START_ATTEMPTS = 5;
// JVMs start in a second or two; a shared machine that builds at the same time
// may take many times that.
constexpr int START_TIMEOUT_MS = 90000;
constexpr int STOP_TIMEOUT_MS = 15000;

using Clock = std::chrono::steady_clock;

bool writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a write that fails only then, on a full disk for example,
    // still shows in good().
    out.close();
    return out.good();
}


// Tomcat with one HTTP connector and nothing else: no shutdown port, no
// deployment scan, no session persistence, no jar scanning; the test
// application is declared inline.
std::string tomcatServerXml(uint16_t port, const std::string& route, const std::string& webapp,
                            int idleTimeoutMs) {
    // the poller looks for expired connections once per selectorTimeout (1 s by default)
    std::string keepAlive =
        idleTimeoutMs > 0
            ? " keepAliveTimeout=\"" + std::to_string(idleTimeoutMs) + "\" selectorTimeout=\"50\""
            : "";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Server port=\"-1\" shutdown=\"SHUTDOWN\">\n"
           "  <Service name=\"Catalina\">\n"
           "    <Connector port=\"" +
           std::to_string(port) +
           "\" address=\"127.0.0.1\" protocol=\"HTTP/1.1\" connectionTimeout=\"20000\"" +
           keepAlive +
           "/>\n"
           "    <Engine name=\"Catalina\" defaultHost=\"localhost\" jvmRoute=\"" +
           route +
           "\">\n"
           "      <Host name=\"localhost\" appBase=\"webapps\" autoDeploy=\"false\"\n"
           "            deployOnStartup=\"false\" unpackWARs=\"false\">\n"
           "        <Context path=\"/app\" docBase=\"" +
           webapp +
           "\" reloadable=\"false\">\n"
           "          <Manager pathname=\"\"/>\n"
           "          <JarScanner scanClassPath=\"false\" scanManifest=\"false\"/>\n"
           "        </Context>\n"
           "      </Host>\n"
           "    </Engine>\n"
           "  </Service>\n"
           "</Server>\n";
}

// ${catalina.home} stays literal here; Tomcat fills it in from the -Dcatalina.home option that
// launch passes.
constexpr char TOMCAT_PROPERTIES[] =
    "common.loader=\"${catalina.home}/lib\",\"${catalina.home}/lib/*.jar\"\n"
    "tomcat.util.scan.StandardJarScanFilter.jarsToSkip=*.jar\n";

// The console handler writes to standard error, which launch redirects to output.log. waitServing
// depends on that to find a bind failure in the log.
constexpr char JAVA_LOGGING[] =
    "handlers = java.util.logging.ConsoleHandler\n"
    ".level = INFO\n"
    "java.util.logging.ConsoleHandler.level = INFO\n"
    "java.util.logging.ConsoleHandler.formatter = java.util.logging.SimpleFormatter\n";

// Jetty's modules for a web application with JSP and configurable sessions;
// the deployer reads webapps/ once at start-up.
constexpr char JETTY_START_INI[] =
    "--module=server,http,deploy,jsp,sessions\n"
    "jetty.deploy.scanInterval=0\n";

std::string jettyContextXml(const std::string& webapp) {
    return "<?xml version=\"1.0\"?>\n"
           "<!DOCTYPE Configure PUBLIC \"-//Jetty//Configure//EN\" "
           "\"http://www.eclipse.org/jetty/configure_9_3.dtd\">\n"
           "<Configure class=\"org.eclipse.jetty.webapp.WebAppContext\">\n"
           "  <Set name=\"contextPath\">/app</Set>\n"
           "  <Set name=\"war\">" +
           webapp +
           "</Set>\n"
           "</Configure>\n";
}

}  // namespace

const char* javaServerKindName(JavaServerKind kind) {
    return kind == JavaServerKind::Tomcat ? "tomcat" : "jetty";
}

JavaServer::JavaServer(JavaServerKind kind, std::string instance, std::string webapp)
    : kind_(kind), instance_(std::move(instance)), webapp_(std::move(webapp)) {
    char pattern[] = "/tmp/tolvaro-java-XXXXXX";
    // mkdtemp replaces the X's in pattern itself. On failure base_ stays empty, which launch
    // reports and the destructor takes as nothing to remove.
    if (mkdtemp(pattern) != nullptr) base_ = pattern;
}

JavaServer::~JavaServer() {
    // The JVM must be gone before its base is removed, or it could still write into the tree.
    // Setting TOLVARO_KEEP_JAVA_BASE to anything, even an empty value, keeps the directory for
    // inspection.
    stop(false);
    if (!base_.empty() && getenv("TOLVARO_KEEP_JAVA_BASE") == nullptr)
        removeTree(base_);
}

std::string JavaServer::output() const {
    return readWholeFile(base_ + "/output.log");
}

bool JavaServer::writeBase() {
    // Results are ignored because a second launch finds the directories already there. If conf or
    // webapps could not be made, the writes below fail instead.
    for (const char* dir : {"/conf", "/logs", "/work", "/temp", "/webapps"})
        mkdir((base_ + dir).c_str(), 0755);
    // Everything is written anew at each launch, since server.xml contains Tomcat's port, which
    // changes. Jetty gets its port on the command line.
    if (kind_ == JavaServerKind::Tomcat) {
        // the default servlet and the JSP servlet come from the global web.xml
        return writeFile(base_ + "/conf/server.xml",
                         tomcatServerXml(port_, instance_, webapp_, idleTimeoutMs)) &&
               writeFile(base_ + "/conf/web.xml",
                         readWholeFile(std::string(TOMCAT_HOME) + "/etc/web.xml")) &&
               writeFile(base_ + "/conf/catalina.properties", TOMCAT_PROPERTIES) &&
               writeFile(base_ + "/conf/logging.properties", JAVA_LOGGING);
    }
    return writeFile(base_ + "/start.ini", JETTY_START_INI) &&
           writeFile(base_ + "/webapps/app.xml", jettyContextXml(webapp_));
}

bool JavaServer::launch(std::string* why) {
    // Ends a JVM left from an earlier launch, whose pid would otherwise be overwritten and lost.
    stop(false);
    const char* installed = kind_ == JavaServerKind::Tomcat ? TOMCAT_HOME : JETTY_HOME;
    if (access(JAVA, X_OK) != 0 || access(installed, R_OK) != 0) {
        if (why)
            *why = std::string(JAVA) + " or " + installed +
                   " is missing: scripts/install-deps.sh installs them";
        return false;
    }
    // The port is only known to be free at this moment; another process can take it before the JVM
    // binds, which waitServing handles.
    port_ = pickFreePort();
    if (base_.empty() || port_ == 0 || !writeBase()) {
        if (why) *why = "could not write the base directory " + base_;
        return false;
    }
    // A quick start matters more than peak speed: the client compiler only,
    // the shared class archive, a small serial heap.
    std::vector<std::string> args = {JAVA,
                                     "-Xshare:auto",
                                     "-XX:TieredStopAtLevel=1",
                                     "-XX:+UseSerialGC",
                                     "-XX:-UsePerfData",
                                     "-Xms32m",
                                     "-Xmx256m",
                                     "-Djava.awt.headless=true",
                                     "-Djava.io.tmpdir=" + base_ + "/temp",
                                     "-Dfixture.instance=" + instance_};
    if (kind_ == JavaServerKind::Tomcat) {
        std::string home = TOMCAT_HOME;
        args.insert(args.end(),
                    {"-Dcatalina.home=" + home, "-Dcatalina.base=" + base_,
                     "-Djava.util.logging.config.file=" + base_ + "/conf/logging.properties",
                     "-Djava.util.logging.manager=org.apache.juli.ClassLoaderLogManager",
                     // a connector that cannot bind ends the JVM instead of idling
                     "-Dorg.apache.catalina.startup.EXIT_ON_INIT_FAILURE=true", "-cp",
                     home + "/bin/bootstrap.jar:" + home + "/bin/tomcat-juli.jar",
                     "org.apache.catalina.startup.Bootstrap", "start"});
    } else {
        std::string home = JETTY_HOME;
        args.insert(args.end(),
                    {"-jar", home + "/start.jar", "jetty.home=" + home, "jetty.base=" + base_,
                     "jetty.http.host=127.0.0.1", "jetty.http.port=" + std::to_string(port_),
                     "jetty.sessionIdManager.workerName=" + instance_});
        if (idleTimeoutMs > 0)
            args.push_back("jetty.http.idleTimeout=" + std::to_string(idleTimeoutMs));
    }
    // argv points into the strings of args, so args must not change from here on. Both this array
    // and envp are built before the fork because the child may not allocate memory.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // the JVM is no sanitized program: nothing of the test's sanitizer set-up
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("LD_PRELOAD=") || entry.starts_with("ASAN_OPTIONS=") ||
            entry.starts_with("UBSAN_OPTIONS=") || entry.starts_with("JAVA_TOOL_OPTIONS=") ||
            entry.starts_with("_JAVA_OPTIONS="))
            continue;
        env.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string out = base_ + "/output.log";
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        if (why) *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls until exec; the JVM dies with the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If the parent had died
        // already, getppid gives another pid and the child leaves by itself. On Linux the signal
        // follows the thread that forked, so launch must be called from a thread that outlives the
        // JVM's use.
        if (getppid() != parent) _exit(127);
        // A process group of its own keeps terminal signals such as Ctrl-C, meant for the test,
        // from reaching the JVM directly.
        setpgid(0, 0);
        // O_TRUNC drops the previous attempt's log, so an old "Address already in use" cannot be
        // mistaken for a new one. O_CLOEXEC closes this descriptor at exec, while the copies made
        // by dup2 stay open as standard output and error.
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 || chdir(base_.c_str()) != 0) _exit(127);
        execve(JAVA, argv.data(), envp.data());
        // Reached only when execve fails. _exit skips the exit handlers and stdio buffers
        // inherited from the test; the parent sees the failure as an early exit in waitServing.
        _exit(127);
    }
    pid_ = pid;
    return true;
}

bool JavaServer::waitServing(std::string* why) {
    std::string name = std::string(javaServerKindName(kind_)) + " " + instance_;
    for (int attempt = 1;; ++attempt) {
        if (pid_ <= 0) {
            if (why) *why = name + " was not launched";
            return false;
        }
        auto deadline = Clock::now() + std::chrono::milliseconds(START_TIMEOUT_MS);
        bool exited = false;
        // The deadline is checked only between probes, so a slow reply can carry the wait past
        // START_TIMEOUT_MS. Each attempt gets a new deadline.
        while (Clock::now() < deadline) {
            // A timeout of 0 makes this a check without waiting, and -1 is taken to mean that the
            // JVM still runs.
            int status = waitForChild(pid_, 0);
            if (status != -1) {
                // The child has been reaped, so its pid may be reused; clearing it keeps stop from
                // signalling a stranger.
                pid_ = -1;
                exited = true;
                break;
            }
            HttpReply reply =
                httpExchange(port_, httpRequest("GET", probe, "localhost"), false, 30000);
            // Any other status is retried like a refused connection, since the server may answer
            // before the application is ready.
            if (reply.status == 200) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Read before launch is called again, because that empties the file.
        std::string log = output();
        // someone took the port between our probe and the JVM's bind
        bool clash = log.find("Address already in use") != std::string::npos;
        // Only a JVM that exited over a taken port is started again; a timeout or another cause
        // ends the wait at once. With START_ATTEMPTS at 5, attempts 1 to 4 may relaunch, so at
        // most five JVMs are tried, counting the one launched by the caller.
        if (exited && clash && attempt < START_ATTEMPTS) {
            if (!launch(why)) return false;
            continue;
        }
        stop(false);
        if (why)
            *why = name + (exited ? " exited during start-up\n" : " did not serve in time\n") + log;
        return false;
    }
}

bool JavaServer::stop(bool graceful) {
    // Nothing to stop counts as success, so repeated calls and the destructor's call are harmless.
    if (pid_ <= 0) return true;
    bool asked = true;
    if (graceful) {
        kill(pid_, SIGTERM);
        if (waitForChild(pid_, STOP_TIMEOUT_MS) != -1) {
            pid_ = -1;
            return true;
        }
        // SIGTERM was not enough within STOP_TIMEOUT_MS, so the JVM is killed below and the result
        // is false. A call with graceful false skips this and returns true.
        asked = false;
    }
    kill(pid_, SIGKILL);
    // Waiting also reaps the killed child, which would otherwise remain as a zombie.
    waitForChild(pid_, STOP_TIMEOUT_MS);
    pid_ = -1;
    return asked;
}

bool startJavaServers(const std::vector<JavaServer*>& servers, std::string* why) {
    // When one launch fails, those already started keep running until the caller stops or destroys
    // them.
    for (JavaServer* s : servers)
        if (!s->launch(why)) return false;
    // Each server's deadline starts only when its turn comes, so later ones have had the earlier
    // waits as extra time to start.
    for (JavaServer* s : servers)
        if (!s->waitServing(why)) return false;
    return true;
}
