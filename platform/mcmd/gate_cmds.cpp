/*
 * gate_cmds.cpp - the folder and file commands of a component server, run
 * by the propagation through the gate as root:
 *
 *   cmdexec                   folder lines on stdin (the two shapes the
 *                             propagation writes, each ending in
 *                             " stsvr=<this host>"), carried out here
 *   mgcon_ssh_mkf path        stdin stored as path
 *   xargs command             one argument line on stdin (GNU xargs quoting)
 *                             as the arguments of an mcmd/ command
 *   rm -f|-rf path, mkdir -p path, chown user:group path, cat path...
 *   tar zcvf archive folder, tar zxv -C / -f archive
 *   du -sk path, df -Pk /home/mail/   their usual output (the console's
 *                             mailbox move reads sizes and free space)
 *   cp -p from to             a copy keeping mode, owner and times
 *
 * Every path must lie below /home/mail/ (two levels at least, no "." or
 * ".." parts, no symbolic link on the way leading out).  Nothing is run
 * through a shell.  A change lands whole or not at all: files and
 * archives are written beside their place and renamed, an unpacked archive
 * is renamed into place, every folder line is checked before any is
 * carried out.  Success prints nothing; a failure prints one line.
 */
#include "gate_cmds.h"

#include "dirlink.h"
#include "vmpath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <iostream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char *mail_root = "/home/mail/";
const char *mcmd_dir = "/opt/valmora/mail/mcmd/";

int fail(const char *fmt, const std::string &what)
{
    printf(fmt, what.c_str());
    putchar('\n');
    fflush(stdout);
    return 1;
}

/* The parts of a suite path below /home/mail/, or empty when it is not one
 * (or when a part is empty, ".", ".." or holds a control character). */
std::vector<std::string> mail_parts(const std::string &path)
{
    std::vector<std::string> parts;
    if (path.rfind(mail_root, 0) != 0)
        return {};
    std::string rest = path.substr(strlen(mail_root));
    size_t pos = 0;
    for (;;) {
        size_t sl = rest.find('/', pos);
        std::string p = rest.substr(pos, sl == std::string::npos ? std::string::npos : sl - pos);
        if (p.empty() || p == "." || p == "..")
            return {};
        for (unsigned char c : p)
            if (c < 0x20 || c == 0x7f)
                return {};
        parts.push_back(p);
        if (sl == std::string::npos)
            break;
        pos = sl + 1;
    }
    return parts;
}

/* The real location of a suite path below /home/mail, at least depth parts
 * deep, whose existing folders do not lead out of /home/mail; else "". */
std::string mail_path(const std::string &path, size_t depth = 2)
{
    auto parts = mail_parts(path);
    if (parts.size() < depth)
        return {};
    char top[PATH_MAX];
    if (realpath(vm_path("/home/mail").c_str(), top) == nullptr)
        return {};
    std::string real = vm_path(path);
    // The deepest existing folder above the last part must resolve inside.
    std::string dir = real.substr(0, real.rfind('/'));
    char buf[PATH_MAX];
    while (realpath(dir.c_str(), buf) == nullptr) {
        if (errno != ENOENT)
            return {};
        dir = dir.substr(0, dir.rfind('/'));
    }
    size_t tl = strlen(top);
    if (strncmp(buf, top, tl) != 0 || (buf[tl] != '/' && buf[tl] != '\0'))
        return {};
    return real;
}

int run_prog(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid < 0)
        return fail("fork: %s", strerror(errno));
    if (pid == 0) {
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        dup2(1, 2);
        execv(a[0], a.data());
        printf("%s: %s\n", a[0], strerror(errno));
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0)
        return 0;
    return fail("%s failed", argv[0]);
}

bool owner_ok(const std::string &s)
{
    if (s.empty() || s.size() > 64)
        return false;
    for (unsigned char c : s)
        if (!isalnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

/* "user:group" into ids. */
bool owner_ids(const std::string &spec, uid_t &uid, gid_t &gid)
{
    size_t colon = spec.find(':');
    if (colon == std::string::npos)
        return false;
    std::string u = spec.substr(0, colon), g = spec.substr(colon + 1);
    if (!owner_ok(u) || !owner_ok(g))
        return false;
    passwd *pw = getpwnam(u.c_str());
    group *gr = getgrnam(g.c_str());
    if (pw == nullptr || gr == nullptr)
        return false;
    uid = pw->pw_uid;
    gid = gr->gr_gid;
    return true;
}

/* chown of a folder (or, with any_file, a plain file), never following a
 * link. */
int chown_dir(const std::string &real, uid_t uid, gid_t gid, bool any_file = false)
{
    int fd = open(real.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (any_file ? 0 : O_DIRECTORY));
    struct stat st;
    if (fd >= 0 && any_file && (fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0 || fchown(fd, uid, gid) != 0) {
        int e = errno;
        if (fd >= 0)
            close(fd);
        return fail("chown: %s", real + ": " + strerror(e));
    }
    close(fd);
    return 0;
}

/* mkdir -p; the last folder gets mode (when it is made here). */
int make_dirs(const std::string &real, mode_t mode)
{
    std::string top = vm_path("/home/mail");
    for (size_t pos = top.size() + 1; pos <= real.size(); pos++) {
        if (pos != real.size() && real[pos] != '/')
            continue;
        std::string d = real.substr(0, pos);
        bool last = pos == real.size();
        if (mkdir(d.c_str(), last ? mode : 0755) == 0) {
            if (last && chmod(d.c_str(), mode) != 0)
                return fail("chmod: %s", d);
        } else if (errno != EEXIST) {
            return fail("mkdir: %s", d + ": " + strerror(errno));
        }
        struct stat st;
        if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail("mkdir: %s is not a folder", d);
    }
    return 0;
}

struct folder_line {
    bool mkdir;
    std::string path, owner;
};

std::string this_host()
{
    char h[1024];
    return zad_gethostname(h, sizeof h) == 0 ? std::string(h) : std::string();
}

/* "mkdir -p -m 760 /home/mail/<d>/<u> stsvr=<S>",
 * "chown <user>:<group> /home/mail/<d>[/<u>] stsvr=<S>". */
bool parse_folder_line(const std::string &line, const std::string &host, folder_line &f)
{
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    std::string rebuilt;
    for (const auto &s : w)
        rebuilt += (rebuilt.empty() ? "" : " ") + s;
    if (rebuilt != line || w.empty() || w.back() != "stsvr=" + host)
        return false;
    w.pop_back();
    auto names_ok = [](const std::vector<std::string> &parts, size_t n) {
        if (parts.size() != n)
            return false;
        for (const auto &p : parts)
            if (!zad_syncho_name_ok(p.c_str()))
                return false;
        return true;
    };
    if (w.size() == 5 && w[0] == "mkdir" && w[1] == "-p" && w[2] == "-m" && w[3] == "760") {
        f = {true, w[4], ""};
        return names_ok(mail_parts(w[4]), 2);
    }
    if (w.size() == 3 && w[0] == "chown") {
        f = {false, w[2], w[1]};
        auto parts = mail_parts(w[2]);
        uid_t u;
        gid_t g;
        return (names_ok(parts, 1) || names_ok(parts, 2)) && owner_ids(w[1], u, g);
    }
    return false;
}

/* Splits one argument line the way GNU xargs does: items separated by
 * blanks; '...' and "..." quote (no line break inside), '\' escapes the
 * next character outside single quotes. */
bool xargs_items(const std::string &line, std::vector<std::string> &items)
{
    std::string cur;
    bool have = false;
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            if (have)
                items.push_back(cur);
            cur.clear();
            have = false;
        } else if (c == '\'' || c == '"') {
            quote = c;
            have = true;
        } else if (c == '\\') {
            if (++i == line.size())
                return false;
            cur += line[i];
            have = true;
        } else {
            cur += c;
            have = true;
        }
    }
    if (quote)
        return false;
    if (have)
        items.push_back(cur);
    return true;
}

std::string read_all(FILE *f)
{
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

/* Copies a descriptor into an unnamed file in real's folder, then gives it
 * a name and renames it over real: a run that is killed on the way leaves
 * nothing behind.  0 or the failure's exit status. */
int store_from(int in, const std::string &real)
{
    std::string dir = real.substr(0, real.rfind('/'));
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail("mgcon_ssh_mkf: %s", real + ": " + strerror(errno));
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (write(fd, buf, (size_t)n) != n) {
            ok = false;
            break;
        }
    }
    ok = ok && fsync(fd) == 0;
    std::string tmp = real + ".mkf" + std::to_string(getpid());
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    unlink(tmp.c_str());
    ok = ok && linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
    close(fd);
    if (!ok || rename(tmp.c_str(), real.c_str()) != 0) {
        unlink(tmp.c_str());
        return fail("mgcon_ssh_mkf: cannot write %s", real);
    }
    return 0;
}

} // namespace

int cmd_cmdexec(int argc, char **)
{
    if (argc != 1)
        return fail("usage: %s", "cmdexec < folder lines");
    std::string host = this_host();
    if (host.empty())
        return fail("cmdexec: %s", "no host name");
    std::vector<folder_line> lines;
    std::string text = read_all(stdin);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        folder_line f;
        if (!parse_folder_line(line, host, f))
            return fail("cmdexec: refused line: %s", line.substr(0, 200));
        lines.push_back(f);
    }
    for (const auto &f : lines) {
        std::string real = mail_path(f.path, 1);
        if (real.empty())
            return fail("cmdexec: bad path %s", f.path);
        int rc;
        if (f.mkdir) {
            rc = make_dirs(real, 0760);
        } else {
            uid_t u;
            gid_t g;
            owner_ids(f.owner, u, g);
            rc = chown_dir(real, u, g);
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

int cmd_mkf(int argc, char **argv)
{
    if (argc != 2)
        return fail("usage: %s", "mgcon_ssh_mkf path");
    std::string real = mail_path(argv[1]);
    if (real.empty())
        return fail("mgcon_ssh_mkf: refused path %s", argv[1]);
    return store_from(0, real);
}

int cmd_xargs(int argc, char **argv)
{
    if (argc != 2)
        return fail("usage: %s", "xargs command < argument line");
    std::string cmd = argv[1];
    std::string name = cmd.substr(cmd.rfind('/') + 1);
    if (cmd.rfind(mcmd_dir, 0) != 0 || name.empty() || cmd.size() != strlen(mcmd_dir) + name.size() ||
        name == "xargs" || name == "." || name == "..")
        return fail("xargs: refused command %s", cmd);
    char dir[PATH_MAX], prog[PATH_MAX];
    if (realpath(vm_path(mcmd_dir).c_str(), dir) == nullptr ||
        realpath(vm_path(cmd).c_str(), prog) == nullptr ||
        strncmp(prog, dir, strlen(dir)) != 0 || prog[strlen(dir)] != '/')
        return fail("xargs: refused command %s", cmd);
    std::string line = read_all(stdin);
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    std::vector<std::string> items;
    if (line.find('\n') != std::string::npos || !xargs_items(line, items))
        return fail("xargs: %s", "bad argument line");
    std::vector<char *> a{const_cast<char *>(cmd.c_str())};
    for (auto &s : items)
        a.push_back(s.data());
    a.push_back(nullptr);
    fflush(stdout);
    execv(prog, a.data());
    return fail("xargs: cannot run %s", cmd);
}

int cmd_rm(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "-f") != 0 && strcmp(argv[1], "-rf") != 0))
        return fail("usage: %s", "rm -f|-rf path");
    std::string real = mail_path(argv[2]);
    if (real.empty())
        return fail("rm: refused path %s", argv[2]);
    return run_prog({"/bin/rm", argv[1], "--", real});
}

int cmd_mkdir(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "-p") != 0)
        return fail("usage: %s", "mkdir -p path");
    std::string real = mail_path(argv[2], 1);
    if (real.empty())
        return fail("mkdir: refused path %s", argv[2]);
    return make_dirs(real, 0755);
}

int cmd_chown(int argc, char **argv)
{
    uid_t u;
    gid_t g;
    if (argc != 3 || !owner_ids(argv[1], u, g))
        return fail("usage: %s", "chown user:group path");
    std::string real = mail_path(argv[2], 1);
    if (real.empty())
        return fail("chown: refused path %s", argv[2]);
    return chown_dir(real, u, g, true);
}

/* The folder an archive /home/mail/<d>/<u>.tgz or /home/mail/<d>/#<u>.tgz
 * holds (the second form is the console's: no user folder has that name). */
std::string archived_folder(const std::string &arch)
{
    if (arch.size() < 5 || arch.compare(arch.size() - 4, 4, ".tgz") != 0)
        return {};
    std::string dir = arch.substr(0, arch.size() - 4);
    size_t sl = dir.rfind('/');
    if (sl != std::string::npos && dir.compare(sl + 1, 1, "#") == 0)
        dir.erase(sl + 1, 1);
    return dir;
}

/* tar zcvf /home/mail/<d>/<u>.tgz /home/mail/<d>/<u>: members named
 * home/mail/<d>/<u>/..., written beside the archive and renamed.
 * tar zxv -C / -f /home/mail/<d>/<u>.tgz: only home/mail/<d>/<u> is taken
 * from the archive (owners and modes kept), unpacked beside its place and
 * renamed into it.  The archive may also be /home/mail/<d>/#<u>.tgz. */
int cmd_tar(int argc, char **argv)
{
    std::string root = vm_root()[0] ? std::string(vm_root()) : std::string("/");
    if (argc == 4 && strcmp(argv[1], "zcvf") == 0) {
        std::string arch = argv[2], dir = argv[3];
        if (archived_folder(arch) != dir || mail_parts(dir).size() != 2)
            return fail("tar: refused %s", arch);
        std::string real = mail_path(arch);
        if (real.empty() || mail_path(dir).empty())
            return fail("tar: refused %s", arch);
        std::string tmp = real + ".tarXXXXXX";
        int fd = mkstemp(tmp.data());
        if (fd < 0)
            return fail("tar: %s", strerror(errno));
        close(fd);
        if (run_prog({"/bin/tar", "zcf", tmp, "-C", root, "--", dir.substr(1)}) != 0) {
            unlink(tmp.c_str());
            return 1;
        }
        fd = open(tmp.c_str(), O_RDONLY);
        bool ok = fd >= 0 && fsync(fd) == 0;
        if (fd >= 0)
            close(fd);
        if (!ok || rename(tmp.c_str(), real.c_str()) != 0) {
            unlink(tmp.c_str());
            return fail("tar: cannot write %s", arch);
        }
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "zxv") == 0 && strcmp(argv[2], "-C") == 0 &&
        strcmp(argv[3], "/") == 0 && strcmp(argv[4], "-f") == 0) {
        std::string arch = argv[5];
        std::string dir = archived_folder(arch);
        auto parts = mail_parts(dir);
        if (parts.size() != 2 || mail_parts(arch).size() != 2)
            return fail("tar: refused %s", arch);
        std::string real = mail_path(arch), real_dir = mail_path(dir);
        if (real.empty() || real_dir.empty())
            return fail("tar: refused %s", arch);
        std::string tmp = real_dir + ".untarXXXXXX";
        if (mkdtemp(tmp.data()) == nullptr)
            return fail("tar: %s", strerror(errno));
        std::string unpacked = tmp + "/" + parts[1];
        if (run_prog({"/bin/tar", "zxf", real, "-C", tmp, "--same-permissions",
                      "--strip-components=3", "--", dir.substr(1)}) != 0) {
            run_prog({"/bin/rm", "-rf", "--", tmp});
            return 1;
        }
        // A folder that the propagation made empty beforehand gives way.
        rmdir(real_dir.c_str());
        if (rename(unpacked.c_str(), real_dir.c_str()) != 0) {
            int e = errno;
            run_prog({"/bin/rm", "-rf", "--", tmp});
            return fail("tar: %s", real_dir + ": " + strerror(e));
        }
        rmdir(tmp.c_str());
        return 0;
    }
    return fail("usage: %s", "tar zcvf archive folder | tar zxv -C / -f archive");
}

int cmd_cat(int argc, char **argv)
{
    if (argc < 2)
        return fail("usage: %s", "cat path...");
    for (int i = 1; i < argc; i++)
        if (mail_path(argv[i]).empty())
            return fail("cat: refused path %s", argv[i]);
    for (int i = 1; i < argc; i++) {
        int fd = open(mail_path(argv[i]).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail("cat: %s", strerror(errno));
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (fwrite(buf, 1, (size_t)n, stdout) != (size_t)n)
                break;
        close(fd);
        if (n != 0)
            return 1;
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

int cmd_du(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "-sk") != 0)
        return fail("usage: %s", "du -sk path");
    std::string real = mail_path(argv[2]);
    if (real.empty())
        return fail("du: refused path %s", argv[2]);
    fflush(stdout);
    return run_prog({"/usr/bin/du", "-sk", "--", real});
}

int cmd_df(int argc, char **argv)
{
    if (argc != 3 || strcmp(argv[1], "-Pk") != 0 ||
        (strcmp(argv[2], "/home/mail/") != 0 && strcmp(argv[2], "/home/mail") != 0))
        return fail("usage: %s", "df -Pk /home/mail/");
    fflush(stdout);
    return run_prog({"/bin/df", "-Pk", "--", vm_path("/home/mail/")});
}

/* cp -p from to: the copy replaces to whole (written beside it, renamed)
 * and keeps from's mode, owner and times. */
int cmd_cp(int argc, char **argv)
{
    if (argc != 4 || strcmp(argv[1], "-p") != 0)
        return fail("usage: %s", "cp -p from to");
    std::string from = mail_path(argv[2]), to = mail_path(argv[3]);
    if (from.empty() || to.empty())
        return fail("cp: refused path %s", from.empty() ? argv[2] : argv[3]);
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0)
            close(in);
        return fail("cp: cannot read %s", argv[2]);
    }
    int rc = store_from(in, to);
    close(in);
    if (rc != 0)
        return rc;
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (lchown(to.c_str(), st.st_uid, st.st_gid) != 0 || chmod(to.c_str(), st.st_mode & 07777) != 0 ||
        utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return fail("cp: cannot keep the attributes of %s", argv[3]);
    return 0;
}
