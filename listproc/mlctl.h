/*
 * mlctl.h - a list's control folder /home/mail/#mlcontrol/<domain>/<list>/:
 * the safe replacement of a control file (F.new, F.old), the list settings
 * (init), the member files and their derived lists, the digest state and
 * the confirmation store.
 *
 * Shared by the list engine and the list commands; every writer holds the
 * list lock (the flock on the folder's `lock` file) while it changes a file.
 */
#ifndef MLCTL_H
#define MLCTL_H

#include "listproc.h"
#include "mlfile.h"

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The two roots, below VALMORA_ROOT when it is set. */
extern char g_ctlroot[1024];   /* /home/mail/#mlcontrol */
extern char g_boxroot[1024];   /* /home/mail/#listbox */
void get_path_listproc(void);

/* "<ctlroot>/<domain>/<list>/<name>" into buf; -1 when it does not fit
 * (1023 characters). */
int ml_ctlpath(const MCT *m, const char *name, char *buf, size_t size);

/* The list settings parse record (the directory library's field widths);
 * seen notes which lines the file held. */
typedef struct ml_initrec {
    char help[8], subscribe[8], unsubscribe[8], member[8], off[8], on[8], summary[8],
        get[8], stat[8], digest[8], push[8], subject[8];
    char subjectfmt[64];
    char vstrml[8], vtrcmt[8], precedence[8];
    int journal;
    char dgttime[128];
    char replytoedit[8];
    char replyto[256];
    int defstatus, confirm, maxsmry, maxmsgsize;
    char webpasswd[68];
    unsigned seen;      /* ML_SEEN_* bits */
} ml_initrec;

enum { ML_SEEN_JOURNAL = 0x1, ML_SEEN_SUBJECTF = 0x2, ML_SEEN_SUBJECTF_LONG = 0x4 };

int read_list_init(MCT *m, ml_initrec *rec);
int get_mlini(MCT *m, MLIT *mlit);
/* Converts a parse record into a settings record (the init file's rules). */
void ml_init2mlit(const ml_initrec *rec, MLIT *mlit);

int check_directory(MCT *m);
int notexist_active(MCT *m);
int notexist_digest(MCT *m);

int cpyfile(const char *src, const char *dst);
int f_renew(const char *path);
int f_recover(const char *path);
off_t stat_size(const char *path);
int delfile(const char *path);
int extfile(const char *path);

/* member, active, digest, grant, subscribe */
int ms2mi(const char *word);
extern const char *const mi2ms[4];
const char *get_status(const char *line);
int get_member(MCT *m, const char *addr, char *line);
int add_member(MCT *m, const char *addr);
int del_member(MCT *m, const char *addr);
int chg_member(MCT *m, const char *addr, const char *word);
int reflect_include(MCT *m, const char *type);
int add_mlmbr(MCT *m, const char *addr);
int del_mlmbr(MCT *m, const char *addr);
int chg_mlmbr(MCT *m, const char *addr, int status);
int get_grant(MCT *m, const char *addr, char *line);
int get_subscribe(MCT *m, const char *addr, char *line);

/* dgtstat */
int get_dstfile(MCT *m, const char *path, char *buf, int size);
int set_dstfile(MCT *m, const char *path, uint32_t no);
int reset_dstfile(MCT *m, const char *path);
int anlyzline_dst(char *line, int size, uint32_t no);

/* confirm */
int add_cnfrmdb(MCT *m, const char *addr, const char *id);
int get_cnfrmdb(MCT *m, const char *addr, char *id);
int cln_cnfrmdb(MCT *m);
const char *validcnfrm(const struct tm *now, const char *rest);
int getnewtime(struct tm *out, long seconds);

#ifdef __cplusplus
}
#endif

#endif
