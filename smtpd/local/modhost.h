/*
 * modhost.h - the mail-module host of mq-deliverd: loads a module named in
 * a program line once per process, initialises it once under g_csDll and
 * runs its ModuleMain for each recipient on the local delivery thread.
 *
 * Modules are loaded only from below /opt/valmora/mail/ (through the path
 * helper); a bare file name such as "rovel.dll" is taken from the one
 * folder MODHOST_BARE_DIR there, never from the library search path.
 */
#ifndef MODHOST_H
#define MODHOST_H

#include "smapi.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODHOST_BASE "/opt/valmora/mail/"
#define MODHOST_BARE_DIR "/opt/valmora/mail/modules/"

/* One loaded module; entries are appended in load order and never removed. */
typedef struct dll_entry {
    struct dll_entry *next;
    char *name;                 /* the module path as given */
    int valid;                  /* 1 once ModuleInitialize accepted */
    void *module;               /* dlopen handle */
    MODULE_INITIALIZE ModuleInitialize;
    MODULE_MAIN ModuleMain;
} dll_entry;

/* The list, guarded by the deliverer's module lock g_csDll (deliver.h). */
extern dll_entry *g_TopDll;

/* Runs the module for one recipient and returns its result; 69 with the
 * reason in errbuf (SMAPI_ERRBUF_SIZE bytes) when it cannot be loaded or
 * the control block cannot be made.  argv[0] is acct, argv[1..argc] the
 * module arguments; the sizes are not passed on. */
int api_prog(const char *path, int argc, char **argv, const char *acct, const char *group,
             const char *rfc822, uint32_t hsize, uint32_t size, char *errbuf, char *newqid);

dll_entry *GetDll(const char *path);
dll_entry *SearchDll(const char *path);
dll_entry *AddDll(const char *path);
MAILMOD_ECB *MakeEcb(void);

/* Where a module path really lies, "" when it may not be loaded: the real
 * path (symbolic links resolved) of an absolute path below MODHOST_BASE, or
 * of a bare file name in MODHOST_BARE_DIR. */
int modhost_realpath(const char *path, char *out, size_t size);

#ifdef __cplusplus
}
#endif

#endif
