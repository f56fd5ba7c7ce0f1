/*
 * zad_mlini.h - list settings, help and welcome messages.
 * Included by dirlink.h.
 */
#ifndef ZAD_MLINI_H
#define ZAD_MLINI_H

#ifdef __cplusplus
extern "C" {
#endif

/* A list's settings as kept below "ou=mlini for ml". */
typedef struct mlini {
    /* These short settings are text, not numbers: an 8-byte field takes 7 bytes and the NUL, so
       "12345678" already overruns it. Copy into them with the field's size as the bound. */
    char mlini_help[8];
    char mlini_subscribe[8];
    char mlini_unsubscribe[8];
    char mlini_member[8];
    char mlini_off[8];
    char mlini_on[8];
    char mlini_summary[8];
    char mlini_get[8];
    char mlini_stat[8];
    char mlini_digest[8];
    char mlini_push[8];
    char mlini_subject[8];
    char mlini_subjectfmt[64];
    char mlini_vstrml[8];
    char mlini_vtrcmt[8];
    char mlini_precedence[8];
    unsigned long mlini_journal;
    char mlini_dgttime[128];
    char mlini_replytoedit[8];
    char mlini_replyto[256];
    unsigned long mlini_defstatus;
    unsigned long mlini_confirm;
    unsigned long mlini_maxsmry;
    /* A value put here or in the next field does not come back from a later search, since neither
       reaches the directory. */
    unsigned long mlini_maxmsgsize;   /* not stored */
    char mlini_webpasswd[68];         /* not stored */
} mlini, MLINI;

unsigned long zad_ml_helpmsg_add(char *domain, char *list, const char *text, long modify);
unsigned long zad_ml_helpmsg_modify(char *domain, char *list, const char *text, long modify);
/* Takes the caller's connection by address, so the call is able to replace the handle; go on with
   *ld afterwards, not with a copy saved before. */
unsigned long zad_ml_helpmsg_exe(LDAP **ld, char *domain, char *list, const char *text,
                                 long modify);
unsigned long zad_ml_helpmsg_add2(LDAP **ld, char *domain, char *list, const char *text);
unsigned long zad_ml_helpmsg_modfy2(LDAP **ld, char *domain, char *list, const char *text);
/* No size is passed for text, so the call cannot tell how large the buffer is. */
unsigned long zad_ml_helpmsg_search(char *domain, char *list, long *pos, char *text,
                                    long *more);
unsigned long zad_ml_helpmsg_delete(char *domain, char *list);
unsigned long zad_ml_helpmsg_delete2(LDAP **ld, char *domain, char *list);
/* Same signature as zad_ml_helpmsg_delete2, so the compiler does not notice when one is called for
   the other. */
unsigned long zad_ml_helpmsg_delete3(LDAP **ld, char *domain, char *list);

unsigned long zad_ml_welcomemsg_add(char *domain, char *list, const char *text);
unsigned long zad_ml_welcomemsg_modify(char *domain, char *list, const char *text);
unsigned long zad_ml_welcomemsg_search(char *domain, char *list, char *text);
unsigned long zad_ml_welcomemsg_delete(char *domain, char *list);
unsigned long zad_ml_welcomemsg_delete2(LDAP **ld, char *domain, char *list);
unsigned long zad_ml_welcomemsg_delete3(LDAP **ld, char *domain, char *list);

unsigned long zad_ml_mlini_add(char *domain, char *list, const MLINI *ini);
/* Takes a whole record with no mask of changed fields. Zero a local MLINI and fill it from
   zad_ml_mlini_search before changing a field, as its bytes are indeterminate until set. */
unsigned long zad_ml_mlini_modify(char *domain, char *list, const MLINI *ini);
unsigned long zad_ml_mlini_search(char *domain, char *list, MLINI *ini);
unsigned long zad_ml_mlini_search_mng(char *domain, char *list, MLINI *ini);
unsigned long zad_ml_mlini_delete(char *domain, char *list);

#ifdef __cplusplus
}
#endif

#endif
