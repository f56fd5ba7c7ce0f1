/*
 * fstore.h - the webmail's mailbox folders: a folder opened into request
 * memory (its index read and checked under the #mix lock, repaired once
 * when it is broken), the merge of the request's flag changes into the
 * index as it is on disk at close, the expunge of marked messages, the
 * position of a uid, and folder creation, removal and renaming.
 *
 * The index protocol itself (lock, settling a crashed update, working copy
 * and commit, rebuild from #msg) is the suite's one core in mbx.h, shared
 * with the deliverer; this file adds what the webmail keeps in memory.
 */
#ifndef FSTORE_H
#define FSTORE_H

#include "mbx.h"

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of the webmail: the listed mark is stored; changed and the removal
 * mark live in memory only. */
#define MBX_LISTED 0x80
/* MBX_CHANGED 0x400 and MBX_DELPEND 0x800 come from mbx.h */

/* folder.flags */
#define FOLDER_RDONLY 0x1
#define FOLDER_DIRTY 0x2
/* mbx_open flag of the list archive: an INBOX whose index cannot be read
 * is made when missing and then always rebuilt from #msg (the rebuild
 * tried twice), since the list engine keeps no index of its own making. */
#define FOLDER_ARCHIVE 0x4

struct msgcache;

typedef struct folder {
    char *name;               /* folder path */
    time_t itime;             /* mtime of #mix when last read or written; -1 after a failed commit */
    unsigned flags;
    struct index *idx;        /* idx[0].hsize = records, header included */
    struct msgcache *cache;   /* the message being read (mime.h) */
} folder;

folder *mbx_open(const char *path, unsigned flags);
void mbx_checknewmail(folder *f);
void mbx_close(folder *f);
void mbx_expunge2(folder *f);
int mbx_uid2seq(folder *f, unsigned uid);
int mbx_delete(const char *path);
int mbx_rename(const char *from, const char *to);
/* "<folder>/#msg/<uid>" in the request block's path scratch. */
char *mbx_uidname(const char *path, unsigned uid);
/* Writes idx into the handle's working copy with the in-memory bits
 * cleared (0x400 and 0x800, and 0x20 too for mbx_writeidx2); 1 or 0. */
int mbx_writeidx2(folder_handle *h, struct index *idx);
int mbx_writeidx_recent(folder_handle *h, struct index *idx);
time_t stat_mtime(const char *path);

/* The append batch.  With folder: files msgfile as the next uid of folder
 * (flags | recent), opening a batch when handle is -1 (its index comes
 * back through idx); the batch's handle, or -1 when this message was not
 * filed (the batch and what it holds stay open).  With folder NULL:
 * commits the batch; 0 when its records are in the folder's index (or
 * there was no batch), -1 when the commit failed.  A source message may be
 * marked for removal only after its batch committed with 0. */
/* Opens an empty batch on folder: its handle, or -1. */
int mbx_append_open(const char *folder, struct index **idx);
int mbx_append(const char *folder, int handle, const char *msgfile, unsigned flags, unsigned hsize,
               unsigned size, struct index **idx);
/* Files the messages at positions pos[0..n) of src into the folder dst in
 * one batch (positions outside the folder are skipped); with remove, those
 * whose copies the commit listed get the removal mark for mbx_expunge2.
 * The number filed; 0 also when the commit failed. */
int mbx_filemsgs(folder *src, const char *dst, const int *pos, int n, int remove);

#ifdef __cplusplus
}
#endif

#endif
