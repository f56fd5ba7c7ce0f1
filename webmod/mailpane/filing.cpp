/*
 * filing.cpp - copy, move and delete of the messages marked on the list
 * page, and the phone's delete of the message being read.  Copies go into
 * the destination through one append batch (fstore.h); a source message
 * is marked for removal only once its copy is in a committed destination
 * index, and removals reach the source only through the expunge's merge
 * under its #mix lock, so mail the deliverer appended meanwhile stays.
 * A move is noted in the user's #web/#filing first, so that one killed
 * between the destination's commit and the source's is finished by the
 * next filing rather than leave the messages in both folders.
 */
#include "mpops.h"
#include "mptexts.h"
#include "mptexts2.h"

#include "jconv.h"
#include "ntio.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "wmutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>
#include <vector>

namespace {

constexpr int MARK_MAX = 65534;

/* The uids of markuid:1, 2, ... up to the first missing or empty one.
 * One walk over the parameters: a form may carry tens of thousands. */
std::vector<unsigned> marked_uids()
{
    std::vector<const char *> byindex(MARK_MAX + 1, nullptr);
    for (PMB *e = tcbget()->params.first; e; e = e->next) {
        if (strncasecmp(e->name, "markuid:", 8) != 0)
            continue;
        long i = strtol(e->name + 8, nullptr, 10);
        if (i >= 1 && i <= MARK_MAX && !byindex[static_cast<size_t>(i)])
            byindex[static_cast<size_t>(i)] = e->value;
    }
    std::vector<unsigned> uids;
    for (int i = 1; i <= MARK_MAX && byindex[static_cast<size_t>(i)] && *byindex[static_cast<size_t>(i)]; i++)
        uids.push_back(static_cast<unsigned>(atodw(byindex[static_cast<size_t>(i)])));
    return uids;
}

/* Positions of the uids in the folder, in the order given; absent skipped. */
std::vector<int> positions(folder *f, const std::vector<unsigned> &uids)
{
    std::vector<int> pos;
    for (unsigned uid : uids)
        if (int p = uid ? mbx_uid2seq(f, uid) : 0)
            pos.push_back(p);
    return pos;
}

bool is_trash(const char *fid)
{
    return strcasecmp(fid, "Trash") == 0;
}

/* The user's Trash, made when it is missing, so a delete never files
 * into nothing. */
std::string trash_path()
{
    std::string trash = mp_folder_path("Trash");
    if (mbx_create(trash.c_str()) != 0 && errno != EEXIST)
        webrt_log(5, 190, "deletemail: create(%s): %m", trash.c_str());
    return trash;
}

/* The uids of the positions pos of f. */
std::vector<unsigned> uids_at(folder *f, const std::vector<int> &pos)
{
    std::vector<unsigned> uids;
    for (int p : pos)
        uids.push_back(f->idx[p].uid);
    return uids;
}

/* Finishes the move a killed request left in the journal fd: a message
 * still in the source whose file a record of the destination names (the
 * link the move made, committed there) is expunged from the source.  The
 * destination is opened first, which settles it: files it never
 * committed are gone then. */
void finish_move(int fd)
{
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
        text.append(buf, static_cast<size_t>(n));
    if (text.empty())
        return;
    std::istringstream in(text);
    std::string src, dst, line;
    std::getline(in, src);
    folder *f = src.empty() ? nullptr : mbx_open(src.c_str(), 0);
    int marked = 0;
    while (f && std::getline(in, dst) && std::getline(in, line)) {
        std::map<std::pair<dev_t, ino_t>, int> want;   // file -> source position
        std::istringstream u(line);
        for (unsigned uid; u >> uid;) {
            struct stat st;
            if (int p = mbx_uid2seq(f, uid))
                if (!(f->idx[p].flags & MBX_DELPEND) && stat(mbx_uidname(f->name, uid), &st) == 0)
                    want[{st.st_dev, st.st_ino}] = p;
        }
        folder *d = want.empty() ? nullptr : mbx_open(dst.c_str(), FOLDER_RDONLY);
        // The move appended its copies: the destination is walked from
        // its end.
        for (uint32_t i = d ? d->idx[0].hsize : 0; i-- > 1 && !want.empty();) {
            struct stat st;
            if (stat(mbx_uidname(d->name, d->idx[i].uid), &st) != 0)
                continue;
            auto it = want.find({st.st_dev, st.st_ino});
            if (it != want.end()) {
                f->idx[it->second].flags |= MBX_DELPEND;
                marked++;
                want.erase(it);
            }
        }
        mbx_close(d);
    }
    if (f) {
        if (marked > 0) {
            webrt_log(5, 187, "filing: %s: %d messages of a cut move leave it", src.c_str(), marked);
            mbx_expunge2(f);
        }
        mbx_close(f);
    }
    if (ftruncate(fd, 0) != 0)
        webrt_log(5, 186, "filing journal: %m");
}

/* Listed mark repaired, removals carried out, folder closed. */
void finish_source(folder *f, int listed)
{
    mp_repair_listed(f, listed);
    mbx_expunge2(f);
    mbx_close(f);
}

/* The list page of the source after a change, with the status text first. */
int list_after(const char *status)
{
    if (status && !mp_add("statusmsg", mp_sjis(status).c_str(), 1, 184))
        return -1;
    if (readsummary(0) < 0)
        return -1;
    return mp_page();
}

} // namespace

mp_filing_lock::mp_filing_lock()
{
    web_tcb *t = tcbget();
    std::string path = wrt_user_dir(t->domain, t->user) + "/#web/#filing";
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd < 0)
        webrt_log(5, 186, "filing lock %s: %m", path.c_str());
    else
        finish_move(fd);
}

mp_filing_lock::~mp_filing_lock()
{
    if (fd >= 0)
        close(fd);
}

void mp_filing_lock::moving(const std::string &src)
{
    std::string line = src + "\n";
    if (fd >= 0 && (ftruncate(fd, 0) != 0 || pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())))
        webrt_log(5, 186, "filing journal: %m");
}

void mp_filing_lock::filing(const std::string &dst, const std::vector<unsigned> &uids)
{
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0)
        return;
    std::string lines = dst + "\n";
    for (unsigned uid : uids)
        lines += std::to_string(uid) + " ";
    lines += "\n";
    // On disk before the destination's commit can be.
    if (pwrite(fd, lines.data(), lines.size(), st.st_size) != static_cast<ssize_t>(lines.size()) || fdatasync(fd) != 0)
        webrt_log(5, 186, "filing journal: %m");
}

void mp_filing_lock::moved()
{
    if (fd >= 0 && ftruncate(fd, 0) != 0)
        webrt_log(5, 186, "filing journal: %m");
}

const char *mp_checked_fid(const char *missing)
{
    const char *fid = pblkfindvalue(&tcbget()->params, "fid");
    if (!fid) {
        mp_error(missing);
        return nullptr;
    }
    if (!folder_validname(fid)) {
        mp_error(T_BAD_FID);
        return nullptr;
    }
    return fid;
}

folder *mp_open_fid(const char *fid, unsigned flags)
{
    folder *f = mbx_open(mp_folder_path(fid).c_str(), flags);
    if (!f) {
        char msg[1024];
        snprintf(msg, sizeof msg, T2_FOLDER_CANT_OPEN, std::string(fid).substr(0, 200).c_str());
        mp_error(msg);
    }
    return f;
}

std::string mp_display_to_fid(const char *sjis)
{
    char buf[1000];
    if (!sjis || sjis2mutf7(sjis, buf, sizeof buf) < 0 || !buf[0])
        return std::string();
    if (strcmp(buf, "&MFQwf3ux-") == 0)
        return "Trash";
    if (strcmp(buf, "&U9dP4Xux-") == 0)
        return "INBOX";
    return buf;
}

std::string mp_fid_display(const char *fid)
{
    if (strcasecmp(fid, "INBOX") == 0)
        return mp_sjis(T_INBOX);
    if (strcasecmp(fid, "Trash") == 0)
        return mp_sjis(T_TRASH);
    char sj[1024];
    if (mutf72sjis(fid, sj, sizeof sj) < 0)
        return fid;
    return sj;
}

int mp_listed_pos(folder *f)
{
    int n = static_cast<int>(f->idx[0].hsize) - 1;
    for (int p = n; p >= 2; p--)
        if (f->idx[p].flags & MBX_LISTED)
            return p;
    return 1;
}

void mp_repair_listed(folder *f, int pos)
{
    int n = static_cast<int>(f->idx[0].hsize) - 1;
    for (int p = pos < n ? pos : n; p >= 1; p--) {
        uint32_t &fl = f->idx[p].flags;
        if (fl & MBX_DELPEND)
            continue;
        if (!(fl & MBX_LISTED)) {
            fl |= MBX_LISTED | MBX_CHANGED;
            f->flags |= FOLDER_DIRTY;
        }
        return;
    }
}

extern "C" {

int copymail(int move)
{
    const char *fid = mp_checked_fid(T2_NO_FOLDER);
    if (!fid)
        return -1;
    std::vector<unsigned> uids = marked_uids();
    if (uids.empty()) {
        if (!mp_add("msg", mp_sjis(T2_SPECIFY_MSG).c_str(), 0, 177) || readsummary(0) < 0)
            return -1;
        return mp_page();
    }
    for (size_t i = uids.size(); i-- > 0;) {
        char num[16];
        snprintf(num, sizeof num, "%u", uids[i]);
        if (!mp_add("rs-uid", num, 0, 177))
            return -1;
    }
    web_tcb *t = tcbget();
    list_folder(wrt_user_dir(t->domain, t->user).c_str(), nullptr);
    if (strcasecmp(fid, "INBOX") == 0 && !mp_add("isinbox", "1", 0, 177))
        return -1;
    if (!mp_add("rs-fid16", fid, 2, 177) || !mp_add("rs-fiddsp", mp_fid_display(fid).c_str(), 0, 177) ||
        !mp_add("rs-move", move ? "1" : "0", 0, 177) ||
        !mp_add("rs-description", mp_sjis(move ? T2_MOVE_DEST : T2_COPY_DEST).c_str(), 0, 177) ||
        !mp_add("statusmsg", "", 1, 177))
        return -1;
    if (setskelton("copy.html") < 0) {
        webrt_log(5, 177, "<< setskelton()");
        return -1;
    }
    return mp_page();
}

int copymailexec(void)
{
    PBLK *pb = &tcbget()->params;
    const char *fid = mp_checked_fid(T2_NO_FOLDER);
    if (!fid)
        return -1;
    std::string src = mp_folder_path(fid);
    const char *mv = pblkfindvalue(pb, "move");
    bool move = mv && atoi(mv) > 0;
    std::string dst = mp_display_to_fid(pblkfindvalue(pb, "dstfid"));
    if (dst.empty())
        return mp_error(T2_CONV_FAIL);
    if (!folder_validname(dst.c_str()))
        return mp_error(T_BAD_FID);
    mp_filing_lock lock;
    folder *f = mbx_open(src.c_str(), 0);
    if (!f)
        return mp_error(T2_NO_FOLDER);
    const char *status = nullptr;
    if (f->idx[0].hsize > 1) {
        int listed = mp_listed_pos(f);
        std::vector<int> pos = positions(f, marked_uids());
        std::string dpath = mp_folder_path(dst.c_str());
        if (move) {
            lock.moving(src);
            lock.filing(dpath, uids_at(f, pos));
        }
        int filed = mbx_filemsgs(f, dpath.c_str(), pos.data(), static_cast<int>(pos.size()), move);
        if (filed < static_cast<int>(pos.size()))
            status = T2_NOT_FILED;
        if (move) {
            finish_source(f, listed);
            lock.moved();
            f = nullptr;
        }
    }
    if (f)
        mbx_close(f);
    return list_after(status);
}

int deletemail(void)
{
    const char *fid = mp_checked_fid(T2_NO_FOLDER);
    if (!fid)
        return -1;
    mp_filing_lock lock;
    folder *f = mp_open_fid(fid, 0);
    if (!f)
        return -1;
    const char *status = nullptr;
    if (f->idx[0].hsize > 1) {
        int listed = mp_listed_pos(f);
        std::vector<unsigned> uids = marked_uids();
        if (uids.empty()) {
            mbx_close(f);
            if (!mp_add("msg", mp_sjis(T2_SPECIFY_DELETE).c_str(), 0, 199) || readsummary(0) < 0)
                return -1;
            return mp_page();
        }
        std::vector<int> pos = positions(f, std::vector<unsigned>(uids.rbegin(), uids.rend()));
        webrt_log(11, 185, "deletemail: j=%zu, smrynum=%d", pos.size(), static_cast<int>(f->idx[0].hsize) - 1);
        if (is_trash(fid)) {
            for (int p : pos)
                f->idx[p].flags |= MBX_DELPEND;
        } else {
            std::string trash = trash_path();
            lock.moving(f->name);
            lock.filing(trash, uids_at(f, pos));
            if (mbx_filemsgs(f, trash.c_str(), pos.data(), static_cast<int>(pos.size()), 1) <
                static_cast<int>(pos.size()))
                status = T2_NOT_FILED;
        }
        finish_source(f, listed);
        lock.moved();
    } else {
        mbx_close(f);
    }
    return list_after(status);
}

int deletemail_imode(void)
{
    PBLK *pb = &tcbget()->params;
    const char *fid = mp_checked_fid(T2_NO_FOLDER_I);
    if (!fid)
        return -1;
    std::string fidc = fid;
    mp_filing_lock lock;
    folder *f = mp_open_fid(fidc.c_str(), 0);
    if (!f)
        return -1;
    if (!mp_add("rm-fid16", fidc.c_str(), 2, 211)) {
        mbx_close(f);
        return -1;
    }
    const char *uidv = pblkfindvalue(pb, "uid");
    int n = static_cast<int>(f->idx[0].hsize) - 1;
    int listed = n >= 1 ? mp_listed_pos(f) : 1;
    int p = uidv ? mbx_uid2seq(f, static_cast<unsigned>(atodw(uidv))) : 0;
    const char *text = T2_DEL_NOT_FOUND;
    if (p > 0) {
        char num[16];
        if (p >= 2) {
            snprintf(num, sizeof num, "%u", f->idx[p - 1].uid);
            mp_add("rm-puid", num, 0, 211);
        }
        if (p < n) {
            snprintf(num, sizeof num, "%u", f->idx[p + 1].uid);
            mp_add("rm-nuid", num, 0, 211);
        }
        bool gone;
        if (is_trash(fidc.c_str())) {
            f->idx[p].flags |= MBX_DELPEND;
            gone = true;
        } else {
            std::string trash = trash_path();
            lock.moving(f->name);
            lock.filing(trash, {f->idx[p].uid});
            gone = mbx_filemsgs(f, trash.c_str(), &p, 1, 1) == 1;
        }
        text = gone ? T2_DELETED : T2_NOT_DELETED;
        if (gone && p == listed && p > 1 && !(f->idx[p - 1].flags & MBX_LISTED)) {
            f->idx[p - 1].flags |= MBX_LISTED | MBX_CHANGED;
            f->flags |= FOLDER_DIRTY;
        }
        mbx_expunge2(f);
        lock.moved();
    }
    mbx_close(f);
    if (!mp_add("msg", mp_sjis(text).c_str(), 0, 211))
        return -1;
    if (setskelton("opimail2.html") < 0) {
        webrt_log(5, 211, "<< setskelton()");
        return -1;
    }
    return mp_page();
}

} // extern "C"
