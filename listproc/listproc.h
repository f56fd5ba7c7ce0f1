/*
 * listproc.h - records of the mailing-list engine listproc.so.
 *
 * mq-deliverd loads the engine as a mail module (smapi.h) and calls
 * ModuleMain once per list recipient.  One call works on one message for one
 * list: its MCT carries the list's settings (MLIT), the cleaned names and the
 * held list lock.  The list commands build an MCT too when they use the
 * shared helpers of the engine's library (mlfile.h, mlctl.h, mlmbx.h).
 */
#ifndef LISTPROC_H
#define LISTPROC_H

#include "smapi.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Command bits of MLIT.command and MLIT.visitor (one per list command). */
enum {
    ML_CMD_HELP = 0x1, ML_CMD_SUBSCRIBE = 0x2, ML_CMD_UNSUBSCRIBE = 0x4, ML_CMD_MEMBER = 0x8,
    ML_CMD_OFF = 0x10, ML_CMD_ON = 0x20, ML_CMD_SUMMARY = 0x40, ML_CMD_GET = 0x80,
    ML_CMD_STAT = 0x100, ML_CMD_DIGEST = 0x200, ML_CMD_PUSH = 0x400,
    ML_CMD_ALL = 0x7ff, ML_VISITOR_DENY = 0x400, ML_VISITOR_PART = 0x737
};

/* A list's settings: the defaults (g_mlit), then its init file. */
typedef struct _MLIT {
    int command;
    int subject;        /* 0 edit, 1 noedit */
    int precedence;     /* 0 junk, 1 bulk, 2 list */
    int journal;        /* postings the archive keeps */
    int visitor;
    int maxsts;
    int maxsmry;
    int maxmime;
    int web;
    int dgttime;        /* minutes after midnight */
    char subjectfmt[64];
    char replyto[128];
    int vstrml;         /* 1 grant, 0 deny */
    int defstatus;      /* 1 ON, 2 OFF, 3 DGT */
    int replytoedit;    /* 0 add, 1 change, 2 no */
    int confirm;        /* days a confirmation stays valid */
    int maxmsgsize;     /* kilobytes, 0 no limit */
    char webpasswd[68];
} MLIT;

/* flag bits of MCT */
enum {
    MCT_FIRSTLINE = 0x1, MCT_SUBJECT = 0x2, MCT_COMMAND = 0x4, MCT_CMDSEEN = 0x8,
    MCT_WOULDBLOCK = 0x10
};

struct folder;

/* One message for one list. */
typedef struct _MCT {
    FILE *stdout;               /* where some steps print a diagnostic line */
    MAILFILE_FUNC mailfile;
    MLIT loc_mlit;
    char mlname[64];
    char owner[4096];
    char subject[4096];
    char msgid[4096];
    char cntypbuf[4096];
    int status;
    int flag;
    uint32_t newno;
    int lockfd;
    FILE *jnlfp;
    int preheader;
    int addheadflag;
    int threadno;
    int sender;
    int contype;
    char xmlname[4096];
    struct folder *folp;
    char domain[64];
} MCT;

/* Module-wide state, written only by ModuleInitialize. */
extern MLIT g_mlit;
extern int add_resent_header;
extern int force_remove_bracket;
extern int ml_maxmsgsize;

/* Fills g_mlit with the built-in defaults. */
void ml_default_mlit(MLIT *m);

/* Cleans a name into dst: '/' and control characters become ':', upper
 * case becomes lower case.  Returns the end of dst. */
char *address_check(const char *src, char *dst);

/* 1 when a cleaned list or domain name may name a folder: not empty, not
 * "." or "..", and within max characters. */
int ml_name_ok(const char *name, size_t max);

/* -1 when xmlname names this list (a loop), else 0. */
int loop_mail(MCT *m);

#ifdef __cplusplus
}
#endif

#endif
