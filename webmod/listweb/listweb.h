/*
 * listweb.h - what the files of the list archive module share: its
 * settings, the template chooser, the page handlers of the message list,
 * the search and the reader, and small page helpers.  The request frame,
 * the list check and the dispatch are in listweb.cpp.
 */
#ifndef LISTWEB_H
#define LISTWEB_H

#include "fstore.h"
#include "mime.h"
#include "webrt.h"

#include <string>

extern "C" {

extern char g_fqdn[256];
extern char g_defdomain[256];

int setskelton(const char *name);
int checkagent_listweb(const char *user_agent);

int readsummary(void);
int search(void);
int searchexec(void);
int mksummary(const char *fid, int sid, int pos, unsigned uid, int seen, const char *from, const char *subject,
              const char *date, unsigned size, int width);

int readmail(void);
int readsource(void);
int attachment_loop(int fd, const char *mid, int first, mimepart *m, const char *fid, const char *sid,
                    const char *uid, const char *pid);

}

/* A page value; false after logging number with "<< pblkadd()" (or
 * "<< pblkaddex()" for display type 2). */
bool lw_add(const char *name, const char *value, unsigned type, int number);
/* /home/mail/#listbox/<domain>/<list>/INBOX of the request's list, placed
 * under the root. */
std::string lw_archive(void);
/* The archive of the request's list opened for update, or NULL. */
folder *lw_open_archive(void);
/* hname and hdomain: the list name and domain as %XX. */
bool lw_add_hnames(int name_number, int domain_number);

#endif
