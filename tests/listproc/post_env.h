// Lists and messages for runs of listproc.so through listproc-host: a list
// control folder with its archive as the list tools make them, message
// files, and the mails the host kept from its mailfile calls.
#ifndef POST_ENV_H
#define POST_ENV_H

#include "ml_test.h"

#include <algorithm>
#include <dirent.h>
#include <map>
#include <string>
#include <vector>

namespace mlp {

// A fresh suite root with the two list roots and a directory that cannot
// be reached (without the library's retries).
inline std::string fresh_root(const char *tag)
{
    std::string r = testdir::make_root(tag);
    for (const char *d : {"/home", "/home/mail", "/home/mail/#mlcontrol", "/home/mail/#listbox",
                          "/opt", "/opt/valmora", "/opt/valmora/mail", "/opt/valmora/mail/log"})
        mkdir((r + d).c_str(), 0755);
    mlt::write_file(r + "/opt/valmora/mail/zad.conf", "uri=none://\n");
    return r;
}

inline std::string ctl_dir(const std::string &root, const std::string &list,
                           const std::string &domain = "example.test")
{
    return root + "/home/mail/#mlcontrol/" + domain + "/" + list;
}

inline std::string box_dir(const std::string &root, const std::string &list,
                           const std::string &domain = "example.test")
{
    return root + "/home/mail/#listbox/" + domain + "/" + list + "/INBOX";
}

// The list settings text as the console writes it, with some values
// changed ("subject" -> "noedit" and so on).
inline std::string console_init(const std::map<std::string, std::string> &change = {})
{
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"cmd", "on on on on on on on on on on"}, {"subject", "edit"}, {"subjectf", "[%M:%S]"},
        {"vstrml", "grant"}, {"vstrc", "grant"}, {"precedence", "list"}, {"journal", "1000"},
        {"time", "13:00"}, {"replyedit", "add"}, {"replyto", ""}, {"defstatus", "1"},
        {"confirm", "0"}, {"maxsummary", "500"}, {"maxmsgsize", "0"}};
    std::string text;
    for (auto &[k, v] : keys) {
        auto c = change.find(k);
        text += k + "=" + (c != change.end() ? c->second : v) + "\r\n";
    }
    return text;
}

// A list: its control files (the console's settings, the others empty
// unless given), the work folders and an empty archive numbering from next.
inline std::string make_list(const std::string &root, const std::string &list,
                             const std::map<std::string, std::string> &files = {},
                             const std::string &domain = "example.test", uint32_t next = 1)
{
    std::string dir = ctl_dir(root, list, domain), box = box_dir(root, list, domain);
    testdir::run({"mkdir", "-p", dir + "/msg", dir + "/jnl", box + "/#msg"});
    for (const char *f : {"member", "active", "digest", "grant", "subscribe", "status",
                          "dgtstat", "confirm"})
        mlt::write_file(dir + "/" + f, "", 0660);
    mlt::write_file(dir + "/init", console_init(), 0660);
    for (auto &[name, text] : files)
        mlt::write_file(dir + "/" + name, text, 0660);
    uint32_t rec[4] = {next, static_cast<uint32_t>(time(nullptr)), 1, 0};
    mlt::write_file(box + "/#mix", std::string(reinterpret_cast<char *>(rec), 16), 0660);
    return dir;
}

// A message file below the root; its path.
inline std::string message(const std::string &root, const std::string &text,
                           const std::string &name = "msg.eml")
{
    std::string path = root + "/" + name;
    mlt::write_file(path, text, 0644);
    return path;
}

// One mail the host queued: its message, sender and recipients.
struct Mail {
    std::string qname, msg, sender, rcptfile;
    std::vector<std::string> rcpts;
};

struct Run {
    int status = -1;
    std::string pid, calls, out;
    std::vector<int> results;
    std::vector<std::string> errbufs, newqids;
    std::vector<Mail> mails;
};

inline std::string pid3(const std::string &pid)
{
    char b[16];
    snprintf(b, sizeof b, "%03d", std::stoi(pid));
    return b;
}

// Runs the host; mails come from a fresh output folder, in queue order.
inline Run run_host(const std::vector<std::string> &opts, const std::vector<std::string> &words)
{
    static int n = 0;
    std::string out = std::string(getenv("VALMORA_ROOT")) + "/hostout." + std::to_string(++n);
    testdir::run({"rm", "-rf", out});
    mkdir(out.c_str(), 0755);
    std::vector<std::string> argv = {HOST, "-o", out};
    argv.insert(argv.end(), opts.begin(), opts.end());
    argv.push_back("--");
    argv.insert(argv.end(), words.begin(), words.end());
    auto r = testdir::run(argv);
    Run h;
    h.status = r.status;
    h.out = r.out;
    std::stringstream s(r.out);
    for (std::string l; std::getline(s, l);) {
        auto eq = l.find('=');
        std::string k = l.substr(0, eq), v = eq == std::string::npos ? "" : l.substr(eq + 1);
        if (k == "pid")
            h.pid = v;
        else if (k == "result")
            h.results.push_back(std::stoi(v));
        else if (k == "errbuf")
            h.errbufs.push_back(v);
        else if (k == "newqid")
            h.newqids.push_back(v);
        else if (k == "calls")
            h.calls = v;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(out.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string f = e->d_name;
            if (f.size() > 4 && f.substr(f.size() - 4) == ".msg")
                names.push_back(f.substr(0, f.size() - 4));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (auto &q : names) {
        Mail m;
        m.qname = q;
        m.msg = mlt::read_file(out + "/" + q + ".msg");
        std::stringstream env(mlt::read_file(out + "/" + q + ".env"));
        for (std::string l; std::getline(env, l);) {
            if (l.rfind("sender=", 0) == 0)
                m.sender = l.substr(7);
            else if (l.rfind("rcptfile=", 0) == 0)
                m.rcptfile = l.substr(9);
            else
                m.rcpts.push_back(l);
        }
        h.mails.push_back(m);
    }
    return h;
}

} // namespace mlp

#endif
