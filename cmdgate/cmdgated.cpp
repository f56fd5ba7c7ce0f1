/*
 * cmdgated.cpp - the command gate daemon.  Runs on every server, listens on
 * TCP port 220 (all addresses, or the one of ADDRESS=) and runs one
 * maintenance command of /opt/valmora/mail/mcmd/ per TLS connection for the
 * directory library and the console of other servers:
 *
 *   challenge (80 random characters '@'..'}')  ->
 *   <- greeting "VMGATE/1", "!id:password", command line
 *   "++++" once the command runs (or one error line, then close)  ->
 *   <- input, '@' doubled, ended by "@E"
 *   the command's standard output and error  ->   close
 *
 *   cmdgated -i       writes /home/mail/#cert/ssl-self-crt and -key
 *   cmdgated          daemon in the background
 *   cmdgated -f       daemon in the foreground (any other argument too)
 *
 * Each connection is served by a process of its own (session.cpp).  Reads
 * /home/mail/#hostname, /opt/valmora/mail/cmdgated.conf and the gate
 * credentials (zad_cmdgate.h); writes the pid marker /var/run/cmdgated/<pid>
 * and logs on facility 13.
 */
#include "cmdgated.h"

#include "vmpath.h"
#include "zad_cmdgate.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

svclog_hdl_t g_gate_log;
gate_settings g_gate;

namespace {

std::string pid_marker;

void endof_service(int sig)
{
    const char *name = sig >= 1 && sig <= 30 ? sigabbrev_np(sig) : nullptr;
    if (name)
        svclog_nr(&g_gate_log, 5, 2, "terminate by signal: %s", name);
    else
        svclog_nr(&g_gate_log, 5, 3, "terminate by signal: %d", sig);
    if (!pid_marker.empty())
        unlink(pid_marker.c_str());
    _exit(255);
}

/* "LOGLEVEL=" (the last one), "TIMEOUT=" and "ADDRESS=" of cmdgated.conf;
 * an ADDRESS= that is no IPv4 address stops the start (binding every
 * address instead would be a surprise). */
void read_conf()
{
    g_gate.loglevel = 10;
    g_gate.line_timeout = 60;
    g_gate.address = htonl(INADDR_ANY);
    std::ifstream in(vm_path("/opt/valmora/mail/cmdgated.conf"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("LOGLEVEL=", 0) == 0) {
            char *end = nullptr;
            long v = strtol(line.c_str() + 9, &end, 10);
            g_gate.loglevel = end != line.c_str() + 9 && v >= 1 && v <= 99 ? (int)v : 10;
        } else if (line.rfind("TIMEOUT=", 0) == 0) {
            long v = strtol(line.c_str() + 8, nullptr, 10);
            if (v >= 1 && v <= 86400)
                g_gate.line_timeout = (int)v;
        } else if (line.rfind("ADDRESS=", 0) == 0) {
            in_addr a{};
            if (inet_pton(AF_INET, line.c_str() + 8, &a) != 1) {
                fprintf(stderr, "cmdgated: bad ADDRESS= in cmdgated.conf: %s\n", line.c_str() + 8);
                exit(1);
            }
            g_gate.address = a.s_addr;
        }
    }
}

void raise_limits()
{
    rlimit r{32768, 32768};
    setrlimit(RLIMIT_NPROC, &r);
    setrlimit(RLIMIT_NOFILE, &r);
}

void to_background(char *argv0)
{
    pid_t p = fork();
    if (p < 0) {
        svclog_sys_nr(&g_gate_log, 5, 4, "cmdgated: fork (%m)");
        exit(255);
    }
    if (p > 0)
        exit(0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        for (int fd = 0; fd < 3; fd++)
            dup2(null, fd);
        if (null > 2)
            close(null);
    }
    setsid();
    if (chdir(vm_path("/home/mail").c_str()) != 0)
        svclog_sys_nr(&g_gate_log, 5, 4, "cmdgated: chdir (%m)");
    size_t n = strlen(argv0);
    memset(argv0, 0, n);
    strncpy(argv0, "cmdgated", n);
}

SSL_CTX *server_ctx()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);   // no handshakes on demand of a client
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string crt = vm_path(gate_cert_file), key = vm_path(gate_key_file);
    if (SSL_CTX_use_certificate_file(ctx, crt.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

int listen_socket()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        svclog_sys_nr(&g_gate_log, 5, 5, "cmdgated: socket (%m)");
        exit(255);
    }
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // A session is a few small records each way (the session tickets after
    // the handshake, then the command's answer): sent at once, never held
    // back for the peer's delayed acknowledgement.  Accepted sockets
    // inherit it.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(ZAD_CMDGATE_PORT);
    sin.sin_addr.s_addr = g_gate.address;
    if (bind(s, (sockaddr *)&sin, sizeof sin) != 0) {
        svclog_sys_nr(&g_gate_log, 5, 6, "cmdgated: bind (%m)");
        close(s);
        exit(1);
    }
    if (listen(s, 1024) != 0) {
        svclog_sys_nr(&g_gate_log, 5, 7, "cmdgated: listen (%m)");
        close(s);
        exit(1);
    }
    return s;
}

void make_pid_marker()
{
    pid_marker = vm_path("/var/run/cmdgated/" + std::to_string(getpid()));
    int fd = open(pid_marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
    else
        svclog_sys_nr(&g_gate_log, 5, 1, "cmdgated: pid marker %s (%m)", pid_marker.c_str());
}

[[noreturn]] void accept_loop(int ls, SSL_CTX *ctx)
{
    for (;;) {
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            sleep(1);
            continue;
        }
        int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (errno != EINTR && errno != EAGAIN)
                sleep(5);
            continue;
        }
        pid_t child = fork();
        if (child < 0) {
            svclog_sys_nr(&g_gate_log, 5, 8, "cmdgated: fork (%m)");
            close(c);
            continue;
        }
        if (child > 0) {
            close(c);
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            continue;
        }
        // The session runs in a grandchild, so the daemon never has to reap it.
        close(ls);
        signal(SIGTERM, SIG_DFL);
        pid_t gc = fork();
        if (gc != 0) {
            if (gc < 0) {
                svclog_open_nr(&g_gate_log);
                svclog_sys_nr(&g_gate_log, 5, 9, "cmdgated: fork (%m)");
            }
            _exit(0);
        }
        svclog_close_nr(&g_gate_log);
        svclog_open_nr(&g_gate_log);
        _exit(shell(c, ctx));
    }
}

} // namespace

int main(int argc, char **argv)
{
    char host[1024];
    if (zad_gethostname(host, sizeof host) != 0) {
        fputs("zad gethostname err\n", stdout);
        return 255;
    }
    if (argc == 2 && strcmp(argv[1], "-i") == 0)
        return make_ssl_env(host, 265, 2048, 1) == 0 ? 0 : 255;
    if (geteuid() != 0) {
        fputs("execute by root\n", stdout);
        return 0;
    }
    raise_limits();
    svclog_init_nr(13, &g_gate_log, 0);
    read_conf();
    g_gate_log.loglevel = g_gate.loglevel;   // the _nr build has no setter
    if (argc == 1)
        to_background(argv[0]);
    umask(017);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, endof_service);
    SSL_CTX *ctx = server_ctx();
    if (ctx == nullptr) {
        svclog_nr(&g_gate_log, 5, 1, "cmdgated: cannot load %s and %s", gate_cert_file,
                  gate_key_file);
        return 255;
    }
    int ls = listen_socket();
    gate_preauth_init();
    make_pid_marker();
    accept_loop(ls, ctx);
}
