/*
 * mailpane.h - what the files of the webmail module share: its settings,
 * the template chooser and the page handlers of the message list and the
 * read pages.  The request frame and dispatch are in mailpane.cpp.
 */
#ifndef MAILPANE_H
#define MAILPANE_H

#include "fstore.h"
#include "mime.h"
#include "webrt.h"

#include <string>

extern "C" {

extern char g_fqdn[256];
extern char g_defdomain[256];
extern unsigned g_timeout;
extern int g_http_port, g_https_port;
extern char g_smtphost[256];
extern time_t g_webmail_start_time;

int setskelton(const char *name);
int menu(void);

int readsummary(int finish_push);
int mksummary(const char *fid, int sid, int pos, unsigned uid, int seen, const char *from, const char *subject,
              const char *date, unsigned size, int width);

int readmail(void);
int readmail_imode(void);
int readsource(void);
int attachment_loop(int fd, const char *mid, int first, mimepart *m, const char *fid, const char *sid,
                    const char *uid, const char *pid);
int outputbody_imode(char *text, int page);

}

/* EUC-JP program text to Shift_JIS. */
std::string mp_sjis(const char *euc);
/* The error page of an EUC-JP text; always -1. */
int mp_error(const char *euc);
/* /home/mail/<domain>/<user>/<fid> of the request, placed under the root. */
std::string mp_folder_path(const char *fid);
/* A page value; false after logging number with "<< pblkadd()". */
bool mp_add(const char *name, const char *value, unsigned type, int number);

#endif
