/*
 * launcher.cpp - svc-launcher, the stand-in service launcher of the mail
 * services.
 *
 * Reads a small configuration file, binds each service's plain and TLS
 * listening sockets, starts the daemons with exactly three arguments
 * (service name with "[n]" for the deliverers, plain descriptor, TLS
 * descriptor or 0) through fork/exec with an argument vector, passes
 * SIGHUP and SIGTERM (SIGINT as SIGTERM) on to them and exits when they are
 * all gone.  Creates /var/run/mail (through vm_path) for the pid markers,
 * and removes the marker of a daemon that died by a signal.
 *
 *     svc-launcher CONFIG
 *
 * Configuration (one "key = value" a line, '#' starts a comment line):
 *
 *     address = 127.0.0.1        # listening address of every service
 *     deliverers = 2             # mq-deliverd processes (2 when unset)
 *     stop_timeout = 30          # seconds after SIGTERM before stragglers get SIGKILL
 *     [smtp-inboundd]            # a service, named as its first argument
 *     program = /abs/path/smtp-inboundd
 *     port = 25                  # plain listener; absent: descriptor 0
 *     tls_port = 465             # TLS listener; absent: descriptor 0
 *     [mq-deliverd]              # started `deliverers` times as mq-deliverd[n]
 *     program = /abs/path/mq-deliverd
 *     restart = signal           # start again, same title and listeners, a
 *                                # process that died by a signal (until a stop)
 *     [mq-retryd]
 *     program = /abs/path/mq-retryd
 *     restart = signal
 *     restart_arg2 = -r          # second argument of a restarted process
 *
 * A section may repeat address for its own listeners.  Port 0 asks the
 * system for a free port.  Standard output gets one line per listener
 * ("listening <service> plain|tls <address>:<port>") and per process
 * ("started <title> pid <pid>", "exited <title> pid <pid> status <n>",
 * "restarting <title>").
 */
#include "vmpath.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Service {
    std::string name;
    std::string program;
    std::string address;
    int port = -1;          // -1: no plain listener
    int tls_port = -1;      // -1: no TLS listener
    int plain_fd = 0;
    int tls_fd = 0;
    bool restart = false;   // start again after death by a signal
    std::string restart_arg2;  // second argument of a restarted process
};

struct Config {
    std::string address = "127.0.0.1";
    int deliverers = 2;
    int stop_timeout = 30;
    std::vector<Service> services;
};

struct Child {
    std::string title;
    pid_t pid;
    const Service *service;
};

[[noreturn]] void fail(const std::string &msg)
{
    fprintf(stderr, "svc-launcher: %s\n", msg.c_str());
    exit(1);
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

/* A decimal number in [lo, hi], or -1. */
long number(const std::string &v, long lo, long hi)
{
    if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    long n = std::stol(v);
    return n < lo || n > hi ? -1 : n;
}

bool valid_name(const std::string &n)
{
    // Leaves room for "[nn]" within the daemons' 31-character service name.
    return !n.empty() && n.size() <= 26 &&
           n.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-") ==
               std::string::npos;
}

bool valid_address(const std::string &a)
{
    in_addr in;
    return inet_pton(AF_INET, a.c_str(), &in) == 1;
}

void set_key(Config &c, Service *s, const std::string &key, const std::string &val,
             const std::string &where)
{
    auto bad = [&](const char *what) { fail(where + ": " + what + " \"" + val + "\""); };
    if (key == "address") {
        if (!valid_address(val))
            bad("bad address");
        (s ? s->address : c.address) = val;
    } else if (s == nullptr && key == "deliverers") {
        if ((c.deliverers = static_cast<int>(number(val, 1, 99))) < 0)
            bad("bad deliverer count");
    } else if (s == nullptr && key == "stop_timeout") {
        if ((c.stop_timeout = static_cast<int>(number(val, 1, 3600))) < 0)
            bad("bad stop_timeout");
    } else if (s != nullptr && key == "program") {
        if (val.empty() || val[0] != '/')
            bad("program must be an absolute path");
        s->program = val;
    } else if (s != nullptr && key == "restart") {
        if (val != "signal" && val != "no")
            bad("restart takes signal or no");
        s->restart = val == "signal";
    } else if (s != nullptr && key == "restart_arg2") {
        if (val.empty() || val.find_first_of(" \t") != std::string::npos)
            bad("bad restart_arg2");
        s->restart_arg2 = val;
    } else if (s != nullptr && (key == "port" || key == "tls_port")) {
        int p = static_cast<int>(number(val, 0, 65535));
        if (p < 0)
            bad("bad port");
        (key == "port" ? s->port : s->tls_port) = p;
    } else {
        fail(where + ": unknown setting \"" + key + "\"");
    }
}

Config read_config(const char *file)
{
    std::ifstream in(file);
    if (!in)
        fail(std::string("cannot read ") + file + ": " + strerror(errno));
    Config c;
    std::string line;
    for (int no = 1; std::getline(in, line); no++) {
        std::string where = std::string(file) + ":" + std::to_string(no);
        line = trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']' || !valid_name(line.substr(1, line.size() - 2)))
                fail(where + ": bad service name " + line);
            c.services.push_back(Service{});
            c.services.back().name = line.substr(1, line.size() - 2);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            fail(where + ": expected key = value");
        set_key(c, c.services.empty() ? nullptr : &c.services.back(), trim(line.substr(0, eq)),
                trim(line.substr(eq + 1)), where);
    }
    if (c.services.empty())
        fail(std::string(file) + ": no service configured");
    for (auto &s : c.services) {
        if (s.program.empty())
            fail(std::string(file) + ": service " + s.name + " has no program");
        if (s.address.empty())
            s.address = c.address;
    }
    return c;
}

int bind_listener(const std::string &address, int port, int &bound)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 128) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    bound = ntohs(sa.sin_port);
    return fd;
}

void open_listeners(Service &s)
{
    struct {
        int port;
        int *fd;
        const char *kind;
    } sides[] = {{s.port, &s.plain_fd, "plain"}, {s.tls_port, &s.tls_fd, "tls"}};
    for (auto &side : sides) {
        if (side.port < 0)
            continue;
        int bound = 0;
        *side.fd = bind_listener(s.address, side.port, bound);
        if (*side.fd < 0)
            fail("cannot listen on " + s.address + ":" + std::to_string(side.port) + " for " +
                 s.name + ": " + strerror(errno));
        printf("listening %s %s %s:%d\n", s.name.c_str(), side.kind, s.address.c_str(), bound);
    }
}

void make_run_dir()
{
    std::string dir = vm_path("/var/run/mail");
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i == dir.size() || dir[i] == '/')
            mkdir(dir.substr(0, i).c_str(), 0770);
    }
}

/* The child side of fork: its own listeners without close-on-exec, default
 * signal state, then exec with the argument vector. */
[[noreturn]] void exec_service(const Service &s, const std::string &title, const sigset_t &saved,
                              bool restarted)
{
    for (int fd : {s.plain_fd, s.tls_fd}) {
        if (fd > 0)
            fcntl(fd, F_SETFD, 0);
    }
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    // Terminal signals go to the launcher only; the daemons hear from it.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::string plain = std::to_string(s.plain_fd), tls = std::to_string(s.tls_fd);
    if (restarted && !s.restart_arg2.empty())
        plain = s.restart_arg2;
    const char *argv[] = {s.program.c_str(), title.c_str(), plain.c_str(), tls.c_str(), nullptr};
    execv(s.program.c_str(), const_cast<char *const *>(argv));
    fprintf(stderr, "svc-launcher: cannot execute %s: %s\n", s.program.c_str(), strerror(errno));
    _exit(127);
}

pid_t start(const Service &s, const std::string &title, const sigset_t &saved,
            bool restarted = false)
{
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0)
        exec_service(s, title, saved, restarted);
    if (pid < 0)
        fprintf(stderr, "svc-launcher: fork for %s: %s\n", title.c_str(), strerror(errno));
    else
        printf("started %s pid %d\n", title.c_str(), static_cast<int>(pid));
    fflush(stdout);
    return pid;
}

/* Collects ended children; one of a restart service that died by a signal
 * is started again unless a stop was asked for. */
void reap(std::vector<Child> &children, bool stopping, const sigset_t &saved)
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (auto it = children.begin(); it != children.end(); ++it) {
            if (it->pid != pid)
                continue;
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            printf("exited %s pid %d status %d\n", it->title.c_str(), static_cast<int>(pid), code);
            fflush(stdout);
            // A daemon killed (at the stop time-out, or by anyone) could not
            // remove its pid marker; a marker names a running daemon.
            if (WIFSIGNALED(status))
                unlink(vm_path("/var/run/mail/" + std::to_string(pid)).c_str());
            if (!stopping && WIFSIGNALED(status) && it->service->restart) {
                printf("restarting %s\n", it->title.c_str());
                pid_t again = start(*it->service, it->title, saved, true);
                if (again > 0) {
                    it->pid = again;
                    break;
                }
            }
            children.erase(it);
            break;
        }
    }
}

void forward(const std::vector<Child> &children, int sig)
{
    for (const auto &c : children)
        kill(c.pid, sig);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: svc-launcher CONFIG\n");
        return 2;
    }
    Config conf = read_config(argv[1]);
    signal(SIGPIPE, SIG_IGN);
    sigset_t mask, saved;
    sigemptyset(&mask);
    for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGCHLD})
        sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, &saved);

    make_run_dir();
    for (auto &s : conf.services)
        open_listeners(s);
    std::vector<Child> children;
    for (const auto &s : conf.services) {
        int count = s.name == "mq-deliverd" ? conf.deliverers : 1;
        for (int n = 0; n < count; n++) {
            std::string title =
                s.name == "mq-deliverd" ? s.name + "[" + std::to_string(n) + "]" : s.name;
            pid_t pid = start(s, title, saved);
            if (pid > 0)
                children.push_back({title, pid, &s});
        }
    }
    // Listeners stay open only where a restarted process needs them again.
    for (const auto &s : conf.services) {
        for (int fd : {s.plain_fd, s.tls_fd}) {
            if (fd > 0 && !s.restart)
                close(fd);
        }
    }
    bool stopping = false;

    time_t deadline = 0;
    while (!children.empty()) {
        if (deadline != 0 && time(nullptr) >= deadline) {
            forward(children, SIGKILL);
            deadline = 0;
        }
        struct timespec wait = {1, 0};
        siginfo_t info;
        int sig = sigtimedwait(&mask, &info, &wait);
        if (sig < 0)
            continue;
        if (sig == SIGCHLD) {
            reap(children, stopping, saved);
        } else {
            stopping = true;
            forward(children, sig == SIGINT ? SIGTERM : sig);
            // A graceful stop lasts as long as the open sessions do; only an
            // immediate stop has a deadline.
            if (sig != SIGHUP && deadline == 0)
                deadline = time(nullptr) + conf.stop_timeout;
        }
        reap(children, stopping, saved);
    }
    return 0;
}
