/*
 * service.cpp - mailservice: starts, restarts, stops or reports a service
 * of this server through the service launcher.  The console's service
 * script runs it on every component server through the command gate.
 *
 *   mailservice NAME up|down|reup|stat
 *
 * NAME is a service the console knows: "maild" (smtp-inboundd, mq-retryd
 * and mq-deliverd; ports from "ou=Services Config" into the section
 * [smtp-inboundd]), "popd" and "imapd" (the POP and IMAP servers; ports
 * from "ou=Pop Config" / "ou=Imap Config" into the section of that name),
 * "webhostd" (the web server; ports from "ou=Http Config" into the section
 * [webhostd]).  Files, below /opt/valmora/mail/svc/:
 *   NAME.base   the launcher configuration of the service, kept by the
 *               installation; the listeners its sections name get their
 *               ports from the directory when the service starts
 *   NAME.conf   the configuration the launcher runs with (written here,
 *               working copy, fsync, rename)
 *   NAME.pid    the launcher's process id
 *   NAME.out    the launcher's output (appended)
 * The launcher is /opt/valmora/mail/bin/svc-launcher; it runs in a session
 * of its own, so it outlives this command and the gate's connection.
 * Prints one line per step; exit status 0 success, 1 failure, 2 usage.
 *
 *   zadbind        two lines on stdin, the bind DN and its password: the
 *                  server's zad.conf binds with them from now on (the
 *                  console changes the directory's administrator)
 */
#include "service.h"

#include "dirlink.h"
#include "vmpath.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string svc_file(const std::string &name, const char *suffix)
{
    return vm_path("/opt/valmora/mail/svc/" + name + suffix);
}

bool read_file(const std::string &path, std::string &text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

/* Replaces path by text: working copy, fsync, rename. */
bool write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size() && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    unlink(tmp.c_str());
    return false;
}

/* The ports of a service's listeners from the directory: section name ->
 * {port, tls_port}.  false when the directory cannot be read. */
struct ports {
    std::string section;
    unsigned long port, tls_port;
};
bool directory_ports(const std::string &name, std::vector<ports> &out)
{
    if (zad_conf_init(nullptr) == nullptr)
        return false;
    if (name == "popd" || name == "imapd") {
        long n[8] = {};
        auto search = name == "popd" ? zad_pop_popconf_search : zad_imap_imapconf_search;
        if (search(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7]) != 0)
            return false;
        out.push_back({name, (unsigned long)n[0], (unsigned long)n[1]});
        return true;
    }
    if (name == "webhostd") {
        long n[9] = {};
        if (zad_http_httpconf_search(&n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8]) != 0)
            return false;
        out.push_back({name, (unsigned long)n[0], (unsigned long)n[1]});
        return true;
    }
    if (name != "maild")
        return false;
    u_long port = 25, send = 0, recv = 0, size = 0, rp = 0, rt = 0, sp = 0, sq = 0, sm = 0, ll = 0,
           sport = 465, backlog = 0;
    char auth[256] = "";
    if (zad_smtp_servicesconf_search2(&port, &send, &recv, auth, &size, &rp, &rt, &sp, &sq, &sm, &ll,
                                      &sport, &backlog) != 0)
        return false;
    out.push_back({"smtp-inboundd", port, sport});
    return true;
}

/* The base configuration with the ports of the listeners it names.  A
 * TLS port stored as 0 turns the TLS listener off (the daemon is handed
 * descriptor 0): the launcher would take 0 as any free port, which no
 * client could find. */
std::string with_ports(const std::string &base, const std::vector<ports> &ps)
{
    std::istringstream in(base);
    std::string line, out, section;
    while (std::getline(in, line)) {
        std::string t = line.substr(0, line.find_first_of(" \t="));
        if (!line.empty() && line[0] == '[')
            section = line.substr(1, line.find(']') - 1);
        bool off = false;
        for (const ports &p : ps) {
            if (p.section != section)
                continue;
            if (t == "port" || t == "tls_port") {
                unsigned long port = t == "port" ? p.port : p.tls_port;
                line = t + " = " + std::to_string(port);
                off = t == "tls_port" && port == 0;
            }
        }
        if (!off)
            out += line + "\n";
    }
    return out;
}

/* The launcher's pid when it runs (a zombie counts as gone), else 0. */
pid_t running(const std::string &name)
{
    std::string text;
    if (!read_file(svc_file(name, ".pid"), text))
        return 0;
    pid_t pid = (pid_t)atol(text.c_str());
    if (pid <= 0)
        return 0;
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat))
        return 0;
    size_t rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 2 >= stat.size() || stat[rp + 2] == 'Z')
        return 0;
    std::string exe;
    if (!read_file("/proc/" + std::to_string(pid) + "/cmdline", exe) ||
        exe.find("svc-launcher") == std::string::npos)
        return 0;
    return pid;
}

/* Waits until the launcher's output past offset shows every section's
 * process started, or the launcher has gone (or, as a last resort, two
 * minutes have passed). */
bool wait_started(const std::string &name, pid_t pid, size_t offset, std::string &news)
{
    for (time_t end = time(nullptr) + 120; time(nullptr) < end;) {
        std::string text;
        read_file(svc_file(name, ".out"), text);
        news = text.size() > offset ? text.substr(offset) : "";
        if (running(name) != pid && waitpid(pid, nullptr, WNOHANG) != 0)
            return false;
        // Each section of the configuration prints "started" once its
        // processes are up; the launcher prints nothing else before that.
        std::string conf;
        read_file(svc_file(name, ".conf"), conf);
        size_t sections = 0, started = 0;
        for (size_t p = 0; (p = conf.find("\n[", p)) != std::string::npos; p++)
            sections++;
        if (conf.rfind("[", 0) == 0)
            sections++;
        for (size_t p = 0; (p = news.find("started ", p)) != std::string::npos; p++)
            started++;
        if (started >= sections && sections > 0)
            return true;
        if (kill(pid, 0) != 0)
            return false;
        usleep(50 * 1000);
    }
    return false;
}

int up(const std::string &name)
{
    if (pid_t pid = running(name)) {
        printf("%s: already running (pid %d)\n", name.c_str(), (int)pid);
        return 0;
    }
    std::string base;
    if (!read_file(svc_file(name, ".base"), base)) {
        printf("%s: no launcher configuration\n", name.c_str());
        return 1;
    }
    std::vector<ports> ps;
    if (!directory_ports(name, ps)) {
        printf("%s: the directory cannot be read\n", name.c_str());
        return 1;
    }
    std::string conf = svc_file(name, ".conf");
    if (!write_file(conf, with_ports(base, ps))) {
        printf("%s: cannot write %s\n", name.c_str(), conf.c_str());
        return 1;
    }
    std::string out_path = svc_file(name, ".out");
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        printf("%s: cannot open %s\n", name.c_str(), out_path.c_str());
        return 1;
    }
    struct stat st{};
    fstat(out, &st);
    std::string launcher = vm_path("/opt/valmora/mail/bin/svc-launcher");
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        char *argv[] = {launcher.data(), conf.data(), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    close(out);
    if (pid < 0 || !write_file(svc_file(name, ".pid"), std::to_string(pid) + "\n")) {
        printf("%s: cannot start the launcher\n", name.c_str());
        return 1;
    }
    std::string news;
    bool ok = wait_started(name, pid, (size_t)st.st_size, news);
    fputs(news.c_str(), stdout);
    if (!ok) {
        unlink(svc_file(name, ".pid").c_str());
        printf("%s: start failed\n", name.c_str());
        return 1;
    }
    printf("%s: started (pid %d)\n", name.c_str(), (int)pid);
    return 0;
}

int down(const std::string &name)
{
    pid_t pid = running(name);
    if (pid == 0) {
        unlink(svc_file(name, ".pid").c_str());
        printf("%s: not running\n", name.c_str());
        return 0;
    }
    if (kill(pid, SIGTERM) != 0) {
        printf("%s: cannot stop pid %d\n", name.c_str(), (int)pid);
        return 1;
    }
    // The launcher ends once its daemons have; it sends SIGKILL to
    // stragglers after its own stop time-out.
    while (running(name) == pid)
        usleep(50 * 1000);
    unlink(svc_file(name, ".pid").c_str());
    printf("%s: stopped\n", name.c_str());
    return 0;
}

int stat_of(const std::string &name)
{
    pid_t pid = running(name);
    if (pid == 0) {
        printf("%s: not running\n", name.c_str());
        return 0;
    }
    printf("%s: running (pid %d)\n", name.c_str(), (int)pid);
    std::vector<std::string> markers;
    if (DIR *d = opendir(vm_path("/var/run/mail").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
                markers.push_back(e->d_name);
        closedir(d);
    }
    std::string line;
    for (const std::string &m : markers)
        line += " " + m;
    printf("pid markers:%s\n", line.c_str());
    return 0;
}

} // namespace

int cmd_mailservice(int argc, char **argv)
{
    static const char *const usage = "usage: mailservice maild|popd|imapd|webhostd up|down|reup|stat\n";
    if (argc != 3 || (strcmp(argv[1], "maild") != 0 && strcmp(argv[1], "popd") != 0 &&
                      strcmp(argv[1], "imapd") != 0 && strcmp(argv[1], "webhostd") != 0)) {
        fputs(usage, stderr);
        return 2;
    }
    std::string name = argv[1], op = argv[2];
    // Children the launcher leaves are not ours to wait for.
    if (op == "up")
        return up(name);
    if (op == "down")
        return down(name);
    if (op == "reup")
        return down(name) == 0 ? up(name) : 1;
    if (op == "stat")
        return stat_of(name);
    fputs(usage, stderr);
    return 2;
}

int cmd_zadbind(int, char **)
{
    // From stdin, never the command line: the password is not shown in a
    // process list or a log.
    std::string dn, pw;
    if (!std::getline(std::cin, dn) || !std::getline(std::cin, pw) || dn.empty() || pw.empty()) {
        fprintf(stderr, "zadbind: two lines expected\n");
        return 2;
    }
    for (const std::string *v : {&dn, &pw})
        for (unsigned char c : *v)
            if (c < 0x20 || c == 0x7f) {
                fprintf(stderr, "zadbind: control character in a value\n");
                return 2;
            }
    std::string path = vm_path("/opt/valmora/mail/zad.conf"), text, out;
    if (!read_file(path, text)) {
        fprintf(stderr, "zadbind: %s cannot be read\n", path.c_str());
        return 1;
    }
    bool has_dn = false, has_pw = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("binddn=", 0) == 0) {
            line = "binddn=" + dn;
            has_dn = true;
        } else if (line.rfind("bindpw=", 0) == 0) {
            line = "bindpw=" + pw;
            has_pw = true;
        }
        out += line + "\n";
    }
    if (!has_dn)
        out += "binddn=" + dn + "\n";
    if (!has_pw)
        out += "bindpw=" + pw + "\n";
    if (!write_file(path, out, 0600)) {
        fprintf(stderr, "zadbind: %s cannot be written\n", path.c_str());
        return 1;
    }
    return 0;
}
