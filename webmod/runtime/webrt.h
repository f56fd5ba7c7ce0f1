/*
 * webrt.h - the frame of one web-module request: the request block kept in
 * thread-specific data, the handle on the HTTP exchange, parameter blocks,
 * multipart parts, request data, cookies, server variables and browser
 * classes.  Every web module (mailpane, listweb, prefweb) is built with this
 * runtime; the module fills webrt_module in its ModuleInitialize.  The
 * request block lives under a thread key of the module's own copy of the
 * runtime.
 *
 * All memory of a request comes from the WEB_ECB's arena functions and
 * lives until tcbfree; module-wide data uses the process heap.
 */
#ifndef WEBRT_H
#define WEBRT_H

#include "httpext.h"
#include "svclog.h"

#include <pthread.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* rcode values of web_ctx besides errno values */
#define WRT_TOOBIG      0x10000001  /* request body at or over the limit */
#define WRT_FIN         0x10000002  /* client closed before the whole body */
#define WRT_BADMETHOD   0x10000003  /* neither GET nor POST */
#define WRT_NOMEM       0x10000004  /* no memory, or a line could not be expanded */
#define WRT_BADSIZE     0x10000005  /* Content-Length below the data received */
#define WRT_NOQUERY     0x10000006  /* GET without query string */
#define WRT_TOOMANY     0x10000007  /* more form fields or parts than WRT_FORM_MAX */
#define WRT_BADBOUNDARY 0x10000008  /* multipart body without a boundary */
#define WRT_BADMIME     0x10000009  /* multipart body that could not be split */

/* form fields (or multipart parts) one request may carry */
#define WRT_FORM_MAX    10000

/* web_ctx flags */
#define WRT_HEADER_SENT 0x1
#define WRT_FINISHED    0x2

/* device bits */
#define DEV_PC      0x001
#define DEV_IMODE   0x002
#define DEV_HDML    0x004
#define DEV_FRAME   0x100
#define DEV_SCRIPT  0x200
#define DEV_FIXED   0x800

typedef struct web_ctx {
    WEB_ECB *ecb;
    unsigned flags;
    int rcode;
} web_ctx;

typedef struct PMB {
    struct PMB *prev, *next;
    char *name;                 /* name + ":<n>" */
    char *value;                /* never NULL */
    unsigned type;              /* display type 0-5 */
    int len;                    /* bytes of the value as received: more than
                                   its text when a NUL byte cut it */
} PMB;

typedef struct PBLK {
    PMB *first, *last;
} PBLK;

typedef struct MPB {
    struct MPB *prev, *next;
    char *head;                 /* raw header text */
    PBLK hdrs;                  /* header lines */
    char *body;                 /* body bytes and a NUL */
    int bodylen;
} MPB;

typedef struct MPRT {
    MPB *first, *last;
} MPRT;

typedef struct web_tcb {
    web_ctx *ctx;               /* &exch */
    PBLK params;
    MPRT parts;
    int device;
    char *hdrcur;
    char path[1024];
    char sid[16];
    char domain[80];
    char user[32];
    time_t reqtime;
    int pid;
    web_ctx exch;
} web_tcb;

/* What differs between the modules that share this runtime; filled by the
 * module's ModuleInitialize before any request. */
struct webrt_module {
    const char *cookie_name;    /* "pwMR" in mailpane */
    const char *sess_root;      /* "/home/mail/#webmail" in mailpane */
    const char *module_url;     /* "/webmail/mailpane.so" in mailpane */
    char fqdn[256];             /* this server's host name (g_fqdn) */
    char default_domain[256];
    unsigned timeout;           /* idle time-out of sessions, seconds */
    unsigned ticket_timeout;    /* lifetime of a ticket: 300 */
    unsigned smtp_port;         /* submission port written into sessions */
    int https_port;             /* HTTPS port of the installation's web servers */
    time_t start_time;          /* when the module started */
    int maxdata_kb;             /* request data limit (g_maxdata) */
    /* stores the full path of the named template for the request's device
     * in the parameter "skelton"; 0 or -1 */
    int (*setskelton)(const char *name);
    /* run at logout with the session's user and domain (the webmail empties
     * the Trash there); may be NULL */
    void (*logout_hook)(const char *user, const char *domain);
    const char *version;        /* version text ("webmail 1.1" in mailpane) */
    /* the first line of a server-push page after its header and its last
     * line; NULL: the runtime's BODY frame */
    const char *push_open;
    const char *push_close;
    /* the module's own browser classes for a User-Agent (may be NULL);
     * NULL for the runtime's checkagent */
    int (*checkagent)(const char *user_agent);

    /* Modules whose sessions keep the login password and service bits
     * (the settings module); all zero/NULL in the webmail. */
    struct {
        int expire_minutes;     /* the page value "expire" counts minutes */
        int any_service;        /* a login needs no service bit */
        int strict_passwd;      /* an empty password or one over 63 bytes
                                   is a wrong one, never asked for again */
        /* the typed password and the service bits of an account that passed
         * the login or ticket checks, before its file is written */
        void (*accepted)(const char *passwd, unsigned long allowsvc);
        /* lines of a session or ticket file: after the "u" line and at the
         * end; -1 refuses to write the file */
        int (*lines_out)(char *after_user, int size1, char *at_end, int size2);
        /* a line of a session file with a letter the runtime does not read */
        void (*line_in)(int letter, const char *value);
    } sess;
};
extern struct webrt_module webrt_module;

/* request block */
web_tcb *tcbcreate(WEB_ECB *ecb);
void tcbfree(void);
web_tcb *tcbget(void);

/* request memory of the current request */
void *wrt_alloc(size_t size);
void *wrt_realloc(void *p, size_t size);
void wrt_free(void *p);
char *wrt_strdup(const char *s);

/* request data, cookies, server variables, browser */
char *webrecvdata(web_ctx *w, int *len, int limit_kb);
char *webgetsvrvl(web_ctx *w, const char *name);
char *webgetcookie(web_ctx *w, const char *name);
int setcookie(PBLK *pb, const char *sid);
int checkagent(const char *user_agent);
char *getelement(const char *text, const char *name, char *dst, int len);
/* Logs the module's version text (level 5, message 935). */
void log_buildtime(void);

/* parameter blocks */
int pblkmake(PBLK *pb, char *query);
int pblkmakehead(PBLK *pb, char *text);
PMB *pblkadd(PBLK *pb, const char *name, const char *value);
PMB *pblkaddex(PBLK *pb, const char *name, const char *value, unsigned type);
PMB *pblkfind(PBLK *pb, const char *name);
char *pblkfindvalue(PBLK *pb, const char *name);
char *pblkupdate(PMB *e, const char *value);
void pblkrelease(PBLK *pb);
/* Unlinks one entry and frees it. */
void pblkremove(PBLK *pb, PMB *e);
/* Whether a request value held a NUL byte, so that its text is only what
 * came before it. */
int pblkcut(const PMB *e);

/* multipart bodies */
int mprtmake(MPRT *mp, char *data, int len, const char *boundary);
int makepblkbymprt(PBLK *pb, MPRT *mp);
void mprtdel(MPRT *mp, MPB *part);
void mprtrelease(MPRT *mp);

/* Reads the request data into params (urlencoded or multipart, without the
 * module-only values skelton, cookie and expire); 0, or -1 with rcode set:
 * a multipart body without boundary gives WRT_BADBOUNDARY, one that could
 * not be split WRT_BADMIME, fields that could not be taken WRT_NOMEM. */
int webrt_readform(web_ctx *w, const char *content_type);

/* A module's answers at the start of a request: the log numbers of a
 * missing REMOTE_ADDR or SERVER_NAME, its error page and its texts
 * (EUC-JP) by what went wrong.  A form text left NULL falls to
 * other_multipart for a multipart body, else to other. */
typedef struct webrt_entry {
    int (*answer)(const char *text);
    int no_addr_number, no_server_number;
    const char *no_addr, *no_server, *no_type;
    const char *too_big, *fin, *bad_size, *no_query, *empty, *bad_boundary, *bad_mime;
    const char *other_multipart, *other;
    /* a multipart body is only read and sized, never parsed: no_query
     * when there was none, too_big when it could not be read, empty when
     * it held nothing */
    int multipart_unparsed;
} webrt_entry;

/* The start of a module's request: REMOTE_ADDR and SERVER_NAME into *ip
 * and *server (request memory), the browser class of HTTP_USER_AGENT into
 * t->device, the form into params and its value type into *type.  0, or
 * -1 when the request has been answered (or finished) already. */
int webrt_request_start(web_tcb *t, const webrt_entry *e, char **ip, char **server, const char **type);
/* A module's ModuleMain: the request block made, the pid set, the
 * module's request handler run and the block freed. */
void webrt_main(WEB_ECB *ecb, void (*request)(web_tcb *t));
/* The request's session cookie: the module's cookie, or for a phone
 * without one the request value esa; NULL without either. */
char *webrt_request_cookie(web_tcb *t);

/* The first steps of a module's ModuleInitialize: its log opened under its
 * own service number at level 10 (the directory's level is set later) and
 * given to the runtime and the mailbox core; its version kept and logged
 * when the server asks; the extension version and desc
 * answered; the server's name and default domain kept in fqdn and defdomain
 * (256 bytes each) and in webrt_module. */
void webrt_module_start(WEB_VERSION_INFO *vi, svclog_hdl_t *log, int service, const char *version,
                        const char *desc, char *fqdn, char *defdomain);

/* Where a module keeps its templates and how its setskelton answers: the
 * folder of each device class below root (PC, i-mode, HDML), the longest
 * path taken (0: any), the log number of a request of no known class (0:
 * not logged), the level and number of a failed add, and whether a
 * template already chosen ("skelton:1") is replaced or kept. */
typedef struct webrt_skeleton {
    const char *root;
    const char *dirs[3];
    size_t max_path;
    int no_class_number;
    int add_level, add_number;
    int replace;
} webrt_skeleton;

/* The module's setskelton: the full path of the named template for the
 * request's device in the parameter "skelton"; 0 or -1. */
int webrt_setskelton(const webrt_skeleton *s, const char *name);

#ifdef __cplusplus
}
#endif

#endif
