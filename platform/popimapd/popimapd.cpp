/*
 * popimapd.cpp - stand-in of the POP3 and IMAP4 servers, which are not
 * part of the suite: enough of them to show that the console's settings
 * reach them.  Started by the service launcher as "popd|imapd PLAINFD
 * TLSFD" (the section name says which; mailservice writes the ports of
 * "ou=Pop Config" / "ou=Imap Config" into that section).  At start it
 * reads its settings and its client access list ("cn=pop|imap, ou=Access
 * Config") from the directory, then serves the plain listener: a client
 * inside the list gets the greeting and may end the session (QUIT,
 * LOGOUT); one outside it is refused at once.  No mail is served and the
 * TLS listener is left alone.  One line per event on standard output (the
 * launcher's output file).
 */
#include "dirlink.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

bool g_pop = true;

struct network {
    uint32_t addr, mask;
};
std::vector<network> g_acl;
bool g_acl_set = false;   // a stored list, even one without a usable line, admits only its networks

/* "a.b.c.d" or "a.b.c.d/m.m.m.m" as the console stores it. */
bool parse_network(const std::string &line, network &n)
{
    std::string a = line, m = "255.255.255.255";
    if (size_t slash = line.find('/'); slash != std::string::npos) {
        a = line.substr(0, slash);
        m = line.substr(slash + 1);
    }
    in_addr ia{}, im{};
    if (inet_pton(AF_INET, a.c_str(), &ia) != 1 || inet_pton(AF_INET, m.c_str(), &im) != 1)
        return false;
    n = {ia.s_addr & im.s_addr, im.s_addr};
    return true;
}

bool load_acl()
{
    auto search = g_pop ? zad_access_pop_search : zad_access_imap_search;
    char value[512] = "", last[512] = "";
    long more = 0;
    unsigned long rc = search(nullptr, value, &more);
    if (rc == ZAD_NOTFOUND)
        return true;
    if (rc != ZAD_OK)
        return false;
    for (int i = 0; i < 10000; i++) {
        if (value[0] != '\0') {
            g_acl_set = true;
            network n{};
            if (parse_network(value, n))
                g_acl.push_back(n);
            else
                printf("access list: line ignored: %s\n", value);
        }
        if (more != 1)
            return true;
        snprintf(last, sizeof last, "%s", value);
        more = 0;
        value[0] = '\0';
        if (search(last, value, &more) != ZAD_OK)
            return false;
    }
    return false;
}

bool admitted(uint32_t addr)
{
    if (!g_acl_set)
        return true;
    for (const network &n : g_acl)
        if ((addr & n.mask) == n.addr)
            return true;
    return false;
}

void say(int fd, const std::string &text)
{
    for (size_t off = 0; off < text.size();) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        off += (size_t)w;
    }
}

/* One client: greeting, then a line at a time until QUIT / LOGOUT. */
void session(int fd)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len);
    char who[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, who, sizeof who);
    if (!admitted(peer.sin_addr.s_addr)) {
        printf("refused %s\n", who);
        fflush(stdout);
        say(fd, g_pop ? "-ERR access denied\r\n" : "* BYE access denied\r\n");
        close(fd);
        return;
    }
    printf("connection %s\n", who);
    fflush(stdout);
    say(fd, g_pop ? "+OK POP3 server ready\r\n" : "* OK IMAP4rev1 server ready\r\n");
    std::string buf;
    char chunk[512];
    for (;;) {
        size_t eol;
        while ((eol = buf.find('\n')) == std::string::npos) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || buf.size() > 8192) {
                close(fd);
                return;
            }
            buf.append(chunk, (size_t)n);
        }
        std::string line = buf.substr(0, eol);
        buf.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (g_pop) {
            if (strcasecmp(line.c_str(), "QUIT") == 0) {
                say(fd, "+OK bye\r\n");
                break;
            }
            say(fd, "-ERR not served here\r\n");
            continue;
        }
        size_t sp = line.find(' ');
        std::string cmd = sp == std::string::npos ? "" : line.substr(sp + 1);
        std::string tag = sp == 0 || line.empty() ? std::string(1, '*') : line.substr(0, sp);
        if (strcasecmp(cmd.c_str(), "LOGOUT") == 0) {
            say(fd, "* BYE logging out\r\n");
            say(fd, tag + " OK LOGOUT completed\r\n");
            break;
        }
        say(fd, tag + " NO not served here\r\n");
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s popd|imapd PLAINFD TLSFD\n", argv[0]);
        return 2;
    }
    g_pop = strstr(argv[1], "pop") != nullptr;
    int lfd = atoi(argv[2]);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);
    long n[8] = {};
    auto conf = g_pop ? zad_pop_popconf_search : zad_imap_imapconf_search;
    if (zad_conf_init(nullptr) == nullptr || conf(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7]) != ZAD_OK ||
        !load_acl()) {
        printf("%s: the directory cannot be read\n", argv[1]);
        return 1;
    }
    if (lfd <= 0) {
        printf("%s: no listener\n", argv[1]);
        return 1;
    }
    printf("%s: port %ld, %zu networks admitted%s\n", argv[1], n[0], g_acl.size(),
           g_acl_set ? "" : " (every client)");
    for (;;) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return 1;
        }
        std::thread(session, fd).detach();
    }
}
