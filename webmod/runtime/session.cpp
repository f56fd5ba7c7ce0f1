/*
 * session.cpp - session and ticket files of a web module.
 *
 * Layout below the module's root (webrt_module.sess_root, through vm_path):
 * tmp/ while a file is written, 00 ... 1f/<id> published sessions,
 * ticket/tmp/ and ticket/00 ... 1f/<id> tickets.  A file holds the lines
 * d<domain>, u<user>, i<address>, p<SMTP port>, q<quota>; its
 * modification time is the last use.  No locks: unique temporary names,
 * link() to publish under a fresh id, readers open by name.
 */
#include "session.h"

#include "inbox.h"

#include "rtlog.h"
#include "rtutil.h"
#include "webrt.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Bounds both the temporary-name loop and the id loops. The id loops sleep one second between
// tries and not after the last, so a store that keeps refusing links holds the caller for about
// ten seconds.
const int max_tries = 11;

std::string root()
{
    return wrt_real(webrt_module.sess_root);
}

// The result must name one of the folders sessinit made: hashkey stays within 0 to 31, and two
// lower-case hex digits turn that into 00 to 1f.
std::string bucket_name(const char *id)
{
    char b[8];
    snprintf(b, sizeof b, "%02x", hashkey(id));
    return b;
}

/* 56 bits of the system's random source as 14 upper-case hex digits. */
bool new_id(char *id)
{
    unsigned char r[7];
    if (getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
        return false;
    // Each pass writes two digits and a terminator that the next pass overwrites, so the caller's
    // buffer needs 15 bytes.
    for (int i = 0; i < 7; i++)
        snprintf(id + 2 * i, 3, "%02X", r[i]);
    return true;
}

/* A user or domain name that may become a folder name and a file line. */
bool safe_name(const char *s)
{
    if (!*s || !strcmp(s, ".") || !strcmp(s, ".."))
        return false;
    // Bytes are compared unsigned, so those above 0x7F pass instead of looking like negative
    // control characters. A newline must be refused because it would start another field line in
    // the file.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (*p == '/' || *p < 0x20 || *p == 0x7F)
            return false;
    return true;
}

/* The lines of a session or ticket file, with the module's own; "" when
 * the module refuses. */
std::string file_text(const char *domain, const char *user, unsigned ip, unsigned port, unsigned quota)
{
    char mid[512] = "", end[512] = "";
    if (webrt_module.sess.lines_out &&
        webrt_module.sess.lines_out(mid, sizeof mid, end, sizeof end) < 0)
        return std::string();
    char text[1536];
    // With the domain at 79 and the user at 31 characters, both hook buffers full and ten-digit
    // numbers, the text is 1172 bytes, so it fits as long as the hook keeps to its sizes.
    snprintf(text, sizeof text, "d%s\nu%s\n%si%u\np%u\nq%u\n%s", domain, user, mid, ip, port, quota, end);
    return text;
}

/* Writes the five lines to a fresh temporary file below dir/tmp and links
 * it to dir/<bucket>/<new id>; the temporary name goes in either case. */
int publish(const std::string &dir, char *id_out, const char *domain, const char *user, unsigned ip,
            unsigned port, unsigned quota, int link_num, const char *link_text)
{
    web_tcb *t = tcbget();
    // The length limits are those of session_rec's domain and user, terminator included; a longer
    // name would be cut when the file is read back and point to another user's folder.
    if (!safe_name(domain) || !safe_name(user) || strlen(domain) >= 80 || strlen(user) >= 32) {
        errno = EINVAL;
        return -1;
    }
    std::string tmp;
    int fd = -1;
    long n = static_cast<long>(t ? t->reqtime : time(nullptr));
    int pid = t && t->pid ? t->pid : static_cast<int>(getpid());
    // O_EXCL makes a name already in use fail, and the next try raises the number: 4242.1000 is
    // followed by 4242.1001.
    for (int i = 0; i < max_tries && fd < 0; i++, n++) {
        tmp = dir + "/tmp/" + std::to_string(pid) + "." + std::to_string(n);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    }
    if (fd < 0)
        return -1;
    std::string text = file_text(domain, user, ip, port, quota);
    // Empty text means that the module refused. The fsync comes before the link, so an id is not
    // published ahead of its contents.
    bool written = !text.empty() && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when the write
    // failed.
    if (close(fd) != 0 || !written) {
        unlink(tmp.c_str());
        return -1;
    }
    int result = -1;
    for (int i = 0; i < max_tries; i++) {
        char id[16];
        if (!new_id(id))
            break;
        // link fails when the name exists, so a repeated id can't replace another session; the
        // next try draws a new one.
        if (link(tmp.c_str(), (dir + "/" + bucket_name(id) + "/" + id).c_str()) == 0) {
            memcpy(id_out, id, 15);
            result = 0;
            break;
        }
        webrt_log(5, link_num, "%s: link: %m", link_text);
        if (i + 1 < max_tries)
            sleep(1);
    }
    // The published name is a second link to the same file and outlives this one.
    unlink(tmp.c_str());
    return result;
}

/* The user's folder, with its parents where they are missing, made as the
 * deliverer makes them: a folder's mode does not depend on who made it. */
void make_user_dir(const char *domain, const char *user)
{
    std::string d = wrt_user_dir(domain, user);
    // The path goes one level past the user's folder, so that the folder itself is among the
    // parents to be made.
    if (!d.empty())
        inbox_make_parents(d + "/#web");
}

void set_request_user(const session_rec &s)
{
    web_tcb *t = tcbget();
    if (!t)
        return;
    snprintf(t->sid, sizeof t->sid, "%s", s.id);
    snprintf(t->domain, sizeof t->domain, "%s", s.domain);
    snprintf(t->user, sizeof t->user, "%s", s.user);
}

// Cuts the value to size - 1 bytes and always terminates it, whatever the file holds.
void copy_field(char *dst, size_t size, const char *v)
{
    size_t n = strnlen(v, size - 1);
    memcpy(dst, v, n);
    dst[n] = '\0';
}

/* Reads a session without the time-out (find_cookie's steps 1-3). */
int read_session(const char *id, session_rec *out, struct stat *st)
{
    // The id is checked before it becomes part of a path.
    if (!wrt_isid(id)) {
        webrt_log(5, 891, "find_cookie: invalid arg");
        return -1;
    }
    std::string path = root() + "/" + bucket_name(id) + "/" + id;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) {
        webrt_log(5, 892, "find_cookie: fopen: %m");
        return -1;
    }
    // Fields whose line is absent stay zero or empty, and an empty user or domain is then refused
    // below.
    memset(out, 0, sizeof *out);
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n < 2)
            continue;
        // Drops the newline that file_text puts after each field: "ualice\n" has length 7, so
        // index 6 is cleared and v reads "alice".
        line[n - 1] = '\0';
        const char *v = line + 1;
        switch (line[0]) {
        case 'd': copy_field(out->domain, sizeof out->domain, v); break;
        case 'u': copy_field(out->user, sizeof out->user, v); break;
        case 'i': out->addr = static_cast<unsigned>(strtoul(v, nullptr, 10)); break;
        case 'p': out->port = static_cast<unsigned>(strtoul(v, nullptr, 10)); break;
        case 'q': out->quota = static_cast<unsigned>(strtoul(v, nullptr, 10)); break;
        default:
            // Other letters belong to the module: what its lines_out hook wrote comes back to it
            // here, one line at a time.
            if (webrt_module.sess.line_in)
                webrt_module.sess.line_in(line[0], v);
            break;
        }
    }
    // Taken from the open file rather than the path, so the time belongs to the contents just read
    // even if rewrite_cookie renames a new file into place.
    int ok = fstat(fileno(f), st);
    fclose(f);
    if (ok != 0)
        return -1;
    // A file without a usable user or domain names no session (its folders
    // would be /home/mail///...).
    if (!safe_name(out->domain) || !safe_name(out->user)) {
        webrt_log(5, 892, "find_cookie: %s: no user or domain", wrt_tag(id).c_str());
        return -1;
    }
    snprintf(out->id, sizeof out->id, "%s", id);
    out->mtime = st->st_mtime;
    return 0;
}

time_t request_time()
{
    web_tcb *t = tcbget();
    return t ? t->reqtime : time(nullptr);
}

}  // namespace

std::string wrt_tag(const char *id)
{
    char tag[9];
    webrt_log_tag(id, tag);
    return tag;
}

extern "C" {

// Only the first four characters count, and ids shorter than that go to bucket 0. For "ABCD" the
// sums are 391, 2022 and 10178, and 10178 & 31 gives 2, folder 02. The signed read fixes the
// result for bytes above 0x7F on all platforms; another formula would no longer find files already
// stored.
int hashkey(const char *id)
{
    if (strlen(id) < 4)
        return 0;
    const signed char *c = reinterpret_cast<const signed char *>(id);
    int h = ((c[0] * 5 + c[1]) * 5 + c[2]) * 5 + c[3];
    return h & 0x1F;
}

int sessinit(void)
{
    std::string r = root();
    struct stat st;
    // An existing root ends the work here, so folders missing below it are not added.
    if (stat(r.c_str(), &st) == 0)
        return 0;
    mkdir(r.c_str(), 0700);
    for (const std::string &base : {r, r + "/ticket"}) {
        mkdir(base.c_str(), 0700);
        mkdir((base + "/tmp").c_str(), 0700);
        for (int b = 0; b < 32; b++) {
            char name[8];
            snprintf(name, sizeof name, "/%02x", b);
            mkdir((base + name).c_str(), 0700);
        }
    }
    return 0;
}

// Needs 15 bytes at id_out. The user's folder is made only after the file is published, and the
// request block is left to sessstart.
int make_cookie(char *id_out, const char *domain, const char *user, unsigned ip, unsigned port, unsigned quota)
{
    if (publish(root(), id_out, domain, user, ip, port, quota, 890, "make_cookie") < 0)
        return -1;
    make_user_dir(domain, user);
    return 0;
}

/* Writes the session's file again (with the module's lines of now): a new
 * file renamed over the old one, so readers see one or the other whole. */
int rewrite_cookie(const char *id)
{
    session_rec s;
    // The lookup applies the time-out, so an expired session is deleted rather than written again.
    // It also passes the stored module lines to line_in before file_text asks lines_out for the
    // current ones.
    if (find_cookie(id, &s, 1) < 0)
        return -1;
    std::string r = root();
    // Process, thread and id together keep parallel rewrites apart, and O_TRUNC clears a leftover
    // of the same name.
    std::string tmp = r + "/tmp/" + std::to_string(getpid()) + "." + std::to_string(gettid()) + "." + id;
    std::string text = file_text(s.domain, s.user, s.addr, s.port, s.quota);
    int fd = text.empty() ? -1 : open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return -1;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    if (close(fd) != 0 || !written ||
        rename(tmp.c_str(), (r + "/" + bucket_name(id) + "/" + id).c_str()) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Same file as a session, but below ticket/. The user's folder is not made until find_ticket
// redeems it.
int make_ticket(char *id_out, const char *domain, const char *user, unsigned ip, unsigned port, unsigned quota)
{
    return publish(root() + "/ticket", id_out, domain, user, ip, port, quota, 894, "make_ticket");
}

// With touch 0 this only reads: no time-out, no new modification time. With touch set, an idle
// session is deleted and a live one is marked as used now. On a time-out out is already filled,
// which dele_cookie depends on.
int find_cookie(const char *id, session_rec *out, int touch)
{
    struct stat st;
    if (read_session(id, out, &st) < 0)
        return -1;
    if (!touch)
        return 0;
    time_t now = request_time();
    // The limit itself still counts as live: with a timeout of 600, a file 600 seconds old passes
    // and one of 601 is deleted.
    if (st.st_mtime + static_cast<time_t>(webrt_module.timeout) < now) {
        dele_cookie(out, "TIMEOUT");
        return -1;
    }
    std::string path = root() + "/" + bucket_name(id) + "/" + id;
    utimbuf times = {now, now};
    utime(path.c_str(), &times);
    out->mtime = now;
    return 0;
}

// Returns 0 only if the folder itself is gone at the end. lstat keeps symbolic links from being
// followed: a link given as path is refused, and one found inside is unlinked without touching its
// target.
int remove_r(const char *path)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return -1;
    DIR *d = opendir(path);
    if (d) {
        for (dirent *e; (e = readdir(d));) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
                continue;
            std::string sub = std::string(path) + "/" + e->d_name;
            struct stat s2;
            if (lstat(sub.c_str(), &s2) == 0 && S_ISDIR(s2.st_mode))
                remove_r(sub.c_str());
            else
                unlink(sub.c_str());
        }
        closedir(d);
    }
    return rmdir(path);
}

// Removes the work folder first, then the session file. The result is that of the file's unlink
// alone, so a session that never had a work folder still ends normally.
int dele_cookie(const session_rec *s, const char *reason)
{
    in_addr a;
    a.s_addr = s->addr;
    webrt_log(5, 893, "%s: logout %s@%s [%s]: %s", inet_ntoa(a), s->user, s->domain, wrt_tag(s->id).c_str(),
              reason);
    if (safe_name(s->domain) && safe_name(s->user)) {
        std::string work = wrt_user_dir(s->domain, s->user) + "/#web/" + s->id;
        remove_r(work.c_str());
    }
    return unlink((root() + "/" + bucket_name(s->id) + "/" + s->id).c_str());
}

// Turns a ticket into a session by linking its file under a fresh id and then removing the ticket
// name. An expired ticket is refused but left on disk.
int find_ticket(const char *ticket)
{
    if (!wrt_isid(ticket)) {
        webrt_log(5, 895, "find_ticket: invalid arg");
        return -1;
    }
    std::string r = root();
    std::string path = r + "/ticket/" + bucket_name(ticket) + "/" + ticket;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        webrt_log(5, 896, "find_ticket: ticket not found");
        return -1;
    }
    if (st.st_mtime + static_cast<time_t>(webrt_module.ticket_timeout) < request_time()) {
        webrt_log(5, 897, "find_ticket: ticket expired");
        return -1;
    }
    char id[16] = "";
    bool linked = false;
    for (int i = 0; i < max_tries && !linked; i++) {
        if (!new_id(id))
            break;
        if (link(path.c_str(), (r + "/" + bucket_name(id) + "/" + id).c_str()) == 0) {
            linked = true;
            break;
        }
        webrt_log(5, 898, "find_ticket: link: %m");
        if (i + 1 < max_tries)
            sleep(1);
    }
    if (!linked)
        return -1;
    std::string session = r + "/" + bucket_name(id) + "/" + id;
    // This unlink decides who wins: two requests may both have linked a session, but only one can
    // remove the ticket, and the other takes its own session back.
    if (unlink(path.c_str()) != 0) {
        /* another request redeemed the same ticket first */
        unlink(session.c_str());
        webrt_log(5, 896, "find_ticket: ticket not found");
        return -1;
    }
    session_rec s;
    // The new name shares the ticket's file and therefore its age, so this call checks that age
    // against the session time-out and then sets the time to now.
    if (find_cookie(id, &s, 1) < 0) {
        webrt_log(5, 899, "find_ticket: find_cookie err");
        return -1;
    }
    set_request_user(s);
    make_user_dir(s.domain, s.user);
    return 0;
}

// ip_text becomes the network-order number kept in the i line. The names are copied into s only
// after make_cookie has checked their lengths.
int sessstart(const char *user, const char *domain, unsigned quota, const char *ip_text)
{
    session_rec s{};
    if (make_cookie(s.id, domain, user, static_cast<unsigned>(inet_addr(ip_text)), webrt_module.smtp_port,
                    quota) < 0)
        return -1;
    snprintf(s.domain, sizeof s.domain, "%s", domain);
    snprintf(s.user, sizeof s.user, "%s", user);
    set_request_user(s);
    return 0;
}

int sessrestart(const char *id)
{
    session_rec s;
    if (find_cookie(id, &s, 1) < 0)
        return -1;
    set_request_user(s);
    return 0;
}

// Looks the session up without the time-out, so that one idle too long is still logged with the
// caller's reason and not as TIMEOUT.
int sessfinish(const char *id, const char *reason)
{
    web_tcb *t = tcbget();
    if (t)
        t->sid[0] = '\0';
    session_rec s;
    if (find_cookie(id, &s, 0) < 0)
        return -1;
    set_request_user(s);
    // set_request_user has just put the id back, so it is cleared again; user and domain stay in
    // the block after the logout.
    if (t)
        t->sid[0] = '\0';
    return dele_cookie(&s, reason);
}

}  // extern "C"
