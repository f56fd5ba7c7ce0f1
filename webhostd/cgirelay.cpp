/*
 * cgirelay.cpp - the CGI branch of adminhostd's http_main: a console CGI
 * (.cgi below the administration root) is started by cgi-runnerd, reached
 * on the UNIX socket /home/mail/#cgisock.  The request goes over as key
 * lines and an '@'-framed body; the program's output comes back raw and
 * becomes the reply (a Location line a 302, a status line of its own as it
 * is, otherwise behind "HTTP/1.0 200 OK").  Body and output move in one poll
 * loop, so a program that writes before it reads cannot stall the relay;
 * waits are bounded by the receive and send deadlines, and when the client
 * goes away or a deadline passes the socket is closed, upon which
 * cgi-runnerd ends the program's process group.
 */
#include "httpd.h"

#include "vmpath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

svclog_hdl_t *L = &g_http_svclogh;

int key_line(int sock, const char *key, const char *value)
{
    // at most 1024 bytes with the LF; a longer value is cut
    std::string line = std::string(key) + (value != nullptr ? value : "");
    line.erase(std::min(line.size(), size_t(1023)));
    for (char &c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    line += '\n';
    return CgiSend(sock, line.data(), static_cast<int>(line.size()));
}

/* appends a body piece with every '@' doubled */
void add_escaped(std::string &out, const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        out += p[i];
        if (p[i] == '@')
            out += '@';
    }
}

int status_of(const char *p, size_t n)
{
    size_t i = 0;
    while (i < n && p[i] != ' ' && p[i] != '\r' && p[i] != '\n')
        i++;
    while (i < n && p[i] == ' ')
        i++;
    if (i < n && isdigit(static_cast<unsigned char>(p[i])))
        return atoi(std::string(p + i, std::min(n - i, size_t(10))).c_str());
    return 200;
}

ssize_t read_some(int sock, char *buf, size_t n)
{
    ssize_t r;
    do {
        r = recv(sock, buf, n, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

/* The client has closed its side (nothing more is read from it once the
 * body is in, so what arrives now is its end). */
bool client_closed(int fd, short revents, bool &watch)
{
    if (revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    char c;
    ssize_t r = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (r == 0)
        return true;
    if (r > 0)
        watch = false;   // bytes we will not read: only the hang-up counts now
    return false;
}

int ms_until(time_t deadline)
{
    time_t now = time(nullptr);
    return deadline > now ? static_cast<int>(deadline - now) * 1000 : 0;
}

/* The program's output to the client: the first piece decides the reply.
 * true when the reply is complete (a redirect). */
struct output_state {
    bool first = true;
    int status = 0;
};

bool pass_output(output_state &o, char *buf, size_t n, const char *logreq, REQ_T *req)
{
    if (o.first) {
        o.first = false;
        if (n >= 10 && strncasecmp(buf, "location: ", 10) == 0) {
            size_t e = 10;
            while (e < n && buf[e] != '\r' && buf[e] != '\n')
                e++;
            std::string target(buf + 10, e - 10);
            svclog(L, 11, 29, "location: %s", target.c_str());
            ReplyLocation(target.c_str());
            access_log(30, logreq, req->dl, 302);
            return true;
        }
        if (n >= 6 && strncasecmp(buf, "HTTP/1", 6) == 0) {
            o.status = status_of(buf, n);
        } else {
            o.status = 200;
            DoSend("HTTP/1.0 200 OK\r\n", 17);
        }
    }
    DoSend(buf, static_cast<int>(n));
    return false;
}

/* The body ('@' doubled, then the end mark) to cgi-runnerd and the
 * program's output back, in one loop. */
void relay_program(REQ_T *req, const char *logreq, int sock, const char *cl)
{
    TCB *t = cur_tcb();
    int cfd = t->con != nullptr ? t->con->sock : -1;
    unsigned long length = cl != nullptr ? strtoul(cl, nullptr, 10) : 0;
    unsigned long taken = std::min<unsigned long>(req->dl, length);
    std::string body;
    add_escaped(body, req->data, taken);
    bool body_done = taken >= length, watch = true, ended = false;
    if (body_done)
        body += "@E";
    output_state out;
    char buf[1024];
    time_t moved = time(nullptr);
    const char *why = nullptr;
    while (!ended && why == nullptr) {
        if (!body_done && body.empty()) {
            // only the client is waited for here, under the receive deadline
            unsigned long want = std::min<unsigned long>(sizeof buf, length - taken);
            int r = DoRecv(buf, static_cast<int>(want));
            if (r <= 0) {
                svclog_sys(L, 5, 25, "DoRecv err");
                body_done = true;
            } else {
                taken += static_cast<unsigned long>(r);
                add_escaped(body, buf, static_cast<size_t>(r));
                body_done = taken >= length;
            }
            if (body_done)
                body += "@E";
            moved = time(nullptr);
        }
        pollfd pf[2] = {{sock, static_cast<short>(POLLIN | (body.empty() ? 0 : POLLOUT)), 0},
                        {body_done && cfd >= 0 ? cfd : -1,
                         static_cast<short>(POLLRDHUP | (watch ? POLLIN : 0)), 0}};
        int pr = poll(pf, 2, ms_until(moved + (body.empty() ? g_recv_timeout : g_send_timeout)));
        if (pr < 0 && errno == EINTR)
            continue;
        if (pr <= 0) {
            why = "deadline passed";
            break;
        }
        if (pf[1].revents && client_closed(cfd, pf[1].revents, watch)) {
            why = "client gone";
            break;
        }
        if (pf[0].revents & POLLOUT) {
            ssize_t r = send(sock, body.data(), body.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (r < 0 && errno != EINTR && errno != EAGAIN) {
                svclog_sys(L, 5, 1, "CgiSend: %m");
                body.clear();
                body_done = true;
            } else if (r > 0) {
                body.erase(0, static_cast<size_t>(r));
                moved = time(nullptr);
            }
        }
        if (pf[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t r = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
            if (r < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (r < 0)
                svclog_sys(L, 5, 28, "recv: %m");
            if (r <= 0) {
                ended = true;
                break;
            }
            moved = time(nullptr);
            if (pass_output(out, buf, static_cast<size_t>(r), logreq, req)) {
                close(sock);
                return;
            }
        }
    }
    // Closing the socket makes cgi-runnerd end the program.
    close(sock);
    if (why != nullptr)
        svclog(L, 5, 31, "cgi_relay: %s, %s ended", why, req->url);
    if (why != nullptr && strcmp(why, "client gone") == 0) {
        access_log(34, logreq, req->dl, out.first ? 500 : out.status);
        return;
    }
    if (out.first) {
        // The program could not run or printed nothing: a reply of its own.
        access_log(34, logreq, req->dl, 500);
        ReplyError("500 Internal Server Error", "500 API Application no output");
        return;
    }
    DoSendx();
    access_log(34, logreq, req->dl, out.status);
}

} // namespace

extern "C" {

int CgiSend(int sock, const char *data, int len)
{
    int done = 0;
    while (done < len) {
        ssize_t r = send(sock, data + done, len - done, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            int e = errno;
            svclog_sys(L, 5, 1, "CgiSend: %m");
            errno = e;
            return -1;
        }
        done += static_cast<int>(r);
    }
    return len;
}

void cgi_relay(REQ_T *req, const char *logreq)
{
    TCB *t = cur_tcb();
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        svclog_sys(L, 5, 21, "socket: %m");
        access_log(34, logreq, req->dl, 500);
        ReplyError("500 Internal Server Error", "500 Cannot create IPC");
        return;
    }
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string path = vm_path("/home/mail/#cgisock");
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (connect(sock, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        svclog_sys(L, 5, 22, "connect: %m");
        close(sock);
        access_log(34, logreq, req->dl, 500);
        ReplyError("500 Internal Server Error", "500 Cannot create IPC");
        return;
    }
    const char *cl = GetHederValiable("Content-Length");
    const char *cookie = GetHederValiable("Cookie");
    const char *host = GetHederValiable("Host");
    bool tls = t->con != nullptr && t->con->ssl != nullptr;
    std::string sc = req->url + g_doc_root_off;
    bool ok = key_line(sock, "QS", req->qstr) >= 0 && key_line(sock, "ME", req->method) >= 0 &&
              (cl == nullptr || key_line(sock, "CL", cl) >= 0) &&
              key_line(sock, "CO", cookie != nullptr ? cookie : "") >= 0 &&
              (!tls || key_line(sock, "SS", "1") >= 0) &&
              key_line(sock, "HO", host != nullptr ? host : "") >= 0 &&
              key_line(sock, "AU", req->auth_user != nullptr ? req->auth_user : "") >= 0 &&
              key_line(sock, "AD", req->auth_domain != nullptr ? req->auth_domain : "") >= 0 &&
              key_line(sock, "SC", sc.c_str()) >= 0 && key_line(sock, "UR", req->url) >= 0 &&
              CgiSend(sock, "\n", 1) >= 0;
    char ack[4];
    size_t got = 0;
    while (ok && got < 4) {
        ssize_t r = read_some(sock, ack + got, 4 - got);
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    if (!ok || got < 4 || memcmp(ack, "++++", 4) != 0) {
        close(sock);
        access_log(34, logreq, req->dl, 500);
        ReplyError("500 Internal Server Error", "500 Cannot create IPC");
        return;
    }
    relay_program(req, logreq, sock, cl);
}

} // extern "C"
