// Helpers of the runtime tests: a private VALMORA_ROOT with the log file,
// worker threads that own a control block, and loopback socket pairs.
#ifndef RT_TEST_H
#define RT_TEST_H

#include "smtp.h"
#include "vmpath.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace rt {

// A fresh root folder per test binary, the daemons' log handle opened on it.
inline const std::string &root()
{
    static std::string r = [] {
        char tmpl[] = "/tmp/smtprt.XXXXXX";
        std::string dir = mkdtemp(tmpl);
        setenv("VALMORA_ROOT", dir.c_str(), 1);
        svclog_init(1, &g_svclogh, 1);
        svclog_set_loglevel(&g_svclogh, 41);
        // Removed when the test process ends (not when a forked child does).
        static pid_t owner = getpid();
        atexit([] {
            std::error_code ec;
            if (getpid() == owner && vm_root()[0] == '/')
                std::filesystem::remove_all(vm_root(), ec);
        });
        return dir;
    }();
    return r;
}

inline std::string log_file()
{
    root();
    return vm_path("/opt/valmora/mail/log/svclog.log");
}

inline void clear_log()
{
    std::remove(log_file().c_str());
    if (g_svclogh.sock >= 0) {
        close(g_svclogh.sock);
        g_svclogh.sock = -1;
    }
}

inline std::vector<std::string> log_lines()
{
    std::ifstream in(log_file());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// The text of every record with this message number.
inline std::vector<std::string> log_texts(int num)
{
    std::vector<std::string> out;
    std::string tag = " num=" + std::to_string(num);
    for (const auto &l : log_lines()) {
        auto p = l.find(tag);
        if (p == std::string::npos)
            continue;
        auto c = l.find(": ", p);
        if (c != std::string::npos && (l[p + tag.size()] == ':' || l[p + tag.size()] == ' '))
            out.push_back(l.substr(c + 2));
    }
    return out;
}

// Runs fn on a new thread that owns a control block from the session pool
// and ends through thr_fin, as the daemons' worker threads do.
inline void on_worker(std::function<void()> fn)
{
    struct Ctx {
        std::function<void()> fn;
        LPTCB tp;
    } ctx{std::move(fn), get_tcb(nullptr)};
    pthread_t t;
    pthread_create(
        &t, nullptr,
        [](void *a) -> void * {
            auto *c = static_cast<Ctx *>(a);
            thr_ini(c->tp);
            c->fn();
            thr_fin(nullptr);
        },
        &ctx);
    pthread_join(t, nullptr);
}

inline int listen_loopback(int &port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    listen(fd, 16);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

inline int connect_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connected pair over 127.0.0.1: first the non-blocking side for the
// stream under test, second the blocking peer.
inline std::pair<int, int> tcp_pair()
{
    int port;
    int lfd = listen_loopback(port);
    int peer = connect_loopback(port);
    int srv = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    close(lfd);
    return {srv, peer};
}

inline void send_all(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t r = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (r <= 0)
            return;
        off += r;
    }
}

// Reads until n bytes arrived or the peer closed.
inline std::string recv_n(int fd, size_t n)
{
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, r);
    }
    return out;
}

} // namespace rt

#endif
