/*
 * cgirunner.cpp - cgi-runnerd, which starts the console CGI programs for
 * adminhostd.
 *
 * Listens on the UNIX socket /home/mail/#cgisock (owned by the mail user
 * and group of zad.conf, mode 0760) and serves each connection in a
 * grandchild process (double fork, so the daemon never waits for a CGI):
 * key lines give the environment and the program (UR), "++++" answers a
 * started program and "----" a refused one, the '@'-framed body goes to the
 * program's standard input and its output comes back unchanged.  Only a
 * regular ".cgi" file below /opt/valmora/mail/mgcon/ is ever run.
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

void on_term(int sig)
{
    g_term = sig;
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

ssize_t write_all(int fd, const char *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, p + done, n - done);
        if (r < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

[[noreturn]] void cgiproc(int sock)
{
    setsid();
    size_t len = 0;
    for (;;) {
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
    // body: what came behind the key lines first, then the socket
    int done = 0;
    size_t pending = len - head;
    memmove(iobuf, iobuf + head, pending);
    for (;;) {
        if (pending > 0) {
            int n = check_eof(iobuf, static_cast<int>(pending), &done);
            svclog_nr(L, 41, 138, "cgi-runnerd: recv %d", n);
            if (n > 0 && write_all(in[1], iobuf, static_cast<size_t>(n)) < 0)
                svclog_sys_nr(L, 5, 139, "cgi-runnerd: write %m");
        }
        if (done)
            break;
        ssize_t r = recv(sock, iobuf, sizeof iobuf - 1, 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            pending = 0;
            continue;
        }
        if (r == 0) {
            svclog_sys_nr(L, 5, 136, "cgi-runnerd: unexpected FIN");
            break;
        }
        if (r < 0) {
            svclog_sys_nr(L, 5, 137, "cgi-runnerd: recv %m");
            break;
        }
        pending = static_cast<size_t>(r);
    }
    close(in[1]);
    // output
    for (;;) {
        size_t n = 0;
        bool eof = false;
        while (n < sizeof iobuf) {
            ssize_t r = read(out[0], iobuf + n, sizeof iobuf - n);
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0) {
                svclog_nr(L, 11, 140, "cgi-runnerd: read FIN");
                eof = true;
                break;
            }
            if (r < 0) {
                svclog_sys_nr(L, 5, 141, "cgi-runnerd: read %m");
                eof = true;
                break;
            }
            n += static_cast<size_t>(r);
        }
        size_t off = 0;
        while (off < n) {
            ssize_t r = send(sock, iobuf + off, n - off, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                svclog_sys_nr(L, 5, 142, "cgi-runnerd: send %m");
                break;
            }
            off += static_cast<size_t>(r);
        }
        svclog_nr(L, 41, 143, "cgi-runnerd: send %d", static_cast<int>(n));
        if (eof)
            break;
    }
    close(out[0]);
    svclog_nr(L, 41, 144, "cgi-runnerd: shutdown socket");
    shutdown(sock, SHUT_WR);
    char extra;
    if (recv(sock, &extra, 1, MSG_DONTWAIT) > 0)
        svclog_nr(L, 11, 145, "cgi-runnerd: extra data received");
    sleep(3);
    shutdown(sock, SHUT_RD);
    close(sock);
    waitpid(pid, nullptr, 0);
    exit(0);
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
    daemon_status();
    for (;;) {
        if (g_term)
            endof_service(g_term);
        int s = accept4(g_daemon_sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        pid_t p = fork();
        if (p < 0) {
            svclog_sys_nr(L, 5, 107, "FATAL ERR: fork (%m)");
            close(s);
            continue;
        }
        if (p > 0) {
            close(s);
            while (waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
            }
            continue;
        }
        close(g_daemon_sock);
        signal(SIGTERM, SIG_DFL);
        pid_t g = fork();
        if (g < 0) {
            svclog_open_nr(L);
            svclog_sys_nr(L, 5, 109, "FATAL ERR: fork (%m)");
            _exit(0);
        }
        if (g > 0)
            _exit(0);
        svclog_open_nr(L);
        cgiproc(s);
    }
}
