/*
 * vacation.cpp - the vacation reply: the answered-senders list #vacation
 * (under its lock, with the roll-back through #vacation.old that the
 * user-settings pages use too), the reply built in /home/mail/#tmp from the
 * received message's header and #vacation.msg, and queued with the null
 * sender through mailfile.  Called by localmail on the local route thread.
 *
 * #vacation.msg is stored as the browser posted it, in Shift_JIS; the reply
 * is labelled ISO-2022-JP, so its text is converted on the way.
 */
#include "local.h"

#include "deliver.h"
#include "fdio.h"
#include "mbx.h"
#include "vmpath.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t HDR_MAX = 1024;

/* Text after the header name and its blanks, cut at the line end. */
std::string header_value(const char *line, size_t name_len)
{
    const char *p = line + name_len;
    p += strspn(p, " \t");
    return std::string(p, strcspn(p, "\r\n"));
}

void bounded_copy(char *dst, const std::string &s)
{
    size_t n = s.size() < HDR_MAX - 1 ? s.size() : HDR_MAX - 1;
    memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

/* Shift_JIS (as the pages post it, CP932) to ISO-2022-JP; a character that
 * has no JIS form becomes '?'. */
std::string sjis_to_jis(const std::string &in)
{
    iconv_t cd = iconv_open("ISO-2022-JP//TRANSLIT", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return in;
    std::string out;
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char buf[4096];
    bool flushing = false;
    for (;;) {
        char *op = buf;
        size_t ol = sizeof buf;
        size_t r = flushing ? iconv(cd, nullptr, nullptr, &op, &ol) : iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, static_cast<size_t>(op - buf));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG)
                continue;
            // An unconvertible or cut character: skip it (two bytes for a
            // lead byte), mark it, go on in ASCII.
            unsigned char c = static_cast<unsigned char>(*ip);
            size_t skip = ((c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xfc)) && il >= 2 ? 2 : 1;
            op = buf;
            ol = sizeof buf;
            iconv(cd, nullptr, nullptr, &op, &ol);
            out.append(buf, static_cast<size_t>(op - buf));
            out += '?';
            ip += skip;
            il -= skip;
            continue;
        }
        if (flushing)
            break;
        if (il == 0)
            flushing = true;
    }
    iconv_close(cd);
    return out;
}

bool read_file(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[8192];
    ssize_t r;
    out.clear();
    while ((r = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(r));
    close(fd);
    return r == 0;
}

std::atomic<unsigned> g_vac_seq{0};

} // namespace

bool write_all(int fd, const std::string &s)
{
    return fdio_write_all(fd, s.data(), s.size());
}

extern "C" {

int parse_rfc822_for_vacation(const char *msgpath, char *subject, char *msgid, int *bulk)
{
    subject[0] = msgid[0] = '\0';
    *bulk = 0;
    FILE *fp = fopen(msgpath, "r");
    if (fp == nullptr)
        return -1;
    std::string subj;
    bool in_subject = false;
    char line[HDR_MAX];
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (line[0] == '\r' || line[0] == '\n')
            break;
        if (line[0] == ' ' || line[0] == '\t') {
            if (in_subject) {
                const char *p = line + strspn(line, " \t");
                subj += " " + std::string(p, strcspn(p, "\r\n"));
            }
            continue;
        }
        in_subject = false;
        if (strncasecmp(line, "message-id:", 11) == 0) {
            bounded_copy(msgid, header_value(line, 11));
        } else if (strncasecmp(line, "subject:", 8) == 0) {
            const char *p = line + 8;
            for (;;) {
                p += strspn(p, " \t");
                if (strncasecmp(p, "re:", 3) != 0)
                    break;
                p += 3;
            }
            subj.assign(p, strcspn(p, "\r\n"));
            in_subject = true;
        } else if (strncasecmp(line, "precedence:", 11) == 0) {
            std::string v = header_value(line, 11);
            if (v.find("bulk") != std::string::npos || v.find("list") != std::string::npos ||
                v.find("junk") != std::string::npos)
                *bulk = 1;
        }
    }
    fclose(fp);
    bounded_copy(subject, subj);
    return 0;
}

int send_vacation(const char *own, const char *sender, const char *bodypath, const char *msgpath)
{
    char subject[HDR_MAX], msgid[HDR_MAX];
    int bulk = 0;
    if (parse_rfc822_for_vacation(msgpath, subject, msgid, &bulk) != 0) {
        trace(&g_svclogh, 5, 0, "vacation skipped by internal error");
        return 1;
    }
    if (bulk) {
        trace(&g_svclogh, 5, 0, "vacation skipped by bulk");
        return 1;
    }
    std::string tmp = vm_path("/home/mail/#tmp/vac" + std::string(thr_qname()) + "." + std::to_string(getpid()) + "." +
                              std::to_string(g_vac_seq++));
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        trace_sys(&g_svclogh, 5, 0, "vacation skipped by message build error");
        return -1;
    }
    std::string s(sender), o(own);
    std::string text = "From: " + o + "\r\nTo: " + s + "\r\n";
    text += subject[0] ? "Subject: Re: " + std::string(subject) + "\r\n" : "Subject: vacation notify\r\n";
    text += "References: " + std::string(msgid) + "\r\nIn-Reply-To: " + msgid + "\r\n";
    text += "X-Vacation: " + s + "\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=iso-2022-jp\r\n";
    // Marks the reply as an automatic answer (RFC 3834), so that another
    // responder does not answer it in turn.
    text += "Auto-Submitted: auto-replied\r\n\r\n";
    text += "*** This message is generated by messaging system ***\r\n\r\n";
    std::string body;
    if (read_file(bodypath, body))
        text += sjis_to_jis(body);
    else
        text += "Dear " + s + ",\r\n\r\n" + o + " cannot read your message immediatly for some reason.\r\n" +
                "Please contact another person or use another communication method, if you hurried.\r\n\r\n" +
                "thanks.\r\n";
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        trace_sys(&g_svclogh, 5, 0, "vacation skipped by message build error");
        unlink(tmp.c_str());
        return -1;
    }
    char *rcpts[] = {const_cast<char *>(sender), nullptr};
    char qname[QNAME_SIZE] = "";
    int queued = mailfile(tmp.c_str(), nullptr, rcpts, nullptr, qname);
    unlink(tmp.c_str());
    if (!queued) {
        trace_sys(&g_svclogh, 1, 0, "%s: vacation reply to %s not queued: %m", thr_qname(), sender);
        return -1;
    }
    return 0;
}

}

/* The vacation step of localmail: a reply to a sender not yet answered,
 * who is then added to the list.  Skipped when #vacation does not exist.
 * Only a sender who was answered goes on the list: a reply that could not
 * be queued leaves the sender off, so the next message tries again, and a
 * message that got no reply (a bulk or list message) leaves the sender
 * off too, so the list names only those who have had the reply. */
void vacation_step(const std::string &userdir, const std::string &own, const char *sender, const char *msgpath)
{
    std::string list = userdir + "/#vacation", old = list + ".old", tmp = list + ".tmp";
    struct stat st;
    if (stat(list.c_str(), &st) != 0)
        return;     // no vacation reply: nothing to open (and nothing to log)
    int fd = lk_open(list.c_str(), O_RDWR, 0);
    if (fd < 0)
        return;
    FILE *fp = fdopen(fd, "r+");
    if (fp == nullptr) {
        lk_close(fd);
        return;
    }
    std::string content;
    if (read_file(old, content)) {
        // An append was interrupted: go back to the list it started from.
        if (ftruncate(fd, 0) == 0 && pwrite(fd, content.data(), content.size(), 0) ==
                                         static_cast<ssize_t>(content.size()))
            fsync(fd);
        unlink(old.c_str());
    }
    rewind(fp);
    content.clear();
    bool listed = false;
    char line[512];
    bool at_start = true;
    while (fgets(line, sizeof line, fp) != nullptr) {
        content += line;
        bool whole = strchr(line, '\n') != nullptr;
        if (at_start) {
            line[strcspn(line, "\r\n")] = '\0';
            if (strcasecmp(line, sender) == 0)
                listed = true;
        }
        at_start = whole;
    }
    if (!listed) {
        int tfd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool saved = tfd >= 0 && write_all(tfd, content) && fsync(tfd) == 0;
        if (tfd >= 0 && close(tfd) != 0)
            saved = false;
        if (saved && rename(tmp.c_str(), old.c_str()) == 0) {
            if (send_vacation(own.c_str(), sender, (userdir + "/#vacation.msg").c_str(), msgpath) == 0) {
                std::string entry = std::string(sender) + "\n";
                fseek(fp, 0, SEEK_END);
                if (fputs(entry.c_str(), fp) >= 0 && fflush(fp) == 0)
                    fsync(fd);
            }
            unlink(old.c_str());
        } else {
            unlink(tmp.c_str());
        }
    }
    lk_fclose(fp);
}
