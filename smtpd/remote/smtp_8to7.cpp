/*
 * smtp_8to7.cpp - the message text inside DATA: the line-start writer and
 * the conversion of 8-bit parts to base64 for servers without 8BITMIME.
 *
 * Runs on a delivery thread inside smtp_snd_data.  Reads the prepared
 * message (#rfc822 of the work folder) by position, part by part, along the
 * MIME tree that getmime builds in the thread's arena, and writes to the
 * connection's stream.
 */
#include "smtp_data.h"

#include "codec.h"

#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Only groups the scan for 8-bit bytes; its result does not depend on this size.
constexpr int SCAN_PIECE = 512;
constexpr int B64_IN = 57;      // input bytes of one 76-character line

bool contains_nocase(const std::string &s, const char *what)
{
    return strcasestr(s.c_str(), what) != nullptr;
}

// Reads n bytes at off; false when the position cannot be set or the file
// is shorter.
bool read_at(FILE *fp, long off, size_t n, std::string &out, int msgno)
{
    // A length of 0 succeeds with an empty string, so a part without a body is no error.
    if (fseek(fp, off, SEEK_SET) != 0) {
        trace(&g_svclogh, 1, msgno, "%s: seek %m", smtp_qname());
        return false;
    }
    out.resize(n);
    return fread(out.data(), 1, n, fp) == n;
}

// Makes the text 7-bit by dropping the high bit, not by encoding: 0xE9 becomes 0x69.
void clear_top_bits(std::string &s)
{
    for (char &c : s)
        c = char(static_cast<unsigned char>(c) & 0x7f);
}

// Sends a part without subparts. Its encoding header is held back while the other header lines go
// out, because its final name and value depend on the scan of the body.
bool send_leaf(smtp_data_writer &w, FILE *msg, const Mimex *mp)
{
    std::string head, body;
    if (!read_at(msg, mp->offset, mp->header_size, head, 336) ||
        !read_at(msg, long(mp->offset) + mp->header_size, mp->body_size, body, 338))
        return false;
    std::string cte;
    bool had_cte = false, in_cte = false;
    size_t pos = 0;
    while (pos < head.size()) {
        size_t nl = head.find('\n', pos);
        size_t end = nl == std::string::npos ? head.size() : nl + 1;
        std::string line = head.substr(pos, end - pos);
        pos = end;
        // The blank line is not sent here; it follows later, after the encoding lines, which must
        // still belong to the header.
        if (line == "\r\n" || line == "\n")
            break;
        // Folded lines of the held-back header join its value. Those of other headers fall through
        // and are sent.
        if (in_cte && (line[0] == ' ' || line[0] == '\t')) {
            cte += line;
            continue;
        }
        in_cte = strncasecmp(line.c_str(), "Content-Transfer-Encoding:", 26) == 0;
        if (in_cte) {
            had_cte = true;
            // Assigned, not appended: if the header occurs twice, the last one counts.
            cte = line.substr(26);
            continue;
        }
        clear_top_bits(line);
        w.put(line.data(), line.size());
    }
    // The value without its folding and surrounding blanks.
    std::string value;
    for (char c : cte)
        if (c != '\r' && c != '\n')
            value += c;
    // For a value of blanks only, this erases everything, and the next line then finds npos, whose
    // increment wraps to 0, leaving the string empty.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    // Parts declared with one of these encodings are not scanned and never converted. Others, such
    // as 8bit or no declaration, are converted if a single body byte is 0x80 or above.
    bool known = contains_nocase(value, "7bit") || contains_nocase(value, "base64") ||
                 contains_nocase(value, "quoted-printable");
    bool convert = false;
    for (size_t i = 0; !known && !convert && i < body.size(); i += SCAN_PIECE)
        for (size_t k = i; k < body.size() && k < i + SCAN_PIECE && !convert; k++)
            convert = static_cast<unsigned char>(body[k]) >= 0x80;
    if (!convert) {
        if (had_cte)
            w.puts(("Content-Transfer-Encoding: " + value + "\r\n").c_str());
        w.puts("\r\n");
        clear_top_bits(body);
        w.put(body.data(), body.size());
        return true;
    }
    // The former value is kept under another name, so that the base64 line is the only encoding
    // header in force.
    if (had_cte)
        w.puts(("X-Content-Transfer-Encoding: " + value + "\r\n").c_str());
    w.puts("Content-Transfer-Encoding: base64\r\n");
    w.puts((std::string("X-MIME-Autoconverted: from 8bit to base64 by ") + g_hname + "\r\n").c_str());
    w.puts("\r\n");
    char line[128];
    // A body of 120 bytes is read as 57, 57 and 6 bytes and gives lines of 76, 76 and 8
    // characters. As 57 is a multiple of three, padding can occur only in the last line.
    for (size_t i = 0; i < body.size(); i += B64_IN) {
        unsigned n = unsigned(std::min<size_t>(B64_IN, body.size() - i));
        if (base64_encode2(body.data() + i, n, line, sizeof line) != 0)
            return false;
        w.puts(line);
        w.puts("\r\n");
    }
    w.puts("\r\n");
    return true;
}

// Walks the tree depth first and stops at the first failure, when earlier parts are already on the
// connection. Containers keep their header as stored; only leaves are converted.
bool send_part(smtp_data_writer &w, FILE *msg, const Mimex *mp)
{
    // A multipart without boundary or sections counts as a leaf and is sent as one piece.
    bool multipart = mp->bd != nullptr && mp->secn > 0;
    if (!mp->rfc822 && !multipart)
        return send_leaf(w, msg, mp);
    std::string head;
    if (!read_at(msg, mp->offset, mp->header_size, head, 336))
        return false;
    w.put(head.data(), head.size());
    if (mp->rfc822)
        return send_part(w, msg, mp->rfc822);
    // Boundary lines are written anew from bd, so text before the first or after the last section
    // is not sent.
    for (unsigned i = 0; i < mp->secn; i++) {
        w.puts((std::string("--") + mp->bd + "\r\n").c_str());
        if (!send_part(w, msg, mp->subsec[i]))
            return false;
    }
    w.puts((std::string("--") + mp->bd + "--\r\n").c_str());
    return true;
}

} // namespace

// Doubles a dot at the start of a line, so ".\r\n" goes out as "..\r\n" and cannot end DATA early.
// bol_ outlives the call, so a line may arrive in several pieces.
void smtp_data_writer::put(const char *p, size_t n)
{
    while (n > 0) {
        if (bol_) {
            // The first empty line ends the message header, so the marker becomes its last line.
            // It is written once.
            if (marker_ && (*p == '\r' || *p == '\n')) {
                nt_fputs("X-ovix: filterend\r\n", out_);
                marker_ = false;
            }
            if (*p == '.')
                nt_fputs(".", out_);
        }
        const char *nl = static_cast<const char *>(memchr(p, '\n', n));
        size_t k = nl ? size_t(nl - p) + 1 : n;
        bol_ = nl != nullptr;
        n -= k;
        // The stream's formatted writer stops at a NUL byte: send those alone.
        while (k > 0) {
            size_t run = strnlen(p, std::min<size_t>(k, NT_PRINTF_MAX));
            if (run == 0) {
                nt_fprintf(out_, "%c", 0);
                run = 1;
            } else
                nt_fprintf(out_, "%.*s", int(run), p);
            p += run;
            k -= run;
        }
    }
}

void smtp_data_writer::puts(const char *s)
{
    put(s, strlen(s));
}

void smtp_data_writer::end()
{
    // The closing dot must stand on a line of its own. It goes straight to the stream, as put
    // would double it.
    if (!bol_)
        nt_fputs("\r\n", out_);
    nt_fputs(".\r\n", out_);
    bol_ = true;
}

// Measures the header and body from rsize on, has getmime build the tree and sends it. With rsize
// 40, a blank line ending at offset 340 and a file of 1000 bytes, the header has 300 bytes and the
// body 660.
bool smtp_data_convert(smtp_data_writer &w, smtp_ct *ct, FILE *msg, long rsize)
{
    (void)ct;
    // Header and body sizes of the message after its first line.
    if (fseek(msg, rsize, SEEK_SET) != 0) {
        trace(&g_svclogh, 1, 336, "%s: seek %m", smtp_qname());
        return false;
    }
    long hsize = 0;
    char line[SMTP_DATA_PIECE];
    bool bol = true;
    bool found = false;
    while (fgets(line, sizeof line, msg)) {
        size_t n = strlen(line);
        hsize += long(n);
        // Lines longer than the buffer come in pieces; bol keeps a last piece of just a line break
        // from passing for the blank line.
        if (bol && (strcmp(line, "\r\n") == 0 || strcmp(line, "\n") == 0)) {
            found = true;
            break;
        }
        bol = line[n - 1] == '\n';
    }
    fseek(msg, 0, SEEK_END);
    long total = ftell(msg) - rsize;
    // Without a blank line everything counts as header and the body size is 0.
    if (!found)
        hsize = total;
    Mimex *mp = getmime(msg, unsigned(rsize), unsigned(hsize), unsigned(total - hsize));
    if (!mp)
        return false;
    bool ok = send_part(w, msg, mp);
    freemime(mp);
    return ok;
}

// Same conversion for a tree the caller has already built and still owns afterwards. Returns 1
// when all was written, else 0.
extern "C" int smtp_snd_8to7(smtp_ct *ct, FILE *msg, Mimex *mp)
{
    LPTCB tp = thr_tcb();
    smtp_data_writer w(ct->sio, tp && tp->filterend);
    return send_part(w, msg, mp) ? 1 : 0;
}
