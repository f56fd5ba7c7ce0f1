/*
 * mlmbx.h - the list archive: a mailbox folder of the suite's format
 * (index #mix of 16-byte records, one file per message in #msg/) kept
 * through the folder core mbx.h, which the module carries as its own
 * hidden copy, and the list numbering kept in it.
 *
 * What the engine adds to the core: its memory comes from the user's
 * allocator (g_mlhooks), its scratch path and append state from the
 * thread's ml_mbxtls, its lines go to its own log handle.  Used by the list
 * engine; the list commands use the core directly.
 */
#ifndef MLMBX_H
#define MLMBX_H

#include "listproc.h"
#include "mbx.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One record of #mix; record 0: next uid, creation time, count, 0. */
typedef struct index mbx_index;

enum {
    MLMBX_SEEN = 0x1, MLMBX_DELETED = 0x8, MLMBX_RECENT = 0x20, MLMBX_CHANGED = 0x400,
    MLMBX_APPENDMARK = 0x800, MLMBX_MERGEMASK = 0x5f
};

/* flags of a folder */
enum { MLMBX_RDONLY = 1, MLMBX_DIRTY = 2 };

typedef struct folder {
    char *name;
    time_t itime;
    uint32_t flags;
    mbx_index *idx;
    void *cache;
} folder;

/* The archive store's per-thread scratch. */
typedef struct ml_mbxtls {
    char tls_mbx_tmp_path[4095];
    uint32_t uidvalidity;
    uint32_t uid;
    mbx_index *idx;
} ml_mbxtls;

folder *list_mbx_open(const char *path, int flags);
void list_mbx_close(folder *f);
void mlmbx_expunge(folder *f);
/* Phase 1 (path given, h NULL starts a batch): links (move 0) or renames
 * the file into the folder and gives the batch's handle, NULL on failure.
 * Phase 2 (path NULL): writes and commits the batch and gives NULL. */
folder_handle *list_mbx_append(const char *path, folder_handle *h, const char *file,
                               uint32_t flags, uint32_t hsize, uint32_t size, int move);
/* Phase 2 with its result: 0 when the index was written and committed. */
int list_mbx_append_end(folder_handle *h);

/* The core's read and commit with the engine's memory: the index comes
 * from g_mlhooks (the part of a record a cut write left at its end is left
 * off), and a failed commit marks the call for a retry. */
mbx_index *mlmbx_readidx(folder_handle *h);
int list_mbx_writeidx_recent(folder_handle *h, mbx_index *idx);
time_t mlmbx_closeidx(folder_handle *h);
time_t mlmbx_closeidx_drop(folder_handle *h, const uint32_t *uids, size_t n);
/* Rebuilds the index from #msg with the engine's log lines. */
int list_mbx_rebuild(const char *path);
char *mlmbx_idxname(const char *path);
char *list_mbx_uidname(const char *path, uint32_t uid);
time_t stat_mtime(const char *path);

/* The list archive (numbering, archiving, lookups). */
int ml_boxpath(const MCT *m, char *buf, size_t size);
int mbxnewno(MCT *m);
int mlappend(MCT *m);
folder_handle *mbxappend(const char *path, folder_handle *h, const char *file, uint32_t flags,
                         uint32_t hsize, uint32_t size, int move);
/* 1 and the number in *n when name is a message file's name (decimal
 * digits only, at most 4294967295), else 0. */
int ml_number_name(const char *name, uint32_t *n);
/* Removes the archive's message files that its index does not list (what a
 * posting killed between linking its file and committing the index, or
 * between the commit of a trim and its unlinks, left); under the list lock.
 * The number removed, -1 when the archive could not be read. */
int ml_sweep_archive(MCT *m);
uint32_t mbxuidcheck(folder *f, uint32_t n, uint32_t *pos);
long mbxuidsearch(folder *f, uint32_t n, int start);

#ifdef __cplusplus
}
#endif

#endif
