/*
 * send.cpp - sending the compose form: the message is built into a work
 * file of the session (#smtp.<pid>.<thread>.<n>, made exclusively) from
 * the form, the draft's #head and its attachments, and submitted over
 * SMTP to the configured host (the local smtp-inboundd on port 25 by
 * default), which delivers it like any other mail.  On success the draft
 * folder is removed.
 *
 * Recipients and header values are checked for control bytes before any
 * SMTP command, and RCPT carries bare addresses only, so that nothing of a
 * form can add a command or a header of its own.
 */
#include "mpwrite.h"
#include "compose.h"
#include "mpwtexts.h"

#include "jconv.h"
#include "ntio.h"
#include "rtlog.h"
#include "rtutil.h"
#include "session.h"
#include "webcodec.h"
#include "wmutil.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds a mail from the compose form in a work file and submits it by SMTP. mailsend saves the
// form, checks its fields, writes headers, text and attachments through Work, rewinds the file and
// hands it to smtp() with the list of bare addresses. smtp() runs the dialogue in lockstep, one
// reply per command, and ends in smtp_fail at the first refusal. Failed field checks and SMTP
// errors are reported as "msg" parameters of the request, and the draft is removed only after the
// server has accepted the mail.
constexpr int MAX_RCPT = 202;
// Shared by the threads of the process; each send takes its own number for the name of its work
// file.
std::atomic<unsigned> g_work_counter{0};

void add_msg(const std::string &sjis, unsigned type = 0)
{
    pblkaddex(&tcbget()->params, "msg", sjis.c_str(), type);
}

// The conversion runs over the finished text, so the format and the field name must be in the same
// encoding.
void add_msgf(const char *euc_fmt, const char *field_euc)
{
    char b[512];
    snprintf(b, sizeof b, euc_fmt, field_euc);
    add_msg(mp_sjis(b));
}

// A missing setting becomes an empty string. Trailing line ends are cut, since mailsend refuses
// control bytes in these values and writes them into header lines.
std::string setting(const char *key)
{
    char *v = confget_str(key);
    std::string s = v ? v : "";
    wrt_free(v);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

/* Shift_JIS text as an ISO-2022-JP header word. */
std::string header_word(const char *sjis, int limit)
{
    std::vector<char> jis(static_cast<size_t>(limit));
    sjis2jis(sjis, jis.data(), limit);
    char *enc = mimeencode(jis.data());
    std::string s = enc ? enc : "";
    wrt_free(enc);
    return s;
}

/* A browser's text for a header: control bytes become blanks. */
std::string one_header_line(const char *v)
{
    std::string s = v;
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return s;
}

/* Writes the whole of s to the work file. */
struct Work {
    FILE *fp = nullptr;
    std::string path;
    // Once false it stays false and later puts do nothing, so mailsend can write freely and test
    // the result once before sending.
    bool ok = true;
    void put(const std::string &s)
    {
        if (ok && fwrite(s.data(), 1, s.size(), fp) != s.size())
            ok = false;
    }
    // Runs on every return of mailsend, success included, so no work file stays behind. path is
    // set only after the file was created, so a failed open removes nothing.
    ~Work()
    {
        if (fp)
            fclose(fp);
        if (!path.empty())
            unlink(path.c_str());
    }
};

// Copies one stored file into the message, as it is or in base64. O_NOFOLLOW makes the open fail
// if the last part of the path is a symbolic link. False means a read or encoding error; write
// errors are kept in w.ok instead.
bool append_attachment(Work &w, const std::string &path, bool base64)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    FILE *in = fdopen(fd, "r");
    if (!in) {
        close(fd);
        return false;
    }
    bool ok = true;
    if (!base64) {
        char buf[1020];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0)
            w.put(std::string(buf, n));
        w.put("\r\n");
    } else {
        // 45 bytes make 60 base64 characters, which fit in line with the terminating zero. As 45
        // is a multiple of 3, padding can appear only in the last line.
        char buf[45], line[64];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
            if (bencode(buf, static_cast<int>(n), line, sizeof line) < 0) {
                webrt_log(5, 530, "<< bencode() 0x%x", errno);
                ok = false;
                break;
            }
            w.put(std::string(line) + "\r\n");
        }
        w.put("\r\n");
    }
    // Has to be asked before fclose, as fread returns 0 both at the end and on an error.
    ok = !ferror(in) && ok;
    fclose(in);
    return ok;
}

/* The attachment parts of the draft's list; false when a stored file
 * cannot be read. */
bool write_attachments(Work &w, const std::string &dir, int fd, const std::string &boundary)
{
    // The stream takes over fd, so the fclose below also closes the caller's descriptor; if fdopen
    // fails it is closed here. The caller must not close it again.
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        close(fd);
        return false;
    }
    char line[1024];
    std::string name, type;
    bool ok = true, have_name = false, have_type = false;
    // An entry is a name and a type in either order, finished by its AtFile line. An AtFile line
    // without both before it is skipped.
    while (ok && fgets(line, sizeof line, fp)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (strncmp(line, "AtName: ", 8) == 0) {
            name = line + 8;
            have_name = true;
        } else if (strncmp(line, "AtType: ", 8) == 0) {
            type = line + 8;
            have_type = true;
        } else if (strncmp(line, "AtFile: ", 8) == 0 && have_name && have_type) {
            std::string file = mp_atfile(dir.c_str(), line + 8);
            // Reset for the next entry, which must not inherit this one's name or type.
            have_name = have_type = false;
            // An empty path from mp_atfile, or a control byte in the type, which goes into a
            // header line, stops the whole mail instead of leaving out the attachment.
            if (file.empty() || ms_has_control(type.c_str())) {
                ok = false;
                break;
            }
            if (strcasecmp(type.c_str(), "unknown") == 0)
                type = "application/octet-stream";
            w.put("--" + boundary + "\r\n");
            // With the name "unknown" the part gets neither a name nor a Content-Disposition.
            if (strcasecmp(name.c_str(), "unknown") == 0) {
                w.put("Content-Type: " + type + "\r\n");
            } else {
                char jis[512];
                sjis2jis(name.c_str(), jis, sizeof jis);
                char *enc = mimeencode(jis);
                w.put("Content-Type: " + type + "; name=\"" + (enc ? enc : "") + "\"\r\n");
                wrt_free(enc);
                // The file name is given twice, as an encoded word in name= above and here in the
                // form of rfc2231_lines.
                w.put("Content-Disposition: attachment;\r\n" + rfc2231_lines(jis));
            }
            // An enclosed message goes in unencoded. The blank line ends the part's headers; in
            // the other branch the encoding line brings it along.
            if (strcasecmp(type.c_str(), "message/rfc822") == 0) {
                w.put("\r\n");
                ok = append_attachment(w, file, false);
            } else {
                w.put("Content-Transfer-Encoding: base64\r\n\r\n");
                ok = append_attachment(w, file, true);
            }
        }
    }
    fclose(fp);
    // The closing delimiter has two more hyphens than the others. It is also written after a
    // failure, where mailsend drops the file anyway.
    w.put("--" + boundary + "--\r\n");
    return ok;
}

NTFILE *smtpconnect()
{
    const char *host = g_smtphost[0] ? g_smtphost : "127.0.0.1";
    if (!g_smtphost[0])
        webrt_log(11, 0, "smtpconnect: use localhost");
    in_addr_t addr;
    // An empty g_smtphost means the local host, chosen above.
    if (nt_getaddr(host, &addr) < 0) {
        webrt_log(5, 0, "getaddr(%s): %m", host);
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        webrt_log(5, 0, "smtpconnect: socket: %m");
        return nullptr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(25);
    sa.sin_addr.s_addr = addr;
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        webrt_log(5, 0, "smtpconnect: connect: %m");
        close(fd);
        return nullptr;
    }
    // Set only after connect, which therefore waits for its result; from here on the NTFILE does
    // the waiting.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    NTFILE *fp = nt_fdopenex(fd, NT_IBUF | NT_OBUF);
    // Without a stream the descriptor still belongs to this function; with one it goes with
    // nt_fclose.
    if (!fp)
        close(fd);
    return fp;
}

/* One reply (continuation lines followed); its last line in line, true
 * when that begins with want. */
bool reply_ok(NTFILE *fp, char want, std::string &line)
{
    char buf[1000];
    for (;;) {
        if (!nt_fgets(buf, sizeof buf, fp)) {
            // A lost connection or a timeout leaves an empty line, so no text of an earlier reply
            // is reported as the cause.
            line.clear();
            return false;
        }
        line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // A hyphen after the code announces more lines: "250-SIZE" reads on, "250 OK" ends the
        // reply. A line under four characters also ends it, and an empty one matches no wanted
        // digit.
        if (line.size() < 4 || line[3] != '-')
            return line[0] == want;
        if (line[0] != want)
            return false;
    }
}

bool command(NTFILE *fp, const std::string &cmd)
{
    return nt_fputs(cmd.c_str(), fp) >= 0 && nt_fflush(fp) >= 0;
}

int smtp_fail(NTFILE *fp, const std::string &line, bool reset)
{
    add_msg(mp_sjis(T_SMTP_ERROR));
    add_msg(line);
    // With reset the mail in progress is dropped and the session ended; the answers are not
    // awaited, because the connection is closed right after. Either way fp is used up here.
    if (reset) {
        nt_fputs("RSET\r\nQUIT\r\n", fp);
        nt_fflush(fp);
    }
    nt_fclose(fp);
    return -1;
}

} // namespace

/* The SMTP dialogue: the work file from its start to every recipient. */
int smtp(const char *from, const std::vector<std::string> &rcpts, FILE *work)
{
    NTFILE *fp = smtpconnect();
    if (!fp) {
        add_msg(mp_sjis(T_SMTP_CONNECT));
        return -1;
    }
    fp->read_timeout = 60000;
    std::string line;
    // The server speaks first: its greeting must be read before HELO, or each later reply would be
    // taken for the wrong command.
    if (!reply_ok(fp, '2', line))
        return smtp_fail(fp, line, false);
    if (!command(fp, std::string("HELO ") + g_fqdn + "\r\n") || !reply_ok(fp, '2', line))
        return smtp_fail(fp, line, false);
    if (!command(fp, std::string("MAIL From:<") + from + ">\r\n") || !reply_ok(fp, '2', line))
        return smtp_fail(fp, line, true);
    // One refused recipient ends the whole attempt before DATA, so the mail goes to all of them or
    // to none.
    for (const std::string &r : rcpts)
        if (!command(fp, "RCPT To:<" + r + ">\r\n") || !reply_ok(fp, '2', line))
            return smtp_fail(fp, line, true);
    if (!command(fp, "DATA\r\n") || !reply_ok(fp, '3', line))
        return smtp_fail(fp, line, true);
    // The file is sent in pieces of up to 999 bytes. bol carries over whether the next piece
    // starts a line, so the rest of a long line is not treated as a new one.
    char buf[1000];
    bool bol = true, last_lf = true;
    while (fgets(buf, sizeof buf, work)) {
        size_t n = strlen(buf);
        if (n == 0)
            continue;
        std::string piece = ms_stuff(buf, n, bol);
        last_lf = bol;
        if (nt_fputs(piece.c_str(), fp) < 0)
            break;
    }
    // The final dot must stand on a line of its own, so a text that does not end in a line end
    // gets one first. The server's 2xx reply to it means that it has taken the mail.
    if (!command(fp, last_lf ? ".\r\n" : "\r\n.\r\n") || !reply_ok(fp, '2', line))
        return smtp_fail(fp, line, false);
    command(fp, "QUIT\r\n");
    nt_fclose(fp);
    return 0;
}

extern "C" int mailsend(void)
{
    web_tcb *t = tcbget();
    PBLK *pb = &t->params;
    // Comes before the checks, so a form that is turned back has already been saved to the draft.
    editmail_save();
    auto param = [&](const char *n) {
        const char *v = pblkfindvalue(pb, n);
        return std::string(v ? v : "");
    };
    std::string to = param("to"), cc = param("cc"), bcc = param("bcc"), replyto = param("replyto");
    const char *sub = pblkfindvalue(pb, "sub"), *body = pblkfindvalue(pb, "body");
    std::string fullname = setting("fullname"), mailaddr = setting("mailaddr");
    std::string self = std::string(t->user) + "@" + t->domain;

    /* Every check comes before the work file and the first SMTP command. */
    if (replyto.size() >= 1000) {
        add_msg(mp_sjis(T_REPLYTO_BIG));
        return -1;
    }
    // Bytes 0x20 to 0x7f pass. Line ends do not, so the value is a single line by the time it is
    // split further down.
    for (unsigned char c : replyto)
        if (c < 0x20 || c > 0x7f) {
            add_msg(mp_sjis(T_REPLYTO_CHARS));
            return -1;
        }
    if (ms_has_control(fullname.c_str())) {
        add_msgf(T_CONTROL_BYTE, T_FIELD_FULLNAME);
        return -1;
    }
    if (ms_has_control(mailaddr.c_str())) {
        add_msgf(T_CONTROL_BYTE, T_FIELD_MAILADDR);
        return -1;
    }
    std::vector<std::string> rcpts, to_items, cc_items, rt_items;
    // commas selects the splitter, ms_getline2 or ms_getline. items takes the entries for the
    // header line; it is null for Bcc, whose addresses reach the server as recipients but appear
    // in no header.
    struct Field {
        std::string *text;
        const char *label;
        bool commas;
        std::vector<std::string> *items;
    } fields[] = {{&to, "To", false, &to_items}, {&cc, "Cc", false, &cc_items}, {&bcc, "Bcc", true, nullptr}};
    for (Field &f : fields) {
        // The splitters get a writable, zero-terminated copy, so the field's own text stays as it
        // was.
        std::vector<char> copy(f.text->begin(), f.text->end());
        copy.push_back('\0');
        char *cur = copy.data();
        while (char *item = f.commas ? ms_getline2(&cur) : ms_getline(&cur)) {
            if (!*item)
                continue;
            if (ms_has_control(item)) {
                add_msgf(T_CONTROL_BYTE, f.label);
                return -1;
            }
            char buf[256];
            const char *pure = getpureaddr(item, buf);
            // Angle brackets are refused because smtp() puts the address between its own in RCPT.
            if (!*pure || strpbrk(pure, "<>") || strlen(item) > 255) {
                add_msgf(T_BAD_ADDRESS, f.label);
                return -1;
            }
            if (f.items)
                f.items->push_back(item);
            // The bare address goes to the envelope, the entry as typed to the header. Duplicates
            // are kept: an address in both To and Cc gives two RCPT commands and counts twice.
            rcpts.push_back(pure);
        }
    }
    {
        std::vector<char> copy(replyto.begin(), replyto.end());
        copy.push_back('\0');
        char *cur = copy.data();
        while (char *item = ms_getline2(&cur))
            if (*item)
                rt_items.push_back(item);
    }
    if (rcpts.empty()) {
        add_msg(mp_sjis(T_NO_RCPT));
        return -1;
    }
    // 202 entries pass, 203 are refused; the count runs over To, Cc and Bcc together.
    if (rcpts.size() > MAX_RCPT) {
        add_msg(mp_sjis(T_TOO_MANY_RCPT));
        return -1;
    }
    std::string subject;
    if (sub) {
        std::vector<char> copy(sub, sub + strlen(sub) + 1);
        char *cur = copy.data();
        // Only the first line of the subject is used. A missing or empty subject writes no Subject
        // header.
        char *first = ms_getline(&cur);
        subject = first ? first : "";
        if (ms_has_control(subject.c_str())) {
            add_msgf(T_CONTROL_BYTE, T_FIELD_SUBJECT);
            return -1;
        }
    }

    // May be empty; then #head, the attachments and the removal at the end are skipped.
    std::string dir = get_editid_path();
    std::string webdir = wrt_user_dir(t->domain, t->user) + "/#web/" + t->sid;
    Work w;
    char name[96];
    // Process, thread and counter make the name distinct, as in "/#smtp.4211.4215.0"; O_EXCL makes
    // the open fail should the name exist already.
    snprintf(name, sizeof name, "/#smtp.%u.%ld.%u", static_cast<unsigned>(t->pid), static_cast<long>(syscall(SYS_gettid)),
             g_work_counter.fetch_add(1));
    int wfd = open((webdir + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (wfd < 0)
        return -1;
    w.path = webdir + name;
    // Opened for reading as well, since smtp() reads the message back from this same stream.
    w.fp = fdopen(wfd, "w+");
    if (!w.fp) {
        close(wfd);
        return -1;
    }
    webrt_log(11, 0, "mailsend: work path: %s", w.path.c_str());

    char date[64];
    makearpadate(date, sizeof date);
    char *ip = webgetsvrvl(t->ctx, "REMOTE_ADDR");
    w.put(std::string("Received: from ") + self + " ([" + (ip ? ip : "") + "])\r\n\tby " + g_fqdn +
          " with HTTP\r\n\t; " + date + "\r\n");
    wrt_free(ip);
    w.put(std::string("Date: ") + date + "\r\n");
    // Copied as it stands among the headers, so #head must hold complete header lines with their
    // line ends.
    if (!dir.empty()) {
        char *head = file2memory((dir + "/#head").c_str());
        if (head)
            w.put(head);
        wrt_free(head);
    }
    if (!fullname.empty() || !mailaddr.empty()) {
        std::string from = "From: ";
        if (!fullname.empty()) {
            char cut[64];
            xxcpy(fullname.c_str(), cut, sizeof cut);
            from += header_word(cut, 256);
        }
        // With a full name the address follows it in angle brackets, the user's own if none is
        // set; with only an address it stands alone. With neither, the branch below writes the
        // user's own address.
        if (fullname.empty() && !mailaddr.empty())
            from += mailaddr;
        else
            from += "<" + (mailaddr.empty() ? self : mailaddr) + ">";
        w.put(from + "\r\n");
        // When the chosen address differs from the account's, letter case aside, the account is
        // named in an extra header. The envelope sender given to smtp() is the account in all
        // cases.
        if (!mailaddr.empty() && strcasecmp(self.c_str(), mailaddr.c_str()) != 0)
            w.put((fullname.empty() ? "X-Sender: " : "X-OVIX-Sender: ") + self + "\r\n");
    } else {
        w.put("From: " + self + "\r\n");
    }
    // Puts one entry on each line: two entries a and b give "To: a,", then a tab and "b" on a
    // continuation line. An empty list writes no header at all.
    auto folded = [&](const char *label, const std::vector<std::string> &items) {
        for (size_t i = 0; i < items.size(); i++)
            w.put((i == 0 ? std::string(label) : std::string(",\r\n\t")) + items[i]);
        if (!items.empty())
            w.put("\r\n");
    };
    folded("To: ", to_items);
    folded("Cc: ", cc_items);
    folded("Reply-To: ", rt_items);
    if (!subject.empty())
        w.put("Subject: " + header_word(subject.c_str(), 2048) + "\r\n");
    char *agent = webgetsvrvl(t->ctx, "HTTP_USER_AGENT");
    w.put(agent ? std::string("User-Agent: ovix/1.1 ") + one_header_line(agent) + "\r\n" : "User-Agent: ovix/1.1\r\n");
    wrt_free(agent);
    w.put("Mime-Version: 1.0\r\n");

    std::string text;
    {
        // Without a body the text is made from a single line break.
        std::string b = body ? body : "\r\n";
        std::vector<char> copy(b.begin(), b.end());
        copy.push_back('\0');
        char *cur = copy.data();
        char jis[1024];
        while (char *l = ms_getline(&cur)) {
            sjis2jis(l, jis, sizeof jis);
            text += std::string(jis) + "\r\n";
        }
    }
    // No draft folder, or a list that cannot be opened and locked, gives a plain text mail;
    // otherwise the text becomes the first part of a multipart.
    int afd = dir.empty() ? -1 : mp_lock_atch(dir + "/#atch", O_RDONLY, LOCK_SH);
    if (afd < 0) {
        w.put("Content-Type: text/plain; charset=iso-2022-jp\r\n\r\n" + text);
    } else {
        char boundary[128];
        snprintf(boundary, sizeof boundary, "--P=a-r_t.%d_%u_%s----", static_cast<int>(t->reqtime),
                 static_cast<unsigned>(t->pid), t->domain);
        // The boundary contains "=", which MIME allows in a parameter only within quotes.
        w.put(std::string("Content-Type: multipart/mixed;\r\n\tboundary=\"") + boundary + "\"\r\n\r\n");
        w.put(std::string("--") + boundary + "\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n\r\n" + text);
        if (!write_attachments(w, dir, afd, boundary))
            return -1;
    }
    webrt_log(11, 0, "mailsend: before smtp");
    // One test covers all the writes above. fflush brings out errors still held in the buffer, and
    // the seek is needed because smtp() reads from the current position.
    if (!w.ok || fflush(w.fp) != 0 || fseek(w.fp, 0, SEEK_SET) != 0)
        return -1;
    if (smtp(self.c_str(), rcpts, w.fp) < 0)
        return -1;
    webrt_log(11, 0, "mailsend: after smtp");
    add_msg(mp_sjis(T_SEND_DONE));
    if (t->device & DEV_SCRIPT)
        add_msg(mp_sjis(T_CLOSE_LINK), 1);
    if (setskelton("smtpok.html") < 0) {
        webrt_log(5, 531, "<< setskelton()");
        return -1;
    }
    if (!dir.empty())
        remove_r(dir.c_str());
    return 0;
}
