/*
 * mlpost.cpp - the posting pipeline of listproc.so.
 *
 * One pass over the message file writes the posting as the list sends it
 * into the journal work file jnl/j.<pid>: the filtered header, the list
 * headers, the rewritten Subject, the banners and the body.  A posting is
 * then refused with a notice, or counted for the digest, archived under
 * its number and handed to the queue once with the list's `active` file as
 * recipients.  The list lock stays held until the queue has taken the
 * posting, so that no change of `active` can meet the queue reading it;
 * holding it, a posting first removes what killed postings left in jnl/
 * and the archive.
 */
#include "mlpost.h"
#include "lpframe.h"
#include "mlctl.h"
#include "mlfile.h"
#include "mlheader.h"
#include "mlmbx.h"
#include "mlreply.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One less than 4096, because next() puts a NUL after the piece; the caller's buffer therefore
// needs line_max + 1 bytes.
constexpr size_t line_max = 4095;      // one read piece
// The limit counts the line feed, so 1023 characters and a line feed still pass, and one byte more
// fails the posting with 509.
constexpr size_t header_line_max = 1024;

/* Reads the message in pieces of at most line_max bytes that end at a line
 * feed; the length is kept, so NUL bytes of a body are copied too. */
struct line_reader {
    explicit line_reader(FILE *f) : fp(f) {}
    FILE *fp;
    char buf[8192];
    // The unread bytes are buf[off] up to buf[len - 1]; off == len means the buffer is used up.
    size_t off = 0, len = 0;
    bool eof = false;

    /* 1 a piece, 0 the end, -1 a read error. */
    int next(char *out, size_t &n)
    {
        // A piece can be put together from several reads. A line of 5000 bytes comes out as 4095
        // bytes without a line feed and then the remaining 905.
        n = 0;
        for (;;) {
            if (off == len) {
                // A last line without a line feed is still returned as a piece; the call after it
                // finds n at 0 and reports the end.
                if (eof)
                    return n > 0 ? 1 : 0;
                len = fread(buf, 1, sizeof buf, fp);
                off = 0;
                if (len == 0) {
                    // fread returns 0 both at the end and on an error, so ferror must decide. On
                    // an error the part of the line already collected is not reported.
                    if (ferror(fp))
                        return -1;
                    eof = true;
                    continue;
                }
            }
            size_t take = len - off;
            // Keeps the copy inside the room left in the piece: with 4000 bytes already in out, at
            // most 95 more are taken.
            if (take > line_max - n)
                take = line_max - n;
            const void *lf = memchr(buf + off, '\n', take);
            if (lf != nullptr)
                take = static_cast<size_t>(static_cast<const char *>(lf) - (buf + off)) + 1;
            memcpy(out + n, buf + off, take);
            off += take;
            n += take;
            out[n] = '\0';
            // Neither condition holds when the buffer ran dry in the middle of a line; the loop
            // then refills it and appends to the same piece.
            if (lf != nullptr || n == line_max)
                return 1;
        }
    }
};

// Closes the message file on the early returns of ml_run. Whoever closes fp by hand must set it to
// null, or it would be closed twice.
struct file_closer {
    FILE *fp = nullptr;
    ~file_closer()
    {
        if (fp != nullptr)
            fclose(fp);
    }
};

const char *errtext()
{
    return strerror(errno);
}

/* A failed write of the journal: a full disk defers the message, another
 * error writes the fputs line of the site. */
int write_failed(MCT *m, int code, const char *path, int logno, const char *what)
{
    // Saved first, as the calls below may change errno; it is put back before trace_sys, whose %m
    // prints it.
    int e = errno;
    if (e == ENOSPC) {
        tmperr_put(m);
    } else if (code == 520) {
        ml_err(0, "520 fputs [ml=%s fn=%s %s %03d\n", m->mlname, path, strerror(e), m->threadno);
    } else {
        ml_err(0, "%d fputs [ml=%s] fn=%s %s %03d\n", code, m->mlname, path, strerror(e),
               m->threadno);
    }
    errno = e;
    trace_sys(&g_logh, 1, logno, "mlname=%s listproc %s error %m [%s]", m->mlname, what, path);
    // A fixed -1 lets the callers return the result of this function directly.
    return -1;
}

// True means that stdio took all bytes, not that they are on disk. A full disk may show up only at
// the flush in close_journal, so that result must be checked too.
bool put(MCT *m, const char *data, size_t len)
{
    return fwrite(data, 1, len, m->jnlfp) == len;
}

/* Flushes the journal to disk and closes it. */
bool close_journal(MCT *m)
{
    FILE *fp = m->jnlfp;
    // Cleared before the close, so that m never points to a stream that fclose has released,
    // whatever the outcome.
    m->jnlfp = nullptr;
    // The order matters: fsync covers only what fflush has already passed to the kernel.
    bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0;
    int e = errno;
    // The stream is closed even after a failed flush, but the first error wins: errno from fclose
    // counts only if flush and sync succeeded. write_failed needs it to recognise a full disk.
    if (fclose(fp) != 0 && ok) {
        ok = false;
        e = errno;
    }
    errno = e;
    return ok;
}

/* Content-Transfer-Encoding of the author's header: a body in base64 or
 * quoted-printable gets no banners (raw lines would corrupt it). */
struct transfer_encoding {
    // True while the last field seen is Content-Transfer-Encoding, so that a folded value is found
    // too: the name on one line and " base64" on the next.
    bool in = false;
    bool encoded = false;
    void line(const char *l)
    {
        const char *v;
        if (l[0] == ' ' || l[0] == '\t') {
            if (!in)
                return;
            v = l;
        } else {
            in = strncasecmp(l, "Content-Transfer-Encoding:", 26) == 0;
            if (!in)
                return;
            // 26 is the length of the field name with its colon, the same number strncasecmp
            // compared above.
            v = l + 26;
        }
        while (*v == ' ' || *v == '\t')
            v++;
        // Only the start of the value is compared, without regard to case, so a line end or other
        // text after it does no harm. Once set, encoded stays set for the message.
        if (strncasecmp(v, "base64", 6) == 0 || strncasecmp(v, "quoted-printable", 16) == 0)
            encoded = true;
    }
};

/* The steps at the blank line that ends the header. */
int header_end(MCT *m, const char *line, size_t len, const char *jnl, bool encoded)
{
    // Checked again with the whole header processed; ml_run also checks earlier, when header_proc
    // returns 2.
    if (loop_mail(m) != 0) {
        trace_sys(&g_logh, 1, 383, "loop detected (X-ML-Name: %s)", m->xmlname);
        ml_err(0, "510 loop detected (X-ML-Name: %s) %03d\n", m->xmlname, m->threadno);
        return -1;
    }
    // Must come before mail_access, which looks up m->owner. deny later uses the same string as
    // the recipient of the notice.
    make_owner_string(m->owner);
    // 1 means an entry was found, 0 none, -1 a failed lookup. A 0 is no error here; ml_run decides
    // on it after the whole message is read.
    m->sender = mail_access(m);
    if (m->sender < 0) {
        trace_sys(&g_logh, 1, 384, "mlname=%s mail_access fail %s", m->mlname, m->owner);
        ml_err(1, "511 mail_access fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    trace_sys(&g_logh, 11, 385, "mlname=%s mail access status %d %s", m->mlname, m->sender,
              m->owner);
    // Has to happen before insert_banner_t below and insert_banner_b in ml_run, since this is what
    // tells them of an encoded body.
    if (encoded)
        m->contype = 0;
    char buf[4096] = "";
    if (header_add(buf, sizeof buf, m) != 0) {
        trace_sys(&g_logh, 1, 386, "mlname=%s  add header fail", m->mlname);
        ml_err(0, "512 add header fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    if (!put(m, buf, strlen(buf)))
        return write_failed(m, 513, jnl, 387, "fputs1");
    // Emptied so that the text of header_add, already written, does not go out a second time when
    // header_add2 adds nothing.
    buf[0] = '\0';
    if (header_add2(buf, sizeof buf, m) != 0) {
        trace_sys(&g_logh, 1, 386, "mlname=%s  add header fail", m->mlname);
        ml_err(0, "512 add header fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    if (buf[0] != '\0' && !put(m, buf, strlen(buf)))
        return write_failed(m, 513, jnl, 387, "fputs1");
    if (header_sub(buf, sizeof buf, m) != 0) {
        trace_sys(&g_logh, 1, 388, "mlname=%s add header (subject) fail", m->mlname);
        ml_err(0, "514 add header (subject) fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    // header_sub runs whatever the setting, and its failure ends the posting; only the writing of
    // its text depends on subject being 0.
    if (m->loc_mlit.subject == 0 && !put(m, buf, strlen(buf)))
        return write_failed(m, 515, jnl, 389, "fputs2");
    // The blank line goes out after the added headers because it closes the header; what
    // insert_banner_t adds next already belongs to the body.
    if (!put(m, line, len))
        return write_failed(m, 516, jnl, 390, "fputs3");
    if (insert_banner_t(m) != 0) {
        trace_sys(&g_logh, 1, 391, "mlname=%s insert banner(top) fail", m->mlname);
        ml_err(1, "517 insert banner(top) fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    return 0;
}

// Serves as the envelope sender of everything ml_mailfile queues, and as the recipient of a notice
// in deny when the author's address cannot be used.
std::string owner_address(const MCT *m)
{
    return std::string("owner-") + m->mlname + "@" + m->domain;
}

/* The refusal or size notice to the author. */
int deny(MCT *m, const char *reason)
{
    // reason is empty when the author has no access, and holds the size text when the message is
    // too large.
    if (create_mldeny(m, reason) != 0) {
        trace_sys(&g_logh, 1, 406, "mlname=%s create mldeny fail", m->mlname);
        ml_err(1, "530 create mldeny fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    char path[1024];
    ml_workpath(m, "mldeny", path, sizeof path);
    // An address the notice cannot carry goes to the list's owner.
    std::string rcpt = m->owner[0] != '\0' && strlen(m->owner) < 1024 ? m->owner
                                                                       : owner_address(m);
    // ml_mailfile returns 0 for failure and 1 for success, the reverse of most functions here.
    if (ml_mailfile(m, path, rcpt.c_str(), nullptr) == 0) {
        trace_sys(&g_logh, 1, 407, "mlname=%s listproc mailfile1 fail", m->mlname);
        ml_err(1, "531  mailfile fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    unlink(path);
    trace_sys(&g_logh, 5, 408, "Distribution Denied Log: %s %s", m->mlname, m->owner);
    // A refusal that was sent counts as success for ml_run; the posting itself is neither archived
    // nor queued.
    return 0;
}

/* Journal work files of postings killed while they held the list lock
 * (jnl/j.<pid> before the hand-over, jnl/<number> during it): with the
 * lock held here nobody owns them any more.  Where there were any, the
 * archive may hold such a posting's message file outside its index too. */
void sweep_leftovers(MCT *m)
{
    char dir[1024];
    // Nothing here is reported to the caller: a sweep that cannot run does not stop the posting.
    if (ml_ctlpath(m, "jnl", dir, sizeof dir) != 0)
        return;
    DIR *d = opendir(dir);
    if (d == nullptr)
        return;
    int gone = 0;
    while (dirent *e = readdir(d)) {
        // Dropping the prefix lets one test cover both forms: "j.4711" is tested as "4711" and
        // "17" as it stands. Names that ml_number_name does not accept are left alone.
        const char *n = strncmp(e->d_name, "j.", 2) == 0 ? e->d_name + 2 : e->d_name;
        uint32_t number;
        if (ml_number_name(n, &number) && unlinkat(dirfd(d), e->d_name, 0) == 0)
            gone++;
    }
    closedir(d);
    // The archive is swept only if this directory held a leftover.
    if (gone == 0)
        return;
    int files = ml_sweep_archive(m);
    trace_sys(&g_logh, 5, 415, "mlname=%s leftovers of killed postings removed [jnl=%d,mbx=%d]",
              m->mlname, gone, files);
}

int distribute(MCT *m, const char *jnl)
{
    char path[1024];
    // The steps run in a fixed order: digest state, archive, new number, rename, queue. A failure
    // ends the chain, so a posting that could not be archived is never queued.
    if (ml_ctlpath(m, "dgtstat", path, sizeof path) != 0 || set_dstfile(m, path, m->newno) != 0) {
        trace_sys(&g_logh, 1, 409, "mlname=%s set dgtstat fail", m->mlname);
        ml_err(1, "532 set dgtstat fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    if (mlappend(m) != 0) {
        ml_err(1, "534 can't deliver mbox [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    // Raises the number before the file name is built from it: with newno at 41 here, the journal
    // becomes jnl/42.
    update_newno(m);
    char numbered[1024], rel[32];
    snprintf(rel, sizeof rel, "jnl/%u", m->newno);
    // Both names lie in jnl/, so the rename moves the finished file without copying it. ml_run has
    // closed and synced the journal by now.
    if (ml_ctlpath(m, rel, numbered, sizeof numbered) != 0 || rename(jnl, numbered) != 0) {
        trace_sys(&g_logh, 1, 410, "mlname=%s can't move %m [%s %s]", m->mlname, jnl, numbered);
        ml_err(1, "536 can't move [ml=%s] %s [%s %s] %03d\n", m->mlname, errtext(), jnl, numbered,
               m->threadno);
        return -1;
    }
    // Without an `active` file there is nobody to send to. The posting stays archived and counts
    // as done; only the journal is removed.
    if (notexist_active(m)) {
        unlink(numbered);
        return 0;
    }
    char active[1024];
    ml_ctlpath(m, "active", active, sizeof active);
    // No single recipient is given; the queue takes the recipients from the `active` file.
    if (ml_mailfile(m, numbered, nullptr, active) == 0) {
        trace_sys(&g_logh, 1, 413, "mlname=%s listproc mailfile2 fail", m->mlname);
        ml_err(1, "537 mailfile fail (ex_tempfail) [ml=%s] %03d\n", m->mlname, m->threadno);
        setrc_tempfail();
        // The numbered journal stays behind on this path; sweep_leftovers removes such files at a
        // later posting.
        return -1;
    }
    unlink(numbered);
    return 0;
}

} // namespace

extern "C" {

// Stores the error text for the caller of the filter. With keep set, an earlier message stays, so
// the text of the function that failed first survives the general one of its callers; with keep 0
// the new text replaces it. Too long a text is cut at SMAPI_ERRBUF_SIZE, and without a task block
// or buffer it is dropped.
void ml_err(int keep, const char *fmt, ...)
{
    TCB *t = tcbget();
    if (t == nullptr || t->ecbp == nullptr || t->ecbp->errbuf == nullptr)
        return;
    if (keep && t->ecbp->errbuf[0] != '\0')
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t->ecbp->errbuf, SMAPI_ERRBUF_SIZE, fmt, ap);
    va_end(ap);
}

// Queues the file at path for either the one address rcpt or the addresses in rcptfile, with the
// list's owner address as sender. Returns 1 on success and 0 on failure.
int ml_mailfile(MCT *m, const char *path, const char *rcpt, const char *rcptfile)
{
    TCB *t = tcbget();
    std::string sender = owner_address(m);
    // A writable copy, because the recipient array holds plain char pointers; it must live until
    // mailfile returns.
    std::string to = rcpt != nullptr ? rcpt : "";
    char *rcpts[2] = {to.data(), nullptr};
    char qname[SMAPI_QNAME_SIZE] = "";
    if (m->mailfile(path, sender.c_str(), rcpt != nullptr ? rcpts : nullptr, rcptfile, qname) == 0)
        return 0;
    // Keeps the queue name in the task block. If the copy fails, mlqid stays as it was and the
    // result is still success, since the mail is already queued.
    if (t != nullptr && qname[0] != '\0') {
        if (char *q = t->ecbp->Strdup(qname))
            t->mlqid = q;
    }
    return 1;
}

int get_newno(MCT *m)
{
    if (mbxnewno(m) != 0) {
        trace_sys(&g_logh, 1, 360, "mlname=%s get_newno mbx_newno error", m->mlname);
        return -1;
    }
    return 0;
}

// Changes the number in memory only; nothing is written to disk here.
int update_newno(MCT *m)
{
    m->newno++;
    return 0;
}

// Returns 1 if get_grant finds a line for m->owner, 0 if the line comes back empty, -1 if the
// lookup fails. m->owner must be set before the call.
int mail_access(MCT *m)
{
    char line[4096];
    if (get_grant(m, m->owner, line) != 0) {
        trace_sys(&g_logh, 1, 367, "mlname=%s mail_access get_grant fail", m->mlname);
        return -1;
    }
    return line[0] != '\0' ? 1 : 0;
}

// Same results as mail_access, but the line comes from get_member.
int mail_access2(MCT *m)
{
    char line[4096];
    if (get_member(m, m->owner, line) != 0) {
        trace_sys(&g_logh, 1, 368, "mlname=%s mail_access2 get_member fail", m->mlname);
        return -1;
    }
    return line[0] != '\0' ? 1 : 0;
}

// Runs one message through the list: 0 when it was posted, refused with a notice or handled as a
// command, -1 on failure. The status goes from ML_ST_HEADER to ML_ST_HEADEREND at the blank line,
// then to ML_ST_BODY or ML_ST_COMMAND. Access and size are decided only after the whole message is
// read.
int ml_run(MCT *m)
{
    TCB *t = tcbget();
    const int pid = m->threadno;
    if (check_directory(m) != 0) {
        trace_sys(&g_logh, 1, 375, "mlname=%s check directory fail", m->mlname);
        ml_err(1, "503 check directory fail [ml=%s] %s %03d\n", m->mlname, errtext(), pid);
        return -1;
    }
    // Must run before this process creates its own jnl/j.<pid>, whose name has the form that the
    // sweep removes.
    sweep_leftovers(m);
    if (get_newno(m) != 0) {
        trace_sys(&g_logh, 1, 377, "mlname=%s get_newno fail", m->mlname);
        ml_err(1, "505 get_newid fail [ml=%s] %s %03d\n ", m->mlname, errtext(), pid);
        return -1;
    }
    const MLIT &l = m->loc_mlit;
    trace_sys(&g_logh, 11, 378, "ml.ini name=%s 0x%x %x %d %d %d %d %d %s %d %d %d", m->mlname,
              l.command, l.visitor, l.subject, l.maxsmry, l.vstrml, l.replytoedit, l.confirm,
              l.replyto, l.precedence, l.journal, l.maxmsgsize);

    const char *rfc822 = t->ecbp->rfc822 != nullptr ? t->ecbp->rfc822 : "";
    char reason[64] = "";
    // A message over the limit is only noted here. The notice needs the author's address, which
    // header_end builds, so the refusal waits until the end.
    if (ml_maxmsgsize == 1 && l.maxmsgsize != 0) {
        struct stat st;
        // The limit is in units of 1024 bytes: with maxmsgsize 100, a file of 102400 bytes passes
        // and one of 102401 is refused. The wide type keeps the product from overflowing.
        if (stat(rfc822, &st) == 0 &&
            static_cast<long long>(st.st_size) > static_cast<long long>(l.maxmsgsize) * 1024) {
            trace_sys(&g_logh, 1, 414, "mlname=%s Max message size over (%dKB)", m->mlname,
                      l.maxmsgsize);
            ml_err(1, "538 Max message size over (%dKB) [ml=%s] %03d\n", l.maxmsgsize, m->mlname,
                   pid);
            snprintf(reason, sizeof reason, "Max message size over (%dKB)", l.maxmsgsize);
        }
    }

    char jnl[1024], rel[32];
    snprintf(rel, sizeof rel, "jnl/j.%d", static_cast<int>(getpid()));
    int fd = ml_ctlpath(m, rel, jnl, sizeof jnl) == 0
                 ? open(jnl, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660)
                 : -1;
    // From here the stream owns the descriptor, and close_journal closes both.
    m->jnlfp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (m->jnlfp == nullptr) {
        // A failed fdopen leaves the descriptor open, so it is closed by hand.
        if (fd >= 0)
            close(fd);
        trace_sys(&g_logh, 1, 379, "mlname=%s f_open jnl fail %m [fn=%s]", m->mlname, jnl);
        ml_err(1, "506 f_open fail [ml=%s] fn=%s %s %03d\n", m->mlname, jnl, errtext(), pid);
        return -1;
    }
    m->status = ML_ST_HEADER;
    m->flag |= MCT_FIRSTLINE;
    // Starts with six bits set and clears one for each setting below; with both in force, 0x3f
    // becomes 0x2d.
    m->addheadflag = 0x3f;
    if (add_resent_header)
        m->addheadflag &= ~0x2;
    if (l.replytoedit == 2)
        m->addheadflag &= ~0x10;
    // The starting value; header_end sets it to 0 for an encoded body.
    m->contype = 1;

    file_closer msg;
    msg.fp = fopen(rfc822, "r");
    if (msg.fp == nullptr) {
        trace_sys(&g_logh, 1, 381, "mlname=%s fopen rfc822 error %m", m->mlname);
        ml_err(1, "508 fopen [ml=%s] fn=%s %s %03d\n", m->mlname, rfc822, errtext(), pid);
        return -1;
    }

    line_reader in(msg.fp);
    char line[line_max + 1];
    size_t len;
    int r;
    transfer_encoding cte;
    while ((r = in.next(line, len)) == 1) {
        switch (m->status) {
        case ML_ST_HEADER:
            if (len > header_line_max) {
                trace_sys(&g_logh, 1, 382, "mlname=%s char/line too long (header) [sl=%d]\n",
                          m->mlname, static_cast<int>(len));
                ml_err(0, "509 char/line too long (header) [ml=%s] strlen=%d %03d\n", m->mlname,
                       static_cast<int>(len), pid);
                return -1;
            }
            // Accepts a bare line feed as well as a carriage return before it; a line that starts
            // with NUL also ends the header.
            if (line[0] == '\n' || line[0] == '\r' || line[0] == '\0') {
                m->status = ML_ST_HEADEREND;
                if (header_end(m, line, len, jnl, cte.encoded) != 0)
                    return -1;
                break;
            }
            // Looks at the line before header_proc is given the same buffer.
            cte.line(line);
            switch (header_proc(line, m)) {
            case -1:
                trace_sys(&g_logh, 1, 392, "mlname=%s header procedure fail", m->mlname);
                ml_err(1, "518 header procedure fail [ml=%s] %03d\n", m->mlname, pid);
                return -1;
            // The line is left out of the posting.
            case 1:
                break;
            // The loop is checked at once here, before the rest of the header is read; if there is
            // none, the line is written like any other.
            case 2:
                if (loop_mail(m) != 0) {
                    trace_sys(&g_logh, 1, 383, "loop detected (X-ML-Name: %s)", m->xmlname);
                    ml_err(0, "510 loop detected (X-ML-Name: %s) %03d\n", m->xmlname, pid);
                    return -1;
                }
                [[fallthrough]];
            default:
                // Measured again instead of using len, so that the length fits the text as
                // header_proc leaves it.
                if (!put(m, line, strlen(line)))
                    return write_failed(m, 519, jnl, 393, "fputs4");
                break;
            }
            break;
        case ML_ST_HEADEREND:
            // Tested at the first piece after the header, and again while only blank lines have
            // come. The piece that switches the status is itself handed to command_line, so no
            // command line is lost.
            if (m->flag & MCT_COMMAND) {
                m->status = ML_ST_COMMAND;
                if (command_line(m, line, len) != 1)
                    return -1;
                break;
            }
            {
                const char *p = line;
                while (*p == ' ' || *p == '\t')
                    p++;
                // Blank lines leave the status at ML_ST_HEADEREND, and the first piece with text
                // switches it to ML_ST_BODY. The bound on p keeps the closing NUL of a piece of
                // spaces from counting as text.
                if (*p != '\r' && *p != '\n' && p < line + len)
                    m->status = ML_ST_BODY;
            }
            if (!put(m, line, len))
                return write_failed(m, 520, jnl, 394, "fputs5");
            break;
        case ML_ST_COMMAND:
            if (command_line(m, line, len) != 1)
                return -1;
            break;
        default:
            if (!put(m, line, len))
                return write_failed(m, 520, jnl, 394, "fputs5");
            break;
        }
        // Reached after each piece that did not end the run, so the flag is set only during the
        // first one.
        m->flag &= ~MCT_FIRSTLINE;
    }
    if (r < 0) {
        trace_sys(&g_logh, 1, 400, "mlname=%s listproc fgets7 error %m", m->mlname);
        ml_err(0, "525 fgets [ml=%s] %s %03d\n", m->mlname, errtext(), pid);
        return -1;
    }
    fclose(msg.fp);
    // Tells file_closer that the file is already closed.
    msg.fp = nullptr;

    // Has to come before close_journal, which gives up m->jnlfp.
    if (insert_banner_b(m) != 0) {
        trace_sys(&g_logh, 1, 401, "mlname=%s insert banner(bottom) fail", m->mlname);
        ml_err(1, "526 insert banner(bottom) fail [ml=%s] %03d\n", m->mlname, pid);
        return -1;
    }
    if (!close_journal(m))
        return write_failed(m, 520, jnl, 394, "fputs5");
    // Still in the header state means that no blank line ever came, as with an empty file;
    // header_end has not run, so there is no sender to judge.
    if (m->status == ML_ST_HEADER) {
        trace_sys(&g_logh, 1, 404, "mlname=%s input error (no text)", m->mlname);
        ml_err(0, "528 input error (no text) [ml=%s] %03d\n", m->mlname, pid);
        return -1;
    }
    // Commands leave here, before the access and size refusals below, which therefore apply to
    // postings only.
    if (m->flag & MCT_COMMAND)
        return command_end(m);

    // Tested before the size, so an author without access gets the notice with the empty reason
    // even if the message is also too large.
    if (l.vstrml == 0 && m->sender == 0)
        return deny(m, "");
    if (reason[0] != '\0')
        return deny(m, reason);
    return distribute(m, jnl);
}

} // extern "C"
