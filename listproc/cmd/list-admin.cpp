/*
 * list-admin - maintains the member file of one mailing list address by
 * address, and regenerates the derived lists the engine distributes to
 * (active: members with status ON, digest: status DGT) after each change.
 *
 *     list-admin -a|-c|-d|-r domain list      (addresses on standard input)
 *     list-admin -l domain list [pattern]
 *
 * Every operation, the listing included, holds the list lock shared with
 * the engine and the other list commands; each file change goes through the
 * working copy (F.new) and backup (F.old) protocol.
 */
#include "dirlink.h"
#include "mlcmd.h"
#include "mlctl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

/* The usage line, then what each option does and where the addresses
 * come from. */
const char usage[] =
    "Usage: list-admin [-acdlr ] domain mlname\n"
    "Works on the member file of the list mlname@domain kept on this server\n"
    "(/home/mail/#mlcontrol/<domain>/<mlname>/member); the addresses are read\n"
    "from standard input, one a line:\n"
    "  -a  add the addresses as members, with the list's default delivery state\n"
    "      (an address that is a member already stays as it is)\n"
    "  -c  change the delivery state of members: lines \"<address> <state>\",\n"
    "      state ON (delivery), OFF (stopped) or DGT (digest)\n"
    "  -d  remove the addresses from the members\n"
    "  -r  replace all members by the addresses read\n"
    "  -l  list the members and their states (nothing is read); a fourth\n"
    "      argument lists only the addresses matching it (\"*\" matches any text)\n"
    "The console's member page (console-list-members) runs it through the\n"
    "command gate with the addresses typed into the page.\n";

char g_dir[MLCMD_PATHMAX];   // the list control folder
std::string g_detail;        // what the failing file step said

std::string path_of(const char *name)
{
    return std::string(g_dir) + "/" + name;
}

void detail(const char *what, const std::string &path)
{
    g_detail = std::string(what) + " " + strerror(errno) + " f=" + path;
}

/* The address of a member line: the text before its first blank (or its
 * line end); has_blank tells whether the line holds a status word. */
std::string address_of(const std::string &line, bool *has_blank = nullptr)
{
    size_t blank = line.find(' ');
    if (has_blank != nullptr)
        *has_blank = blank != std::string::npos;
    size_t end = blank != std::string::npos ? blank : line.find_first_of("\r\n");
    return line.substr(0, end);
}

int status_of(const std::string &line)
{
    size_t blank = line.find(' ');
    return blank == std::string::npos ? 0 : ms2mi(line.c_str() + blank + 1);
}

bool same_address(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool read_line(FILE *f, std::string &line)
{
    line.clear();
    int c;
    while ((c = getc(f)) != EOF) {
        line += static_cast<char>(c);
        if (c == '\n')
            break;
    }
    return !line.empty();
}

/* Writes `lines` into F.new and replaces F from it; the step names of the
 * failures are those of the member steps, but for the name of a failed
 * write (put_step), which regenerating a derived file names otherwise. */
int write_renew(const std::string &f, const std::vector<std::string> &lines,
                const char *put_step = "fputs")
{
    std::string work = f + ".new";
    FILE *out = fopen(work.c_str(), "we");
    if (out == nullptr) {
        detail("fopen error", work);
        return -1;
    }
    for (const auto &l : lines) {
        if (fputs(l.c_str(), out) == EOF) {
            detail(put_step, work);
            fclose(out);
            return -1;
        }
    }
    if (fflush(out) != 0 || fsync(fileno(out)) != 0) {
        detail("fclose", work);
        fclose(out);
        return -1;
    }
    if (fclose(out) != 0) {
        detail("fclose", work);
        return -1;
    }
    if (frenew(f.c_str()) != 0) {
        detail("frenew", f);
        return -1;
    }
    return 0;
}

/* The lines of a file; -1 with the detail text on failure. */
int read_lines(const std::string &f, std::vector<std::string> &lines)
{
    FILE *in = fopen(f.c_str(), "re");
    if (in == nullptr) {
        detail("fopen error", f);
        return -1;
    }
    std::string line;
    while (read_line(in, line))
        lines.push_back(line);
    bool bad = ferror(in) != 0;
    fclose(in);
    if (bad) {
        detail("ferror", f);
        return -1;
    }
    return 0;
}

int read_member(std::vector<std::string> &lines)
{
    return read_lines(path_of("member"), lines);
}

/* Regenerates active (type "active", status ON) or digest (DGT). */
int reflect_include(const char *type)
{
    int want = strcmp(type, "active") == 0 ? 1 : strcmp(type, "digest") == 0 ? 3 : -1;
    if (want < 0) {
        g_detail = std::string("not support type [") + type + "]";
        return -1;
    }
    std::string f = path_of(type);
    if (frecover(f.c_str()) != 0) {
        detail("recover error", f);
        return -1;
    }
    FILE *probe = fopen(f.c_str(), "re");
    if (probe == nullptr) {
        detail("fopen error", f);
        return -1;
    }
    fclose(probe);
    std::vector<std::string> members, out;
    if (read_member(members) != 0)
        return -1;
    for (const auto &l : members) {
        bool has_blank;
        std::string addr = address_of(l, &has_blank);
        if (has_blank && status_of(l) == want)
            out.push_back(addr + "\r\n");
    }
    return write_renew(f, out, "fputs error");
}

/* >0: the status of a member already listed; 0 added; -1 failure. */
int add_member(const std::string &addr, int defstatus)
{
    std::vector<std::string> lines;
    if (read_member(lines) != 0)
        return -1;
    for (const auto &l : lines) {
        if (same_address(address_of(l), addr))
            return status_of(l) > 0 ? status_of(l) : 4;   // already a member
    }
    lines.push_back(addr + " " + mi2ms[defstatus] + "\r\n");
    return write_renew(path_of("member"), lines) == 0 ? 0 : -1;
}

/* The status of the removed line (0 when none matched), or -1. */
int del_member(const std::string &addr)
{
    std::vector<std::string> lines, kept;
    if (read_member(lines) != 0)
        return -1;
    int status = 0;
    for (const auto &l : lines) {
        if (same_address(address_of(l), addr))
            status = status_of(l);
        else
            kept.push_back(l);
    }
    return write_renew(path_of("member"), kept) == 0 ? status : -1;
}

/* Sets the status word of addr's first line to word (3 characters); the
 * old status (0 when no line matched), -1 on failure.  *changed tells
 * whether a word was rewritten.  A word too short to overwrite in place
 * ("ON" and the line end, as list-ctl writes it) gets its line rewritten
 * whole with the three-character word and CR LF. */
int chg_member(const std::string &addr, int status, bool *changed)
{
    *changed = false;
    std::string f = path_of("member"), work = f + ".new";
    if (cpyfile(f.c_str(), work.c_str()) != 0) {
        g_detail = std::string("cpyfile error ") + strerror(errno) + " f=" + f + " fnew=" + work;
        return -1;
    }
    std::vector<std::string> lines;
    if (read_lines(work, lines) != 0)
        return -1;
    int old = 0;
    for (auto &l : lines) {
        if (!same_address(address_of(l), addr))
            continue;
        old = status_of(l);
        if (old != status) {
            size_t blank = l.find(' ');
            if (blank != std::string::npos && l.size() >= blank + 4 &&
                l.find_first_of("\r\n", blank + 1) >= blank + 4) {
                l.replace(blank + 1, 3, mi2ms[status]);
            } else {
                l = address_of(l) + " " + mi2ms[status] + "\r\n";
            }
            *changed = true;
        }
        break;
    }
    return write_renew(f, lines) == 0 ? old : -1;
}

int read_defstatus(int *defstatus)
{
    std::string f = path_of("init");
    FILE *in = nullptr;
    if (frecover(f.c_str()) == 0)
        in = fopen(f.c_str(), "re");
    if (in == nullptr)
        return -1;
    *defstatus = 0;
    char line[1024];
    while (fgets(line, sizeof line, in) != nullptr) {
        if (strncmp(line, "defstatus=", 10) == 0)
            *defstatus = atoi(line + 10);
    }
    bool bad = ferror(in) != 0;
    fclose(in);
    // Only 0 to 3 name a status word; anything else adds members as QUT.
    if (*defstatus < 0 || *defstatus > 3)
        *defstatus = 0;
    return bad ? -1 : 0;
}

/* One input line, cut at its first CR or LF; false at the end. */
bool next_input(char *line, size_t size)
{
    if (fgets(line, static_cast<int>(size), stdin) == nullptr)
        return false;
    chop(line);
    return true;
}

[[noreturn]] void fail(const char *op, const std::string &text)
{
    fprintf(stderr, "list-admin: %s %s\n", op, text.c_str());
    exit(-1);
}

bool recover_member()
{
    std::string f = path_of("member");
    if (frecover(f.c_str()) != 0) {
        detail("frecover error", f);
        return false;
    }
    return true;
}

void add_mlmbr(int defstatus, bool replace)
{
    if (!recover_member())
        fail("add_mlmbr", g_detail);
    if (replace && write_renew(path_of("member"), {}) != 0)
        fail("add_mlmbr", "add_member (" + g_detail + ") ");
    char line[1024];
    while (next_input(line, sizeof line)) {
        if (line[0] == '\0')
            continue;
        int rc = add_member(line, defstatus);
        if (rc < 0)
            fail("add_mlmbr", "add_member (" + g_detail + ") ");
        if (rc > 0 || replace)
            continue;
        if (reflect_include("active") != 0)
            fail("add_mlmbr", "reflect_include1 (" + g_detail + ") ");
        if (reflect_include("digest") != 0)
            fail("add_mlmbr", "reflect_include2 (" + g_detail + ") ");
    }
    if (replace) {
        if (reflect_include("active") != 0)
            fail("add_mlmbr", "reflect_include1 (" + g_detail + ") ");
        if (reflect_include("digest") != 0)
            fail("add_mlmbr", "reflect_include2 (" + g_detail + ") ");
    }
}

void del_mlmbr()
{
    if (!recover_member())
        fail("del_mlmbr", g_detail);
    char line[1024];
    while (next_input(line, sizeof line)) {
        if (line[0] == '\0')
            continue;
        int status = del_member(line);
        if (status < 0)
            fail("del_mlmbr", "del_member (" + g_detail + ") ");
        if (status == 1 && reflect_include("active") != 0)
            fail("del_mlmbr", "reflect_include1 (" + g_detail + ") ");
        if (status == 3 && reflect_include("digest") != 0)
            fail("del_mlmbr", "reflect_include2 (" + g_detail + ") ");
    }
}

void chg_mlmbr()
{
    if (!recover_member())
        fail("chg_mlmbr", g_detail);
    // Regenerations by old (row) and new (column) status ON, OFF, DGT.
    struct Step {
        const char *first, *second, *text1, *text2;
    };
    static const Step table[3][3] = {
        {{}, {"active", nullptr, "reflect_include on to off", nullptr},
         {"active", "digest", "reflect_include on to digest1", "reflect_include on to digest2"}},
        {{"active", nullptr, "reflect_include off to on", nullptr}, {},
         {"digest", nullptr, "reflect_include off to digest", nullptr}},
        {{"active", "digest", "reflect_include digest to on1", "reflect_include digest to on2"},
         {"digest", nullptr, "reflect_include digest to off", nullptr}, {}},
    };
    char line[1024];
    while (next_input(line, sizeof line)) {
        char *blank = strchr(line, ' ');
        if (blank == nullptr)
            continue;
        int status = ms2mi(blank + 1);
        if (status == 0)
            continue;
        std::string addr(line, static_cast<size_t>(blank - line));
        bool changed;
        int old = chg_member(addr, status, &changed);
        if (old < 0)
            fail("chg_mlmbr", "chg_member (" + g_detail + ") m=" + addr + " ");
        if (old == 0) {
            // Not a member, or one whose word named no status: the run ends
            // here, but a rewritten word still reaches the derived lists.
            if (changed && (reflect_include("active") != 0 || reflect_include("digest") != 0))
                fail("chg_mlmbr", "reflect_include (" + g_detail + ") m=" + addr + " ");
            return;
        }
        const Step &s = table[old - 1][status - 1];
        if (s.first != nullptr && reflect_include(s.first) != 0)
            fail("chg_mlmbr", std::string(s.text1) + " (" + g_detail + ") m=" + addr);
        if (s.second != nullptr && reflect_include(s.second) != 0)
            fail("chg_mlmbr", std::string(s.text2) + " (" + g_detail + ") m=" + addr);
    }
}

/* '*' matches any run of characters; the whole address must match. */
bool match_mlmbr(const char *pat, const char *text)
{
    const char *star = nullptr, *resume = nullptr;
    while (*text != '\0') {
        if (*pat == '*') {
            star = pat++;
            resume = text;
        } else if (*pat == *text) {
            pat++, text++;
        } else if (star != nullptr) {
            pat = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*')
        pat++;
    return *pat == '\0';
}

int listmem(const char *pattern)
{
    std::string f = path_of("member");
    FILE *in = nullptr;
    if (frecover(f.c_str()) == 0)
        in = fopen(f.c_str(), "re");
    if (in == nullptr) {
        fprintf(stderr, "list-admin: fopen %s f=%s\n", strerror(errno), f.c_str());
        return -1;
    }
    std::string pat = pattern != nullptr ? std::string(pattern).substr(0, 1024) : "";
    std::string line;
    while (read_line(in, line)) {
        bool has_blank;
        std::string addr = address_of(line, &has_blank);
        if (pat.empty() || (has_blank && match_mlmbr(pat.c_str(), addr.c_str())))
            fputs(line.c_str(), stdout);
    }
    fclose(in);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        mlcmd_usage_exit("list-admin", usage, "arg count err");
    if (zad_conf_init(nullptr) == nullptr) {
        fputs("list-admin: zad_conf_init err\n", stderr);
        return -1;
    }
    char list[512], domain[512], box[MLCMD_PATHMAX];
    if (mlcmd_name(argv[3], list, sizeof list) != 0 || mlcmd_name(argv[2], domain, sizeof domain) != 0 ||
        mlcmd_list_paths(domain, list, g_dir, box) != 0)
        mlcmd_usage_exit("list-admin", usage, "invalid name");
    int defstatus = 0;
    if (read_defstatus(&defstatus) != 0) {
        fprintf(stderr, "list-admin: read_mlini %s\n", strerror(errno));
        return -1;
    }
    const char *opt = argv[1];
    char op = static_cast<char>(opt[0] == '-' && opt[1] != '\0' && opt[2] == '\0' ? opt[1] | 0x20 : 0);
    if (strchr("acdlr", op) == nullptr || op == '\0')
        mlcmd_usage_exit("list-admin", usage, "invalid option");
    mlcmd_become_owner("list-admin", 255, "groupid");

    mct m{0, -1};
    if (file_lock(&m, path_of("lock").c_str()) != 0) {
        lock_failed(&m, list, 0);
        return -1;
    }
    int rc = 0;
    switch (op) {
    case 'a': add_mlmbr(defstatus, false); break;
    case 'r': add_mlmbr(defstatus, true); break;
    case 'd': del_mlmbr(); break;
    case 'c': chg_mlmbr(); break;
    default: rc = listmem(argc > 4 ? argv[4] : nullptr); break;
    }
    fflush(stdout);
    file_unlock(&m);
    return rc;
}
