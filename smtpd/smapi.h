/*
 * smapi.h - the mail-module interface of mq-deliverd.
 *
 * A mail module (the list engine listproc.so, the agent module rovel.dll) is
 * a shared object loaded once per deliverer process.  The host calls
 * ModuleInitialize once with a version record, then ModuleMain once per
 * program-line recipient, on the local delivery thread, with a control block
 * that carries the message, the recipient and the host's queue-injection
 * callback (mailfile) and the calling thread's arena functions.  Many
 * ModuleMain calls run at once; a module keeps its per-call state in memory
 * from MemAlloc and serialises per list with its own locks.
 *
 * The numeric fields are fixed at 32 bits; pointers take the platform's width.
 */
#ifndef SMAPI_H
#define SMAPI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Room for a queue name: "YYYYMMDDhhmmssmmm.NN.<pid>" and its NUL with any
 * pid the kernel gives (a 7-digit pid takes 25 characters). */
#define SMAPI_QNAME_SIZE 32

/* Room for the one-line reason a module writes into errbuf. */
#define SMAPI_ERRBUF_SIZE 128

/* Result codes of ModuleMain. */
#define SMAPI_DONE 0
#define SMAPI_TEMPFAIL 75    /* try the recipient again at the next queue run */
#define SMAPI_FAIL 69        /* permanent failure, by convention */

/* The queue-injection callback: queues the message file msgpath for the
 * recipients of the NULL-terminated array rcpts, or of the file rcptfile (one
 * address a line) when that is given; a NULL sender is the null sender.
 * Writes the new queue name into qname (SMAPI_QNAME_SIZE bytes).  Returns 1
 * when the message is queued and handed off, 0 on failure.  Must be called
 * on the thread that runs ModuleMain. */
typedef int (*MAILFILE_FUNC)(const char *msgpath, const char *sender,
                             char **rcpts, const char *rcptfile, char *qname);

typedef struct _MAILMOD_ECB {
    uint32_t dwversion;            /* not filled by the host */
    MAILFILE_FUNC mailfile;        /* queue-injection callback */
    char *acct;                    /* recipient address of the program line */
    char *rfc822;                  /* path of the prepared message, read only */
    uint32_t argc;                 /* number of module arguments */
    char **argv;                   /* [0] acct, [1..argc] the module arguments */
    char *domain;                  /* local domain of the recipient's group */
    char *errbuf;                  /* SMAPI_ERRBUF_SIZE bytes: one-line reason */
    char *newqid;                  /* SMAPI_QNAME_SIZE bytes: last queued name */
    void *(*MemAlloc)(size_t size);
    void *(*MemReAlloc)(void *block, size_t size);
    void (*MemFree)(void *block);
    char *(*Strdup)(const char *text);
} MAILMOD_ECB;

typedef struct _MAILMOD_VERSION_INFO {
    uint32_t dwExtensionVersion;   /* in: host's g_debug; out: major << 16 | minor */
    char lpszExtensionDesc[256];   /* out: the module's description */
    char lpszFqdn[256];            /* in: the default mail domain */
} MAILMOD_VERSION_INFO;

/* The two entry points a module exports, found with dlsym. */
typedef int (*MODULE_INITIALIZE)(MAILMOD_VERSION_INFO *vi);
typedef int (*MODULE_MAIN)(MAILMOD_ECB *ecb);

int ModuleInitialize(MAILMOD_VERSION_INFO *vi);
int ModuleMain(MAILMOD_ECB *ecb);

#ifdef __cplusplus
}
#endif

#endif
