/*
 * compose.h - the text routines of writing and sending mail that need no
 * request: address lists and bare addresses, the list splitters of the
 * send form, the RFC 2231 file name lines, the checks that keep control
 * bytes out of envelope and header, the dot-stuffing of the SMTP data,
 * the escaped directory search filter and the escaping of address-book
 * rows.  Library mpcompose, linked by mailpane.so and its unit test.
 */
#ifndef COMPOSE_H
#define COMPOSE_H

#include <cstddef>
#include <string>

extern "C" {

/* The bare address of text (at most 255 bytes kept) in buf of at least
 * 256 bytes: a pointer into buf, or an empty text. */
char *getpureaddr(const char *text, char *buf);
/* The next address of a list (text on the first call, then NULL). */
char *get1addr(char *text, char **cursor);
/* xxcpy: at most size - 3 bytes; a blank follows when the whole text fit. */
char *xxcpy(const char *text, char *out, int size);

}

/* Items of a send form field: lines (LF, a CR before it dropped) or
 * lines and commas outside double quotes.  text is cut in place; the
 * cursor starts at the text and is NULL at the end. */
char *ms_getline(char **cursor);
char *ms_getline2(char **cursor);

/* The file name lines of an attachment (ISO-2022-JP name already
 * converted): one plain line or numbered RFC 2231 lines. */
std::string rfc2231_lines(const char *jisname);

/* true when text holds a byte below 0x20 other than a tab, or DEL. */
bool ms_has_control(const char *text);

/* Writes one piece of the message for the DATA phase: a '.' doubled only
 * where a line starts.  at_line_start carries the state between pieces. */
std::string ms_stuff(const char *piece, size_t len, bool &at_line_start);

/* The search filter "(attr=*value*)" with value escaped as RFC 4515
 * asks; false when it would be longer than limit bytes. */
bool ab_filter(const char *attr, const char *utf8value, size_t limit, std::string &out);

/* HTML text of a value (&, <, >, " escaped) and %XX of every byte that is
 * no letter, digit or one of "-._~". */
std::string mp_html(const std::string &v);
std::string mp_urlenc(const std::string &v);

#endif
