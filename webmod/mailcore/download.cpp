/*
 * download.cpp - the one-shot download of a message part: the part is
 * decoded into a fresh folder <root>/<name>/ beside a file "type" holding
 * its content type, and the browser is redirected to <url><name>/<file>,
 * which webhostd sends once and removes.  The root and URL are the
 * module's (wm_download): /home/mail/#tmp.wm and /webmail/tmp/ for the
 * webmail, /home/mail/#tmp.listweb and /listweb.tmp/ for the list archive.
 *
 * Folder names are 128 random bits, so nobody finds another user's
 * attachment; folders never fetched are swept after an hour.  Types that a
 * browser would run in the webmail's origin are stored as
 * application/octet-stream.
 */
#include "mime.h"

#include "jconv.h"
#include "rtlog.h"
#include "rtutil.h"
#include "webcodec.h"
#include "webrt.h"
#include "wmutil.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

struct wm_dlconf wm_download = {"/home/mail/#tmp.wm", "/webmail/tmp/", 0};

namespace {

constexpr time_t UNFETCHED_LIFE = 3600;
constexpr size_t LINE = 1000;

std::string tmp_root()
{
    return wrt_real(wm_download.root);
}

std::string random_name()
{
    unsigned char r[16];
    size_t got = 0;
    while (got < sizeof r) {
        ssize_t n = getrandom(r + got, sizeof r - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::string();
        got += static_cast<size_t>(n);
    }
    char hex[33];
    for (size_t i = 0; i < sizeof r; i++)
        snprintf(hex + 2 * i, 3, "%02x", r[i]);
    return hex;
}

void remove_folder(const std::string &dir)
{
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

bool unsafe_byte(char c)
{
    return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

/* One path component: '/' and control characters become '_'; a name that
 * would be the folder itself, its parent or its type file is replaced.
 * With strict names such a name gives no download at all (""). */
std::string safe_component(const char *name)
{
    std::string s(name ? name : "");
    bool bad = s.empty() || s == "." || s == ".." || s == "type";
    for (char &c : s)
        if (unsafe_byte(c)) {
            bad = true;
            c = '_';
        }
    if (bad && wm_download.strict_names)
        return std::string();
    if (s.empty() || s == "." || s == "..")
        return "FILE01.bin";
    if (s == "type")
        return "_type";
    return s;
}

/* What goes into the type file: one printable line; a type the browser
 * would render or run becomes application/octet-stream. */
std::string stored_type(const char *type)
{
    std::string t(type ? type : "", type ? strcspn(type, "\r\n") : 0);
    for (char &c : t)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = ' ';
    std::string lower = t;
    for (char &c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    for (const char *active : {"html", "xml", "svg", "javascript"})
        if (lower.find(active) != std::string::npos)
            return "application/octet-stream";
    return t.empty() ? "application/octet-stream" : t;
}

/* One line of at most max bytes (a longer line comes in pieces), NUL
 * bytes included; its length, 0 at the end of the file. */
size_t read_piece(FILE *fp, char *line, size_t max)
{
    size_t n = 0;
    int c;
    while (n < max && (c = getc(fp)) != EOF) {
        line[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return n;
}

/* Decodes the part into fd; false after a logged failure. */
bool copy_part(FILE *fp, int mode, int offset, int size, int fd)
{
    if (fseek(fp, offset, SEEK_SET) != 0)
        return false;
    char line[LINE + 4];
    char out[LINE * 2 + 8];
    std::string carry;
    bool begun = false;
    long left = size;
    size_t len;
    while (left > 0 && (len = read_piece(fp, line, static_cast<size_t>(std::min<long>(LINE, left)))) > 0) {
        left -= static_cast<long>(len);
        int n = 0;
        switch (mode) {
        case 0:
            if (!wm_write_all(fd, line, len))
                return false;
            continue;
        case 1: {
            if (line[0] == '\r' || line[0] == '\n')
                continue;
            std::string text = carry + std::string(line, strcspn(line, "\r\n"));
            size_t whole = text.size() - text.size() % 4;
            carry = text.substr(whole);
            text.resize(whole);
            if (text.empty())
                continue;
            n = bdecode(text.c_str(), out, sizeof out);
            if (n == -1)
                webrt_log(5, 313, "bdecode: buffer too small");
            else if (n == -2)
                webrt_log(5, 314, "bdecode: out of bounds: %.200s", line);
            else if (n < 0)
                webrt_log(5, 315, "bdecode: unexcepted err");
            break;
        }
        case 2: {
            // An escape cut at the end of a piece waits for the rest of it.
            std::string text = carry + std::string(line, len);
            carry.clear();
            bool cut = text.back() != '\n' && left > 0;
            size_t eq = text.rfind('=');
            if (cut && eq != std::string::npos && eq + 3 > text.size()) {
                carry = text.substr(eq);
                text.resize(eq);
            }
            n = qdecode(text.c_str(), out, sizeof out);
            if (n < 0)
                webrt_log(5, 316, "qdecode: %d=>%d: %m", static_cast<int>(len), n);
            break;
        }
        case 3:
            if (!begun) {
                begun = strncasecmp(line, "begin", 5) == 0;
                continue;
            }
            // The end line is no data line.
            if (strncasecmp(line, "end", 3) == 0 || line[0] == '`') {
                left = 0;
                continue;
            }
            n = udecode(line, out, sizeof out);
            if (n < 0)
                webrt_log(5, 317, "uudecode: %d=>%d: %m", static_cast<int>(len), n);
            break;
        default:
            return true;
        }
        if (n < 0 || !wm_write_all(fd, out, static_cast<size_t>(n)))
            return false;
    }
    return true;
}

/* %XX for every byte that is not safe in a URL path segment. */
std::string url_path(const std::string &s)
{
    std::string out;
    for (unsigned char c : s) {
        if (isalnum(c) || strchr("-._~", c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

} // namespace


extern "C" {

void wm_tmp_sweep(void)
{
    std::string root = tmp_root();
    DIR *d = opendir(root.c_str());
    if (!d)
        return;
    time_t now = time(nullptr);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string dir = root + "/" + e->d_name;
        struct stat st;
        if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_mtime + UNFETCHED_LIFE < now)
            remove_folder(dir);
    }
    closedir(d);
}

int sendattachment(const char *type, int mode, const char *name, int offset, int size, FILE *fp)
{
    web_tcb *t = tcbget();
    std::string file = safe_component(name);
    if (file.empty())
        return -1;
    wm_tmp_sweep();
    std::string id = random_name();
    if (id.empty())
        return -1;
    std::string dir = tmp_root() + "/" + id;
    if (mkdir(dir.c_str(), 0700) != 0) {
        webrt_log(5, 311, "mkdir: %m");
        return -1;
    }
    // webhostd reads the name of the URL as Shift_JIS and looks the file
    // up in EUC-JP.
    char euc[1024];
    std::string disk = sjis2euc(file.c_str(), euc, sizeof euc) == 0 && euc[0] ? euc : file;
    int fd = open((dir + "/" + disk).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        webrt_log(5, 312, "open: %m");
        remove_folder(dir);
        return -1;
    }
    bool ok = copy_part(fp, mode, offset, size, fd);
    if (close(fd) != 0)
        ok = false;
    if (!ok) {
        remove_folder(dir);
        return -1;
    }
    std::string ct = stored_type(type);
    int tfd = open((dir + "/type").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (tfd >= 0) {
        wm_write_all(tfd, ct.c_str(), ct.size());
        close(tfd);
    }
    std::string head = std::string("Location: ") + wm_download.url + id + "/" + url_path(file) + "\r\n\r\n";
    WEB_ECB *ecb = t->ctx->ecb;
    DWORD hlen = static_cast<DWORD>(head.size());
    t->ctx->flags |= WRT_HEADER_SENT;
    if (!ecb->ServerSupportFunction(ecb->ConnID, 3, const_cast<char *>("302 Moved Temporarily"), &hlen,
                                    reinterpret_cast<LPDWORD>(const_cast<char *>(head.c_str())))) {
        webrt_log(5, 318, "ServerSupportFunction: %m");
        return -1;
    }
    char zero = 0;
    DWORD one = 1;
    if (!ecb->WriteClient(ecb->ConnID, &zero, &one, 0)) {
        webrt_log(5, 319, "WriteClient: %m");
        return -1;
    }
    t->ctx->flags |= WRT_FINISHED;
    return 0;
}

} // extern "C"
