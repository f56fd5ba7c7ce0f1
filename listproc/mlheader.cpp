/*
 * mlheader.cpp - header filter, list headers and subject rewriting of list
 * mail, the encoded-word decoder and encoder of Subject lines, and the
 * bare address of a From value.
 *
 * Everything here works on outside input (the author's header): every copy
 * is bounded by the size of its destination.
 */
#include "mlheader.h"
#include "mlcodec.h"
#include "mlfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// A header name with its length, so that header_proc can compare just the first len characters of
// a line and then step over them to reach the value.
struct head_entry {
    const char *name;
    size_t len;
};

// sizeof counts the closing NUL, so one is taken off: "From:" has sizeof 6 and gets len 5.
#define H(s) {s, sizeof(s) - 1}
/* str_head: the first entry whose name begins the line (any case). */
const head_entry str_head[] = {
    H("Received:"),      H("Subject:"),      H("X-ML-Name:"),     H("X-Mail-Count:"),
    H("Precedence:"),    H("Errors-To:"),    H("Reply-To:"),      H("From "),
    H("From:"),          H("Message-Id:"),   H("Content-Type:"),  H("Return-Path:"),
    H("Disposition-Notification-To:"),       H("Resent-Sender:"), H("Resent-From:"),
    H("Sender:"),
};
#undef H

// Indexes into str_head, in the order of its entries. header_proc uses the index of the matching
// name as its case label and header_add takes names through it, so a new header needs the same
// place in both lists. HD_COUNT is the X-Mail-Count entry; HD_COUNT_ALL is the number of entries.
enum {
    HD_RECEIVED, HD_SUBJECT, HD_XMLNAME, HD_COUNT, HD_PRECEDENCE, HD_ERRORSTO, HD_REPLYTO,
    HD_FROMSP, HD_FROM, HD_MSGID, HD_CONTYPE, HD_RETPATH, HD_DNT, HD_RSENDER, HD_RFROM,
    HD_SENDER, HD_COUNT_ALL
};

// Size, NUL included, of the work buffers here and of the line that header_proc rewrites in place:
// a buffer handed to header_proc must hold at least this much.
constexpr size_t line_size = 4096;
// encode_b64 folds before a word that would bring the column to this value or beyond, unless it is
// the first word after ordinary text. A full word of 13 two-byte characters has 26 + 6 = 32 bytes,
// 44 base64 characters and 62 with its frame, so it fits on a line of its own.
constexpr int column_fold = 66;
const char jis_word[] = "=?ISO-2022-JP?B?";

// Switch to a two-byte set, ESC $ B or ESC $ @. The comparison stops at the first mismatch, so a
// NUL ends it before it reads past the text.
bool kanji_in(const char *p)
{
    return p[0] == 0x1b && p[1] == '$' && (p[2] == 'B' || p[2] == '@');
}

// Switch back to a one-byte set, ESC ( B or ESC ( J; three bytes, like the switch in, which the
// callers' steps of 3 rely on.
bool kanji_out(const char *p)
{
    return p[0] == 0x1b && p[1] == '(' && (p[2] == 'B' || p[2] == 'J');
}

size_t cut_crlf(const char *v, size_t len)
{
    while (len > 0 && (v[len - 1] == '\r' || v[len - 1] == '\n'))
        len--;
    return len;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* Checks the bytes of a decoded word as ISO-2022-JP text and drops a switch
 * back to the one-byte set where the text already is in it.  Anything else
 * (CR, LF, other control characters, eight-bit bytes, a stray ESC) makes
 * the word undecodable: it would reach the rewritten header raw. */
bool jis_word_text(char *text)
{
    // The text is packed in place: w is the write position and never passes the read position r.
    bool two_byte = false;
    size_t w = 0;
    for (size_t r = 0; text[r] != '\0';) {
        unsigned char c = static_cast<unsigned char>(text[r]);
        if (c == 0x1b) {
            if (kanji_in(text + r)) {
                two_byte = true;
            } else if (!kanji_out(text + r)) {
                return false;
            } else if (!two_byte) {
                // A switch back with no two-byte text before it has no effect, so it is read over
                // and not copied.
                r += 3;
                continue;
            } else {
                two_byte = false;
            }
            // Source and target may overlap once a switch was dropped, hence memmove.
            memmove(text + w, text + r, 3);
            w += 3;
            r += 3;
            continue;
        }
        if (c < 0x20 || c > 0x7e)
            return false;
        text[w++] = text[r++];
    }
    text[w] = '\0';
    return true;
}

/* The escape at fmt[0] == '%': its kind and length.  kind: 'M' list name,
 * 'S' number, '0' zero-filled number, or 0 with the literal in *lit. */
size_t subfmt_escape(const char *fmt, char *kind, char *lit)
{
    *kind = 0;
    switch (fmt[1]) {
    case 'M':
        *kind = 'M';
        return 2;
    case 'S':
        *kind = 'S';
        return 2;
    case '0':
        if (fmt[2] == 'S') {
            *kind = '0';
            return 3;
        }
        if (fmt[2] == '9') {
            *lit = '\t';
            return 3;
        }
        break;
    case '2':
        if (fmt[2] == '0') {
            *lit = ' ';
            return 3;
        }
        break;
    case '%':
        *lit = '%';
        return 2;
    default:
        break;
    }
    // A lone percent sign; what follows is ordinary text.
    *lit = '%';
    // Taking just the percent sign also keeps a format that ends in '%' from being read past its
    // NUL.
    return 1;
}

/* Skips "re:" markers (with the blanks after each) and, when brackets is
 * set, bracket groups, in any order; true when something was removed. */
bool skip_reply_markers(char *&p, bool brackets)
{
    // p belongs to the caller and moves past what was removed. With brackets set, "Re: [x] re: hi"
    // ends at "hi"; without it, the scan stops at "[x] re: hi".
    bool any = false;
    for (;;) {
        if (strncasecmp(p, "re:", 3) == 0) {
            p += 3;
            while (blank(*p))
                p++;
            any = true;
            continue;
        }
        if (brackets && (*p == '(' || *p == '[')) {
            char close = *p == '(' ? ')' : ']';
            // The search takes the first closing character of either kind, so "(a]" and a group
            // that is never closed stop the scan and stay in the text.
            char *end = strpbrk(p + 1, ")]");
            if (end == nullptr || *end != close)
                return any;
            p = end + 1;
            while (blank(*p))
                p++;
            any = true;
            continue;
        }
        return any;
    }
}

void say(MCT *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(MCT *m, const char *fmt, ...)
{
    if (m == nullptr || m->stdout == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(m->stdout, fmt, ap);
    va_end(ap);
    // Flushed at once, so the message does not wait in the stream's buffer.
    fflush(m->stdout);
}

/* Bounded output of encode_b64 and decode. */
struct out_buf {
    char *p;
    size_t size;
    size_t n = 0;
    bool put(const char *s, size_t len)
    {
        // One byte is kept for the NUL: with size 10 and n 6, three more bytes fit and four do
        // not. A text that does not fit is refused whole and leaves the buffer as it was.
        if (n + len + 1 > size)
            return false;
        memcpy(p + n, s, len);
        n += len;
        p[n] = '\0';
        return true;
    }
    bool put(char c) { return put(&c, 1); }
};

} // namespace

extern "C" {

// Copies src without control characters and DEL, and without double quotes when noquote is set.
// Bytes from 0x80 up pass. What exceeds size - 1 bytes is cut off, and dst ends in a NUL unless
// size is 0, when it is not touched.
void ml_clean_text(char *dst, const char *src, size_t size, int noquote)
{
    if (size == 0)
        return;
    size_t o = 0;
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(src); *s; s++) {
        if (*s < 0x20 || *s == 0x7f || (noquote && *s == '"'))
            continue;
        if (o + 1 >= size)
            break;
        dst[o++] = static_cast<char>(*s);
    }
    dst[o] = '\0';
}

// Appends one line's worth of Subject to m->subject; header_proc calls it for the first line and
// again for each continuation line. The result is 0 even on overflow, so a long subject does not
// refuse the mail.
int head_subject(MCT *m, const char *value)
{
    if (m->flag & MCT_SUBJECT)
        return 0;
    size_t len = cut_crlf(value, strlen(value));
    size_t have = strlen(m->subject);
    // A piece that does not fit is left out whole, not cut, so no encoded word is broken in the
    // middle. The flag then turns away the pieces after it, which would otherwise join text that
    // does not belong together.
    if (have + len <= ML_SUBJECT_MAX) {
        memcpy(m->subject + have, value, len);
        m->subject[have + len] = '\0';
    } else {
        trace_sys(&g_logh, 3, 310, "mlname=%s subject over flow [mx=%d]", m->mlname,
                  ML_SUBJECT_MAX);
        m->flag |= MCT_SUBJECT;
    }
    return 0;
}

// Gathers the From value, folded lines included, in m->owner. Unlike a subject, a value that is
// too long is an error: a cut address would name somebody else.
int head_from(MCT *m, const char *value)
{
    size_t len = cut_crlf(value, strlen(value));
    size_t have = strlen(m->owner);
    if (have + len > sizeof m->owner - 1) {
        trace_sys(&g_logh, 1, 311, "mlname=%s from too long [len=%d,fromsize=%d]", m->mlname,
                  static_cast<int>(have + len), static_cast<int>(sizeof m->owner));
        return -1;
    }
    memcpy(m->owner + have, value, len);
    m->owner[have + len] = '\0';
    return 0;
}

// Stores the value without its line end and then writes CR LF and a NUL back after it. A value
// that came with a bare LF or no line end thus grows by one or two bytes, and the caller must have
// room for them.
int head_xmlname(MCT *m, char *value)
{
    size_t len = strlen(value);
    if (len > sizeof m->xmlname) {
        say(m, "xmlname too long [sl=%d]\n", static_cast<int>(len));
        trace_sys(&g_logh, 1, 313, "xmlname too long [strlen=%d]", static_cast<int>(len));
        return -1;
    }
    if (len > 0 && value[len - 1] == '\n') {
        len--;
        if (len > 0 && value[len - 1] == '\r')
            len--;
    }
    // The first check counted the line end too; a value that passed it but still lacks room for
    // the NUL is shortened here.
    size_t keep = len < sizeof m->xmlname - 1 ? len : sizeof m->xmlname - 1;
    memcpy(m->xmlname, value, keep);
    m->xmlname[keep] = '\0';
    memcpy(value + len, "\r\n", 3);
    return 0;
}

// Stores the id without its angle brackets: " <a@b>" gives "a@b". A line without a complete pair
// leaves m->msgid as it was and is no error, so an id on a continuation line is still found.
int head_msgid(MCT *m, const char *value)
{
    size_t len = strlen(value);
    if (len > sizeof m->msgid) {
        say(m, "message-id too long [sl=%d]\n", static_cast<int>(len));
        trace_sys(&g_logh, 1, 315, "mlname=%s message-id too long [strlen=%d]", m->mlname,
                  static_cast<int>(len));
        return -1;
    }
    const char *lt = strchr(value, '<');
    const char *gt = lt != nullptr ? strchr(lt + 1, '>') : nullptr;
    if (gt == nullptr)
        return 0;
    // The id goes into reply headers and the MIME boundary: no control
    // characters (a CR LF would start a header of the author's choosing).
    std::string id(lt + 1, gt);
    ml_clean_text(m->msgid, id.c_str(), sizeof m->msgid, 0);
    return 0;
}

// Joins the folded lines of Content-Type with one blank and judges the joined text again after
// each piece. "Text/Plain;" alone sets contype to 1; when the next line brings
// charset="ISO-2022-JP", the second pass sets it to 2.
int head_contype(MCT *m, const char *value)
{
    const char *v = value;
    while (blank(*v))
        v++;
    size_t len = strlen(v);
    while (len > 0 && strchr(" \t\r\n", v[len - 1]) != nullptr)
        len--;
    size_t have = strlen(m->cntypbuf);
    if (have > 0 && have + 1 < sizeof m->cntypbuf)
        m->cntypbuf[have++] = ' ';
    // What exceeds the buffer is cut without an error; the type and a charset right after it stand
    // at the front.
    size_t room = sizeof m->cntypbuf - 1 - have;
    if (len > room)
        len = room;
    memcpy(m->cntypbuf + have, v, len);
    m->cntypbuf[have + len] = '\0';

    const char *t = m->cntypbuf;
    while (blank(*t))
        t++;
    // The semicolon is part of the comparison, so a bare "Text/Plain" gives 0, like other types.
    if (strncasecmp(t, "Text/Plain;", 11) != 0) {
        m->contype = 0;
        return 0;
    }
    t += 11;
    while (blank(*t))
        t++;
    m->contype = 1;
    // The charset is looked for as the first parameter; when another one comes first, contype
    // stays 1.
    if (strncasecmp(t, "charset", 7) != 0)
        return 0;
    t += 7;
    while (blank(*t))
        t++;
    if (*t != '=')
        return 0;
    t++;
    while (blank(*t))
        t++;
    if (*t == '"') {
        t++;
        while (blank(*t))
            t++;
    }
    if (strncasecmp(t, "iso-2022-jp", 11) == 0)
        m->contype = 2;
    return 0;
}

int head_retpath(MCT *, const char *value)
{
    const char *lt = strchr(value, '<');
    if (lt != nullptr && strchr(lt + 1, '>') != nullptr)
        return -1;
    if (strncasecmp(value, "MAILER-DAEMON@", 14) == 0)
        return -1;
    return 0;
}

// Handles one header line, and must see the lines in order, since a continuation line is known
// just by the header before it. The result is 0 for an ordinary line, 1 for lines such as a
// Subject that header_sub writes anew, 2 for X-ML-Name, and -1 when a value is refused. Received
// and X-ML-Name lines may be changed in place.
int header_proc(char *line, MCT *m)
{
    int idx;
    char *value;
    bool cont = line[0] == '\t' || line[0] == ' ';
    if (cont) {
        // The last header was not one of str_head, so its continuation lines are of no interest
        // either.
        if (m->preheader < 0)
            return 0;
        idx = m->preheader;
        value = line + 1;
    } else {
        idx = -1;
        for (int i = 0; i < HD_COUNT_ALL; i++) {
            if (strncasecmp(line, str_head[i].name, str_head[i].len) == 0) {
                idx = i;
                break;
            }
        }
        // Stored even when it is -1: otherwise the folded lines of an unknown header would be
        // added to the known header before it.
        m->preheader = idx;
        if (idx < 0)
            return 0;
        value = line + str_head[idx].len;
    }

    switch (idx) {
    case HD_RECEIVED: {
        // The new name stands on the first line alone; folded lines follow it unchanged.
        if (cont)
            return 0;
        size_t rest = strlen(value);
        char work[line_size];
        // "X-Received: " has 12 characters and the NUL takes one, so up to 4083 characters of
        // value fit. Above that, 12 + 4081 + 2 for CR LF makes 4095, which fills the buffer with
        // its NUL.
        if (rest + 13 > line_size) {
            trace_sys(&g_logh, 3, 316,
                      "mlname=%s not enough x-received buffer -no edit- [strlen=%d]", m->mlname,
                      static_cast<int>(rest + 12));
            snprintf(work, sizeof work, "X-Received: %.4081s\r\n", value);
        } else {
            snprintf(work, sizeof work, "X-Received: %s", value);
        }
        // Built in work first, because value points into line and the new name is longer than the
        // old one.
        memcpy(line, work, strlen(work) + 1);
        return 0;
    }
    case HD_SUBJECT:
        if (*value == ' ')
            value++;
        head_subject(m, value);
        // Must agree with header_sub, which writes a new Subject line in the same case, when
        // loc_mlit.subject is 0.
        return m->loc_mlit.subject == 0 ? 1 : 0;
    case HD_XMLNAME: {
        if (*value == ' ')
            value++;
        // Room for the CR LF put back after the value.
        if (static_cast<size_t>(value - line) + cut_crlf(value, strlen(value)) + 3 > line_size ||
            head_xmlname(m, value) != 0) {
            trace_sys(&g_logh, 5, 1, "header_proc: xmlname err");
            return -1;
        }
        return 2;
    }
    case HD_COUNT:
    case HD_PRECEDENCE:
    case HD_DNT:
    case HD_RSENDER:
    case HD_RFROM:
    case HD_SENDER:
        return 1;
    case HD_ERRORSTO:
        m->addheadflag &= ~ML_ADD_ERRORSTO;
        return 0;
    case HD_REPLYTO:
        if (m->loc_mlit.replytoedit == 1)
            return 1;
        // The author's Reply-To stays, so header_add must not add a second one.
        m->addheadflag &= ~ML_ADD_REPLYTO;
        return 0;
    case HD_FROMSP:
        return (m->flag & MCT_FIRSTLINE) ? 1 : 0;
    case HD_FROM:
        if (head_from(m, value) != 0) {
            trace_sys(&g_logh, 5, 1, "header_proc: from err");
            return -1;
        }
        return 0;
    case HD_MSGID:
        if (head_msgid(m, value) != 0) {
            trace_sys(&g_logh, 5, 1, "header_proc: msgid err");
            return -1;
        }
        return 0;
    case HD_CONTYPE:
        head_contype(m, value);
        return 0;
    case HD_RETPATH:
        if (head_retpath(m, value) != 0) {
            trace_sys(&g_logh, 5, 1, "header_proc: retpath err");
            return -1;
        }
        return 0;
    default:
        return 0;
    }
}

// Appends the list's headers to the text already in buf, as far as their bits in addheadflag are
// still set. header_proc clears some of those bits, so it has to run over the whole header first.
// After a failure, the lines added before it remain in buf.
int header_add(char *buf, size_t size, MCT *m)
{
    static const char *const prec[] = {"junk", "bulk", "list"};
    size_t n = strlen(buf);
    // Appends a line whole or not at all, and keeps n at the end of the text so that buf need not
    // be measured again.
    auto add = [&](const char *what, const std::string &text) {
        if (n + text.size() + 1 > size) {
            say(m, "Add Header Too Long -%s-\n", what);
            return false;
        }
        memcpy(buf + n, text.c_str(), text.size() + 1);
        n += text.size();
        return true;
    };
    char num[16];
    // Six digits at least: number 42 gives "000042". A larger number is written in full, and 16
    // bytes hold the digits of a 32-bit value.
    snprintf(num, sizeof num, "%06u", m->newno);
    if ((m->addheadflag & ML_ADD_XMLNAME) &&
        !add("X-ML-Name", std::string(str_head[HD_XMLNAME].name) + " " + m->mlname + "@" +
                                 m->domain + "\r\n")) {
        trace_sys(&g_logh, 1, 317, "mlname=%s Add Header Too Long -X-ML-Name-", m->mlname);
        return -1;
    }
    if ((m->addheadflag & ML_ADD_COUNT) &&
        !add("X-Mail-Count", std::string(str_head[HD_COUNT].name) + " " + num + "\r\n")) {
        trace_sys(&g_logh, 1, 318, "mlname=%s Add Header Too Long -X-Mail-Count-", m->mlname);
        return -1;
    }
    if (m->addheadflag & ML_ADD_PRECEDENCE) {
        // 0 gives "junk", 1 "bulk" and any other value "list", so the table is not read out of
        // range.
        int p = m->loc_mlit.precedence;
        if (!add("Precedence", std::string(str_head[HD_PRECEDENCE].name) + " " +
                                 prec[p == 0 ? 0 : p == 1 ? 1 : 2] + "\r\n")) {
            trace_sys(&g_logh, 1, 319, "mlname=%s Add Header Too Long -Precedence-", m->mlname);
            return -1;
        }
    }
    if ((m->addheadflag & ML_ADD_REPLYTO) &&
        !add("Reply-To", std::string(str_head[HD_REPLYTO].name) + " " + m->loc_mlit.replyto +
                                "\r\n")) {
        trace_sys(&g_logh, 1, 321, "mlname=%s Add Header Too Long -Reply-To-", m->mlname);
        return -1;
    }
    return 0;
}

int header_add2(char *buf, size_t size, MCT *m)
{
    if (add_resent_header == 0)
        return 0;
    size_t n = strlen(buf);
    // snprintf returns the length the line would have had, which lets the next check see that it
    // was cut. A full buffer is passed as size 0, so nothing is written.
    int w = snprintf(buf + n, size > n ? size - n : 0, "Sender: owner-%s@%s\r\n", m->mlname,
                     m->domain);
    if (w < 0 || n + static_cast<size_t>(w) + 1 > size) {
        // Cuts buf back to the text it held before, so no half line is left in the header.
        buf[n < size ? n : size - 1] = '\0';
        say(m, "Add Header Too Long -Resent-*-\n");
        trace_sys(&g_logh, 1, 321, "mlname=%s Add Header Too Long -Resent-*-", m->mlname);
        return -1;
    }
    return 0;
}

// Expands the list's subject format into buf: "[%M:%0S]" for list dev and number 7 gives
// "[dev:00007]". Returns NULL when the result does not fit; buf then holds the parts before the
// one that failed.
char *make_subfmt(MCT *m, char *buf, size_t size)
{
    if (size == 0)
        return nullptr;
    size_t n = 0;
    buf[0] = '\0';
    auto put = [&](const char *s, size_t len) {
        if (n + len > size - 1)
            return false;
        memcpy(buf + n, s, len);
        n += len;
        buf[n] = '\0';
        return true;
    };
    for (const char *f = m->loc_mlit.subjectfmt; *f;) {
        if (*f != '%') {
            if (!put(f, 1))
                return nullptr;
            f++;
            continue;
        }
        char kind, lit, num[16];
        f += subfmt_escape(f, &kind, &lit);
        // For a number, snprintf runs while the arguments of put are evaluated, so num is filled
        // before put copies from it.
        bool ok;
        if (kind == 'M')
            ok = put(m->mlname, strlen(m->mlname));
        else if (kind == 'S' || kind == '0')
            ok = put(num, static_cast<size_t>(
                              snprintf(num, sizeof num, kind == 'S' ? "%u" : "%05u", m->newno)));
        else
            ok = put(&lit, 1);
        if (!ok)
            return nullptr;
    }
    return buf;
}

// Returns the place in subject where the author's own text begins; nothing is copied, so the
// result lives as long as subject. In mode 0 it also strips reply markers and sets *reply; in
// other modes it removes just the list prefix and leaves *reply alone. "Re: [dev:00012] Re: hi"
// gives "hi" with *reply 1.
char *detect_subfmt(MCT *m, char *subject, int *reply, int mode)
{
    char *p = subject;
    while (blank(*p))
        p++;
    bool re = false;
    if (mode == 0) {
        if (strncasecmp(p, "re:", 3) == 0) {
            re = true;
            p += 3;
            while (blank(*p))
                p++;
            while (strncasecmp(p, "re:", 3) == 0) {
                p += 3;
                while (blank(*p))
                    p++;
            }
        } else if (force_remove_bracket) {
            // Without a leading "re:", bracket groups go before the prefix is compared, so a
            // prefix in brackets is removed here whatever its content.
            while (*p == '(' || *p == '[') {
                char close = *p == '(' ? ')' : ']';
                char *end = strpbrk(p + 1, ")]");
                if (end == nullptr || *end != close)
                    break;
                p = end + 1;
                while (blank(*p))
                    p++;
            }
        }
    }

    // Match the list prefix.
    char *t = p;
    // Walks the format and the text side by side. After a mismatch t may stand beyond the end of
    // the text, but the loop ends before it is read again and p keeps its place.
    bool match = true;
    for (const char *f = m->loc_mlit.subjectfmt; *f && match;) {
        if (*f != '%') {
            match = *t == *f;
            t++;
            f++;
            continue;
        }
        char kind, lit;
        f += subfmt_escape(f, &kind, &lit);
        if (kind == 'M') {
            size_t l = strlen(m->mlname);
            match = strncmp(t, m->mlname, l) == 0;
            t += l;
        } else if (kind == 'S' || kind == '0') {
            // One or more digits match, whatever their count or value, because a reply carries the
            // number of an earlier posting.
            match = *t >= '0' && *t <= '9';
            while (*t >= '0' && *t <= '9')
                t++;
        } else {
            match = *t == lit;
            t++;
        }
    }
    if (match)
        p = t;
    while (blank(*p))
        p++;
    if (mode == 0) {
        // Mail programs put their "Re:" before the list prefix, so older markers may stand behind
        // it; they go too, and header_sub writes a single one.
        if (re)
            skip_reply_markers(p, force_remove_bracket == 1);
        *reply = re ? 1 : 0;
    }
    return p;
}

// Turns the ISO-2022-JP encoded words of src into raw text and copies the rest. A word whose
// base64 or quoted-printable data cannot be decoded fails the whole call, while one that decodes
// to unfit bytes is kept in its encoded form.
int decode(const char *src, char *dst, size_t size)
{
    if (size == 0 || strlen(src) + 1 > size) {
        trace_sys(&g_logh, 1, 325, "strings too long (decode)");
        return -1;
    }
    out_buf o{dst, size};
    dst[0] = '\0';
    // held counts blanks seen after a decoded word, not yet written. after_word tells that such a
    // word came last, kept_last that the last one was kept encoded.
    size_t held = 0;
    bool after_word = false, kept_last = false;
    for (const char *p = src; *p;) {
        bool b = strncasecmp(p, "=?ISO-2022-JP?B?", 16) == 0;
        if (b || strncasecmp(p, "=?ISO-2022-JP?Q?", 16) == 0) {
            // A word without its closing "?=" is no encoded word and is copied as ordinary text,
            // character by character.
            const char *end = strstr(p + 16, "?=");
            if (end != nullptr) {
                std::string enc(p + 16, end);
                // In a Q word '_' stands for a blank (RFC 2047 4.2); "=5F" is
                // the underscore itself.
                if (!b)
                    std::replace(enc.begin(), enc.end(), '_', ' ');
                char text[line_size];
                int rc = b ? listproc_base64_decode(enc.c_str(), text, sizeof text)
                           : quoted_printable_decode(enc.c_str(), text, sizeof text);
                if (rc != 0) {
                    trace_sys(&g_logh, 3, b ? 323 : 324,
                              b ? "base64_decode fail" : "quoted_printable_decode fail");
                    return -1;
                }
                if (!jis_word_text(text)) {
                    // Kept as it came: written again as an encoded word it
                    // can neither end the Subject line nor add a header.  It
                    // stays a word of its own, a blank on either side.
                    if (o.n > 0 && !blank(dst[o.n - 1]) && !o.put(" ", 1)) {
                        trace_sys(&g_logh, 1, 325, "strings too long (decode)");
                        return -1;
                    }
                    held = 0;
                    after_word = false;
                    kept_last = true;
                    if (!o.put(p, static_cast<size_t>(end + 2 - p))) {
                        trace_sys(&g_logh, 1, 325, "strings too long (decode)");
                        return -1;
                    }
                    p = end + 2;
                    continue;
                }
                // The kept word needs its blank, or the decoded text would stick to it and it
                // would no longer be read as a word.
                if (kept_last && !o.put(" ", 1)) {
                    trace_sys(&g_logh, 1, 325, "strings too long (decode)");
                    return -1;
                }
                kept_last = false;
                const char *add = text;
                // Words split from one two-byte run join into one run again.
                if (after_word && o.n >= 3 && kanji_out(dst + o.n - 3) && kanji_in(add)) {
                    // Takes back the switch that closed the previous word and skips the one that
                    // opens this word. Besides being shorter, this keeps a pair of words from
                    // growing by six bytes each time a subject is decoded and encoded.
                    o.n -= 3;
                    dst[o.n] = '\0';
                    add += 3;
                }
                held = 0;
                if (!o.put(add, strlen(add))) {
                    trace_sys(&g_logh, 1, 325, "strings too long (decode)");
                    return -1;
                }
                after_word = true;
                p = end + 2;
                continue;
            }
        }
        // A blank between two encoded words just separates them and is not part of the text (RFC
        // 2047 6.2). It is counted first, since what follows decides: a word drops it, ordinary
        // text has it written. Blanks at the very end are dropped.
        if (*p == ' ' && after_word) {
            held++;
            p++;
            continue;
        }
        for (; held > 0; held--) {
            if (!o.put(' ')) {
                trace_sys(&g_logh, 1, 325, "strings too long (decode)");
                return -1;
            }
        }
        after_word = false;
        kept_last = false;
        if (!o.put(*p++)) {
            trace_sys(&g_logh, 1, 325, "strings too long (decode)");
            return -1;
        }
    }
    return 0;
}

// Writes src with its two-byte runs as base64 encoded words, folded with CR LF and a tab. Text
// without such a run is copied unchanged and not folded. Each word opens and closes its own run,
// so it can be decoded alone.
int encode_b64(const char *src, char *dst, size_t size)
{
    auto too_long = [] {
        trace_sys(&g_logh, 1, 327, "string too long (encode_b64)");
        return -1;
    };
    if (strstr(src, "\x1b$B") == nullptr && strstr(src, "\x1b$@") == nullptr) {
        size_t len = strlen(src);
        if (len + 1 > size)
            return too_long();
        memcpy(dst, src, len + 1);
        return 0;
    }
    if (size == 0)
        return too_long();
    out_buf o{dst, size};
    dst[0] = '\0';
    // col is the column reached in the current output line; held counts blanks that follow a word.
    size_t col = 0, held = 0;
    // run is set inside two-byte text, first until a word after ordinary text has reached the fold
    // column, word_last when the last thing written was a word.
    bool run = false, first = true, word_last = false;
    std::string chunk;

    auto write_word = [&](std::string &bytes) {
        char b64[line_size];
        if (listproc_base64_encode(bytes.c_str(), b64, sizeof b64) != 0) {
            trace_sys(&g_logh, 1, 326, "base64_encode fail");
            return -1;
        }
        std::string w = std::string(jis_word) + b64 + "?=";
        col += w.size();
        // Adjoining words need a blank between them, which decoding drops again.
        bool sep = word_last && held == 0;
        bool ok;
        if (col < column_fold) {
            if (sep)
                col++;
            ok = (!sep || o.put(' ')) && o.put(w.data(), w.size());
        } else if (first) {
            // The first word stays on the line even when it passes the fold column: there is no
            // word before it to fold after.
            first = false;
            ok = (!sep || o.put(' ')) && o.put(w.data(), w.size());
        } else {
            ok = o.put("\r\n\t", 3) && o.put(w.data(), w.size());
            col = w.size();
        }
        if (!ok)
            return too_long();
        word_last = true;
        held = 0;
        bytes.clear();
        return 0;
    };

    const size_t n = strlen(src);
    for (size_t i = 0; i < n;) {
        const char *s = src + i;
        if (!run) {
            if (n - i >= 3 && kanji_in(s)) {
                if (word_last && held > 0) {
                    // Blanks between two encoded words would be lost: they
                    // travel as a word of their own.
                    std::string blanks(held, ' ');
                    held = 0;
                    if (write_word(blanks) != 0)
                        return -1;
                }
                run = true;
                // Either switch opens the run as ESC $ B, and either switch back is written as ESC
                // ( B.
                chunk = "\x1b$B";
                i += 3;
                continue;
            }
            // Whether these blanks can be written as they are depends on what comes next, so they
            // are counted until then.
            if (word_last && *s == ' ') {
                held++;
                i++;
                continue;
            }
            for (; held > 0; held--, col++)
                if (!o.put(' '))
                    return too_long();
            if (!o.put(*s))
                return too_long();
            col++;
            i++;
            word_last = false;
            first = true;
            continue;
        }
        if (n - i >= 3 && kanji_out(s)) {
            chunk += "\x1b(B";
            if (write_word(chunk) != 0)
                return -1;
            run = false;
            i += 3;
            continue;
        }
        chunk += *s;
        i++;
        size_t l = 13;
        if (first) {
            // Fits the first word to the rest of the line. After "Subject: " col is 9 and (46 - 9)
            // / 3 gives 12 characters; from column 44 on the result is below 1, and a word of one
            // character is written.
            long room = (46 - static_cast<long>(col)) / 3;
            l = room < 1 ? 1 : static_cast<size_t>(room);
        }
        // The opening switch is not counted, and the limit is an even number of bytes, so a word
        // is never closed between the two bytes of a character.
        if (chunk.size() - 3 >= 2 * l) {
            chunk += "\x1b(B";
            if (write_word(chunk) != 0)
                return -1;
            // When the run ends exactly here, its switch back is consumed as well; otherwise the
            // next round would write a word without text.
            if (n - i >= 3 && kanji_out(src + i)) {
                run = false;
                i += 3;
            } else {
                chunk = "\x1b$B";
            }
        }
    }
    // The text ended without a switch back, so the last word is closed here. A chunk of 3 bytes is
    // the bare opening switch and needs no word.
    if (run && chunk.size() > 3) {
        chunk += "\x1b(B";
        if (write_word(chunk) != 0)
            return -1;
    }
    return 0;
}

// Decodes the subject that header_proc gathered and leaves it in m->subject as plain text. When
// loc_mlit.subject is 0 it also takes off the old prefix and writes a new Subject line at the
// start of buf, over what was there. With number 13, "Re: [dev:00012] Re: hi" becomes "Re: hi" in
// m->subject and "Subject: [dev:00013] Re: hi" in buf.
int header_sub(char *buf, size_t size, MCT *m)
{
    if (strlen(m->subject) + 1 > line_size) {
        say(m, "work buffer too short (LEN_LINE)\n");
        trace_sys(&g_logh, 1, 328, "mlname=%s work buffer too short (LEN_LINE)", m->mlname);
        return -1;
    }
    char text[line_size];
    if (decode(m->subject, text, sizeof text) != 0) {
        say(m, "head_sub decode2 fail\n");
        trace_sys(&g_logh, 1, 329, "mlname=%s head_sub decode fail", m->mlname);
        return -1;
    }
    // The list leaves the Subject line alone: buf is not touched and just the decoded text is
    // stored.
    if (m->loc_mlit.subject != 0) {
        size_t len = strlen(text);
        if (len > 4095) {
            trace_sys(&g_logh, 3, 330, "mlname=%s not enought summary buffer -no edit- [strlen=%d]",
                      m->mlname, static_cast<int>(len));
            text[4080] = '\0';
        }
        strncpy_(m->subject, text, sizeof m->subject);
        return 0;
    }
    int reply = 0;
    char *rest = detect_subfmt(m, text, &reply, 0);
    std::string r = rest;
    if (reply) {
        if (r.size() + 4 > 4095) {
            trace_sys(&g_logh, 3, 331, "mlname=%s not enought summary buffer -edit re- [strlen=%d]",
                      m->mlname, static_cast<int>(r.size()));
            // With "Re: " in front this makes 4080 characters. r itself is shortened, so the
            // Subject line below gets the same text.
            r.resize(4076);
        }
        snprintf(m->subject, sizeof m->subject, "Re: %s", r.c_str());
    } else {
        if (r.size() > 4095) {
            trace_sys(&g_logh, 3, 332, "mlname=%s not enought summary buffer -edit- [strlen=%d]",
                      m->mlname, static_cast<int>(r.size()));
            r.resize(4080);
        }
        strncpy_(m->subject, r.c_str(), sizeof m->subject);
    }
    char prefix[line_size];
    if (make_subfmt(m, prefix, sizeof prefix) == nullptr) {
        say(m, "subfmt buffer too short (make ML header)\n");
        trace_sys(&g_logh, 1, 333, "mlname=%s subfmt buffer too short (make ML header)",
                  m->mlname);
        return -1;
    }
    std::string line = std::string("Subject: ") + prefix + " " + (reply ? "Re: " : "") + r;
    if (line.size() > 4095) {
        say(m, "work buffer too short (make ML header)\n");
        trace_sys(&g_logh, 1, 334, "mlname=%s work buffer too short (make ML header)", m->mlname);
        return -1;
    }
    char enc[line_size];
    if (encode_b64(line.c_str(), enc, sizeof enc) != 0) {
        say(m, "head_sub encode fail\n");
        trace_sys(&g_logh, 1, 335, "mlname=%s head_sub encode fail", m->mlname);
        return -1;
    }
    size_t el = strlen(enc);
    // Three bytes more for CR, LF and the NUL.
    if (el + 3 > size) {
        say(m, "input buffer too short [sz=%d]\n", static_cast<int>(size));
        trace_sys(&g_logh, 1, 336, "mlname=%s input buffer too short [sz=%d]", m->mlname,
                  static_cast<int>(size));
        return -1;
    }
    memcpy(buf, enc, el);
    memcpy(buf + el, "\r\n", 3);
    return 0;
}

// Reduces a From value to its address, in place: "List <x>" <a@b> (work) gives a@b, since the
// comment goes first and a '<' inside quotes does not count. Without angle brackets the text left
// after removing comments is the result. Text over 4096 characters is returned unchanged.
char *make_owner_string(char *text)
{
    size_t len = strlen(text);
    if (len > 4096) {
        trace_sys(&g_logh, 3, 337, "buffer too short [make_owner_string]");
        return text;
    }
    auto trim = [](std::string &s) {
        size_t b = 0;
        while (b < s.size() && blank(s[b]))
            b++;
        size_t e = s.size();
        while (e > b && strchr(" \t\r\n", s[e - 1]) != nullptr)
            e--;
        s = s.substr(b, e - b);
    };
    std::string s(text, len);
    trim(s);
    std::string t;
    // Parentheses inside quotes are part of the name and are kept; outside they open a comment,
    // and depth follows nested ones.
    bool quoted = false;
    int depth = 0;
    for (size_t i = 0; i < s.size(); i++) {
        char c = s[i];
        if (depth > 0) {
            if (c == '(')
                depth++;
            else if (c == ')' && (i == 0 || s[i - 1] != '/'))
                depth--;
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == '(' && !quoted) {
            depth = 1;
            continue;
        }
        t += c;
    }
    trim(t);
    quoted = false;
    size_t lt = std::string::npos;
    for (size_t i = 0; i < t.size(); i++) {
        if (t[i] == '"')
            quoted = !quoted;
        else if (t[i] == '<' && !quoted) {
            lt = i;
            break;
        }
    }
    if (lt != std::string::npos) {
        size_t gt = t.find('>', lt + 1);
        // Without a closing '>' the text stays whole.
        if (gt != std::string::npos)
            t = t.substr(lt + 1, gt - lt - 1);
    }
    // The address becomes a recipient and a header value of replies: no
    // control characters.
    ml_clean_text(text, t.c_str(), len + 1, 0);
    return text;
}

} // extern "C"
