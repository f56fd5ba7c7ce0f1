/*
 * cgirunner.cpp - cgi-runnerd, which starts the console CGI programs for
 * adminhostd.
 *
 * Listens on the UNIX socket /home/mail/#cgisock (owned by the mail user
 * and group of zad.conf, mode 0760) and serves each connection in a child
 * process, reaped without waiting for it: key lines give the environment
 * and the program (UR), "++++" answers a started program and "----" a
 * refused one, the '@'-framed body goes to the program's standard input and
 * its output comes back unchanged, both in one poll loop.  Only a regular
 * ".cgi" file below /opt/valmora/mail/mgcon/ is ever run.
 *
 * Bounds, from /opt/valmora/mail/cgi-runnerd.conf when set there: the
 * receive deadline TIMEOUT= (180 s; the key lines as a whole, and every
 * wait for the body or for output), the send deadline SENDTIMEOUT= (600 s;
 * every wait to hand output on) and MAXPROC= (64 connections served at
 * once; one more is closed unanswered).  A deadline that passes, or the web
 * server going away, ends the program's whole process group.
 * Detaches without arguments; pid marker /var/run/cgi-runnerd/<pid>.
 */
#include "relayesc.h"
#include "svclog.h"
#include "vmpath.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

svclog_hdl_t g_log = {-1, 16, PTHREAD_MUTEX_INITIALIZER, 41, 0, 0, 0};
svclog_hdl_t *L = &g_log;
int g_daemon_sock = -1;
uid_t g_euid = 0;
gid_t g_egid = 0;
char iobuf[32768];
relay_esc_t g_esc;
volatile sig_atomic_t g_term = 0;
std::string g_pidfile;
int g_recv_timeout = 180, g_send_timeout = 600, g_max_proc = 64;
int g_running = 0;

void on_term(int sig)
{
    g_term = sig;
}

void on_child(int) {}

void read_settings()
{
    std::string conf = vm_path("/opt/valmora/mail/cgi-runnerd.conf");
    FILE *f = fopen(conf.c_str(), "r");
    if (f == nullptr)
        return;
    const struct {
        const char *key;
        int *value;
    } keys[] = {{"TIMEOUT=", &g_recv_timeout}, {"SENDTIMEOUT=", &g_send_timeout},
                {"MAXPROC=", &g_max_proc}};
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        for (const auto &k : keys) {
            size_t n = strlen(k.key);
            char *end = nullptr;
            long v = strncasecmp(line, k.key, n) == 0 ? strtol(line + n, &end, 10) : 0;
            if (v > 0 && v <= 86400 && end != nullptr && *end == '\0')
                *k.value = static_cast<int>(v);
        }
    }
    fclose(f);
}

time_t mono_now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

/* Milliseconds until since + seconds, at least 0. */
int ms_left(time_t since, int seconds)
{
    time_t left = since + seconds - mono_now();
    return left > 0 ? static_cast<int>(left) * 1000 : 0;
}

/* standard descriptors onto /dev/null */
void null_stdio()
{
    for (int fd = 0; fd <= 2; fd++) {
        close(fd);
        int n = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

void get_mail_euid()
{
    std::string user = "mail", grname = "mail";
    std::string conf = vm_path("/opt/valmora/mail/zad.conf");
    if (FILE *f = fopen(conf.c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof line, f) != nullptr) {
            line[strcspn(line, "\r\n")] = '\0';
            if (strncasecmp(line, "userid=", 7) == 0)
                user.assign(line + 7, strnlen(line + 7, 32));
            else if (strncasecmp(line, "groupid=", 8) == 0)
                grname.assign(line + 8, strnlen(line + 8, 32));
        }
        fclose(f);
    }
    if (passwd *pw = getpwnam(user.c_str()))
        g_euid = pw->pw_uid;
    if (struct group *gr = getgrnam(grname.c_str()))
        g_egid = gr->gr_gid;
}

int check_eof(char *buf, int len, int *done)
{
    return relay_unescape(&g_esc, buf, len, done);
}

void endof_service(int sig)
{
    svclog_sys_nr(L, 5, 102, "terminate by signal: %d", sig);
    if (g_daemon_sock >= 0)
        close(g_daemon_sock);
    if (!g_pidfile.empty())
        unlink(g_pidfile.c_str());
    exit(-1);
}

void daemon_status()
{
    std::string dir = vm_path("/var/run/cgi-runnerd");
    mkdir(dir.c_str(), 0600);
    g_pidfile = dir + "/" + std::to_string(getpid());
    int fd = open(g_pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0)
        close(fd);
}

[[noreturn]] void refuse(int sock)
{
    [[maybe_unused]] ssize_t r = send(sock, "----", 4, MSG_NOSIGNAL);
    shutdown(sock, SHUT_WR);
    sleep(1);
    shutdown(sock, SHUT_RD);
    close(sock);
    exit(0);
}

/* The program a UR line names, when it may run: a regular ".cgi" file
 * below the console root, every link resolved. */
bool program_allowed(const std::string &ur, std::string &real)
{
    char rootbuf[PATH_MAX], buf[PATH_MAX];
    std::string root = vm_path("/opt/valmora/mail/mgcon");
    if (realpath(root.c_str(), rootbuf) == nullptr || realpath(ur.c_str(), buf) == nullptr)
        return false;
    size_t rl = strlen(rootbuf), bl = strlen(buf);
    struct stat st;
    if (strncmp(buf, rootbuf, rl) != 0 || buf[rl] != '/' || bl < 5 ||
        strcmp(buf + bl - 4, ".cgi") != 0 || stat(buf, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    real = buf;
    return true;
}

[[noreturn]] void end_group(int sock, pid_t pid, const char *why)
{
    svclog_nr(L, 5, 147, "cgi-runnerd: %s: process group %d killed", why, static_cast<int>(pid));
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(sock);
    exit(0);
}

/* Moves the body (pending bytes of it already in iobuf) to the program and
 * its output back to the web server in one loop, so that a program that
 * writes before it reads its input cannot stall against us.  Every wait
 * for data is bounded by the receive deadline, every wait to hand output on
 * by the send deadline, each counted from the last byte moved. */
[[noreturn]] void relay(int sock, pid_t pid, int to_prog, int from_prog, size_t pending)
{
    fcntl(to_prog, F_SETFL, fcntl(to_prog, F_GETFL) | O_NONBLOCK);
    fcntl(from_prog, F_SETFL, fcntl(from_prog, F_GETFL) | O_NONBLOCK);
    int done = 0;
    std::string inq, outq;
    if (pending > 0)
        inq.assign(iobuf, static_cast<size_t>(check_eof(iobuf, static_cast<int>(pending), &done)));
    time_t moved = mono_now();
    while (from_prog >= 0 || !outq.empty()) {
        if (done && inq.empty() && to_prog >= 0) {
            close(to_prog);   // the program sees the end of its input
            to_prog = -1;
        }
        pollfd pf[3] = {{sock, 0, 0}, {-1, POLLOUT, 0}, {-1, POLLIN, 0}};
        // While the body comes, read it only as fast as the program takes
        // it; once it is complete, a readable socket means the web server
        // went away.
        if (inq.empty() || done)
            pf[0].events |= POLLIN;
        if (!outq.empty())
            pf[0].events |= POLLOUT;
        if (!inq.empty() && to_prog >= 0)
            pf[1].fd = to_prog;
        if (outq.empty() && from_prog >= 0)
            pf[2].fd = from_prog;
        int pr = poll(pf, 3, ms_left(moved, outq.empty() ? g_recv_timeout : g_send_timeout));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr == 0)
            end_group(sock, pid, "deadline passed");
        if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = recv(sock, iobuf, sizeof iobuf - 1, MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN))
                end_group(sock, pid, r == 0 ? "web server gone" : "recv failed");
            if (r > 0 && done) {
                svclog_nr(L, 11, 145, "cgi-runnerd: extra data received");
            } else if (r > 0) {
                int n = check_eof(iobuf, static_cast<int>(r), &done);
                svclog_nr(L, 41, 138, "cgi-runnerd: recv %d", n);
                if (to_prog >= 0)
                    inq.append(iobuf, static_cast<size_t>(n));
                moved = mono_now();
            }
        }
        if (pf[0].revents & POLLOUT) {
            ssize_t r = send(sock, outq.data(), outq.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno != EINTR && errno != EAGAIN) {
                svclog_sys_nr(L, 5, 142, "cgi-runnerd: send %m");
                end_group(sock, pid, "web server gone");
            }
            if (r > 0) {
                svclog_nr(L, 41, 143, "cgi-runnerd: send %d", static_cast<int>(r));
                outq.erase(0, static_cast<size_t>(r));
                moved = mono_now();
            }
        }
        if (pf[1].revents) {
            ssize_t r = write(to_prog, inq.data(), inq.size());
            if (r < 0 && errno != EINTR && errno != EAGAIN) {
                // The program stopped reading: the rest of the body is dropped.
                svclog_sys_nr(L, 5, 139, "cgi-runnerd: write %m");
                close(to_prog);
                to_prog = -1;
                inq.clear();
            } else if (r > 0) {
                inq.erase(0, static_cast<size_t>(r));
                moved = mono_now();
            }
        }
        if (pf[2].revents) {
            ssize_t r = read(from_prog, iobuf, sizeof iobuf);
            if (r > 0) {
                outq.assign(iobuf, static_cast<size_t>(r));
                moved = mono_now();
            } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (r == 0)
                    svclog_nr(L, 11, 140, "cgi-runnerd: read FIN");
                else
                    svclog_sys_nr(L, 5, 141, "cgi-runnerd: read %m");
                close(from_prog);
                from_prog = -1;
            }
        }
    }
    if (to_prog >= 0)
        close(to_prog);
    svclog_nr(L, 41, 144, "cgi-runnerd: shutdown socket");
    shutdown(sock, SHUT_WR);
    // The socket's last three seconds are spent by a process of its own, so
    // that the daemon's count of connections served (MAXPROC=) does not
    // hold a slot for a request that is answered: this process ends with
    // the program.
    pid_t linger = fork();
    if (linger == 0) {
        sleep(3);
        shutdown(sock, SHUT_RD);
        close(sock);
        _exit(0);
    }
    if (linger < 0) {
        sleep(3);
        shutdown(sock, SHUT_RD);
    }
    close(sock);
    waitpid(pid, nullptr, 0);
    exit(0);
}

[[noreturn]] void cgiproc(int sock)
{
    setsid();
    size_t len = 0;
    time_t began = mono_now();
    for (;;) {
        pollfd pf{sock, POLLIN, 0};
        int pr = poll(&pf, 1, ms_left(began, g_recv_timeout));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr == 0) {
            svclog_nr(L, 5, 148, "cgi-runnerd: no request within %d s", g_recv_timeout);
            exit(0);
        }
        ssize_t r = recv(sock, iobuf + len, 32760 - len, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (r <= 0)
            exit(0);
        len += static_cast<size_t>(r);
        iobuf[len] = '\0';
        if (strstr(iobuf, "\n\n") != nullptr || len >= 32760)
            break;
    }
    // key lines up to the first empty one; what follows is body already
    char *end = strstr(iobuf, "\n\n");
    size_t head = end != nullptr ? static_cast<size_t>(end - iobuf) + 2 : len;
    std::string qs, ur;
    bool has_ur = false;
    for (char *line = iobuf; line < iobuf + head;) {
        char *nl = static_cast<char *>(memchr(line, '\n', iobuf + head - line));
        if (nl == nullptr || nl == line)
            break;
        *nl = '\0';
        const char *v = strlen(line) >= 2 ? line + 2 : "";
        if (strncmp(line, "QS", 2) == 0) {
            setenv("QUERY_STRING", v, 1);
            qs = v;
            svclog_nr(L, 41, 115, "cgiproc query_string: %s", v);
        } else if (strncmp(line, "ME", 2) == 0) {
            setenv("REQUEST_METHOD", v, 1);
            svclog_nr(L, 41, 116, "cgiproc method: %s", v);
        } else if (strncmp(line, "CL", 2) == 0) {
            setenv("CONTENT_LENGTH", v, 1);
            svclog_nr(L, 41, 117, "cgiproc conlen: %s", v);
        } else if (strncmp(line, "CO", 2) == 0) {
            setenv("HTTP_COOKIE", v, 1);
            svclog_nr(L, 41, 118, "cgiproc cookie: %s", v);
        } else if (strncmp(line, "SS", 2) == 0) {
            setenv("HTTPS", "on", 1);
            svclog_nr(L, 41, 119, "cgiproc SSL: on");
        } else if (strncmp(line, "HO", 2) == 0) {
            setenv("HTTP_HOST", v, 1);
            svclog_nr(L, 41, 120, "cgiproc host: %s", v);
        } else if (strncmp(line, "AU", 2) == 0) {
            setenv("ZAD_USER", v, 1);
            svclog_nr(L, 41, 121, "cgiproc user: %s", v);
        } else if (strncmp(line, "AD", 2) == 0) {
            setenv("ZAD_DOMAIN", v, 1);
            svclog_nr(L, 41, 122, "cgiproc domain: \"%s\"", v);
        } else if (strncmp(line, "SC", 2) == 0) {
            setenv("SCRIPT_NAME", v, 1);
            svclog_nr(L, 41, 124, "cgiproc script_name: %s", v);
        } else if (strncmp(line, "UR", 2) == 0) {
            ur = v;
            has_ur = true;
            svclog_nr(L, 41, 125, "cgiproc url: %s", v);
        } else {
            svclog_nr(L, 41, 126, "cgiproc unknow enviroment value: %s", line);
        }
        line = nl + 1;
    }
    if (!has_ur) {
        svclog_sys_nr(L, 5, 127, "send nack: no url");
        refuse(sock);
    }
    std::string prog;
    if (!program_allowed(ur, prog)) {
        svclog_sys_nr(L, 5, 127, "send nack: not a console program: %s", ur.c_str());
        refuse(sock);
    }
    std::string dir = prog.substr(0, prog.rfind('/'));
    std::string name = prog.substr(prog.rfind('/') + 1);
    std::vector<std::string> args{name};
    if (!qs.empty()) {
        size_t s = 0;
        while (args.size() < 8) {
            size_t p = qs.find('+', s);
            if (p == std::string::npos)
                break;
            args.push_back(qs.substr(s, p - s));
            s = p + 1;
        }
        args.push_back(qs.substr(s));
    }
    int in[2], out[2], st[2];
    if (pipe(in) != 0) {
        svclog_sys_nr(L, 5, 128, "pipe: %m");
        refuse(sock);
    }
    if (pipe(out) != 0) {
        svclog_sys_nr(L, 5, 129, "pipe: %m");
        refuse(sock);
    }
    // The exec status comes back on a close-on-exec pipe: nothing means the
    // program runs, an errno that it could not be started.
    if (pipe2(st, O_CLOEXEC) != 0) {
        svclog_sys_nr(L, 5, 129, "pipe: %m");
        refuse(sock);
    }
    if (chdir(dir.c_str()) != 0) {
        svclog_sys_nr(L, 5, 134, "execv(%s): %m", prog.c_str());
        refuse(sock);
    }
    pid_t pid = fork();
    if (pid < 0) {
        svclog_sys_nr(L, 5, 130, "fork: %m");
        refuse(sock);
    }
    if (pid == 0) {
        close(sock);
        close(in[1]);
        close(out[0]);
        close(st[0]);
        if (dup2(in[0], 0) < 0)
            svclog_sys_nr(L, 5, 131, "dup: %m");
        if (dup2(out[1], 1) < 0)
            svclog_sys_nr(L, 5, 132, "dup: %m");
        if (dup2(out[1], 2) < 0)
            svclog_sys_nr(L, 5, 133, "dup: %m");
        close(in[0]);
        close(out[1]);
        setsid();
        signal(SIGPIPE, SIG_DFL);
        std::vector<char *> av;
        for (auto &a : args)
            av.push_back(a.data());
        av.push_back(nullptr);
        execv(prog.c_str(), av.data());
        int e = errno;
        svclog_sys_nr(L, 5, 134, "execv(%s): %m", prog.c_str());
        [[maybe_unused]] ssize_t w = write(st[1], &e, sizeof e);
        _exit(-1);
    }
    close(in[0]);
    close(out[1]);
    close(st[1]);
    int e = 0;
    ssize_t sr;
    do {
        sr = read(st[0], &e, sizeof e);
    } while (sr < 0 && errno == EINTR);
    close(st[0]);
    if (sr > 0) {
        close(in[1]);
        close(out[0]);
        waitpid(pid, nullptr, 0);
        refuse(sock);
    }
    svclog_nr(L, 11, 135, "start process: %d", static_cast<int>(pid));
    [[maybe_unused]] ssize_t w = send(sock, "++++", 4, MSG_NOSIGNAL);
    size_t pending = len - head;
    memmove(iobuf, iobuf + head, pending);
    relay(sock, pid, in[1], out[0], pending);
}
} // namespace

int main(int argc, char **argv)
{
    svclog_init_nr(16, L, 0);
    std::string host = vm_path("/home/mail/#hostname");
    if (access(host.c_str(), F_OK) != 0) {
        svclog_sys_nr(L, 5, 146, "hostname not found: %m");
        return -1;
    }
    get_mail_euid();
    read_settings();
    if (argc < 2) {
        pid_t p = fork();
        if (p < 0) {
            svclog_sys_nr(L, 5, 103, "FATAL ERR: fork (%m)");
            return -1;
        }
        if (p > 0)
            return 0;
        null_stdio();
        setsid();
        std::string home = vm_path("/home/mail");
        [[maybe_unused]] int r = chdir(home.c_str());
    }
    umask(017);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);   // no SA_RESTART: accept returns EINTR
    size_t room = strlen(argv[0]);
    const char *title = "cgi-runnerd";
    size_t tl = strnlen(title, room);
    memcpy(argv[0], title, tl);
    memset(argv[0] + tl, 0, room - tl);

    g_daemon_sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g_daemon_sock < 0) {
        svclog_sys_nr(L, 5, 104, "FATAL ERR: socket (%m)");
        return -1;
    }
    std::string path = vm_path("/home/mail/#cgisock");
    unlink(path.c_str());
    sockaddr_un sa_un{};
    sa_un.sun_family = AF_UNIX;
    snprintf(sa_un.sun_path, sizeof sa_un.sun_path, "%s", path.c_str());
    if (bind(g_daemon_sock, reinterpret_cast<sockaddr *>(&sa_un), sizeof sa_un) != 0) {
        svclog_sys_nr(L, 5, 105, "FATAL ERR: bind (%m)");
        close(g_daemon_sock);
        return 1;
    }
    if (listen(g_daemon_sock, 32) != 0) {
        svclog_sys_nr(L, 5, 106, "FATAL ERR: listen (%m)");
        close(g_daemon_sock);
        return 1;
    }
    if (chown(path.c_str(), g_euid, g_egid) != 0)
        svclog_sys_nr(L, 5, 0, "chown %s: %m", path.c_str());
    sa.sa_handler = on_child;
    sigaction(SIGCHLD, &sa, nullptr);   // ends a wait in accept to reap
    daemon_status();
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            g_running--;
        if (g_term)
            endof_service(g_term);
        int s = accept4(g_daemon_sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        // A connection that came in before the signal of a child that ended
        // finds that child reaped here, not counted as one still served.
        while (g_running >= g_max_proc && waitpid(-1, nullptr, WNOHANG) > 0)
            g_running--;
        if (g_running >= g_max_proc) {
            svclog_nr(L, 5, 108, "cgi-runnerd: %d connections served, one more refused", g_running);
            close(s);
            continue;
        }
        pid_t p = fork();
        if (p < 0) {
            svclog_sys_nr(L, 5, 107, "FATAL ERR: fork (%m)");
            close(s);
            continue;
        }
        if (p > 0) {
            close(s);
            g_running++;
            continue;
        }
        close(g_daemon_sock);
        signal(SIGTERM, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        svclog_open_nr(L);
        cgiproc(s);
    }
}
