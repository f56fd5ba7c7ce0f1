/*
 * msgview.h - the pieces of a message's read page that the webmail and
 * the list archive share: which parts count as text shown inline, the six
 * shown headers of a part decoded to Shift_JIS, the download and shown
 * names of a part, an inline part's text, and the download of a part
 * named by the request (atyp, anme).  Each module builds its own page
 * from them; C++ only, linked into the modules.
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
/* The stored message <folder>/#msg/<uid> of the request's uid (decimal
 * digits only, else nothing is sent) as plain text; no_memory is the
 * module's EUC-JP answer when src-mode cannot be added.  0 or -1. */
int mv_readsource(const std::string &folder, const char *no_memory);

#endif
