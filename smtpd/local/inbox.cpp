/*
 * inbox.cpp - shared index updates of a mailbox folder within one process
 * (inbox.h).  The order of one update is that of every writer of folders:
 * lock and copy (mbx_openidx), read, place each message file as
 * #msg/<uid>, sync #msg, write #mix.new, commit (mbx_closeidx); a record is
 * written only after its file and its #msg entry are on disk.
 */
#include "inbox.h"

#include "mbx.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

/* The requests of one folder: the waiting ones in arrival order, whether
 * a thread leads, and how many threads use the entry. */
struct FolderQueue {
    std::deque<inbox_req *> waiting;
    std::condition_variable cv;
    bool leading = false;
    int users = 0;
};

std::mutex g_mu;
std::map<std::string, FolderQueue *> g_folders;

void fail(std::vector<inbox_req *> &reqs, int result, int err)
{
    for (inbox_req *r : reqs) {
        r->result = result;
        r->err = err;
        r->uid = 0;
    }
}

/* The up to three parent folders of a folder that does not exist yet
 * (user, domain, the mail root), outermost first; errors are left to
 * mbx_create. */
void make_parents(const std::string &folder)
{
    std::vector<std::string> dirs;
    std::string d = folder;
    for (int i = 0; i < 3; i++) {
        size_t slash = d.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        d.resize(slash);
        dirs.push_back(d);
    }
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
        mkdir(it->c_str(), MBX_DIR_MODE);
}

/* A copy of the message file as target, for a link that the file system
 * refuses; on success req.msgpath names the copy. */
bool copy_message(inbox_req &r, const std::string &target)
{
    int in = open(r.msgpath, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        r.copy_step = INBOX_COPY_OPEN_SRC;
        r.err = errno;
        return false;
    }
    int out = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        r.copy_step = INBOX_COPY_OPEN_DST;
        r.err = errno;
    } else if (mbx_sendfile(in, out) != 0) {
        r.copy_step = INBOX_COPY_DATA;
        r.err = errno;
    } else if (fsync(out) != 0) {
        r.copy_step = INBOX_COPY_SYNC;
        r.err = errno;
    }
    if (out >= 0 && close(out) != 0 && r.copy_step == 0) {
        r.copy_step = INBOX_COPY_CLOSE;
        r.err = errno;
    }
    close(in);
    if (r.copy_step != 0) {
        if (r.copy_step != INBOX_COPY_OPEN_DST)
            unlink(target.c_str());     // an existing file is never ours to remove
        return false;
    }
    if (target.size() < PATH_MAX)
        memcpy(r.msgpath, target.c_str(), target.size() + 1);
    return true;
}

/* The message file as #msg/<uid>: a link, or a copy.  A taken uid fails
 * with EEXIST (its file is a stored message). */
bool place(inbox_req &r, const std::string &folder, uint32_t uid)
{
    r.copy_step = 0;
    r.target = folder + "/#msg/" + std::to_string(uid);
    if (mbx_linkmsg(folder.c_str(), uid, r.msgpath) == 0)
        return true;
    r.err = errno;
    if (r.err == EXDEV || r.err == EMLINK)
        return copy_message(r, r.target);
    return false;
}

/* One index update for the batch. */
void update(const std::string &folder, std::vector<inbox_req *> &batch)
{
    bool created = false, rebuilt = false;
    for (;;) {
        folder_handle *h = mbx_openidx(folder.c_str());
        if (h == nullptr && !created) {
            created = true;
            make_parents(folder);
            mbx_create(folder.c_str());
            continue;
        }
        if (h == nullptr) {
            fail(batch, INBOX_OPEN, errno);
            return;
        }
        struct index *idx = mbx_readidx_room(h, batch.size());
        if (idx == nullptr) {
            int err = h->err > 0 ? h->err : errno;
            mbx_closeidx(h);
            if (!rebuilt) {
                rebuilt = true;
                if (mbx_rebuild(folder.c_str()) == 0)
                    continue;
            }
            fail(batch, INBOX_READ, err);
            return;
        }
        uint32_t n = idx[0].hsize;
        std::vector<inbox_req *> placed;
        bool taken = false;
        for (inbox_req *r : batch) {
            uint32_t uid = idx[0].uid;
            bool ok = place(*r, folder, uid);
            // The open settled any update cut short and removed the files
            // it had placed, so a uid whose file exists is one the index
            // lost (a reset #mix): that message stays, and the rebuild
            // adds it to the records; after a rebuild, the next free uid
            // is taken.
            while (!ok && r->err == EEXIST && rebuilt && uid < UINT32_MAX - 1)
                ok = place(*r, folder, ++uid);
            if (!ok && r->err == EEXIST && !rebuilt) {
                taken = true;
                break;
            }
            if (!ok) {
                // Only this message is refused; its uid goes to the next.
                r->result = INBOX_LINK;
                r->uid = 0;
                continue;
            }
            r->uid = uid;
            idx[n++] = {uid, MBX_RECENT, r->hsize, r->size};
            idx[0].uid = uid + 1;
            placed.push_back(r);
        }
        if (taken) {
            // Nothing of this round is committed: its own links go, the
            // stored files stay and the index is made again from them.
            for (inbox_req *r : placed)
                unlink(r->target.c_str());
            free(idx);
            h->err = EEXIST;
            mbx_closeidx(h);
            rebuilt = true;
            if (mbx_rebuild(folder.c_str()) == 0)
                continue;
            fail(batch, INBOX_READ, errno);
            return;
        }
        std::string msgdir = folder + "/#msg";
        idx[0].hsize = n;
        int err = 0;
        if (placed.empty())
            err = batch.empty() ? EINVAL : batch.front()->err;
        else if (mbx_syncdir(msgdir.c_str()) != 0) {
            err = errno;
            fail(placed, INBOX_LINK, err);
        } else if (mbx_writeidx(h, idx) != 0) {
            err = h->err;
            fail(placed, INBOX_WRITE, err);
        }
        free(idx);
        if (err != 0) {
            // Nothing is committed: the close only releases the files.
            h->err = err;
            mbx_closeidx(h);
            return;
        }
        if (mbx_closeidx(h) < 0) {
            fail(placed, INBOX_COMMIT, errno);
            return;
        }
        for (inbox_req *r : placed) {
            r->result = INBOX_OK;
            r->err = 0;
        }
        return;
    }
}

} // namespace

void inbox_append_shared(const std::string &folder, inbox_req &req)
{
    req.done = req.lead = false;
    req.result = INBOX_OK;
    req.err = req.copy_step = 0;
    req.uid = 0;
    std::unique_lock<std::mutex> lk(g_mu);
    FolderQueue *&slot = g_folders[folder];
    if (slot == nullptr)
        slot = new FolderQueue;
    FolderQueue *q = slot;
    q->users++;
    q->waiting.push_back(&req);
    while (!req.done) {
        if (q->leading && !req.lead) {
            q->cv.wait(lk);
            continue;
        }
        q->leading = true;
        req.lead = false;
        std::vector<inbox_req *> batch;
        while (!q->waiting.empty() && batch.size() < INBOX_BATCH) {
            batch.push_back(q->waiting.front());
            q->waiting.pop_front();
        }
        lk.unlock();
        update(folder, batch);
        lk.lock();
        for (inbox_req *r : batch)
            r->done = true;
        // The lead passes to the oldest waiting request once this one is
        // done; until then this thread goes on with the next batch.
        if (req.done) {
            if (!q->waiting.empty())
                q->waiting.front()->lead = true;
            else
                q->leading = false;
        }
        q->cv.notify_all();
    }
    if (--q->users == 0) {
        g_folders.erase(folder);
        delete q;
    }
}

void inbox_make_parents(const std::string &folder)
{
    make_parents(folder);
}
