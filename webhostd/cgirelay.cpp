/*
 * cgirelay.cpp - the CGI branch of adminhostd's http_main: a console CGI
 * (.cgi below the administration root) is started by cgi-runnerd, reached
 * on the UNIX socket /home/mail/#cgisock.  The request goes over as key
 * lines and an '@'-framed body; the program's output comes back raw and
 * becomes the reply (a Location line a 302, a status line of its own as it
 * is, otherwise behind "HTTP/1.0 200 OK").
 */
#include "httpd.h"

#include "vmpath.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

/* sends a body piece with every '@' doubled */
bool send_escaped(int sock, const char *p, size_t n)
{
    std::string out;
    out.reserve(n + 16);
    for (size_t i = 0; i < n; i++) {
        out += p[i];
        if (p[i] == '@')
            out += '@';
    }
    return out.empty() || CgiSend(sock, out.data(), static_cast<int>(out.size())) >= 0;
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
    // the body, '@' doubled, then the end mark
    unsigned long length = cl != nullptr ? strtoul(cl, nullptr, 10) : 0;
    unsigned long sent = std::min<unsigned long>(req->dl, length);
    bool relay_ok = sent == 0 || send_escaped(sock, req->data, sent);
    char buf[1024];
    while (relay_ok && sent < length) {
        int r = DoRecv(buf, static_cast<int>(std::min<unsigned long>(sizeof buf, length - sent)));
        if (r <= 0) {
            svclog_sys(L, 5, 25, "DoRecv err");
            break;
        }
        sent += static_cast<unsigned long>(r);
        relay_ok = send_escaped(sock, buf, static_cast<size_t>(r));
    }
    CgiSend(sock, "@E", 2);
    // the output
    int status = 0;
    bool first = true;
    for (;;) {
        ssize_t r = read_some(sock, buf, sizeof buf);
        if (r < 0)
            svclog_sys(L, 5, 28, "recv: %m");
        if (r <= 0)
            break;
        size_t n = static_cast<size_t>(r);
        if (first) {
            first = false;
            if (n >= 10 && strncasecmp(buf, "location: ", 10) == 0) {
                size_t e = 10;
                while (e < n && buf[e] != '\r' && buf[e] != '\n')
                    e++;
                std::string target(buf + 10, e - 10);
                svclog(L, 11, 29, "location: %s", target.c_str());
                ReplyLocation(target.c_str());
                access_log(30, logreq, req->dl, 302);
                close(sock);
                return;
            }
            if (n >= 6 && strncasecmp(buf, "HTTP/1", 6) == 0) {
                status = status_of(buf, n);
            } else {
                status = 200;
                DoSend("HTTP/1.0 200 OK\r\n", 17);
            }
        }
        DoSend(buf, static_cast<int>(n));
    }
    close(sock);
    if (first) {
        // The program could not run or printed nothing: a reply of its own.
        access_log(34, logreq, req->dl, 500);
        ReplyError("500 Internal Server Error", "500 API Application no output");
        return;
    }
    DoSendx();
    access_log(34, logreq, req->dl, status);
}

} // extern "C"
