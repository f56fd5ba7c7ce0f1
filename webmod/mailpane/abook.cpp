/*
 * abook.cpp - the personal address book of a webmail user: group files in
 * /home/mail/<domain>/<user>/#web/#addr/ (one per group, named in EUC-JP;
 * #default is the default group), the address-book page and its
 * operations, registering the sender of a stored message, the address
 * picker that puts addresses into a draft, and the search in the user's
 * own directory server whose result becomes the group "検索結果".
 *
 * A group is rewritten through a temporary file of its own ("#tmp.<pid>.
 * <thread>.<group>", made exclusively) that replaces it by rename; names
 * of groups never begin with '#', so no temporary file can meet a group
 * or #default.  Every value reaches a page HTML-escaped, and %-encoded in
 * links.  The attribute list comes from abook.conf at module start.
 */
#include "mpwrite.h"
#include "compose.h"
#include "mptexts.h"
#include "mpwtexts.h"

#include "jconv.h"
#include "ntio.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"
#include "wmtoken.h"
#include "wmutil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ldap.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

// Keeps a user's address book as tab-separated group files and builds the pages that show, edit
// and pick from them. A change reads the whole group into entries, alters the list and writes it
// back; page rows are then read afresh. Group names are Shift_JIS in requests and pages but EUC-JP
// on disk, so they are converted on the way in and out. The picker appends chosen addresses to
// files of the draft, and a directory search fills a group that the picker then opens.
// ab_ldap_init has to run first, since picker and search use its attribute table.
int g_ldap_cust_count;
// Attribute names asked of the directory server; the next table holds their labels in Shift_JIS at
// the same index. Index 0 supplies the name of a found entry, 1 its address, and the rest its
// note.
char g_ldap_cust_item[15][64];
char g_ldap_cust_item_name[15][128];

namespace {

// Added to the numbers of #default entries in form values, so that one number also tells the
// group: 100007 is entry 7 of #default, 7 is entry 7 of the current group. This relies on entry
// numbers of at most 100000 in the other groups.
constexpr int DEFAULT_BASE = 100000;
constexpr int LDAP_NET_SECONDS = 10;
constexpr int LDAP_SEARCH_SECONDS = 20;

// One line of a group file. num is at least 1 and identifies the entry within its group. The texts
// stay in the Shift_JIS of the pages; EUC-JP is used for group names.
struct Entry {
    int num;
    std::string name, addr, note;
};

std::string addr_dir()
{
    web_tcb *t = tcbget();
    return wrt_user_dir(t->domain, t->user) + "/#web/#addr";
}

// The converter is given limit + 1 bytes, one of them for the NUL.
std::string to_euc(const char *sjis, size_t limit)
{
    std::vector<char> b(limit + 1);
    sjis2euc(sjis, b.data(), static_cast<int>(b.size()));
    return b.data();
}

std::string to_sjis(const std::string &euc)
{
    return mp_sjis(euc.c_str());
}

/* A group name taken from a request: no '/', not "." or "..", and never
 * one of the module's own files (beginning with '#'). */
bool group_ok(const std::string &g)
{
    return !g.empty() && g.find('/') == std::string::npos && g != "." && g != ".." && g[0] != '#';
}

/* The current group: op-group of the request, else #default. */
std::string current_group()
{
    const char *g = pblkfindvalue(&tcbget()->params, "op-group");
    if (!g || !*g)
        return "#default";
    std::string e = to_euc(g, 127);
    return group_ok(e) ? e : "#default";
}

std::string group_path(const std::string &g)
{
    return addr_dir() + "/" + g;
}

/* Tabs and line breaks of a value become blanks. */
std::string field(const char *v)
{
    // A tab divides the fields of a line and a line break ends it, so either one inside a value
    // would shift the fields or split the entry when the file is read again.
    std::string s = v ? v : "";
    for (char &c : s)
        if (c == '\t' || c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    return s;
}

// Splits the line at its first three tabs; further tabs stay in the note. A number below 1 is
// refused, because 0 is what atodw gives for a form value that is no number.
bool parse_line(const char *line, Entry &e)
{
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
        l.pop_back();
    // Each search starts only when the one before found its tab. Otherwise npos is passed on, so
    // t3 alone tells whether all three are there.
    size_t t1 = l.find('\t'), t2 = t1 == std::string::npos ? t1 : l.find('\t', t1 + 1),
           t3 = t2 == std::string::npos ? t2 : l.find('\t', t2 + 1);
    if (t3 == std::string::npos)
        return false;
    e.num = atoi(l.substr(0, t1).c_str());
    if (e.num < 1)
        return false;
    e.name = l.substr(t1 + 1, t2 - t1 - 1);
    e.addr = l.substr(t2 + 1, t3 - t2 - 1);
    e.note = l.substr(t3 + 1);
    return true;
}

/* The well-formed entries of a group in file order. */
std::vector<Entry> read_group(const std::string &g)
{
    std::vector<Entry> out;
    // A group that cannot be opened reads as empty. For a change, must_exist in write_group then
    // catches the missing file.
    FILE *fp = fopen(group_path(g).c_str(), "re");
    if (!fp)
        return out;
    char line[1024];
    Entry e;
    while (fgets(line, sizeof line, fp))
        if (parse_line(line, e))
            out.push_back(e);
    fclose(fp);
    return out;
}

/* The entries sorted by name, address and note (adrs_list_open). */
std::vector<Entry> sorted_group(const std::string &g)
{
    std::vector<Entry> v = read_group(g);
    // The joined texts are compared as bytes, and entries equal in all three fields keep their
    // file order.
    std::stable_sort(v.begin(), v.end(), [](const Entry &a, const Entry &b) {
        return a.name + '\t' + a.addr + '\t' + a.note < b.name + '\t' + b.addr + '\t' + b.note;
    });
    return v;
}

/* Replaces group g by entries through its own temporary file. */
bool write_group(const std::string &g, const std::vector<Entry> &entries, bool must_exist)
{
    std::string path = group_path(g);
    struct stat st;
    // Adding, deleting and modifying pass true, so they cannot bring a missing group into being;
    // the directory search passes false and makes its result group.
    if (must_exist && stat(path.c_str(), &st) != 0)
        return false;
    char tmp[96];
    snprintf(tmp, sizeof tmp, "/#tmp.%d.%ld.", static_cast<int>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    // The temporary file lies in the same folder, so rename swaps the group in one step and a
    // reader sees the old list or the new one, not half of either. The leading '#' of #default is
    // dropped, as in "#tmp.12.34.default".
    std::string tpath = addr_dir() + tmp + (g[0] == '#' ? g.substr(1) : g);
    int fd = open(tpath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string text;
    for (const Entry &e : entries)
        text += std::to_string(e.num) + "\t" + e.name + "\t" + e.addr + "\t" + e.note + "\n";
    bool ok = wm_write_all(fd, text.data(), text.size());
    // fsync and close stand on the left of && so that they run even after a failed write. The
    // rename needs all three to succeed, which leaves the old group in place when the disk is
    // full.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tpath.c_str(), path.c_str()) != 0) {
        unlink(tpath.c_str());
        return false;
    }
    return true;
}

/* Group names of the folder, sorted; false when it cannot be read. */
bool list_groups(std::vector<std::string> &out)
{
    NTDIR *d = nt_opendir(addr_dir().c_str());
    if (!d)
        return false;
    // #default and temporary files are passed over here; the pages list the entries of #default by
    // a call of their own.
    while (const char *n = nt_readdir(d))
        if (n[0] != '#' && n[0] != '.')
            out.push_back(n);
    nt_closedir(d);
    return true;
}

const char IDEO[] = "\x81\x40";   /* ideographic space in Shift_JIS */

// These cells end the table row that entry_rows opens.
std::string cells(const Entry &e)
{
    return std::string("<TD>") + IDEO + mp_html(e.name) + IDEO + "</TD><TD>" + IDEO + mp_html(e.addr) + IDEO +
           "</TD><TD>" + IDEO + mp_html(e.note) + IDEO + "</TD></TR>";
}

std::string editid_param()
{
    const char *id = pblkfindvalue(&tcbget()->params, "editid");
    return mp_urlenc(id ? id : "");
}

// Adds finished markup as a value of type 1. Names and user texts in it must already have been
// through mp_html or mp_urlenc.
void add_raw(const char *name, const std::string &sjis)
{
    mp_add(name, sjis.c_str(), 1, 0);
}

/* The entry rows of a group: the address-book page's or the picker's. */
void entry_rows(const std::string &g, bool picker)
{
    bool def = g == "#default";
    for (const Entry &e : sorted_group(g)) {
        int n = e.num + (def ? DEFAULT_BASE : 0);
        std::string row;
        // The picker gives an entry two check boxes, which editaddr_comit reads; the book page
        // gives it a radio button, so one entry at a time is deleted or modified.
        if (picker)
            row = "<TR><TD></TD><TD><INPUT TYPE=\"checkbox\" NAME=\"markto\" VALUE=\"" + std::to_string(n) +
                  "\"></TD><TD><INPUT TYPE=\"checkbox\" NAME=\"markcc\" VALUE=\"" + std::to_string(n) + "\"></TD>";
        else
            row = "<TR><TD></TD><TD><INPUT TYPE=\"radio\" NAME=\"markid\" VALUE=\"" + std::to_string(n) + "\"></TD>";
        add_raw(def ? "ab-defent" : "ab-ent", row + cells(e));
    }
}

void list_addr_group_page()
{
    std::vector<std::string> groups;
    // A folder that cannot be read and one without groups give different texts in ab-nogroup.
    if (!list_groups(groups)) {
        mp_add("ab-nogroup", mp_sjis(T_NOGROUP_FAIL).c_str(), 0, 0);
        return;
    }
    // Both values are added for each group, so the two lists stay in step.
    for (const std::string &g : groups) {
        std::string s = to_sjis(g);
        mp_add("ab-group16", s.c_str(), 2, 0);
        mp_add("ab-group", s.c_str(), 0, 0);
    }
    if (groups.empty())
        mp_add("ab-nogroup", mp_sjis(T_NOGROUP_EMPTY).c_str(), 0, 0);
}

enum class Rows { book, regist, picker, phone };

/* Group rows (and the expanded group's entries) of one page kind. */
void group_rows(Rows kind, const std::string &current)
{
    std::vector<std::string> groups;
    // The result is not needed: an unreadable folder leaves the list without groups and so gives
    // no rows.
    list_groups(groups);
    std::string eid = editid_param();
    for (const std::string &g : groups) {
        std::string s = to_sjis(g), shown = mp_html(s), link = mp_urlenc(s);
        // current may be #default, which list_groups leaves out; then no group is open.
        bool open = g == current;
        std::string row;
        switch (kind) {
        case Rows::book:
            // The link of the open group leaves out op-group, so following it closes the group;
            // the link of a closed one names the group and opens it.
            row = open ? "<TR><TD><A HREF=\"/webmail/mailpane.so?type=adrs&editid=" + eid +
                             "\"><IMG SRC=\"/webmail/img/iny2.gif\"></A></TD><TD COLSPAN=4>" + shown + "</TD></TR>"
                       : "<TR><TD><A HREF=\"/webmail/mailpane.so?type=adrs&op-group=" + link + "&editid=" + eid +
                             "\"><IMG SRC=\"/webmail/img/inx2.gif\"></A></TD><TD COLSPAN=4>" + shown + "</TD></TR>";
            break;
        case Rows::regist:
            open = false;
            row = "<TR><TD><A HREF=\"/webmail/mailpane.so?type=adrs&op-group=" + link +
                  "\"><IMG SRC=\"/webmail/img/inx2.gif\"></A></TD><TD COLSPAN=4>" + shown + "</TD></TR>";
            break;
        case Rows::picker:
        case Rows::phone: {
            // The box stands for the whole group: '#' and the name make editaddr_comit add the
            // address of each entry in it. The phone's value 0 is passed over there.
            std::string mark = kind == Rows::picker ? "#" + mp_html(s) : "0";
            std::string boxes = "<TD><INPUT TYPE=\"checkbox\" NAME=\"markto\" VALUE=\"" + mark +
                                "\"></TD><TD><INPUT TYPE=\"checkbox\" NAME=\"markcc\" VALUE=\"" + mark + "\"></TD>";
            row = open ? "<TR><TD><A HREF=\"/webmail/mailpane.so?type=send&addr=&editid=" + eid +
                             "\"><IMG SRC=\"/webmail/img/iny2.gif\"></A></TD>" + boxes + "<TD COLSPAN=3>" + shown +
                             "</TD></TR>"
                       : "<TR><TD><A HREF=\"/webmail/mailpane.so?type=send&addr=&op-group=" + link + "&editid=" + eid +
                             "\"><IMG SRC=\"/webmail/img/inx2.gif\"></A></TD>" + boxes + "<TD COLSPAN=3>" + shown +
                             "</TD></TR>";
            break;
        }
        }
        add_raw("ab-ent", row);
        if (open)
            entry_rows(g, kind != Rows::book);
    }
}

/* A group name of a form (newname, selectgrp): blanks and ideographic
 * spaces trimmed, through ISO-2022-JP to EUC-JP. */
std::string form_group(const char *v)
{
    std::string s = v ? v : "";
    /* character by character, so that a trail byte is never taken for the
     * start of an ideographic space */
    size_t start = 0, end = 0, i = 0;
    bool seen = false;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = is_sjis1(c) && i + 1 < s.size() ? 2 : 1;
        bool blank = c == ' ' || c == '\t' || s.compare(i, 2, IDEO) == 0;
        if (!blank) {
            if (!seen)
                start = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    // Blanks inside the name stay. An ideographic space, "a b" and a blank give start 2 and end 5,
    // so "a b" is left. A value of blanks alone becomes empty, which group_ok refuses.
    s = seen ? s.substr(start, end - start) : std::string();
    char jis[1024], euc[1024];
    sjis2jis(s.c_str(), jis, sizeof jis);
    jis2euc(jis, euc, sizeof euc);
    return euc;
}

void msg(const char *text)
{
    mp_add("msg", text, 0, 0);
}

// Also shown after a group was added or deleted; the folder is read here, so the list has the
// change.
int group_page()
{
    list_addr_group_page();
    setskelton("adrsgrp.html");
    return 0;
}

/* Target group of add and modify: ab-ngrp, else #default. */
std::string target_group()
{
    const char *g = pblkfindvalue(&tcbget()->params, "ab-ngrp");
    if (!g || !*g)
        return "#default";
    // An unusable name gives an empty string, on which callers do nothing, while current_group
    // falls back to #default. A change thus does not land in a group that was not asked for.
    std::string e = to_euc(g, 1023);
    return group_ok(e) ? e : std::string();
}

/* markid: entry of #default above 100000, else of the current group. */
bool marked(const char *v, const std::string &current, std::string &g, int &num)
{
    // A value that is no number gives 0, and one of 2147483648 or more comes out negative; both
    // fail the test num > 0.
    int n = atodw(v);
    if (n > DEFAULT_BASE) {
        g = "#default";
        num = n - DEFAULT_BASE;
    } else {
        g = current;
        num = n;
    }
    return num > 0;
}

// Adds one address per line to a file of the draft. With no addresses the file is neither touched
// nor made. open_err is the log number of a failed open, and the number after it that of a failed
// write.
bool append_lines(const std::string &file, const std::vector<std::string> &addrs, int open_err)
{
    if (file.empty() || addrs.empty())
        return true;
    int fd = open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        webrt_log(5, open_err, "add_addr: fopen err");
        return false;
    }
    /* a form saved without a last line end must not glue the first
     * address to its last line */
    std::string text;
    struct stat st;
    char last = '\n';
    // Reading the last byte is why the file is opened O_RDWR. An empty file or a failed read
    // counts as ending in a line break.
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) != 1)
        last = '\n';
    if (last != '\n')
        text = "\n";
    for (const std::string &a : addrs)
        text += a + "\n";
    bool ok = wm_write_all(fd, text.data(), text.size());
    // close comes first in the test so that the descriptor is released even after a failed write.
    if (close(fd) != 0 || !ok) {
        webrt_log(5, open_err + 1, "add_addr: i/o err");
        return false;
    }
    return true;
}

} // namespace

extern "C" {

// Fills the attribute table from lines of an attribute, a tab and an EUC-JP label. Blank lines are
// skipped and 15 attributes kept at most; a line without a label shows the attribute's own name.
void ab_ldap_init(void)
{
    g_ldap_cust_count = 0;
    FILE *fp = fopen(wrt_real("/opt/valmora/mail/abook.conf").c_str(), "re");
    char line[1020];
    while (fp && g_ldap_cust_count < 15 && fgets(line, sizeof line, fp)) {
        size_t n = strlen(line);
        while (n && strchr("\t\r\n ", line[n - 1]))
            line[--n] = '\0';
        if (n == 0)
            continue;
        char *tab = strchr(line, '\t');
        const char *label = line;
        if (tab) {
            *tab = '\0';
            if (tab[1])
                label = tab + 1;
        }
        int k = g_ldap_cust_count++;
        sncpy(g_ldap_cust_item[k], line, sizeof g_ldap_cust_item[k]);
        euc2sjis(label == line ? g_ldap_cust_item[k] : label, g_ldap_cust_item_name[k],
                 sizeof g_ldap_cust_item_name[k]);
    }
    if (fp)
        fclose(fp);
    // A search result needs a name, an address and something for the note. With fewer than three
    // lines, or no file, the default three replace whatever was read.
    if (g_ldap_cust_count < 3) {
        const char *names[] = {"cn", "mail", "description"};
        const char *labels[] = {T_ATTR_NAME, T_ATTR_MAIL, T_ATTR_DESC};
        for (int k = 0; k < 3; k++) {
            sncpy(g_ldap_cust_item[k], names[k], sizeof g_ldap_cust_item[k]);
            euc2sjis(labels[k], g_ldap_cust_item_name[k], sizeof g_ldap_cust_item_name[k]);
        }
        g_ldap_cust_count = 3;
    }
}

// Sets the group that current_group reads later in the same request, so a page built afterwards
// opens it. The name is expected in Shift_JIS, like a form value, because current_group converts
// it.
int setgroup(PBLK *pb, const char *group)
{
    if (PMB *e = pblkfind(pb, "op-group")) {
        if (!pblkupdate(e, group)) {
            webrt_log(5, 56, "<< pblkupdate()");
            return -1;
        }
        return 0;
    }
    if (!pblkadd(pb, "op-group", group)) {
        webrt_log(5, 57, "<< pblkadd()");
        return -1;
    }
    return 0;
}

int adrs_add_member(const char *group, const char *name, const char *addr, const char *note)
{
    std::vector<Entry> v = read_group(group);
    // The new number is one above that of the last line, so gaps left by deletions are not filled:
    // after 1, 2 and 5 comes 6.
    int last = v.empty() ? 0 : v.back().num;
    v.push_back({last + 1, field(name), field(addr), field(note)});
    return write_group(group, v, true) ? 0 : -1;
}

// The other entries keep their numbers, so marks on a page already shown still fit. An unknown
// number rewrites the group unchanged and counts as success.
int adrs_del_member(const char *group, int num)
{
    std::vector<Entry> v = read_group(group), kept;
    for (const Entry &e : v)
        if (e.num != num)
            kept.push_back(e);
    return write_group(group, kept, true) ? 0 : -1;
}

// A null or empty name, address or note keeps the stored value, so a form may fill in just what
// changes.
int adrs_modify_member(const char *group, int num, const char *name, const char *addr, const char *note,
                       const char *newgroup)
{
    std::vector<Entry> v = read_group(group);
    auto it = std::find_if(v.begin(), v.end(), [&](const Entry &e) { return e.num == num; });
    if (it == v.end())
        return -1;
    Entry changed = *it;
    if (name && *name)
        changed.name = field(name);
    if (addr && *addr)
        changed.addr = field(addr);
    if (note && *note)
        changed.note = field(note);
    if (strcmp(group, newgroup) == 0) {
        *it = changed;
        return write_group(group, v, true) ? 0 : -1;
    }
    // A move adds first and deletes second: if adding fails, the entry is still in its old group.
    // It gets a new number in the new one.
    if (adrs_add_member(newgroup, changed.name.c_str(), changed.addr.c_str(), changed.note.c_str()) < 0)
        return -1;
    return adrs_del_member(group, num);
}

// Serves the address-book page and its buttons, which are told apart by the parameter present; the
// first match in the chain below wins.
int adrs_member(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    std::string current = current_group();
    auto p = [&](const char *n) { return pblkfindvalue(pb, n); };
    // An operation that writes has to be in this list, because the token is asked for only here.
    // mnggrp and modgrp merely show the group page.
    bool change = p("add") || p("delete") || p("modify") || p("addgrp") || p("delgrp");
    if (change && !wm_token_check(pb))
        return mp_error(T_BAD_REQUEST);
    if (p("add")) {
        const char *nm = p("ab-nname"), *ad = p("ab-naddr"), *co = p("ab-ncomm");
        std::string g = target_group();
        if (!nm || !*nm)
            msg("please specifiy name entry");
        else if (!ad || !*ad)
            msg("please specifiy address entry");
        else if (!g.empty())
            adrs_add_member(g.c_str(), nm, ad, co ? co : "");
    } else if (p("delete")) {
        std::string g;
        int num;
        if (!p("markid"))
            msg("please select entry");
        else if (marked(p("markid"), current, g, num))
            adrs_del_member(g.c_str(), num);
    } else if (p("modify")) {
        std::string g, ng = target_group();
        int num;
        if (!p("markid"))
            msg("please select entry");
        else if (marked(p("markid"), current, g, num) && !ng.empty())
            adrs_modify_member(g.c_str(), num, p("ab-nname"), p("ab-naddr"), p("ab-ncomm"), ng.c_str());
    } else if (p("mnggrp") || p("modgrp")) {
        return group_page();
    } else if (p("addgrp")) {
        std::string g = form_group(p("newname"));
        if (!group_ok(g)) {
            msg("please specify newname");
        } else {
            // Without O_TRUNC, an existing group of that name keeps its entries.
            int fd = open(group_path(g).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                close(fd);
        }
        return group_page();
    } else if (p("delgrp")) {
        if (!p("selectgrp")) {
            msg("please selet group");
        } else {
            std::string g = form_group(p("selectgrp"));
            // group_ok refuses a leading '#', so #default cannot be deleted here.
            if (group_ok(g))
                unlink(group_path(g).c_str());
        }
        return group_page();
    }
    // The files are read after the operation, so the rows show its result.
    entry_rows("#default", false);
    group_rows(Rows::book, current);
    list_addr_group_page();
    setskelton("adrsmem.html");
    return 0;
}

// Shows the address-book page with the new entry's name and address taken from the From line of
// the selected message. This call itself stores nothing; the user does that with the add button.
int regist_abook(void)
{
    std::string from;
    bool found = false;
    {
        mp_source s;
        if (mp_select_source(s) < 0)
            return -1;
        char *head = disk2memory(fileno(s.fp()), s.part->offset, static_cast<unsigned>(s.part->header_size));
        if (!head)
            return -1;
        for (char *l = get1header(head); l; l = get1header(nullptr))
            if (strncasecmp(l, "from:", 5) == 0) {
                // A copy is needed, since l points into head, which is freed below.
                from = l + 5 + strspn(l + 5, " ");
                found = true;
                break;
            }
        wrt_free(head);
    }
    entry_rows("#default", false);
    if (found) {
        // get1addr takes a non-const pointer, so it gets a writable copy that ends in NUL.
        std::vector<char> copy(from.begin(), from.end());
        copy.push_back('\0');
        char *cur = nullptr;
        char *a = get1addr(copy.data(), &cur);
        std::string text = a ? a : "";
        char buf[256];
        std::string pure = getpureaddr(text.c_str(), buf);
        std::string name;
        if (text.compare(0, pure.size(), pure) == 0) {
            const char *r = text.c_str() + pure.size();
            r += strspn(r, " ");
            if (*r == '(') {
                r++;
                r += strspn(r, " ");
                for (; *r && *r != ')'; r++) {
                    // A backslash takes the next character with it, so an escaped ')' does not end
                    // the name. The backslash itself stays in the name.
                    if (*r == '\\' && r[1])
                        name += *r++;
                    name += *r;
                }
                while (!name.empty() && name.back() == ' ')
                    name.pop_back();
            } else {
                name = r;
            }
        } else {
            size_t at = text.find(pure);
            if (at == std::string::npos) {
                name = text;
            } else {
                name = text.substr(0, at);
                if (!name.empty() && name.back() == '<')
                    name.pop_back();
                while (!name.empty() && name.back() == ' ')
                    name.pop_back();
            }
        }
        char dec[1000], sj[1000];
        // Encoded words are decoded first, and j2s then brings the ISO-2022-JP text into the
        // page's Shift_JIS.
        mimedecode(name.c_str(), dec, sizeof dec);
        j2s(dec, sj, sizeof sj);
        mp_add("ab-nname2", sj, 0, 0);
        mp_add("ab-naddr2", pure.c_str(), 0, 0);
    }
    group_rows(Rows::regist, "");
    list_addr_group_page();
    setskelton("adrsmem.html");
    return 0;
}

// Page shared by both pickers. With save 0 the form is first saved to the draft; editaddr_comit
// has done that already and passes 1.
static int picker(int save, bool phone)
{
    if (save == 0)
        editmail_save();
    std::string current = current_group();
    const char *files[] = {"#to", "#cc", "#bcc", "#replyto"};
    const char *names[] = {"wm-to", "wm-cc", "wm-bcc", "wm-replyto"};
    // The phone shows four address lists, the other picker the first two. A missing file is passed
    // over; only a value that cannot be added ends the page. Log numbers are 44 to 47 and 42 to
    // 43.
    for (int i = 0; i < (phone ? 4 : 2); i++) {
        std::string f = mp_draft_file(files[i]);
        char *v = f.empty() ? nullptr : file2memory(f.c_str());
        if (v && !mp_add(names[i], v, 0, phone ? 44 + i : 42 + i))
            return -1;
    }
    entry_rows("#default", true);
    group_rows(phone ? Rows::phone : Rows::picker, current);
    if (!phone)
        for (int i = 0; i < g_ldap_cust_count; i++) {
            // The table index is what mp_ldapsrch expects back in ldapattr.
            std::string n = std::to_string(i);
            mp_add("ldapattr-num", n.c_str(), 0, 0);
            mp_add("ldapattr-val", mp_html(g_ldap_cust_item_name[i]).c_str(), 1, 0);
        }
    setskelton("editaddr.html");
    return 0;
}

int editaddr(int flag)
{
    return picker(flag, false);
}

int editaddr_i(int flag)
{
    return picker(flag, true);
}

int editaddr_comit(void)
{
    PBLK *pb = &tcbget()->params;
    // Saved before anything is appended, so that the chosen addresses join the lists as the user
    // left them in the form.
    editmail_save();
    std::string current = current_group();
    struct {
        const char *box, *file;
        int err;
    } const lists[] = {{"markto", "#to", 50}, {"markcc", "#cc", 52}};
    for (auto &l : lists) {
        std::vector<std::string> addrs;
        // The marked boxes arrive as markto:1, markto:2 and so on; the first missing or empty one
        // ends the list.
        for (int k = 1; k <= 9999; k++) {
            char key[32];
            snprintf(key, sizeof key, "%s:%d", l.box, k);
            const char *v = pblkfindvalue(pb, key);
            if (!v || !*v)
                break;
            int n = atodw(v);
            webrt_log(11, 48, "add_addr(%d): %s %d", k, v, n);
            // 0 means that the value is no entry number. '#' and a group name add the whole group,
            // and anything else is passed over.
            if (n == 0) {
                if (v[0] != '#')
                    continue;
                std::string g = to_euc(v + 1, 1023);
                if (!group_ok(g))
                    continue;
                for (const Entry &e : read_group(g))
                    addrs.push_back(e.addr);
                continue;
            }
            std::string g = n > DEFAULT_BASE ? "#default" : current;
            int num = n > DEFAULT_BASE ? n - DEFAULT_BASE : n;
            for (const Entry &e : read_group(g))
                if (e.num == num) {
                    webrt_log(11, 49, "add_addr: %s", e.addr.c_str());
                    addrs.push_back(e.addr);
                }
        }
        append_lines(mp_draft_file(l.file), addrs, l.err);
    }
    // 1 keeps the picker from saving the form a second time, now that the addresses have been
    // appended.
    return editaddr(1);
}

// Searches the subtree below base and stores the hits as the search group in place of the last
// result. On failure it returns -1 and the former result stays.
int ab_ldap(const char *host, int port, const char *base, const char *filter)
{
    // host becomes part of a URI, so a colon, slash or blank is refused; none of them can bring in
    // a port or path of its own.
    for (const char *p = host; *p; p++)
        if (!isalnum(static_cast<unsigned char>(*p)) && !strchr(".-_", *p))
            return -1;
    if (!*host || port <= 0 || port > 65535)
        return -1;
    std::string uri = std::string("ldap://") + host + ":" + std::to_string(port);
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS || !ld)
        return -1;
    // Releases the result and then the connection on each return from here on.
    struct LdapGuard {
        LDAP *ld;
        LDAPMessage *res = nullptr;
        ~LdapGuard()
        {
            if (res)
                ldap_msgfree(res);
            ldap_unbind_ext_s(ld, nullptr, nullptr);
        }
    } guard{ld};
    int version = LDAP_VERSION3;
    timeval net{LDAP_NET_SECONDS, 0}, op{LDAP_SEARCH_SECONDS, 0};
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &net);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &op);
    // With referrals off, the library does not follow an answer that points to another server.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // No DN and empty credentials make this an anonymous bind.
    berval none{0, nullptr};
    int rc = ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &none, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        webrt_log(5, 910, "ldap_bind: %s", ldap_err2string(rc));
        return -1;
    }
    std::vector<char *> attrs;
    for (int i = 0; i < g_ldap_cust_count; i++)
        attrs.push_back(g_ldap_cust_item[i]);
    attrs.push_back(nullptr);
    rc = ldap_search_ext_s(ld, base, LDAP_SCOPE_SUBTREE, filter, attrs.data(), 0, nullptr, nullptr, &op, 0,
                           &guard.res);
    // When the server's size limit is hit, the entries delivered so far are kept as the result.
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
        webrt_log(5, 911, "ldap_search_s: %s", ldap_err2string(rc));
        return -1;
    }
    std::vector<Entry> found;
    for (LDAPMessage *e = ldap_first_entry(ld, guard.res); e; e = ldap_next_entry(ld, e)) {
        std::vector<std::string> vals(static_cast<size_t>(g_ldap_cust_count));
        for (int i = 0; i < g_ldap_cust_count; i++) {
            berval **bv = ldap_get_values_len(ld, e, g_ldap_cust_item[i]);
            for (int k = 0; bv && bv[k]; k++) {
                if (bv[k]->bv_len == 0)
                    continue;
                // bv_val is measured by bv_len and need not end in NUL, so it is copied by length.
                // The first value that is not empty is used.
                std::string u(bv[k]->bv_val, bv[k]->bv_len);
                char sj[80] = {};
                int lim = i < 2 ? 80 : 78;
                utf82sjis(u.c_str(), sj, lim);   /* a long value is cut */
                sj[lim - 1] = '\0';
                vals[static_cast<size_t>(i)] = field(sj);
                break;
            }
            if (bv)
                ldap_value_free_len(bv);
        }
        // An entry without an address is left out. The count is tested first so that vals[1]
        // exists.
        if (g_ldap_cust_count < 2 || vals[1].empty())
            continue;
        std::string note;
        // Empty attributes leave no gap in the note: "Sales", an empty one and "Tokyo" give
        // "Sales/Tokyo".
        for (size_t i = 2; i < vals.size(); i++)
            if (!vals[i].empty())
                note += (note.empty() ? "" : "/") + vals[i];
        found.push_back({static_cast<int>(found.size()) + 1, vals[0], vals[1], note});
    }
    // The folder may exist already, so the result is not looked at; if it is really missing,
    // write_group fails to make its file.
    mkdir(addr_dir().c_str(), 0700);
    if (!write_group(T_SEARCH_GROUP, found, false)) {
        webrt_log(5, 912, "fopen: %m");
        return -1;
    }
    return 0;
}

} // extern "C"

/* The directory search of the picker (editaddr with ldapsrch). */
int mp_ldapsrch(void)
{
    PBLK *pb = &tcbget()->params;
    const char *a = pblkfindvalue(pb, "ldapattr");
    int idx = a ? atodw(a) : 0;
    std::string host;
    if (char *h = confget_str("ldaphost")) {
        host = h;
        wrt_free(h);
    }
    // Just the first line of the setting counts. Without a line break find_first_of gives npos,
    // and the text stays whole.
    host = host.substr(0, host.find_first_of("\r\n"));
    if (host.empty()) {
        msg("ldap server not configured");
        return editaddr(0);
    }
    int port = confget_num("ldapport");
    // A missing setting (-1) and text without a number (0) both lead to 389, the standard LDAP
    // port.
    if (port <= 0)
        port = 389;
    std::string base;
    if (char *b = confget_str("ldapbase")) {
        base = b;
        wrt_free(b);
    }
    base = base.substr(0, base.find_first_of("\r\n"));
    // Done before the search string is checked, so each return below shows the picker with the
    // result group as the current one.
    setgroup(pb, mp_sjis(T_SEARCH_GROUP).c_str());
    const char *text = pblkfindvalue(pb, "searchstr");
    std::string filter;
    // idx picks a row of the attribute table below, so it is checked here at both ends; atodw can
    // give a negative number.
    if (!text || strlen(text) > 599 || idx < 0 || idx >= g_ldap_cust_count) {
        msg("invalid search string");
        return editaddr(0);
    }
    std::vector<char> utf8(strlen(text) * 3 / 2 + 4);
    if (*text && sjis2utf8(text, utf8.data()) < 0) {
        msg("invalid search string");
        return editaddr(0);
    }
    if (!ab_filter(g_ldap_cust_item[idx], utf8.data(), 127, filter)) {
        msg("invalid search string");
        return editaddr(0);
    }
    ab_ldap(host.c_str(), port, base.c_str(), filter.c_str());
    return editaddr(0);
}
