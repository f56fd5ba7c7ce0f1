/*
 * httpd.h - webhostd (also run as adminhostd), the suite's HTTP/1.0 server.
 *
 * Each connection is served by a connection thread (kept between
 * connections) and carries exactly one request: access list, request
 * parsing and confinement to the document root, Basic authentication on
 * the administration server, then a web module (.so), a console CGI relayed
 * through cgi-runnerd (.cgi, administration server) or a static file,
 * one-shot downloads included.  Each connection owns a 32768-byte block
 * holding its control block (st_tcb) and the first extension of its arena;
 * the modules take their memory from that arena.
 *
 * daemon.cpp   start-up, settings, accept loops, thread slots, signals
 * request.cpp  reading and parsing a request, header lookup, dates
 * reply.cpp    http_main, replies, static files and downloads, access log
 * module.cpp   the web-module host and the WEB_ECB callbacks
 * cgirelay.cpp the CGI branch of http_main
 * conn.cpp     connection stream, TLS, deadlines
 * arena.cpp    per-connection arena (the core is smtpd/thrarena.cpp)
 * modtsd.cpp   the modules' thread-specific data, emptied between connections
 * b64.cpp, acl.cpp  Basic-auth decoder and client access list
 */
#ifndef HTTPD_H
#define HTTPD_H

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "httpext.h"
#include "svclog.h"
#include "thrarena.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TCB_BLOCK_SIZE 32768    /* control block plus first arena extension */
#define HTTP_HEAD_MAX 64        /* header lines kept */
#define HTTP_HEADER_MAX 8190    /* bytes of request header read at most */
#define HTTP_PATH_MAX 8194      /* filesystem path of a request */
#define CON_SENDBUF 4096

/* the connection stream */
typedef struct con_table {
    int sock;
    SSL *ssl;                   /* NULL for plain connections */
    char cipher[64];            /* not used */
    int ssluse;
    int sslnoshut;              /* no TLS close notification may be sent */
    char sendbuf[CON_SENDBUF];
    int sendlen;
} CON_T;

/* the control block of one connection thread */
typedef struct st_tcb {
    int sock;
    CON_T *con;
    char *thr_Head[HTTP_HEAD_MAX];
    struct sockaddr_in remote_sock;
    struct sockaddr_in local_sock;
    WEB_ECB *ecbp;
    uint32_t thr_Available;
    BOOL thr_WriteHeader;
    BOOL thr_WriteBody;
    char thr_dstr[32];
    struct tm thr_tmp_tm;
    char rsp_code[4];
    mem_ext *heap;
} TCB;

/* one parsed request, in the thread's arena */
typedef struct http_req {
    char *method;
    int kind;
    char *url;
    char *qstr;
    uint32_t dl;
    char *data;
    int need_auth;
    char *auth_user;            /* after Basic authentication: name, domain ("" when none) */
    char *auth_domain;
} REQ_T;

/* file kinds */
enum { KIND_NONE = -1, KIND_HTML = 1, KIND_GIF = 2, KIND_JPEG = 3, KIND_MODULE = 4,
       KIND_CGI = 5, KIND_HDML = 7, KIND_PAC = 8, KIND_PNG = 9 };

/* process-wide settings (daemon.cpp) */
extern int g_admin;
extern uint16_t g_Port, g_SslPort;
extern int g_admin_port, g_admin_sport;
extern int g_max_thread;
extern int g_http_log_level;
extern int g_max_process;
extern char g_doc_root[1024];   /* the real location (VALMORA_ROOT applied, resolved) */
extern int g_doc_root_off;
extern char g_charset[32];
extern char g_Fqdn[256];
extern char g_DefDomain[256];
extern char g_svcname[32];
extern int g_daemon_sock, g_ssl_daemon_sock;
extern int g_recv_timeout, g_send_timeout;
extern int g_max_per_client;     /* connections of one client address at a time */
extern int g_thread_n;
extern pthread_mutex_t g_thread_n_mut;
extern pthread_cond_t g_thread_cond;
extern pthread_key_t idxTCB;
extern pthread_mutex_t lock_memory_mng;
extern SSL_CTX *g_ssl_ctx;
extern svclog_hdl_t g_http_svclogh;

/* access list (acl.cpp) */
extern uint32_t g_ACL_ipa[128], g_ACL_mask[128];
extern int g_ACL_cnt;
int acl_add(const char *addr, const char *mask);
int acl_check(uint32_t addr);

/* Basic-auth decoder: decoded length, -1 no room, -2 malformed */
int b64decode(const char *text, char *out, int size);

/* arena (arena.cpp) */
/* Fixes the C library's thresholds once at start, so that the memory a
 * large request freed goes back to the system (see arena.cpp). */
void arena_setup(void);
void arena_init(TCB *tcb);
void arena_release(TCB *tcb);
LPVOID ThrMemAlloc(DWORD size);
void ThrMemFree(LPVOID p);
LPVOID ThrMemReAlloc(LPVOID p, DWORD size);
LPSTR ThrStrdup(LPSTR s);

/* connection stream (conn.cpp) */
CON_T *MakeCon(int ssl, int sock);
int ssl_accept(CON_T *con);
int ssl_close(CON_T *con);
void errclr(void);
int readable(int fd, int ms);
int writable(int fd, int ms);
int async_recv(int sock, char *buf, int size, time_t deadline);
int async_send(int sock, const char *buf, int size, time_t deadline);
int DoRecv(char *buf, int size);
int DoRecvBy(char *buf, int size, time_t deadline);
int DoSend(const char *data, int len);
int DoSendx(void);
void DoClose(void);

/* daemon (daemon.cpp) */
TCB *get_tcb(void);
int thr_ini(TCB *tcb);
void *thr_fin(void);    /* ends the connection; the kept thread goes on */
/* module thread-specific data on kept threads (modtsd.cpp) */
void modtsd_init(void);
void modtsd_in_module(int on);
void modtsd_clear(void);
TCB *cur_tcb(void);
int webhostd_main(int argc, char **argv);

/* requests and replies (request.cpp, reply.cpp) */
void *http_main(void *arg);
REQ_T *GetRequest(void);
char *GetHederValiable(const char *name);
char *MakeDateStr(struct tm *tm);
struct tm *Str2Date(const char *text);
int ConvertUrl(const char *path, char *dest, int size);
int ReplyLocation(const char *location);
int ReplyNeedAuth(const char *realm);
int ReplyError(const char *status, const char *text);
int ReplyUrlHeader(int kind, const char *path, struct tm *ims);
int ReplyUrl(int kind, const char *path);
void access_log(int number, const char *req, uint32_t dl, int status);
void access_log_code(int number, const char *req, uint32_t dl, const char *code);
int resolve_path(const char *in, char *out, int size);
const char *download_root(const char *mapped);

/* module host and CGI relay (module.cpp, cgirelay.cpp) */
void module_call(REQ_T *req, const char *logreq);
void cgi_relay(REQ_T *req, const char *logreq);
int CgiSend(int sock, const char *data, int len);

/* Internal hooks for the request-parser fuzz target and the table tests:
 * parse a request held in memory as if it had been received. */
REQ_T *parse_request_text(char *buf, int len);

#ifdef __cplusplus
}

#include <string>

/* A path below a one-shot download root (its URL or its folder) as log
 * lines show it: the download's folder, whose name is all that guards it,
 * as "[tag]" (its one-way log tag); any other path as it is. */
std::string download_logged(const char *path);
#endif

#endif
