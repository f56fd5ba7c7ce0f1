/*
 * mpops.h - the webmail pages that file, find and sort mail and keep the
 * user's folders and settings: copy, move and delete (filing.cpp), the
 * message search (msearch.cpp), the sorting rules (cond.cpp), the folder
 * pane and folder management (folders.cpp) and the settings page
 * (conf.cpp), with the dispatch of their request rows (ops.cpp).
 */
#ifndef MPOPS_H
#define MPOPS_H

#include "mailpane.h"

#include <string>
#include <vector>

extern "C" {

int copymail(int move);
int copymailexec(void);
int deletemail(void);
int deletemail_imode(void);

int search(void);
int searchexec(void);

typedef struct cond_rule {
    struct cond_rule *next;
    char *from, *to, *cc, *subject, *mlname;
    char *folder;   /* folder name (modified UTF-7), NULL when it does not convert */
} cond_rule;

int cond(void);
/* The rule page without a change (dconf, confset with cond). */
int cond_page(void);
int cond_exec(void);
cond_rule *get_cond(struct timespec *mtime);
cond_rule *new_cond(const char *from, const char *to, const char *cc, const char *subject, const char *mlname,
                    const char *folder);
void free_cond(cond_rule *first);
const char *cond_match(cond_rule *first, char *header);

int readfolder(void);
void readfolder_list(const char *dir, const char *parent, const char *selected, int depth);
void readfolder_list_imode(const char *dir, const char *parentdisp, const char *parentpath);
void list_folder(const char *dir, const char *prefix);
void list_folder2(const char *dir, const char *prefix);
int haschildren(const char *dir, const char *name);
int managefolder(void);
int createfolder(void);
int deletefolder(void);
int renamefolder(void);
int createfolder2(void);
int deletefolder2(void);
int renamefolder2(void);

int conf(void);
int confset(void);
int is_anstr(const char *text);
}

/* The rows of this family of pages: the result of the handler, or -2 when
 * type (and for "summary" its sub-operation) is none of them. */
int mp_ops_dispatch(web_tcb *t, const std::string &type);

/* Sends the page of the request (mailpane.cpp); 0 or -1. */
int mp_page(void);

/* The request's fid, or NULL after the error page (missing: that text;
 * not a folder name: the name error). */
const char *mp_checked_fid(const char *missing);
/* The folder fid of the user, or NULL after the error page. */
folder *mp_open_fid(const char *fid, unsigned flags);
/* A Shift_JIS display path posted back (copy destination, rule target)
 * as a folder name: modified UTF-7, the display names of the INBOX and
 * the Trash taken as theirs.  Empty when it does not convert. */
std::string mp_display_to_fid(const char *sjis);
/* The Shift_JIS display name of a folder name. */
std::string mp_fid_display(const char *fid);
/* Position of the newest message with the listed mark (from the newest
 * down to 2), else 1; and its repair after removals. */
int mp_listed_pos(folder *f);
void mp_repair_listed(folder *f, int pos);
/* "%d/%d 処理中" and the bar, pushed as progress every 50 messages. */
int mp_push_progress(int k, int n);
/* A text with a control character that would split a stored line. */
bool mp_has_linebreak(const char *text);

/* The user's filing lock, #web/#filing: copy, move, delete and sorting
 * of one user run one at a time and each reads its source under it, so
 * two sessions never file the same message into two folders.
 *
 * The file is also the journal of a move: the source folder, then for
 * each destination its path and the uids filed there, written before the
 * destination's commit and cut after the source's expunge.  A request
 * killed in between leaves it, and the next filing of the user first
 * finishes that move: a source message whose file a destination record
 * names (the same file, linked) leaves the source. */
struct mp_filing_lock {
    int fd;
    mp_filing_lock();
    ~mp_filing_lock();
    /* The move out of src begins (the journal emptied and src noted). */
    void moving(const std::string &src);
    /* The messages uids of src are about to be filed into dst. */
    void filing(const std::string &dst, const std::vector<unsigned> &uids);
    /* The source's expunge is committed: nothing left to finish. */
    void moved();
    mp_filing_lock(const mp_filing_lock &) = delete;
    mp_filing_lock &operator=(const mp_filing_lock &) = delete;
};

void cut_sjis(std::string &s, size_t max);
std::string decode_sjis(const char *value, size_t max);

#endif
