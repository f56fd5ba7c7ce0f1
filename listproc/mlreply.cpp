/*
 * mlreply.cpp - command replies, digests, the notice of a refused posting
 * and the banners of list postings.
 *
 * Values from the author's mail (the address, the Message-Id) reach these
 * headers only after the header filter took their control characters out;
 * the MIME boundary also loses '"', which would end its quoted parameter.
 */
#include "mlreply.h"
#include "lpframe.h"
#include "mlcodec.h"
#include "mlctl.h"
#include "mlfile.h"
#include "mlheader.h"
#include "mlmbx.h"
#include "mlrange.h"

#include "dirlink.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* The host's reader of a file into the calling thread's memory. */
extern "C" char *disk2memory(int fd, unsigned offset, unsigned size);

namespace {

// Lines end in a bare LF here; put_help sends the text through ml_crlf before writing it.
const char str_help[] = "\nML Command\n\n# help\n# subscribe\n# unsubscribe\n# member\n# off\n"
                        "# on\n# digest\n# stat\n# summary\n# get ID\n";

/* The Message-Id as a boundary may carry it. */
std::string boundary_id(const MCT *m)
{
    char id[sizeof m->msgid];
    ml_clean_text(id, m->msgid, sizeof id, 1);
    return id;
}

// Formats one header piece into buf and returns buf, or nullptr when the text would be cut off, so
// a truncated header is not used. The string in what must contain "%s", where the list name is put
// in for the log; the attribute lets the compiler check fmt against its arguments.
char *piece(char *buf, size_t size, int msgno, const char *what, const MCT *m, const char *fmt,
            ...) __attribute__((format(printf, 6, 7)));
char *piece(char *buf, size_t size, int msgno, const char *what, const MCT *m, const char *fmt,
            ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = size > 0 ? vsnprintf(buf, size, fmt, ap) : -1;
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        std::string text = what;
        text.replace(text.find("%s"), 2, m->mlname);
        // The finished message goes through "%s", so a '%' in the list name is not taken for a
        // format.
        trace_sys(&g_logh, 1, msgno, "%s", text.c_str());
        return nullptr;
    }
    return buf;
}

bool put(FILE *fp, const std::string &s)
{
    return fwrite(s.data(), 1, s.size(), fp) == s.size();
}

/* Copies a file byte for byte; false on a read or write error. */
bool copy_file(FILE *out, const char *path, bool *opened)
{
    // A file that cannot be opened is reported through *opened and still returns true; false is
    // kept for errors once copying has begun.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    *opened = fd >= 0;
    if (fd < 0)
        return true;
    char buf[8192];
    ssize_t r;
    bool ok = true;
    while ((r = read(fd, buf, sizeof buf)) != 0) {
        if (r < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (fwrite(buf, 1, static_cast<size_t>(r), out) != static_cast<size_t>(r)) {
            ok = false;
            break;
        }
    }
    // close may change errno, and the callers log the cause of a failed copy with %m.
    int e = errno;
    close(fd);
    errno = e;
    return ok;
}

// Path of one archived message below the list's box. When the box path cannot be built the result
// is empty, and opening it then fails like a missing message.
std::string archived(const MCT *m, const char *number)
{
    char box[1024];
    if (ml_boxpath(m, box, sizeof box) != 0)
        return "";
    return std::string(box) + "/#msg/" + number;
}

// Closes the reply on early returns. The success path calls close itself, because buffered data
// may fail to reach the disk only at fclose and a destructor could not report that; clearing fp
// keeps the destructor from closing twice.
struct reply_file {
    FILE *fp = nullptr;
    ~reply_file()
    {
        if (fp != nullptr)
            fclose(fp);
    }
    int close()
    {
        int rc = fclose(fp);
        fp = nullptr;
        return rc;
    }
};

/* The text block of a reply: the header pieces and the reply text. */
bool reply_block(MCT *m, int kind, const char *arg, int type, std::string &block)
{
    char b[4096];
    // The special kinds lie outside the command table, so they get an empty word here and their
    // shown text from the lines below.
    const char *word = kind >= 0 && kind < ML_C_COUNT ? g_str_cmd[kind] : "";
    std::string shown = word;
    if (kind == ML_KIND_INVALID)
        shown = arg;
    else if (kind == ML_KIND_NOTHING)
        shown = "(nothing)";
    char sh[64];
    // Successful get and push replies alone are multipart, since they carry archived messages.
    // Their text block opens the first part, put_messages adds the others and the closing
    // delimiter, so this condition must agree with the switch in create_cmdrpy.
    bool mime = type == ML_RPY_OK && (kind == ML_C_GET || kind == ML_C_PUSH);
    if (type == ML_RPY_OK && kind == ML_C_PUSH) {
        if (make_dgtrpy_header(m, b, sizeof b) == nullptr)
            return false;
    } else if (make_cmdrpy_header(m, shown.c_str(), b, sizeof b) == nullptr) {
        return false;
    }
    block = b;
    if (mime) {
        if (make_cmdrpy_mimeheader(m, b, sizeof b) == nullptr)
            return false;
        block += b;
        if (make_cmdrpy_mimetext(m, b, sizeof b) == nullptr)
            return false;
        block += b;
    }
    std::string line = shown, outcome;
    switch (type) {
    case ML_RPY_OK:
        outcome = "Succeeded";
        if (kind == ML_C_GET || kind == ML_C_PUSH) {
            // The short form must fit 64 bytes with its terminator; otherwise the full number list
            // is shown. For "3 4 5" the reply names "3-5".
            const char *s = short_argstr(arg, sh, sizeof sh);
            line = kind == ML_C_PUSH ? s : std::string(word) + " " + s;
        } else if (kind == ML_C_SUMMARY) {
            line = std::string(word) + " " + arg;
        }
        break;
    case ML_RPY_INACTIVE:
        outcome = "Inactive Command";
        break;
    case ML_RPY_DENIED:
        outcome = "Denied Command";
        break;
    case ML_RPY_CONFIRM:
        // The mail repeats the command with the argument handed in, on a line starting with '#',
        // so the user can send that line back as it stands.
        outcome = std::string("Please send next command to confirm your ") + word +
                  " request.\r\n" +
                  (kind == ML_C_SUBSCRIBE ? "So, you can be added to MailingList."
                                          : "If confirmed, you are removed from MailingList.") +
                  "\r\n\r\n# " + word + " " + arg;
        break;
    default:
        // There is no failure form of a digest: the false return makes create_cmdrpy give up with
        // -1.
        if (kind == ML_C_PUSH)
            return false;
        if (kind == ML_KIND_INVALID) {
            outcome = "Invalid Command";
        } else if (kind == ML_KIND_NOTHING) {
            line = std::string(arg) + "(nothing)";
            outcome = "Not Found";
        } else {
            outcome = "Failed";
            if (kind == ML_C_SUMMARY || kind == ML_C_GET)
                line = std::string(word) + " " + arg;
        }
        break;
    }
    // The leading CR LF is the blank line that ends the mail header in a plain reply. In a
    // multipart reply the header has already ended, and it adds an empty line to the text part.
    if (type == ML_RPY_OK && kind == ML_C_PUSH)
        block += "\r\nDigest Mails:\r\n\r\n>>> " + line + "\r\n-\r\n";
    else
        block += "\r\nML Command Reply:\r\n\r\n>>> " + line + "\r\n" + outcome + "\r\n-\r\n";
    // The whole block is limited to 4095 bytes, so a long number list or argument can make the
    // reply fail even when its pieces were built.
    return block.size() <= 4095;
}

/* A list text file copied unchanged, with CR LF after it: 0 written, 1
 * when there is none, -1 on a write error. */
int put_list_text(MCT *m, FILE *fp, const char *name, const char *path)
{
    char file[1024];
    if (ml_ctlpath(m, name, file, sizeof file) != 0)
        return 1;
    char *text = file2memory(file);
    if (text == nullptr)
        return 1;
    // The text is handled as a C string, so copying stops at a zero byte. It comes from
    // file2memory and goes back through g_mlhooks.free on both outcomes.
    bool ok = put(fp, text) && put(fp, "\r\n");
    g_mlhooks.free(text);
    if (!ok) {
        trace_sys(&g_logh, 1, 213, "mlname=%s create_cmdrpy fputs3 error %m [%s]", m->mlname,
                  path);
        return -1;
    }
    return 0;
}

/* Welcome text of a subscribe reply: msg/welcome, else the directory's. */
int put_welcome(MCT *m, FILE *fp, const char *path)
{
    // 0 and -1 from put_list_text are final; 1 alone, no list text, leads on to the directory.
    if (int r = put_list_text(m, fp, "msg/welcome", path); r <= 0)
        return r;
    // The directory keeps up to 2047 bytes; all of it is sent.
    char text[2048 + 16];
    text[0] = '\0';
    unsigned long rc = zad_ml_welcomemsg_search(m->domain, m->mlname, text);
    // A missing directory entry is no error: jis stays empty and the reply gets just a line end.
    if (rc != 0 && rc != ZAD_NOTFOUND) {
        trace_sys(&g_logh, 1, 210, "zad_ml_welcomemsg_search  error %lu [%s]", rc, m->mlname);
        return -1;
    }
    std::string jis;
    if (rc == 0 && !ml_jis_text(text, jis)) {
        trace_sys(&g_logh, 1, 210, "zad_ml_welcomemsg_search  error %lu [%s]", rc, m->mlname);
        return -1;
    }
    if (!put(fp, jis + "\r\n")) {
        trace_sys(&g_logh, 1, 211, "mlname=%s create_cmdrpy fputs2 error %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

/* Help text: msg/help, else the directory's pages; the built-in text for a
 * reply of type 0 when neither has one. */
int put_help(MCT *m, FILE *fp, const char *path, int type)
{
    if (int r = put_list_text(m, fp, "msg/help", path); r <= 0)
        return r;
    bool any = false;
    long cursor = 0, more = 1;
    while (more == 1) {
        char page[520];
        // more is cleared before the call, so the loop goes on only when this search sets it to 1.
        // The cursor carries the position from page to page.
        more = 0;
        long before = cursor;
        unsigned long rc = zad_ml_helpmsg_search(m->domain, m->mlname, &cursor, page, &more);
        if (rc == ZAD_NOTFOUND)
            break;
        if (rc != 0) {
            trace_sys(&g_logh, 1, 212, "zad_ml_helpmsg_search  rval=%lx  mlname=%s domain=%s", rc,
                      m->mlname, m->domain);
            return -1;
        }
        std::string jis;
        if (!ml_jis_text(page, jis) || !put(fp, jis + "\r\n")) {
            trace_sys(&g_logh, 1, 213, "mlname=%s create_cmdrpy fputs3 error %m [%s]", m->mlname,
                      path);
            return -1;
        }
        any = true;
        // A page that did not move the cursor would come again.
        if (cursor == before)
            break;
    }
    // The built-in text is for an explicit help request. A failure reply without help pages stays
    // as the block left it and still counts as written.
    if (!any && type == ML_RPY_OK && !put(fp, ml_crlf(str_help))) {
        trace_sys(&g_logh, 1, 218, "mlname=%s create_cmdrpy fputs4 error %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

// Appends the member file line by line as it stands. f_recover has to succeed before the file is
// opened; a failure there ends the reply with -1 instead of sending a list of doubtful state.
int put_member(MCT *m, FILE *fp, const char *path)
{
    char file[1024];
    if (ml_ctlpath(m, "member", file, sizeof file) != 0 || f_recover(file) != 0) {
        trace_sys(&g_logh, 1, 219, "mlname=%s create_cmdrpy recover error %m [%s]", m->mlname,
                  file);
        return -1;
    }
    F_FILE *in = f_open(file, "r");
    if (in == nullptr) {
        trace_sys(&g_logh, 1, 220, "mlname=%s create_cmdrpy can't open information file %m [%s]",
                  m->mlname, file);
        return -1;
    }
    char line[4096];
    int rc = 0;
    while (Fgets(line, sizeof line, in) != nullptr) {
        // A write error stops the copy at once; read errors show up after the loop, as Fgets
        // returns null for both the end of the file and a failure.
        if (fputs(line, fp) < 0) {
            if (m->stdout != nullptr)
                fprintf(m->stdout, "fputs error %d [%s]\n", errno, path);
            trace_sys(&g_logh, 1, 221, "mlname=%s create_cmdrpy fputs error %m [%s]", m->mlname,
                      path);
            rc = -1;
            break;
        }
    }
    if (rc == 0 && Ferror(in) != 0) {
        if (m->stdout != nullptr)
            fprintf(m->stdout, "fgets error %d [%s]\n", errno, file);
        trace_sys(&g_logh, 1, 222, "mlname=%s create_cmdrpy fgets1 error %m [%s]", m->mlname, file);
        rc = -1;
    }
    close(in->hfile);
    Fclose(in);
    return rc;
}

/* One archived message a part, then the closing delimiter. */
int put_messages(MCT *m, FILE *fp, const char *numbers, const char *path)
{
    char b[4096];
    std::string list = numbers;
    size_t p = 0;
    while (p < list.size()) {
        size_t q = list.find(' ', p);
        std::string no = list.substr(p, q == std::string::npos ? std::string::npos : q - p);
        p = q == std::string::npos ? list.size() : q + 1;
        // Doubled blanks in the list give empty pieces, which must not open a part.
        if (no.empty())
            continue;
        // The part header goes out before the message file is opened, so a message whose file
        // cannot be opened leaves an empty part and the reply goes on.
        if (make_cmdrpy_mimemail(m, b, sizeof b) == nullptr)
            return -1;
        if (!put(fp, b)) {
            trace_sys(&g_logh, 1, 229, "mlname=%s create_cmdrpy fputs6 error %m [%s]", m->mlname,
                      path);
            return -1;
        }
        bool opened;
        std::string msg = archived(m, no.c_str());
        if (!copy_file(fp, msg.c_str(), &opened)) {
            // copy_file returns false for both directions. The output stream's error flag tells
            // them apart: if it is clear, reading failed, and the log names the message instead of
            // the reply file.
            bool read_err = ferror(fp) == 0;
            trace_sys(&g_logh, 1, read_err ? 231 : 230,
                      read_err ? "mlname=%s create_cmdrpy fgets3 error %m [%s]"
                               : "mlname=%s create_cmdrpy fputs7 error %m [%s]",
                      m->mlname, read_err ? msg.c_str() : path);
            return -1;
        }
    }
    if (make_cmdrpy_mimeperiod(m, b, sizeof b) == nullptr)
        return -1;
    if (!put(fp, b)) {
        trace_sys(&g_logh, 1, 232, "mlname=%s create_cmdrpy fputs8 error %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

/* The summary lines; 1 when the argument cannot be read. */
int put_summary(MCT *m, FILE *fp, const char *arg, const char *path)
{
    char given[4096];
    const char *a = arg;
    while (*a == ' ' || *a == '\t')
        a++;
    // Without an argument the newest entries are asked for: a maxsmry of 20 makes the argument
    // "last:20".
    if (*a == '\0') {
        snprintf(given, sizeof given, "last:%d", m->loc_mlit.maxsmry);
        a = given;
    }
    long first, last;
    // first and last are positions in the index, not message numbers; the loop below turns each
    // position into its number through uid.
    if (summconv_argstr(a, m->folp, &first, &last) != 0) {
        trace_sys(&g_logh, 1, 223, "mlname=%s create_cmdrpy summcov_argstr fail[str=%s]",
                  m->mlname, a);
        return 1;
    }
    folder *f = m->folp;
    long count = static_cast<long>(f->idx[0].hsize);
    auto *s = static_cast<SUMMT *>(g_mlhooks.alloc(sizeof(SUMMT)));
    if (s == nullptr)
        return -1;
    int rc = 0;
    // Position 0 is the index's head, so the walk starts at 1 at the earliest, and count bounds it
    // at the top. Errors leave the loop by break instead of return, so that s is freed below.
    for (long pos = first < 1 ? 1 : first; pos <= last && pos < count && rc == 0; pos++) {
        uint32_t no = f->idx[pos].uid;
        char num[16];
        snprintf(num, sizeof num, "%u", no);
        std::string msg = archived(m, num);
        F_FILE *in = f_open(msg.c_str(), "r");
        // An index entry without a readable file gives no summary line and does not fail the
        // reply.
        if (in == nullptr)
            continue;
        memset(s, 0, sizeof *s);
        // The archived message's subject is gathered in m itself, so the subject state is cleared
        // for each message. The subject of the command mail is lost here; code running later in
        // the call must not rely on it.
        m->subject[0] = '\0';
        m->flag &= ~MCT_SUBJECT;
        m->preheader = 0;
        char line[4096];
        int cur = -1;   // 0 Date, 1 From, 2 Subject
        static const char *const str_subhead[] = {"Date: ", "From: ", "Subject: "};
        while (Fgets(line, sizeof line, in) != nullptr) {
            if (line[0] == '\r' || line[0] == '\n')
                break;
            const char *value = nullptr;
            // A continuation line belongs to the last header seen. It extends From and Subject
            // without its first blank, and is ignored after Date or after a header that is not
            // shown.
            if (line[0] == '\t' || line[0] == ' ') {
                if (cur < 0 || cur == 0)
                    continue;
                value = line + 1;
            } else {
                cur = -1;
                for (int i = 0; i < 3; i++) {
                    size_t l = strlen(str_subhead[i]);
                    if (strncasecmp(line, str_subhead[i], l) == 0) {
                        cur = i;
                        value = line + l;
                        break;
                    }
                }
                if (cur < 0)
                    continue;
            }
            // A From or Subject that cannot be parsed is just logged; the message still gets its
            // line.
            if (cur == 1 && head_from2(s, value) != 0)
                trace_sys(&g_logh, 1, 224, "mlname=%s create_cmdrpy head_from error ", m->mlname);
            else if (cur == 2 && head_subject(m, value) != 0)
                trace_sys(&g_logh, 1, 225, "mlname=%s create_cmdrpy head_subject error",
                          m->mlname);
            else if (cur == 0) {
                std::string v(value, strcspn(value, "\r\n"));
                datestr(v.c_str(), s->date, sizeof s->date);
            }
        }
        if (Ferror(in) != 0) {
            trace_sys(&g_logh, 1, 226, "mlname=%s create_cmdrpy fgets2 error %m [%s]", m->mlname,
                      msg.c_str());
            rc = -1;
        }
        close(in->hfile);
        Fclose(in);
        if (rc != 0)
            break;
        make_owner_string(s->from);
        char dec[4096];
        if (decode(m->subject, dec, sizeof dec) != 0) {
            trace_sys(&g_logh, 1, 227, "mlname=%s create_cmdrpy decode fail", m->mlname);
            rc = -1;
            break;
        }
        int dummy;
        strncpy_(s->subject, detect_subfmt(m, dec, &dummy, 1), sizeof s->subject);
        // Cutting the date at 28 characters keeps head within its 64 bytes: 28, then " [", up to
        // 10 digits and ':' make 41.
        s->date[28] = '\0';
        char head[64];
        int n = snprintf(head, sizeof head, "%s [%u:", s->date, no);
        std::string out = head;
        std::string from = s->from;
        // The sender is padded or cut so that "] " starts at column 34 and the subjects line up.
        // An 8-character date with number 123 makes n 14 and leaves 20 for the sender; when n
        // reaches 34 the sender still gets 8.
        size_t width = n < 34 ? static_cast<size_t>(34 - n) : 8;
        from.resize(width, ' ');
        out += from + "] ";
        int cut = 0;
        // sprtjis gives the length to keep in cut. A negative result keeps the whole subject; a
        // positive one adds ESC ( J, which switches ISO-2022-JP text back to single-byte
        // characters, so that the line end is not read as part of double-byte text.
        int mode = sprtjis(s->subject, 42, 0, &cut);
        if (mode < 0)
            out += s->subject;
        else
            out += std::string(s->subject, static_cast<size_t>(cut)) + (mode > 0 ? "\x1b(J" : "");
        out += "\r\n";
        if (!put(fp, out)) {
            trace_sys(&g_logh, 1, 228, "mlname=%s create_cmdrpy fputs5 error %m [%s]", m->mlname,
                      path);
            rc = -1;
        }
    }
    g_mlhooks.free(s);
    return rc;
}

} // namespace

extern "C" {

// The process id in the name keeps replies of processes running side by side apart. Within one
// process the same name gives the same file, so a new reply overwrites the one before.
int ml_workpath(const MCT *m, const char *name, char *buf, size_t size)
{
    char rel[64];
    snprintf(rel, sizeof rel, "msg/%s.%d", name, static_cast<int>(getpid()));
    return ml_ctlpath(m, rel, buf, size);
}

// Header lines without the closing blank line, so MIME headers can still follow; the caller adds
// the blank line. The reply goes to m->owner.
char *make_cmdrpy_header(MCT *m, const char *word, char *buf, size_t size)
{
    return piece(buf, size, 201, "mlname=%s make cmdrpy header buffer too short", m,
                 "From: %s@%s\r\nTo: %s\r\nSubject: ML command [%s]: %s\r\nReply-To: %s\r\n"
                 "X-ML-Name: %s@%s\r\nIn-Reply-To: <%s>\r\n",
                 m->mlname, m->domain, m->owner, word, m->mlname, m->loc_mlit.replyto, m->mlname,
                 m->domain, m->msgid);
}

char *make_dgtrpy_header(MCT *m, char *buf, size_t size)
{
    return piece(buf, size, 202, "mlnane=%s make dgtrpy header buffer too short", m,
                 "From: %s\r\nTo: %s\r\nSubject: ML digest: %s\r\nReply-To: %s\r\n"
                 "X-ML-Name: %s@%s\r\nIn-Reply-To: <%s>\r\n",
                 m->mlname, m->mlname, m->mlname, m->loc_mlit.replyto, m->mlname, m->domain,
                 m->msgid);
}

// Unlike the command replies this notice comes from the owner- address and carries no Reply-To.
char *make_mldeny_header(MCT *m, char *buf, size_t size)
{
    return piece(buf, size, 203, "mlname=%s, make mldeny header buffer too short", m,
                 "From: owner-%s@%s\r\nTo: %s\r\nSubject: ML denied: %s\r\n"
                 "X-ML-Name: %s@%s\r\nIn-Reply-To: <%s>\r\n",
                 m->mlname, m->domain, m->owner, m->mlname, m->mlname, m->domain, m->msgid);
}

// The boundary value is "--NextPart(id)--". A MIME delimiter puts "--" in front, giving
// "----NextPart(id)--", and the closing one adds "--" at the end, giving "----NextPart(id)----".
// The four functions from here on must keep the same text, or mail readers will not find the
// parts.
char *make_cmdrpy_mimeheader(MCT *m, char *buf, size_t size)
{
    return piece(buf, size, 204, "mlname=%s make cmdrpy mimeheader buffer too short", m,
                 "Mime-Version: 1.0\r\nContent-Type: Multipart/Mixed;\r\n"
                 "\tboundary=\"--NextPart(%s)--\"\r\n",
                 boundary_id(m).c_str());
}

char *make_cmdrpy_mimetext(MCT *m, char *buf, size_t size)
{
    // The first CR LF is the blank line that ends the mail's header, so this piece must directly
    // follow the MIME header lines.
    return piece(buf, size, 205, "mlname=%s make cmdrpy mimetext buffer too short", m,
                 "\r\n----NextPart(%s)--\r\nContent-Type: Text/Plain; charset=iso-2022-jp\r\n\r\n",
                 boundary_id(m).c_str());
}

char *make_cmdrpy_mimemail(MCT *m, char *buf, size_t size)
{
    return piece(buf, size, 206, "mlname=%s make cmdrpy mimetext buffer too short", m,
                 "\r\n----NextPart(%s)--\r\nContent-Type: Message/Rfc822\r\n\r\n",
                 boundary_id(m).c_str());
}

char *make_cmdrpy_mimeperiod(MCT *m, char *buf, size_t size)
{
    return piece(buf, size, 207, "mlname=%s make cmdrpy mimeperiod buffer too short", m,
                 "\r\n----NextPart(%s)----\r\n\r\n", boundary_id(m).c_str());
}

// Returns the file's content in memory the caller releases through g_mlhooks.free, or null with
// errno kept. The size is taken under the shared lock, so a writer that takes the exclusive flock
// cannot change the file between fstat and the read.
char *file2memory(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    flock(fd, LOCK_SH);
    struct stat st;
    char *text = nullptr;
    if (fstat(fd, &st) == 0)
        text = disk2memory(fd, 0, static_cast<unsigned>(st.st_size));
    int e = errno;
    flock(fd, LOCK_UN);
    close(fd);
    errno = e;
    return text;
}

// Writes the reply to the cmdrpy work file: first the text block, then what the command adds.
// Returns 0 when the file is complete, -1 on failure, and 1 when the argument of a summary cannot
// be read. After a nonzero result the file may hold part of a reply, even a block reading
// "Succeeded", so it must not be sent.
int create_cmdrpy(MCT *m, int kind, const char *arg, int type)
{
    char path[1024];
    if (ml_workpath(m, "cmdrpy", path, sizeof path) != 0)
        return -1;
    reply_file rf;
    rf.fp = fopen(path, "w");
    if (rf.fp == nullptr) {
        trace_sys(&g_logh, 1, 208, "mlname=%s create_cmdrpy can't open mailfile  %m [%s]",
                  m->mlname, path);
        return -1;
    }
    std::string block;
    if (!reply_block(m, kind, arg, type, block))
        return -1;
    if (!put(rf.fp, block)) {
        if (m->stdout != nullptr)
            fprintf(m->stdout, "fputs1 error %d [%s]\n", errno, path);
        trace_sys(&g_logh, 1, 209, "mlname=%s create_cmdrpy fputs1 error %m [%s]", m->mlname, path);
        return -1;
    }
    int rc = 0;
    if (kind == ML_C_SUBSCRIBE && type == ML_RPY_OK)
        rc = put_welcome(m, rf.fp, path);
    // A failed command of this kind also gets the help text, so that the user sees what can be
    // sent.
    if (rc == 0 && kind == ML_C_HELP && (type == ML_RPY_OK || type == ML_RPY_FAILED))
        rc = put_help(m, rf.fp, path, type);
    if (rc == 0 && type == ML_RPY_OK) {
        switch (kind) {
        case ML_C_MEMBER:
            rc = put_member(m, rf.fp, path);
            break;
        case ML_C_STAT: {
            char line[4096];
            if (get_member(m, m->owner, line) != 0) {
                char file[1024] = "";
                ml_ctlpath(m, "member", file, sizeof file);
                trace_sys(&g_logh, 1, 233,
                          "mlname=%s create_cmdrpy can't access information file [%s]", m->mlname,
                          file);
                // Not being a member is an ordinary answer, not a failure: get_member then leaves
                // the line empty and the reply says "QUIT".
                rc = -1;
            } else if (!put(rf.fp, std::string(line[0] != '\0' ? get_status(line) : "QUIT") +
                                       "\r\n")) {
                trace_sys(&g_logh, 1, 234, "mlname=%s create_cmdrpy fputs9 error %m [%s]",
                          m->mlname, path);
                rc = -1;
            }
            break;
        }
        case ML_C_SUMMARY:
            rc = put_summary(m, rf.fp, arg, path);
            break;
        case ML_C_GET:
        case ML_C_PUSH:
            rc = put_messages(m, rf.fp, arg, path);
            break;
        default:
            break;
        }
    }
    // The stream is still open here; reply_file closes it on return.
    if (rc != 0)
        return rc;
    if (rf.close() != 0) {
        trace_sys(&g_logh, 1, 209, "mlname=%s create_cmdrpy fputs1 error %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

// Builds the notice that returns a refused posting: a text part with the reason, then the posting
// as a Message/Rfc822 part. The posting is read from jnl/j.<pid>, so that file must be fully
// written before this call.
int create_mldeny(MCT *m, const char *reason)
{
    char path[1024], jnl[1024], rel[32];
    snprintf(rel, sizeof rel, "jnl/j.%d", static_cast<int>(getpid()));
    if (ml_workpath(m, "mldeny", path, sizeof path) != 0 ||
        ml_ctlpath(m, rel, jnl, sizeof jnl) != 0)
        return -1;
    F_FILE *fp = f_open(path, "w");
    if (fp == nullptr) {
        trace_sys(&g_logh, 1, 235, "mlname=%s create_mldeny can't open mailfile %m [%s]",
                  m->mlname, path);
        return -1;
    }
    // Logs before closing, so that %m still shows the error of the failed step, then gives up the
    // file and returns -1.
    auto fail = [&](int no) {
        trace_sys(&g_logh, 1, no, "mlname=%s create_mldeny fputs error %m [%s]", m->mlname, path);
        close(fp->hfile);
        Fclose(fp);
        return -1;
    };
    char b[4096];
    std::string block;
    if (make_mldeny_header(m, b, sizeof b) == nullptr)
        return fail(236);
    block = b;
    if (make_cmdrpy_mimeheader(m, b, sizeof b) == nullptr)
        return fail(236);
    block += b;
    if (make_cmdrpy_mimetext(m, b, sizeof b) == nullptr)
        return fail(236);
    block += b;
    block += "\r\nDistribution Denied:\r\n-\r\n";
    if (block.size() > 4095 || Fputs(block.c_str(), fp) < 0)
        return fail(236);
    // An empty reason is replaced by a fixed sentence, but the pointer itself must not be null.
    std::string why = reason[0] != '\0' ? std::string("\r\n\t") + reason + "\r\n\r\n"
                                        : "\r\n\tIt is restrict mailing list rule. \r\n\r\n";
    if (Fputs(why.c_str(), fp) < 0)
        return fail(237);
    if (make_cmdrpy_mimemail(m, b, sizeof b) == nullptr || Fputs(b, fp) < 0)
        return fail(238);
    int in = open(jnl, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        trace_sys(&g_logh, 1, 239, "mlname=%s create_mldeny can't open information file %m [%s]",
                  m->mlname, jnl);
        close(fp->hfile);
        Fclose(fp);
        return -1;
    }
    char buf[8192];
    ssize_t r;
    while ((r = read(in, buf, sizeof buf)) != 0) {
        // A read interrupted by a signal is repeated; other errors drop the notice, since it would
        // hold a shortened posting.
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            trace_sys(&g_logh, 1, 241, "mlname=%s create_mldeny fgets error %m [%s]", m->mlname,
                      jnl);
            close(in);
            close(fp->hfile);
            Fclose(fp);
            return -1;
        }
        if (Fwrite(buf, static_cast<size_t>(r), fp) < 0) {
            close(in);
            return fail(240);
        }
    }
    close(in);
    if (make_cmdrpy_mimeperiod(m, b, sizeof b) == nullptr || Fputs(b, fp) < 0)
        return fail(242);
    // f_close reports success with 1, not 0, and the notice counts as written only then.
    if (f_close(fp) != 1) {
        trace_sys(&g_logh, 1, 242, "mlname=%s create_mldeny fputs error %m [%s]", m->mlname, path);
        return -1;
    }
    return 0;
}

namespace {

// Writes the banner into the journal stream m->jnlfp at its current position, so the calls must
// come before and after the body is written. contype 1 and 2 choose between two pairs of banner
// files; other values add nothing and return 0.
int insert_banner(MCT *m, bool top)
{
    const char *name;
    if (m->contype == 1)
        name = top ? "msg/bnrtop.txt" : "msg/bnrbtm.txt";
    else if (m->contype == 2)
        name = top ? "msg/bnrtopj.txt" : "msg/bnrbtmj.txt";
    else
        return 0;
    char path[1024];
    if (ml_ctlpath(m, name, path, sizeof path) != 0 || f_recover(path) != 0) {
        trace_sys(&g_logh, 1, top ? 258 : 261, top ? "mlname=%s insert_banner_t recover error %m [%s]"
                                                   : "mlname=%s insert_banner_b recover error %m [%s]",
                  m->mlname, path);
        return -1;
    }
    F_FILE *in = f_open(path, "r");
    // Banners are optional: without a file the posting goes out unchanged.
    if (in == nullptr)
        return 0;
    char line[4096];
    std::string jis;
    int rc = 0;
    auto write_fail = [&] {
        trace_sys(&g_logh, 1, top ? 259 : 262,
                  top ? "mlname=%s insert_banner_t fputs error %m [%s]"
                      : "mlname=%s insert_banner_b fputs error %m [%s]",
                  m->mlname, path);
        // A full disk is also reported through tmperr_put, apart from other write errors. Setting
        // rc ends the loop, and the cleanup below still runs.
        if (errno == ENOSPC)
            tmperr_put(m);
        rc = -1;
    };
    while (rc == 0 && Fgets(line, sizeof line, in) != nullptr) {
        // The ISO-2022-JP form can be longer than the EUC line because of its escape sequences, so
        // three times the length plus 8 is set aside: 38 bytes for a 10-byte line.
        jis.assign(strlen(line) * 3 + 8, '\0');
        euc2jis(line, jis.data(), jis.size());
        if (fputs(jis.c_str(), m->jnlfp) < 0)
            write_fail();
    }
    if (rc == 0 && Ferror(in) != 0) {
        trace_sys(&g_logh, 1, top ? 260 : 263,
                  top ? "mlname=%s insert_banner_t fgets error %m [%s]"
                      : "mlname=%s insert_banner_b fgets error %m  [%s]",
                  m->mlname, path);
        rc = -1;
    }
    // The closing line end is written even for an empty banner file, and it separates the banner
    // from what follows.
    if (rc == 0 && fputs("\r\n", m->jnlfp) < 0)
        write_fail();
    close(in->hfile);
    Fclose(in);
    return rc;
}

} // namespace

int insert_banner_t(MCT *m)
{
    return insert_banner(m, true);
}

int insert_banner_b(MCT *m)
{
    return insert_banner(m, false);
}

} // extern "C"
