/*
 * mpwrite.h - the writing side of the webmail: draft folders and their
 * identifier (draft.cpp), reply and forward (draft.cpp), attachments of a
 * draft (attach.cpp), sending (send.cpp), the address book and the
 * directory search (abook.cpp), and the dispatch of their rows (rows.cpp).
 */
#ifndef MPWRITE_H
#define MPWRITE_H

#include "mailpane.h"

#include <string>

extern "C" {

int get_editid(void);
int set_editid(PBLK *pb, int editid);
char *get_editid_path(void);

int editmail(int isnew);
void editmail_load(void);
void editmail_load_imode(void);
void editmail_save(void);
int reply(int all);
int forw(void);
char *mk_cite_status(const char *from, const char *subject, const char *date, const char *msgid);

int attch_add(void);
int attch_manage(void);
int attch_del(void);

int mailsend(void);

void ab_ldap_init(void);
int adrs_member(void);
int regist_abook(void);
int editaddr(int nosave);
int editaddr_i(int nosave);
int editaddr_comit(void);
int setgroup(PBLK *pb, const char *group);
int ab_ldap(const char *host, int port, const char *base, const char *filter);

}

/* The rows newmail, reply, replyall, forw, regist, adrs, send and
 * editaddr: -2 when type is none of them, else the handler's result (0 or
 * more: the frame sends the page). */
int mp_write_row(web_tcb *t, const std::string &type);

/* A message named by fid, uid and pid of the request, opened for reading
 * (reply, forward, registration); the folder is closed with the object. */
struct mp_source {
    folder *f = nullptr;
    mimepart *part = nullptr;    /* the selected (innermost enclosed) message */
    mimepart *picked = nullptr;  /* the part pid names, before following enclosures */
    ~mp_source();
    FILE *fp() const { return f->cache->fp; }
};
/* 0 with the message selected, -1 (no page sent). */
int mp_select_source(mp_source &s);

/* Draft file <draft>/<name>, or "" without a valid editid. */
std::string mp_draft_file(const char *name);
/* #atch opened with flags and locked (flock lock); a list replaced while
 * waiting for the lock is opened again.  -1 when it cannot be opened. */
int mp_lock_atch(const std::string &path, int flags, int lock);
/* The AtFile path of a list line when it names <dir>/#file/<n>, else "". */
std::string mp_atfile(const char *dir, const char *line);

/* Labels of the address-book attributes (Shift_JIS) and their names. */
extern int g_ldap_cust_count;
extern char g_ldap_cust_item[15][64];
extern char g_ldap_cust_item_name[15][128];

#endif
