/*
 * inbox.h - appends to a mailbox folder shared by the threads of one
 * process: threads that append to the same folder at the same time share
 * one index update (one lock, one set of #mix copies, one sync of #msg).
 *
 * The first thread to arrive at an idle folder leads: it takes every
 * request waiting for that folder (at most INBOX_BATCH), places their
 * message files as #msg/<uid> in arrival order, syncs #msg once, writes the
 * records and commits, then wakes the others.  While requests are still
 * waiting when its own is done it hands the lead to the oldest of them.
 * Other processes are kept out by the #mix lock as with any writer.
 *
 * The library logs nothing: each request carries its outcome back to the
 * thread that made it, which writes its own log lines.
 */
#ifndef INBOX_H
#define INBOX_H

#include <stdint.h>
#include <string>

/* Most records one update adds: one update never holds the lock long. */
constexpr size_t INBOX_BATCH = 512;

/* Outcome numbers of a request (the deferral numbers of local delivery). */
enum {
    INBOX_OK = 0,
    INBOX_OPEN = 911,      /* the index cannot be opened, nor the folder made */
    INBOX_READ = 912,      /* the index cannot be read, nor rebuilt */
    INBOX_LINK = 913,      /* the message file cannot be placed in #msg */
    INBOX_WRITE = 914,     /* the new index cannot be written */
    INBOX_COMMIT = 915     /* the update cannot be committed */
};

/* Steps of the copy made when a message file cannot be linked (another
 * file system, too many links): the log number of the step that failed. */
enum {
    INBOX_COPY_OPEN_SRC = 79,
    INBOX_COPY_OPEN_DST = 80,
    INBOX_COPY_DATA = 81,
    INBOX_COPY_SYNC = 82,
    INBOX_COPY_CLOSE = 83
};

struct inbox_req {
    /* In: the message file (a PATH_MAX buffer; after a copy it holds the
     * copy's path, which later recipients link from), its header size and
     * size for the record. */
    char *msgpath = nullptr;
    uint32_t hsize = 0, size = 0;

    /* Out. */
    int result = INBOX_OK;
    int err = 0;              /* errno of the failed step */
    int copy_step = 0;        /* INBOX_COPY_*, with result INBOX_LINK */
    std::string target;       /* #msg/<uid> the copy was made to */
    uint32_t uid = 0;         /* the record's uid when appended */

    /* The queue's own. */
    bool done = false;
    bool lead = false;
};

/* Appends req's message to the folder (its path as given: the parents of
 * a missing folder, up to three levels, are made with it).  Returns with
 * req.result and the other outcome fields set. */
void inbox_append_shared(const std::string &folder, inbox_req &req);

/* Makes the missing parents of a folder, up to three levels (user, domain,
 * the mail root), as an append does; errors are left to the caller's own
 * step.  The webmail makes a user's #web with it. */
void inbox_make_parents(const std::string &folder);

#endif
