/*
 * wmutil.h - small routines the webmail pages, the list archive and the
 * settings module share: the header-line iterator, byte ranges and whole
 * small files under flock, the user's settings, HTML escaping, the bounded
 * ISO-2022-JP to Shift_JIS conversion, numbers from parameters, the
 * progress text, the charset of a Content-Type and the body with links.
 *
 * Memory comes from the request (wrt_alloc) unless said otherwise; the
 * header cursor and the scratch path live in the request block.
 */
#ifndef WMUTIL_H
#define WMUTIL_H

#include "webrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Deepest nesting of MIME parts and enclosed messages that any walk of a
 * message follows; deeper parts are leaves. */
#define MIME_MAXDEPTH 32

/* Parent of the <domain>/<user> folders whose #web/#conf the settings
 * routines read: "/home/mail/" (users) unless the module sets another
 * ("/home/mail/#listbox/" for list archives). */
extern const char *wm_conf_root;

char *get1header(char *text);
char *disk2memory(int fd, int offset, unsigned n);
char *sncpy(char *dst, const char *src, int n);
char *file2memory(const char *path);
int memory2file(const char *text, const char *path);
int confget_num(const char *key);
char *confget_str(const char *key);
char *xstrdup(const char *text);
int xstrlen(const char *text);
void html_quote(char *buf, int size);
int j2s(const char *src, char *dst, int len);

int atodw(const char *text);
int setprocmsg(PBLK *pb, const char *text);
int getcode(const char *ct);
int is_sjis1(int c);
int is_sjis2(int c);
int outputbody(char *text, int code);

#ifdef __cplusplus
}

#include "fdio.h"

#include <functional>
#include <string>

/* The subject of a phone's message list: list tags in brackets and reply
 * prefixes taken off, each run of blanks one space, cut to width - 6 bytes
 * without splitting a character. */
std::string wm_phone_subject(const std::string &subject, int width);
/* A module's EUC-JP text in Shift_JIS. */
std::string wm_sjis(const char *euc);
/* The error answer of a module's EUC-JP text; always -1. */
int wm_error(const char *euc);
/* A module's adder of a page value (pblkaddex), which logs its failure
 * under number. */
typedef bool (*wm_adder)(const char *name, const char *value, unsigned type, int number);
/* A paging entry's link: the folder id in hexadecimal, the target page, the
 * entry (0 first, 1 previous, 2 next, 3 last) and its label in Shift_JIS. */
typedef std::function<std::string(const char *fid_hex, int target, int entry, const std::string &label)> wm_page_link;
/* The paging of a message list: "<prefix><page>/<pages>" into count_name,
 * then the entries first, previous, next and last page into "rs-sidlist",
 * each a link where its page is another one, else its label (EUC-JP)
 * alone; the folder id in hexadecimal of at most hex_size bytes; log
 * number 163.  False when a value could not be added. */
bool wm_add_paging(const char *fid, int hex_size, int page, int pages, const char *count_name,
                   const char *count_prefix, const char *const labels[4], wm_adder add, const wm_page_link &link);
/* Writes all n bytes of p (EINTR retried); false on a failed write. */
inline bool wm_write_all(int fd, const char *p, size_t n)
{
    return fdio_write_all(fd, p, n);
}
#endif

#endif
