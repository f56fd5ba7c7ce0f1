/*
 * zad_alias.h - aliases and list aliases.
 * Included by dirlink.h.
 */
#ifndef ZAD_ALIAS_H
#define ZAD_ALIAS_H

#ifdef __cplusplus
extern "C" {
#endif

/* alias types, stored in pwkNotice as the words alias, path, command, include, delete */
#define ZAD_ALIAS_ALIAS   0
#define ZAD_ALIAS_PATH    1
#define ZAD_ALIAS_COMMAND 2
#define ZAD_ALIAS_INCLUDE 3
#define ZAD_ALIAS_DELETE  4

/* Holds fixed arrays and no heap pointer, unlike domain_t with its recvdn, so copying the struct
   copies the whole record. */
typedef struct alias {
    char alias[32];
    unsigned long type;
    char config[2048];     /* lines separated by LF */
    char mailhost[256];
    /* Room for fifteen characters and the ending NUL, the length of a stamp written like
       20020101000000Z. */
    char modifyt[16];
} alias_t;

typedef struct alias_ml {
    char alias[32];
    char owner[256];
    unsigned long type;
    /* A quarter of the room in alias_t: a 600-byte text that fits there does not fit here. */
    char config[512];
    char mailhost[256];
    /* Unsigned here but a signed long in the calls below: a -1 assigned to it becomes the largest
       unsigned long, so convert to long before comparing with negative numbers. */
    unsigned long expire;
    char modifyt[16];
} alias_ml_t;

unsigned long zad_alias_add(char *domain, char *alias, long type, char *config, char *mailhost);
unsigned long zad_alias_modify(char *domain, char *alias, long type, char *config,
                               char *mailhost);
unsigned long zad_alias_delete(char *domain, char *alias);
unsigned long zad_alias_delete2(LDAP **ld, char *domain, char *alias);
/* The list calls take owner before type, and end with expire and logread; alias_ml_t has no field
   for logread. */
unsigned long zad_alias_ml_add(char *domain, char *list, char *owner, long type, char *config,
                               char *mailhost, long expire, long logread);
unsigned long zad_alias_ml_add2(LDAP **ld, char *domain, char *list, char *owner, long type,
                                char *config, char *mailhost, long expire, long logread);
unsigned long zad_alias_ml_modify(char *domain, char *list, char *owner, long type,
                                  char *config, char *mailhost, long expire, long logread);
unsigned long zad_alias_ml_modify2(LDAP **ld, char *domain, char *list, char *owner, long type,
                                   char *config, char *mailhost, long expire, long logread);
unsigned long zad_alias_ml_delete(char *domain, char *list);
unsigned long zad_alias_ml_delete2(LDAP **ld, char *domain, char *list);
/* Takes the same parameters as zad_alias_ml_delete2, so the compiler cannot notice when one is
   called for the other. */
unsigned long zad_alias_ml_delete3(LDAP **ld, char *domain, char *list);

/* No buffer sizes are passed, so the caller must supply enough room; alias_t shows what a record
   uses, 2048 bytes for config and 256 for mailhost. */
unsigned long zad_alias_search_mng(char *domain, char *alias, long *type, char *config,
                                   char *mailhost);
unsigned long zad_alias_ml_search_mng(char *domain, char *list, char *owner, long *type,
                                      char *config, char *mailhost, long *expire,
                                      long *logread);
unsigned long zad_alias_ml_search_mng2(LDAP **ld, char *domain, char *list, char *owner,
                                       long *type, char *config, char *mailhost, long *expire,
                                       long *logread);

/* The cursor is the return value and the first record comes through first. Alias and list cursors
   share the type u_order_t, so the compiler does not stop one being given to the other kind's next
   call. */
u_order_t *zad_alias_search_filter(char *domain, const char *filter, alias_t **first);
alias_t *zad_alias_next_mng(u_order_t *cursor);
u_order_t *zad_alias_ml_search_filter(char *domain, const char *filter, alias_ml_t **first);
alias_ml_t *zad_alias_ml_next_mng(u_order_t *cursor);

unsigned long zad_alias_search(char *domain, char *alias, long *type, char *config,
                               char *mailhost);
unsigned long zad_alias_ml_search(char *domain, char *list, char *owner, long *type,
                                  char *config, char *mailhost, long *expire);
/* The domain is given only here: the next call, unlike zad_user_next, takes just the cursor. */
u_order_t *zad_alias_first(char *domain, alias_t **first);
alias_t *zad_alias_next(u_order_t *cursor);
u_order_t *zad_alias_ml_first(char *domain, alias_ml_t **first);
alias_ml_t *zad_alias_ml_next(u_order_t *cursor);
int zad_alias_close(u_order_t *cursor);
int zad_alias_ml_close(u_order_t *cursor);

#ifdef __cplusplus
}
#endif

#endif
