/*
 * list_cmds.cpp - the list file commands of a list's storage server, run by
 * the console through the gate (as root; they work as the mail folder
 * owner):
 *
 *   initadm -l|-a|-d domain list       print, replace (stdin) or remove init
 *   mlhelp -l|-a|-d domain list        the same for msg/help
 *   mlwelcome -l|-a|-d domain list     the same for msg/welcome
 *   mlgrant -l|-e domain list          print or empty grant
 *   mltran_add domain list times       keep the list's digest times
 *   mltran_del domain list             forget them
 *
 * Names go through the list commands' mapping (mlcmd_name: "." and ".."
 * refused), files are changed under the list lock by the working copy and
 * backup protocol the engine recovers from (mlcmd_write_renew, frecover).
 * Help and welcome texts arrive in EUC-JP and are kept as the engine sends
 * them, ISO-2022-JP with CR LF lines; -l gives them back in EUC-JP, or the
 * line "（メッセージは設定されていません）" when none is set.  The digest
 * times are kept in /home/mail/#mltran/<domain>/<list>.
 *
 * Success prints nothing but what -l asks for; a failure prints one line on
 * standard error with exit status 1 (2 usage).
 */
#include "list_cmds.h"

#include "mlcmd.h"
#include "mlcodec.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* "（メッセージは設定されていません）" in EUC-JP. */
const char no_text[] = "\xa1\xca\xa5\xe1\xa5\xc3\xa5\xbb\xa1\xbc\xa5\xb8\xa4\xcf\xc0\xdf\xc4\xea"
                       "\xa4\xb5\xa4\xec\xa4\xc6\xa4\xa4\xa4\xde\xa4\xbb\xa4\xf3\xa1\xcb";

/* Settings and texts larger than this are no list's. */
constexpr size_t text_max = 1 << 20;

const char *cmd = "";

int fail(const std::string &what)
{
    fprintf(stderr, "%s: %s\n", cmd, what.c_str());
    return 1;
}

int usage(const char *text)
{
    fprintf(stderr, "usage: %s %s\n", cmd, text);
    return 2;
}

struct list_names {
    char domain[512], list[512], ctl[MLCMD_PATHMAX], box[MLCMD_PATHMAX];
};

bool names(const char *domain, const char *list, list_names &n)
{
    return mlcmd_name(domain, n.domain, sizeof n.domain) == 0 &&
           mlcmd_name(list, n.list, sizeof n.list) == 0 &&
           mlcmd_list_paths(n.domain, n.list, n.ctl, n.box) == 0;
}

/* The list lock, held while the object lives. */
struct list_lock {
    mct m{0, -1};
    bool ok = false;
    explicit list_lock(const list_names &n)
    {
        char path[MLCMD_PATHMAX];
        ok = mlcmd_join(path, n.ctl, "lock") == 0 && file_lock(&m, path) == 0;
    }
    ~list_lock()
    {
        if (ok)
            file_unlock(&m);
    }
};

bool read_file(const std::string &path, std::string &out, bool &missing)
{
    out.clear();
    missing = false;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        missing = errno == ENOENT;
        return missing;
    }
    char buf[8192];
    ssize_t r;
    while ((r = read(fd, buf, sizeof buf)) > 0 && out.size() <= text_max)
        out.append(buf, static_cast<size_t>(r));
    close(fd);
    return r == 0;
}

bool read_stdin(std::string &text)
{
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return text.size() <= text_max && text.find('\0') == std::string::npos;
}

void remove_file(const std::string &f)
{
    for (const char *suffix : {"", ".new", ".old"})
        unlink((f + suffix).c_str());
}

/* A removal from a control folder that is gone already has nothing to do. */
bool folder_gone(const list_names &n)
{
    struct stat st;
    return stat(n.ctl, &st) != 0 && errno == ENOENT;
}

/* A file of the control folder printed, replaced from standard input (an
 * empty one for -e) or removed.  Settings and grant (text false) pass as
 * they stand; help and welcome texts (text true) are kept in ISO-2022-JP
 * and shown in EUC-JP, and no text is no file (the engine then sends the
 * directory's or its own). */
int control_file(char op, const list_names &n, const std::string &f, bool text)
{
    std::string in, kept;
    if (op == 'a' && (!read_stdin(in) || (text && !ml_jis_text(in.c_str(), kept))))
        return fail("refused text (not EUC-JP, NUL byte or too long)");
    if (!text)
        kept = in;
    if (op == 'd' && folder_gone(n))
        return 0;
    list_lock lk(n);
    if (!lk.ok)
        return fail(std::string("cannot lock the list ") + n.list);
    bool missing;
    switch (op) {
    case 'l':
        if (frecover(f.c_str()) != 0 || !read_file(f, kept, missing) || (missing && !text))
            return fail(f + ": " + (missing ? "no such list" : strerror(errno)));
        if (!text)
            in = kept;
        else if (kept.empty())
            in = std::string(no_text) + "\n";
        else if (!ml_euc_text(kept, in))
            return fail(f + ": not ISO-2022-JP");
        fwrite(in.data(), 1, in.size(), stdout);
        return fflush(stdout) == 0 ? 0 : fail("write error");
    case 'a':
    case 'e':
        if (text && kept.empty()) {
            struct stat st;
            if (stat((std::string(n.ctl) + "/msg").c_str(), &st) != 0)
                return fail(std::string(n.ctl) + "/msg: " + strerror(errno));
            remove_file(f);
            return 0;
        }
        if (mlcmd_write_renew(f.c_str(), kept.data(), kept.size()) != 0)
            return fail(f + ": " + strerror(errno));
        return 0;
    default:
        remove_file(f);
        return 0;
    }
}

std::string tran_dir(const list_names &n)
{
    return vm_path("/home/mail/#mltran") + "/" + n.domain;
}

bool digest_times(std::string_view t)
{
    if (t.empty() || t.size() > 511)
        return false;
    for (char c : t)
        if (!(c >= '0' && c <= '9') && c != ':' && c != ',')
            return false;
    return true;
}

int tran_add(const list_names &n, const char *times)
{
    if (!digest_times(times))
        return fail(std::string("refused digest times ") + times);
    std::string dir = tran_dir(n);
    for (const std::string &d : {vm_path("/home/mail/#mltran"), dir})
        if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(d + ": " + strerror(errno));
    std::string f = dir + "/" + n.list, line = std::string(times) + "\n";
    if (mlcmd_write_renew(f.c_str(), line.data(), line.size()) != 0)
        return fail(f + ": " + strerror(errno));
    return 0;
}

int tran_del(const list_names &n)
{
    std::string dir = tran_dir(n), f = dir + "/" + n.list;
    remove_file(f);
    struct stat st;
    if (lstat(f.c_str(), &st) == 0 || errno != ENOENT)
        return fail(f + ": not removed");
    rmdir(dir.c_str());   // only when no other list of the domain is left
    return 0;
}

} // namespace

bool list_cmd(std::string_view name, int argc, char **argv, int &status)
{
    static const char *const with_op[] = {"initadm", "mlhelp", "mlwelcome", "mlgrant"};
    bool op_form = false;
    for (const char *c : with_op)
        op_form = op_form || name == c;
    if (!op_form && name != "mltran_add" && name != "mltran_del")
        return false;
    cmd = argv[0];
    if (const char *slash = strrchr(cmd, '/'))
        cmd = slash + 1;
    list_names n;
    if (op_form) {
        bool grant = name == "mlgrant";
        const char *ops = grant ? "le" : "lad";
        if (argc != 4 || strlen(argv[1]) != 2 || argv[1][0] != '-' ||
            strchr(ops, argv[1][1]) == nullptr || argv[1][1] == '\0') {
            status = usage(grant ? "-l|-e domain list" : "-l|-a|-d domain list");
            return true;
        }
        if (!names(argv[2], argv[3], n)) {
            status = fail("invalid name");
            return true;
        }
        mlcmd_become_owner(cmd, 255, "groupid=");
        std::string ctl = n.ctl;
        char op = argv[1][1];
        if (name == "initadm")
            status = control_file(op, n, ctl + "/init", false);
        else if (grant)
            status = control_file(op, n, ctl + "/grant", false);
        else
            status = control_file(op, n, ctl + (name == "mlhelp" ? "/msg/help" : "/msg/welcome"),
                                  true);
        return true;
    }
    bool add = name == "mltran_add";
    if (argc != (add ? 4 : 3)) {
        status = usage(add ? "domain list times" : "domain list");
        return true;
    }
    if (!names(argv[1], argv[2], n)) {
        status = fail("invalid name");
        return true;
    }
    mlcmd_become_owner(cmd, 255, "groupid=");
    status = add ? tran_add(n, argv[3]) : tran_del(n);
    return true;
}
