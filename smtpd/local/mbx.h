/*
 * mbx.h - the mailbox folder: one file per message in <folder>/#msg/<uid>
 * and the index <folder>/#mix of 16-byte records, with the update protocol
 * that every writer of the suite follows (the deliverer, webmail, the list
 * engine and the list tools).
 *
 * An index update holds an exclusive flock on #mix from mbx_openidx to
 * mbx_closeidx, writes the new index into #mix.new and commits by making
 * the mark #mix.old, copying #mix.new over #mix, removing the files of the
 * records it dropped, then #mix.old, then #mix.new.  Message files are
 * placed in #msg only while #mix.new exists, so the next opener that finds
 * a working copy left behind knows the index on disk names every stored
 * message: it settles the update and removes the files it does not name
 * (placements never committed, removals never finished).
 *
 * The library knows nothing of the deliverer: it takes folder paths as they
 * are (callers put them through the path helper), keeps errno for its
 * callers and writes its failure lines through the caller's log handle
 * (mbx_setlog).
 */
#ifndef MBX_H
#define MBX_H

#include "svclog.h"

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One record of #mix; record 0 is the header {next uid, creation or rebuild
 * time, record count, 0}.  Named with its tag only: the C library has a
 * function called index. */
struct index {
    uint32_t uid;
    uint32_t flags;
    uint32_t hsize;   /* bytes through the first line that is exactly CR LF */
    uint32_t size;    /* bytes of #msg/<uid> */
};

/* Flag bits shared by the suite's mail readers and writers. */
#define MBX_SEEN 0x1
#define MBX_RECENT 0x20       /* set by whoever appends */
#define MBX_REMOVE 0x200      /* removal mark of the list tools, never stored */
#define MBX_CHANGED 0x400
#define MBX_DELPEND 0x800

/* Modes of what mbx_create makes, whatever the umask of the maker. */
#define MBX_DIR_MODE 0770
#define MBX_FILE_MODE 0660

/* An open index update. */
typedef struct folder_handle {
    char *name;     /* folder path */
    int fd;         /* #mix, exclusively locked */
    FILE *fp;
    int newfd;      /* #mix.new, locked */
    FILE *newfp;
    int new1fd;     /* stream forms kept for other writers; unused here */
    FILE *new1fp;
    int err;        /* error number of the first failed step, -1 none */
} folder_handle;

/* The log handle the failure lines go to (level 5, system kind); NULL,
 * the start, logs nothing.  Set once at start by each program. */
void mbx_setlog(svclog_hdl_t *h);

/* Makes the folder, its #msg and a #mix holding only the header
 * {1, now, 0, 0}, or, when #msg was there already, the records of the
 * messages in it; an existing #mix is a failure.  0, or -1 with errno. */
int mbx_create(const char *folder);
/* The same with the modes the caller's folders have. */
int mbx_create_as(const char *folder, unsigned dir_mode, unsigned file_mode);

/* Locks #mix and settles an interrupted update, without a working copy:
 * mbx_readidx then reads #mix itself, the first mbx_writeidx makes #mix.new
 * and mbx_closeidx of a handle that wrote nothing only unlocks.  The
 * handle, or NULL with errno kept.  Nothing may be placed in #msg through
 * such a handle. */
folder_handle *mbx_lockidx(const char *folder);

/* Locks #mix, settles an interrupted update and makes #mix.new, after
 * which message files may be placed.  The handle, or NULL with errno
 * kept. */
folder_handle *mbx_openidx(const char *folder);

/* The index read from #mix.new once written, else from #mix, malloc'ed
 * with room for one more record;
 * record 0's hsize holds the number of records in use.  NULL with err set
 * when it cannot be read or is not a valid index (size a multiple of 16 and
 * at least 16, uids above 0 and strictly ascending, next uid above them and
 * below 0xFFFFFFFF: that value is damage, never a uid to give out). */
struct index *mbx_readidx(folder_handle *h);
/* The same with room for room more records (at least one). */
struct index *mbx_readidx_room(folder_handle *h, size_t room);
/* mbx_readidx for a reader that takes an index whose size is not a whole
 * number of records: the part of a record at its end (a write cut short)
 * is left off, and the next write drops it. */
struct index *mbx_readidx_cut(folder_handle *h);

/* Writes idx[0].hsize records into #mix.new, cuts and syncs it; 0 or -1. */
int mbx_writeidx(folder_handle *h, struct index *idx);

/* Commits the update and frees the handle: the new modification time of
 * #mix, or -1 (errno kept).  After a failed step, or when nothing was
 * written, only releases. */
time_t mbx_closeidx(folder_handle *h);

/* The same for an update that dropped the records of uids[0..n): their
 * message files are removed once #mix no longer names them, before the
 * update counts as finished, so a crash in between leaves them to the
 * next opener. */
time_t mbx_closeidx_drop(folder_handle *h, const uint32_t *uids, size_t n);

/* Places the message file src as <folder>/#msg/<uid> by a hard link, under
 * a handle of mbx_openidx.  A taken name is never replaced: the settle of
 * that open removed every file of an update never committed, so it holds
 * a stored message the index lost (mend it with mbx_rebuild).  0, or -1
 * with errno (EEXIST for a taken uid). */
int mbx_linkmsg(const char *folder, uint32_t uid, const char *src);

/* Rewrites an existing #mix from the files in #msg, under the #mix lock;
 * 0 or -1.  An index that can be read keeps its records and their flags:
 * files below its next uid that it does not name are what an expunge
 * left and go, files from its next uid on are messages it lost and are
 * added.  One that cannot be read is made from all the files. */
int mbx_rebuild(const char *folder);

/* What a rebuild logs and how it leaves the header, for programs whose
 * lines and index differ from the deliverer's. */
struct mbx_rebuild_log {
    svclog_hdl_t *log;   /* NULL logs nothing */
    int level;
    int start, open, write, trunc, sync, close;   /* message numbers */
    int open_errno;      /* the open failure line says why (%m) */
    int zero_count;      /* the header's third word is 0, not the count */
};
int mbx_rebuild_as(const char *folder, const struct mbx_rebuild_log *how);

/* One record from the message file dir/name (flags 0); 0, or -1 when the
 * name is not a uid or the file cannot be read. */
int mbx_mkidx(const char *dir, const char *name, struct index *rec);
/* The header size (0 when no line is exactly CR LF) and the size of what
 * fd holds from its position on; 0, or -1 with errno. */
int mbx_hdrsize(int fd, uint32_t *hsize, uint32_t *size);

int mbx_idxcmp(const void *a, const void *b);
void mbx_sortidx(struct index *recs, int count);

/* Usage of the folder whose index is idxpath in kilobyte units, 0 when the
 * index cannot be read. */
int mbx_calc_sz(const char *idxpath);
unsigned realsize2(unsigned long bytes);

/* <folder>/#mix in a per-thread buffer, valid until the next call. */
char *mbx_idxname(const char *folder);

/* Copies the whole of src over dst from their starts, cuts dst there and
 * syncs it; 0 or -1. */
int mbx_sendfile(int src, int dst);

/* Opens a single file (the forward file) read-write under an exclusive
 * lock after settling an interrupted replacement the way its writer does:
 * with both <path>.new and <path>.old the file may be half overwritten, so
 * <path>.old is copied back; a lone one is removed.  NULL with errno kept.
 * The handle's fd and name are set. */
folder_handle *mbx_openfor(const char *path);
int mbx_closefor(folder_handle *h);

/* Forces the entries of a folder to disk; 0 or -1. */
int mbx_syncdir(const char *dir);

#ifdef __cplusplus
}
#endif

#endif
