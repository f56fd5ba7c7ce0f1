/*
 * msgview.h - the pieces of a message's read page that the webmail and
 * the list archive share: which parts count as text shown inline, the six
 * shown headers of a part decoded to Shift_JIS, the download and shown
 * names of a part, an inline part's text, and the download of a part
 * named by the request (atyp, anme), the attachment listing with its
 * window of rows, and the main text through outputbody.  Each module
 * builds its own page from them with its own page names, texts and log
 * numbers; C++ only, linked into the modules.
 */
#ifndef MSGVIEW_H
#define MSGVIEW_H

#include "mime.h"

#include <functional>
#include <string>

/* The shown headers, in the order they are tested. */
struct mv_header {
    const char *prefix;   /* "From:" */
    const char *name;     /* page value, "rm-from" */
};
extern const mv_header mv_headers[6];

/* Text: no type, "text", "message", text/plain, text/rfc822, message/...;
 * message/rfc822 itself only when rfc822_counts. */
bool mv_text_like(const char *ct, bool rfc822_counts);
/* Shown inline: no transfer encoding, or 7bit / 8bit. */
bool mv_shown_inline(const mimepart *m);
/* A header value: encoded words decoded, ISO-2022-JP to Shift_JIS. */
std::string mv_decoded(const char *value);
/* Calls fn(index into mv_headers, decoded value) for each shown header
 * line of the part's header block; false when fn said so. */
bool mv_each_header(FILE *fp, const mimepart *m, const std::function<bool(int, const std::string &)> &fn);
/* Download name and shown name of the part at child index i: its file
 * name made safe, or FILEnn.<extension of its type> and no shown name. */
void mv_part_names(mimepart *m, int i, const char *type, std::string &dl, std::string &dsp);
/* The body of an inline part converted to Shift_JIS by its charset. */
std::string mv_part_text(int fd, const mimepart *m);
/* The download of a part (rfc822=0): bin-mode, the part decoded by its
 * transfer encoding (a multipart/related part whole, with its header)
 * under the request's anme and atyp; 0, or -1 after the log line. */
int mv_download(FILE *fp, mimepart *part);
/* The attachment listing of a read page.  The page lists at most
 * MV_ROWS attachments and inline parts, from the row the parameter arow
 * names on; the others are only counted, so that a message of thousands
 * of parts costs no more memory or output per request than one of
 * MV_ROWS, while the rows before and after stay linked.  A module fills
 * in the page values of a row through its own adders, each false when
 * the page cannot go on. */
constexpr long MV_ROWS = 200;
typedef bool (*mv_adder)(const char *name, const char *value, unsigned type, int number);
class mv_listing {
public:
    long first = 0, seen = 0;
    /* false: only a row of the listing itself ends the page; a failure
     * inside an enclosed multipart, or of the row of a single part, is
     * not passed on. */
    bool strict = true;
    /* The module's adder of page values, and its text (EUC-JP, three
     * %ld: first, last, all) and log number of the rows shown. */
    mv_adder add = nullptr;
    const char *rows_text = nullptr;
    int rows_number = 0;

    /* The window from the request's arow. */
    void window_from_request();
    /* Counts a row; true when the page shows it. */
    bool take();

    virtual ~mv_listing() = default;
    /* Called at the start of every (nested) listing. */
    virtual bool start() { return true; }
    virtual bool row(const std::string &mid, const std::string &pid, const std::string &name,
                     const std::string &namedsp, const char *type, int size, bool rfc822) = 0;
    virtual bool related(const std::string &mid, const std::string &pid, int size) = 0;
    virtual bool inline_text(const std::string &text) = 0;
};
/* The parts of m from child index first on: rows, inline text parts,
 * enclosed multiparts recursively, a multipart/related part as one row
 * that ends the listing.  mid is the row's path of child indexes (NULL at
 * the top), pid the part path.  0, or -1. */
int mv_attachment_loop(mv_listing &l, int fd, const char *mid, int first, mimepart *m, const char *pid);
/* When the listing showed only some of its rows: rm-rows with the text,
 * rm-rowsprev and rm-rowsnext with the first rows of the pages before
 * and after. */
bool mv_add_rows_notice(const mv_listing &l);
/* The listing of a page: the window from the request, the loop and the
 * notice of the rows shown.  0, or -1. */
int mv_list_attachments(mv_listing &l, int fd, const char *mid, int first, mimepart *m, const char *pid);
/* The read page below the headers of the innermost message part, shown
 * as its part path: a multipart/related part as one row; a multipart's
 * first text part as the main text (log lines 363, 364) and the listing
 * of the others; a text part as the main text (361, 362); any other part
 * as one row.  0, or -1. */
int mv_read_body(mv_listing &l, FILE *fp, mimepart *part, const std::string &shown);
/* The main text of a part through outputbody; false after the log line
 * read_number ("<read_text>") or add_number ("outputbody false"). */
bool mv_main_text(FILE *fp, const mimepart *m, int read_number, int add_number, const char *read_text);
/* Marks the message at pos seen (written back when the folder closes). */
void mv_mark_seen(folder *f, int pos);

/* The stored message <folder>/#msg/<uid> of the request's uid (decimal
 * digits only, else nothing is sent) as plain text; no_memory is the
 * module's EUC-JP answer when src-mode cannot be added.  0 or -1. */
int mv_readsource(const std::string &folder, const char *no_memory);

#endif
