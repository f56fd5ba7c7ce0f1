/*
 * folders.cpp - the user's folders below /home/mail/<domain>/<user>: the
 * folder pane (a tree with open and closed icons for PC browsers, a flat
 * list for phones), the folder choices of other pages, and creating,
 * renaming and deleting folders in both families of management pages.
 * Names are typed in Shift_JIS and stored in modified UTF-7; INBOX and
 * Trash are never renamed or deleted, nor is a folder with subfolders.
 */
#include "mpops.h"
#include "mptexts.h"
#include "mptexts2.h"

#include "jconv.h"
#include "ntio.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"
#include "wmutil.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

namespace {

// Each request handler below reads the names from the request, turns them into stored folder ids,
// changes the directory tree if asked to, then adds page items, picks a template and returns the
// finished page. Typed new names pass through new_name and posted existing ones through old_name;
// an empty string from either means refused, and the handlers turn it into a result text. The
// listings are recursive walks over directory entries, carrying the stored path used on disk
// beside the Shift_JIS text shown to the user. Where a management page lists the folders, it does
// so after the change, so the choices match the new tree.
const char BAD_NAME_EN[] = "please specify newname";

std::string user_dir()
{
    web_tcb *t = tcbget();
    return wrt_user_dir(t->domain, t->user);
}

/* The entries of a folder not starting with '#', sorted as nt_readdir
 * gives them. */
std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    NTDIR *d = nt_opendir(dir.c_str());
    if (!d)
        return out;
    // Names with '#', such as the folder's #mix, belong to the folder itself; whatever else is in
    // the directory is taken as a subfolder by the callers.
    while (const char *e = nt_readdir(d))
        if (e[0] != '#')
            out.emplace_back(e);
    nt_closedir(d);
    return out;
}

// Compares the whole id without regard to case, so "trash" is fixed but "a/Trash" is an ordinary
// folder.
bool fixed_name(const char *fid)
{
    return strcasecmp(fid, "INBOX") == 0 || strcasecmp(fid, "Trash") == 0;
}

// A name that cannot be converted is shown in its stored form, so the folder still gets a row.
std::string to_sjis(const std::string &name)
{
    char sj[128];
    if (mutf72sjis(name.c_str(), sj, sizeof sj) < 0)
        return name;
    return sj;
}

std::string encoded(const std::string &text, int size)
{
    std::vector<char> buf(static_cast<size_t>(size));
    convhex(text.c_str(), buf.data(), size);
    return buf.data();
}

bool add_row(const std::string &img, const std::string &shown, const std::string &fid)
{
    return mp_add("rf-img", img.c_str(), 1, 870) && mp_add("rf-sysfid", shown.c_str(), 0, 871) &&
           mp_add("rf-sysfid16", fid.c_str(), 2, 872);
}

// Walks depth first, a parent before its subfolders. dir is the stored path on disk, prefix the
// display path so far, null at the top: prefix "A" and entry "B" give the choice "A/B".
void list_choices(const std::string &dir, const char *prefix, bool fixed)
{
    for (auto &e : entries(dir)) {
        // Skipping here, before the recursion, also leaves out the folders below INBOX and Trash.
        if (!prefix && !fixed && fixed_name(e.c_str()))
            continue;
        std::string shown = prefix ? std::string(prefix) + "/" + to_sjis(e)
                            : fixed_name(e.c_str()) ? mp_fid_display(e.c_str()) : to_sjis(e);
        if (!mp_add("rs-folder", shown.c_str(), 0, 873))
            return;
        list_choices(dir + "/" + e, shown.c_str(), fixed);
    }
}

/* The stored name of a typed one: trimmed of blanks at both ends,
 * converted, checked; empty when it cannot name a folder. */
std::string new_name(const char *typed)
{
    std::string t = typed;
    deletespace(t.data());
    // deletespace shortens the text in place, so the string's length has to be brought back to the
    // terminator before empty() can be relied on.
    t.resize(strlen(t.c_str()));
    if (t.empty() || !folder_validname(t.c_str()))
        return std::string();
    char buf[1000];
    // Checked again after conversion, since the stored form is what becomes part of a path.
    if (sjis2mutf7(t.c_str(), buf, sizeof buf) < 0 || !buf[0] || !folder_validname(buf))
        return std::string();
    return buf;
}

/* An existing folder named by its posted display path, else empty. */
std::string old_name(const char *posted)
{
    if (!posted || !*posted)
        return std::string();
    // The display names of INBOX and Trash come back as their ids here, which is what lets
    // fixed_name recognise them in the callers.
    std::string fid = mp_display_to_fid(posted);
    if (fid.empty() || !folder_validname(fid.c_str()))
        return std::string();
    return fid;
}

/* Makes the folder and any missing parent folders; false when the folder
 * was not made (also when it existed). */
bool create_folder(const std::string &fid)
{
    std::string base = user_dir();
    // For "a/b/c" this looks at "a", then "a/b"; the full path is made after the loop. Parents
    // made before a failure stay.
    for (size_t slash = fid.find('/'); slash != std::string::npos; slash = fid.find('/', slash + 1)) {
        std::string parent = base + "/" + fid.substr(0, slash);
        struct stat st;
        if (stat(parent.c_str(), &st) != 0 && mbx_create(parent.c_str()) != 0)
            return false;
    }
    if (mbx_create((base + "/" + fid).c_str()) != 0) {
        webrt_log(5, 881, "createfolder: %s: %m", fid.c_str());
        return false;
    }
    return true;
}

// Splits "a/b" into parent directory "a" and name "b" for haschildren; without a slash the parent
// is the user's directory. A directory with no #mix is not treated as a folder and is refused.
bool delete_folder(const std::string &fid)
{
    std::string base = user_dir();
    size_t slash = fid.rfind('/');
    std::string parent = slash == std::string::npos ? base : base + "/" + fid.substr(0, slash);
    std::string name = slash == std::string::npos ? fid : fid.substr(slash + 1);
    std::string path = base + "/" + fid;
    struct stat st;
    if (fixed_name(fid.c_str()) || stat((path + "/#mix").c_str(), &st) != 0 || haschildren(parent.c_str(), name.c_str()))
        return false;
    mbx_delete(path.c_str());
    // Success is judged by the directory being gone, not by a result of mbx_delete.
    return stat(path.c_str(), &st) != 0;
}

bool rename_folder(const std::string &from, const std::string &to)
{
    std::string base = user_dir();
    struct stat st;
    // lstat makes even a dangling symbolic link count as an existing target, so the rename is
    // refused.
    if (fixed_name(from.c_str()) || fixed_name(to.c_str()) || stat((base + "/" + from + "/#mix").c_str(), &st) != 0 ||
        lstat((base + "/" + to).c_str(), &st) == 0)
        return false;
    return mbx_rename((base + "/" + from).c_str(), (base + "/" + to).c_str()) == 1;
}

// choices2 selects the list without INBOX and Trash, for pages whose action refuses those two.
int manage_page(const char *msg, const char *tmpl, bool choices2)
{
    std::string dir = user_dir();
    if (choices2)
        list_folder2(dir.c_str(), nullptr);
    else
        list_folder(dir.c_str(), nullptr);
    if (!mp_add("msg", msg, 0, 882) || setskelton(tmpl) < 0)
        return -1;
    return mp_page();
}

/* A result text of the second family: Shift_JIS, 40 bytes at most. */
std::string text2(const char *euc)
{
    std::string s = mp_sjis(euc);
    cut_sjis(s, 39);
    return s;
}

} // namespace

extern "C" {

// Also 0 when the directory cannot be opened, because entries is empty then.
int haschildren(const char *dir, const char *name)
{
    return entries(std::string(dir) + "/" + name).empty() ? 0 : 1;
}

void list_folder(const char *dir, const char *prefix)
{
    list_choices(dir, prefix, true);
}

void list_folder2(const char *dir, const char *prefix)
{
    list_choices(dir, prefix, false);
}

// Adds the rows of one level and calls itself for each ordinary entry; a level that is not on the
// path to the selected folder returns at once. At depth 0 parent is null; selected must never be
// null.
void readfolder_list(const char *dir, const char *parent, const char *selected, int depth)
{
    if (depth == 0) {
        // Added ahead of the loop so that these two head the pane whatever the sort order; the
        // loop then passes over them.
        if (!add_row("<IMG SRC=\"img/ino.gif\">", mp_sjis(T_INBOX), "INBOX") ||
            !add_row("<IMG SRC=\"img/ino.gif\">", mp_sjis(T_TRASH), "Trash"))
            return;
    } else {
        size_t n = strlen(parent);
        // With selected "a/b" the levels below "a" and "a/b" are listed, the level below "c" is
        // not.
        if (strcmp(selected, parent) != 0 && !(strncmp(selected, parent, n) == 0 && selected[n] == '/'))
            return;
    }
    std::string indent;
    for (int i = 0; i < depth; i++)
        indent += "<IMG SRC=\"img/ind.gif\">";
    bool trash = false;
    for (auto &e : entries(dir)) {
        if (depth == 0 && fixed_name(e.c_str())) {
            trash = trash || strcasecmp(e.c_str(), "Trash") == 0;
            continue;
        }
        std::string path = depth == 0 ? e : std::string(parent) + "/" + e;
        size_t pn = path.size();
        // The character after the match must end a path component: selected "ab" does not open
        // folder "a", since selected[1] is 'b'.
        bool open = strncmp(selected, path.c_str(), pn) == 0 && (selected[pn] == '\0' || selected[pn] == '/');
        std::string icon;
        if (open && depth == 0)
            icon = "<A HREF=\"/webmail/mailpane.so?type=readfolder&fid=\" TARGET=\"FR2\"><IMG SRC=\"img/iny.gif\"></A>";
        else if (open)
            icon = "<A HREF=\"/webmail/mailpane.so?type=readfolder&fid=" + encoded(parent, 1024) +
                   "\" TARGET=\"FR2\"><IMG SRC=\"img/iny.gif\"></A>";
        else if (haschildren(dir, e.c_str()))
            icon = "<A HREF=\"/webmail/mailpane.so?type=readfolder&fid=" +
                   (depth == 0 ? encoded(e, 128) : encoded(parent, 1024) + "%2F" + encoded(e, 128)) +
                   "\" TARGET=\"FR2\"><IMG SRC=\"img/inx.gif\"></A>";
        else
            icon = "<IMG SRC=\"img/ino.gif\">";
        if (!add_row(indent + icon, to_sjis(e), path))
            return;
        readfolder_list((std::string(dir) + "/" + e).c_str(), path.c_str(), selected, depth + 1);
    }
    // The Trash row was added without looking at the disk, so the folder is made now if the loop
    // did not meet it. EEXIST is no error: another request may have made it since.
    if (depth == 0 && !trash && mbx_create((std::string(dir) + "/Trash").c_str()) != 0 && errno != EEXIST)
        webrt_log(5, 883, "readfolder: create Trash: %m");
}

// Lists the whole tree with no open or closed state. Rows carry the full display path instead of
// an indent, so both paths, null at the top, are passed down together.
void readfolder_list_imode(const char *dir, const char *parentdisp, const char *parentpath)
{
    for (auto &e : entries(dir)) {
        std::string fid = parentpath ? std::string(parentpath) + "/" + e : e;
        std::string shown = parentdisp ? std::string(parentdisp) + "/" + to_sjis(e)
                            : fixed_name(e.c_str()) ? mp_fid_display(e.c_str()) : to_sjis(e);
        if (!mp_add("rf-sysfid16", fid.c_str(), 2, 878) || !mp_add("rf-sysfid", shown.c_str(), 0, 877))
            return;
        readfolder_list_imode((std::string(dir) + "/" + e).c_str(), shown.c_str(), fid.c_str());
    }
}

int readfolder(void)
{
    web_tcb *t = tcbget();
    std::string dir = user_dir();
    if (t->device & DEV_PC) {
        const char *fid = pblkfindvalue(&t->params, "fid");
        // Without a fid the empty string is passed, which matches no folder, so only the top level
        // shows.
        readfolder_list(dir.c_str(), nullptr, fid ? fid : "", 0);
    } else {
        readfolder_list_imode(dir.c_str(), nullptr, nullptr);
    }
    if (setskelton("readfolder.html") < 0) {
        webrt_log(5, 880, "<< setskelton()");
        return -1;
    }
    return mp_page();
}

int managefolder(void)
{
    return manage_page("", "managefolder.html", false);
}

int createfolder(void)
{
    const char *v = pblkfindvalue(&tcbget()->params, "newfid");
    std::string fid = v ? new_name(v) : std::string();
    // A missing newfid and an unusable one both arrive as an empty fid, which must not reach
    // create_folder, as it would name the user's own directory.
    bool ok = !fid.empty() && create_folder(fid);
    return manage_page(ok ? "success" : BAD_NAME_EN, "managefolder.html", false);
}

int deletefolder(void)
{
    std::string fid = old_name(pblkfindvalue(&tcbget()->params, "oldfid"));
    bool ok = !fid.empty() && delete_folder(fid);
    return manage_page(ok ? "success" : BAD_NAME_EN, "managefolder.html", false);
}

int renamefolder(void)
{
    PBLK *pb = &tcbget()->params;
    const char *nv = pblkfindvalue(pb, "newfid");
    std::string to = nv ? new_name(nv) : std::string();
    std::string from = old_name(pblkfindvalue(pb, "oldfid"));
    bool ok = !to.empty() && !from.empty() && rename_folder(from, to);
    return manage_page(ok ? "success" : BAD_NAME_EN, "managefolder.html", false);
}

// Tells a name left blank from one that was refused, and adds only the message, no folder list.
int createfolder2(void)
{
    const char *v = pblkfindvalue(&tcbget()->params, "newfid");
    const char *text;
    if (!v || !*v) {
        text = T2_SPECIFY_NAME;
    } else {
        std::string fid = new_name(v);
        text = !fid.empty() && create_folder(fid) ? T2_CREATED : T2_BAD_NEW_NAME;
    }
    if (!mp_add("msg", text2(text).c_str(), 0, 882) || setskelton("createfolder.html") < 0)
        return -1;
    return mp_page();
}

// The new name is judged before the old one, so if both are bad the text is about the new one. The
// conditions also fill to and from, so the last branch runs only with both usable. Any refusal by
// rename_folder, even for a vanished source, gives the bad new name text.
int renamefolder2(void)
{
    PBLK *pb = &tcbget()->params;
    const char *nv = pblkfindvalue(pb, "newfid"), *ov = pblkfindvalue(pb, "oldfid");
    const char *text;
    std::string to, from;
    if (!nv || !*nv || !ov || !*ov)
        text = T2_SPECIFY_NAME;
    else if ((to = new_name(nv)).empty() || fixed_name(to.c_str()))
        text = T2_BAD_NEW_NAME;
    else if ((from = old_name(ov)).empty() || fixed_name(from.c_str()))
        text = T2_SPECIFY_NAME;
    else
        text = rename_folder(from, to) ? T2_RENAMED : T2_BAD_NEW_NAME;
    return manage_page(text2(text).c_str(), "renamefolder.html", true);
}

int deletefolder2(void)
{
    std::string fid = old_name(pblkfindvalue(&tcbget()->params, "oldfid"));
    bool ok = !fid.empty() && delete_folder(fid);
    return manage_page(ok ? text2(T2_REMOVED).c_str() : BAD_NAME_EN, "deletefolder.html", true);
}

} // extern "C"
