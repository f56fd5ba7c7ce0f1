/*
 * mlreply.h - the list engine's own mails: command replies and digests
 * (msg/cmdrpy.<pid>), the notice of a posting that was not distributed
 * (msg/mldeny.<pid>), and the banners around a posting's body.
 *
 * Each mail is written whole into its work file in the list control
 * folder; the caller hands it to the queue.  Texts are CR LF lines, list
 * texts converted from EUC-JP to ISO-2022-JP.
 */
#ifndef MLREPLY_H
#define MLREPLY_H

#include "listproc.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reply kinds beyond the command indexes 0..10, and reply types. */
enum { ML_KIND_INVALID = 100, ML_KIND_NOTHING = 101 };
enum {
    ML_RPY_OK = 0, ML_RPY_INACTIVE = 1, ML_RPY_FAILED = 2, ML_RPY_DENIED = 3,
    ML_RPY_CONFIRM = 4
};
enum {
    ML_C_HELP, ML_C_SUBSCRIBE, ML_C_UNSUBSCRIBE, ML_C_MEMBER, ML_C_OFF, ML_C_ON, ML_C_SUMMARY,
    ML_C_GET, ML_C_STAT, ML_C_DIGEST, ML_C_PUSH, ML_C_COUNT
};

/* g_str_cmd: the command words in table order, ending with "". */
extern const char *const g_str_cmd[ML_C_COUNT + 1];

/* The summary work record. */
typedef struct _SUMMT {
    char subject[4096];
    char date[4096];
    char from[4096];
} SUMMT;

char *make_cmdrpy_header(MCT *m, const char *word, char *buf, size_t size);
char *make_dgtrpy_header(MCT *m, char *buf, size_t size);
char *make_mldeny_header(MCT *m, char *buf, size_t size);
char *make_cmdrpy_mimeheader(MCT *m, char *buf, size_t size);
char *make_cmdrpy_mimetext(MCT *m, char *buf, size_t size);
char *make_cmdrpy_mimemail(MCT *m, char *buf, size_t size);
char *make_cmdrpy_mimeperiod(MCT *m, char *buf, size_t size);

int create_cmdrpy(MCT *m, int kind, const char *arg, int type);
int create_mldeny(MCT *m, const char *reason);
int insert_banner_t(MCT *m);
int insert_banner_b(MCT *m);

/* The whole file in the call's memory (MemFree), NULL with errno. */
char *file2memory(const char *path);

int summconv_argstr(const char *arg, struct folder *f, long *first, long *last);
void datestr(const char *value, char *buf, size_t size);
int sprtjis(const char *text, int width, int mode, int *cut);
int head_from2(SUMMT *s, const char *value);

/* "msg/<name>.<pid>" of the list into buf; -1 when it does not fit. */
int ml_workpath(const MCT *m, const char *name, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
