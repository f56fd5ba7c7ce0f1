// Peers of the outbound client tests: a scripted SMTP server on a thread
// (byte-exact dialogues), the aiosmtpd and smtp-sink processes, a test CA,
// and the work files a delivery thread reads.
#ifndef REMOTE_PEER_H
#define REMOTE_PEER_H

#include "netns.h"
#include "rt_test.h"
#include "envelope.h"
#include "smtp_client.h"

#include <sys/socket.h>
#include <thread>

namespace peer {

// One accepted connection of the scripted server.
struct Conn {
    int fd = -1;
    std::string in;       // everything received, in order
    std::string pending;  // received but not yet taken

    void send(const std::string &s) { rt::send_all(fd, s); }
    // Takes the next line with its line end; "" when the client closed.
    std::string line()
    {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                return l;
            }
            char buf[8192];
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0)
                return "";
            in.append(buf, r);
            pending.append(buf, r);
        }
    }
    // Takes the message text up to and including the final dot line.
    std::string data()
    {
        std::string text;
        for (;;) {
            std::string l = line();
            if (l.empty())
                return text;
            text += l;
            if (l == ".\r\n" && (text.size() == 3 || text[text.size() - 4] == '\n'))
                return text;
        }
    }
};

// A server on a free loopback port running fn on its first connection.
class Script {
public:
    explicit Script(std::function<void(Conn &)> fn)
    {
        int p = 0;
        int fd = rt::listen_loopback(p);
        port_ = p;
        start(fd, fn);
    }
    // A server on addr:port (inside the test's own network namespace).
    Script(const char *addr, int port, std::function<void(Conn &)> fn)
    {
        port_ = port;
        start(listen_on(addr, port), fn);
    }
    void start(int lfd, std::function<void(Conn &)> fn)
    {
        lfd_ = lfd;
        timeval wait{20, 0};
        setsockopt(lfd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        th_ = std::thread([this, fn] {
            Conn c;
            c.fd = accept(lfd_, nullptr, nullptr);
            if (c.fd < 0)
                return;
            timeval tv{10, 0};
            setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            fn(c);
            // Drain until the client closes, so its QUIT finds us.
            for (std::string l; !(l = c.line()).empty();)
                if (l == "QUIT\r\n")
                    c.send("221 bye\r\n");
            close(c.fd);
            received_ = c.in;
        });
    }
    ~Script() { join(); }
    int port() const { return port_; }
    // Everything the client sent; waits for the dialogue to end.
    const std::string &received()
    {
        join();
        return received_;
    }

    static int listen_on(const char *addr, int port)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, addr, &sa.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0)
            ADD_FAILURE() << "cannot listen on " << addr << ":" << port;
        return fd;
    }

private:
    void join()
    {
        if (th_.joinable())
            th_.join();
        if (lfd_ >= 0)
            close(lfd_);
        lfd_ = -1;
    }
    int lfd_ = -1, port_ = 0;
    std::thread th_;
    std::string received_;
};

inline u_long loopback() { return htonl(INADDR_LOOPBACK); }

// The work files of one delivery: the prepared message (its first line the
// Return-Path line) and the envelope file.
struct Work {
    std::string dir, msg, env;
    explicit Work(const std::string &name)
    {
        dir = rt::root() + "/" + name;
        std::filesystem::create_directories(dir);
        msg = dir + "/#rfc822";
        env = dir + "/@Sremote.test.0";
    }
    void message(const std::string &text) { netns::spit(msg, "Return-Path: a@local.test\r\n" + text); }
    void envelope(const std::string &text) { netns::spit(env, text); }
};

// A CA and certificates made with openssl, in dir.
inline void make_ca(const std::string &dir)
{
    std::string cmd =
        "cd " + dir + " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout mx.key -out mx.csr -subj /CN=mx.example.test "
        ">/dev/null 2>&1 && "
        "printf 'subjectAltName=DNS:mx.example.test,DNS:mx1.g3.tlspeer.test,IP:127.0.0.2\\n' > mx.ext && "
        "openssl x509 -req -in mx.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out mx.pem -days 2 "
        "-extfile mx.ext >/dev/null 2>&1 && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 "
        "-subj /CN=mx.example.test -addext subjectAltName=DNS:mx.example.test >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

// aiosmtpd (smtp_peer.py) with its own CRAM-MD5 and STARTTLS; extra is
// more JSON members of its configuration.
class Aiosmtpd {
public:
    Aiosmtpd(const std::string &name, const std::string &extra, const std::string &host = "127.0.0.1", int port = 0)
    {
        port_ = port;
        if (!port_)
            close(rt::listen_loopback(port_));
        log_ = rt::root() + "/aiosmtpd-" + name + ".log";
        std::string conf = rt::root() + "/aiosmtpd-" + name + ".json";
        netns::spit(conf, "{\"port\": " + std::to_string(port_) + ", \"host\": \"" + host + "\", \"log\": \"" + log_ +
                              "\"" + extra + "}");
        proc_ = netns::Proc({"/usr/bin/python3", std::string(VALMORA_SOURCE_DIR) + "/tests/remote/smtp_peer.py", conf},
                            log_ + ".out");
        ready_ = netns::wait_for([&] { return log().find("\"ready\"") != std::string::npos; }, 15000);
    }
    bool ready() const { return ready_; }
    int port() const { return port_; }
    std::string log() const { return netns::slurp(log_); }
    std::string out() const { return netns::slurp(log_ + ".out"); }

private:
    int port_ = 0;
    std::string log_;
    bool ready_ = false;
    netns::Proc proc_;
};

} // namespace peer

#endif
