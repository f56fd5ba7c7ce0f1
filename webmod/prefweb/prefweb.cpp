/*
 * prefweb.cpp - the user settings module prefweb.so: login (with the
 * hand-over to the user's storage server), the settings page in parts
 * (password, forwarding, vacation reply) and the changes it posts.
 *
 * Sessions, tickets and login are the web module runtime's; this module's
 * sessions also keep the login password (the directory wants the current
 * one for a change) and the account's service bits, through the runtime's
 * session hooks.  The password is kept encrypted (AES-256-GCM under a key
 * of the module, readable by the mail user only).  Every change needs a
 * POST carrying the session's form token.
 */
#include "pwfiles.h"
#include "pwtexts.h"

#include "dirlink.h"
#include "jconv.h"
#include "login.h"
#include "mbx.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "session.h"
#include "wmtoken.h"
#include "zad_user.h"
#include "zad_webconf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// C linkage keeps the entry points' names unmangled for the host to look up, and default
// visibility exports them even when the build hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Filled at module start. op_login compares the user's storage server with g_fqdn to decide
// whether the login is handed over; g_defdomain goes to the login page.
char g_fqdn[256];
char g_defdomain[256];
// The value used when the directory gives no positive timeout; see ModuleInitialize for the order
// in which the sources override it.
unsigned g_timeout = 600;
int g_prefweb_loglevel = 10;
int g_http_port = 10080, g_https_port = 10443;
constexpr int g_maxdata = 8192;
constexpr int g_ticket_timeout = 300;
int prefweb_vacation;
time_t g_prefweb_start_time;
svclog_hdl_t g_log;

// Bits of the account's allowsvc. They decide which parts settings_page shows and which changes it
// accepts.
constexpr unsigned long SVC_PASSWD = 0x10, SVC_FORWARD = 0x20;
constexpr size_t VACATION_MAX = 1000;

/* The module's two fields of the request: the login password and the
 * account's service bits, filled by the session hooks. */
struct pw_request {
    // Room for 63 bytes and the NUL; unseal refuses a longer plaintext for the same reason.
    char passwd[64];
    unsigned long allowsvc;
};
// One per thread. cleared_request empties it around each request, so one user's password is not
// left for the next request on the thread.
thread_local pw_request g_req;
/* While a session is written again with a new password, reading its file
 * must not bring the old one back. */
thread_local bool g_hold_passwd;

void clear_request()
{
    // OPENSSL_cleanse and not memset, since a compiler may drop a memset whose result is not read
    // again.
    OPENSSL_cleanse(g_req.passwd, sizeof g_req.passwd);
    g_req.allowsvc = 0;
}

void set_passwd(const char *p)
{
    // Wiped first so that a shorter password leaves no tail of the longer one behind. For that
    // reason p must not point into g_req.passwd itself.
    OPENSSL_cleanse(g_req.passwd, sizeof g_req.passwd);
    snprintf(g_req.passwd, sizeof g_req.passwd, "%s", p);
}

/* ---- the password line of a session: base64(iv | ciphertext | tag) ---- */

bool session_key(unsigned char *key)
{
    return wm_module_key("#sesskey", key) == 0;
}

// Returns the base64 text for the session line, or an empty string when the key, the random bytes
// or the cipher fail. Each call draws a new 12-byte IV, because GCM loses its protection when an
// IV repeats under one key. An empty password still gives 28 raw bytes, so an empty result does
// mean failure.
std::string seal(const char *plain)
{
    unsigned char key[32], iv[12], tag[16];
    if (!session_key(key) || getrandom(iv, sizeof iv, 0) != static_cast<ssize_t>(sizeof iv))
        return std::string();
    size_t n = strlen(plain);
    std::string raw(reinterpret_cast<char *>(iv), sizeof iv);
    raw.resize(sizeof iv + n);
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The chain stops at the first failing step, a null context included. The tag can be fetched
    // only after the final step, and the ciphertext is as long as the plaintext, so n bytes of
    // room are enough.
    bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv) == 1 &&
              EVP_EncryptUpdate(c, reinterpret_cast<unsigned char *>(&raw[sizeof iv]), &len,
                                reinterpret_cast<const unsigned char *>(plain), static_cast<int>(n)) == 1 &&
              EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char *>(&raw[sizeof iv]) + len, &fin) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag) == 1;
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        return std::string();
    raw.append(reinterpret_cast<char *>(tag), sizeof tag);
    // EVP_EncodeBlock also writes a NUL, which its result does not count; the extra byte holds it
    // and the resize drops it. An 8-byte password makes 12 + 8 + 16 = 36 raw bytes, a buffer of 49
    // and a text of 48.
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int w = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(w));
    return out;
}

/* The password of a sealed line into out (64 bytes); false when it does
 * not open under the key. */
bool unseal(const char *text, char *out)
{
    // EVP_DecodeBlock works on groups of four characters. At most 256 of them give 192 bytes,
    // which fit raw, and refusing the empty text keeps the reads of the last two characters in
    // range.
    size_t tl = strlen(text);
    if (tl == 0 || tl % 4 != 0 || tl > 256)
        return false;
    unsigned char raw[200];
    int n = EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char *>(text), static_cast<int>(tl));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts padding as data. A 10-byte password is 38 raw bytes in 52 characters
    // with one '='; the call reports 39, and this brings it back to 38.
    n -= (text[tl - 1] == '=') + (text[tl - 2] == '=');
    // At least the IV and the tag must be there, 28 bytes together, and the password may have 63
    // at most so that its NUL fits into out.
    if (n < 12 + 16 || n - 28 > 63)
        return false;
    unsigned char key[32];
    if (!session_key(key))
        return false;
    int clen = n - 28, len = 0, fin = 0;
    unsigned char plain[64];
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // The tag has to be set before the final step, which fails if the IV, ciphertext, tag or key
    // do not match. Until then the decrypted bytes are unverified, so out is written only after
    // ok.
    bool ok = c && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, raw) == 1 &&
              EVP_DecryptUpdate(c, plain, &len, raw + 12, clen) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, raw + 12 + clen) == 1 &&
              EVP_DecryptFinal_ex(c, plain + len, &fin) == 1;
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(key, sizeof key);
    if (ok) {
        memcpy(out, plain, static_cast<size_t>(clen));
        out[clen] = '\0';
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return ok;
}

// Takes over what the login just proved, so that hook_lines_out can store it with the session.
void hook_accepted(const char *passwd, unsigned long allowsvc)
{
    set_passwd(passwd);
    g_req.allowsvc = allowsvc;
}

// Writes the two lines that hook_line_in reads back by their letters: s for the sealed password, a
// for the service bits in decimal. Without a sealed password it reports failure and writes
// neither.
int hook_lines_out(char *after_user, int size1, char *at_end, int size2)
{
    std::string s = seal(g_req.passwd);
    if (s.empty())
        return -1;
    snprintf(after_user, static_cast<size_t>(size1), "s%s\n", s.c_str());
    snprintf(at_end, static_cast<size_t>(size2), "a%lu\n", g_req.allowsvc);
    return 0;
}

// A sealed line that does not open leaves an empty password, not the previous one. While
// g_hold_passwd is set the s line is skipped, but the service bits are still read.
void hook_line_in(int letter, const char *value)
{
    if (letter == 's' && !g_hold_passwd) {
        char p[64];
        if (unseal(value, p))
            set_passwd(p);
        else
            set_passwd("");
        OPENSSL_cleanse(p, sizeof p);
    } else if (letter == 'a') {
        g_req.allowsvc = strtoul(value, nullptr, 10);
    }
}

/* ---- page helpers ---- */

web_tcb *tcb()
{
    return tcbget();
}

/* The request's session as log lines name it: a one-way tag, never the id. */
const char *tag()
{
    // The result points to one buffer per thread, and the next call on that thread overwrites it.
    thread_local char buf[9];
    webrt_log_tag(tcb()->sid, buf);
    return buf;
}

std::string sjis(const char *euc)
{
    // Sized for two bytes per input byte and the NUL, then cut back to the length of the converted
    // text.
    std::string out(strlen(euc) * 2 + 1, '\0');
    euc2sjis(euc, out.data(), static_cast<int>(out.size()));
    out.resize(strlen(out.c_str()));
    return out;
}

// Returns -1 so that a caller can answer and fail in one statement; it also serves as the error
// callback of the request start and of webrt_resume.
int pw_error(const char *euc)
{
    websenderrmsg(tcb()->ctx, euc);
    return -1;
}

void add(const char *name, const std::string &value)
{
    // Replaces the first value of that name if there is one, so a later step can correct what an
    // earlier one set, as set_vacation does with the stored list and text.
    if (PMB *e = pblkfind(&tcb()->params, (std::string(name) + ":1").c_str()))
        pblkupdate(e, value.c_str());
    else
        pblkadd(&tcb()->params, name, value.c_str());
}

/* A result text (EUC-JP) as a page value in Shift_JIS, at most 63 bytes. */
void add_msg(const char *name, const char *euc)
{
    std::string s = sjis(euc);
    if (s.size() > 63)
        s.resize(63);
    add(name, s);
}

const char *param(const char *name)
{
    return pblkfindvalue(&tcb()->params, name);
}

/* Whether the request value of name held a NUL byte (its text stops there). */
bool param_cut(const char *name)
{
    PMB *e = pblkfind(&tcb()->params, name);
    return e && pblkcut(e);
}

std::string user_dir()
{
    return wrt_user_dir(tcb()->domain, tcb()->user);
}

std::string html_part(const char *name)
{
    return wrt_real(std::string("/opt/valmora/mail/httpd-root/prefweb/html/") + name);
}

// The first two read the session's bits, which are zero until a session was accepted or read back.
// Vacation replies depend on the module's setting, not on the account.
bool allow_passwd() { return g_req.allowsvc & SVC_PASSWD; }
bool allow_forward() { return g_req.allowsvc & SVC_FORWARD; }
bool allow_vacation() { return prefweb_vacation != 0; }

/* ---- password ---- */

bool exist_invalid_char(const char *s)
{
    // Lets tab, CR and LF through besides printable ASCII, because the forwarding text has several
    // lines. DEL and bytes from 0x80 up are refused.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (*p != '\t' && *p != '\n' && *p != '\r' && (*p < 0x20 || *p > 0x7E))
            return true;
    return false;
}

/* A password is typed at a login form: printable ASCII only.  A control
 * byte could not be typed there, and a NUL would leave only what came
 * before it. */
bool invalid_passwd(const char *name)
{
    // The parameter must exist; change_passwd has checked both fields for null before it calls
    // this.
    const char *s = param(name);
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++)
        if (*p < 0x20 || *p > 0x7E)
            return true;
    return param_cut(name);
}

// The limits 3 and 32 appear again in the TP_LENGTH message of change_passwd, so the two places
// have to change together.
bool check_length(const char *s)
{
    size_t n = strlen(s);
    return n >= 3 && n <= 32;
}

/* Whether the directory now holds p as the user's password. */
bool directory_has(const char *p)
{
    // Looks the user up again and compares p with the stored password. A failed search counts as
    // no, so change_passwd then reports the change as failed.
    web_tcb *t = tcb();
    char name[256], passwd[1024], fullname[1024], server[1024];
    unsigned long quota, expire, status, authority, allowsvc;
    snprintf(name, sizeof name, "%s", t->user);
    if (zad_user_search(t->domain, name, passwd, fullname, server, &quota, &expire, &status, &authority,
                        &allowsvc) != ZAD_OK)
        return false;
    bool same = check_shadow_passwd(p, passwd) == 0;
    OPENSSL_cleanse(passwd, sizeof passwd);
    return same;
}

// Checks both fields for presence, length, characters and equality before it asks the directory.
// Each refusal leaves its text in passwdmsg and returns -1; settings_page then still shows the
// page, with that message in it.
int change_passwd()
{
    web_tcb *t = tcb();
    const char *p1 = param("passwd1"), *p2 = param("passwd2");
    const char *u = t->user, *d = t->domain;
    if (!p1 || !p2) {
        webrt_log(5, 100, "no passwd %s@%s [%s]", u, d, tag());
        add_msg("passwdmsg", TP_EMPTY);
        return -1;
    }
    if (!check_length(p1) || !check_length(p2)) {
        webrt_log(5, 101, "error passwd length %s@%s [%s]", u, d, tag());
        char m[256];
        snprintf(m, sizeof m, TP_LENGTH, 3, 32);
        add_msg("passwdmsg", m);
        return -1;
    }
    if (invalid_passwd("passwd1") || invalid_passwd("passwd2")) {
        webrt_log(5, 102, "invalid passwd char %s@%s [%s]", u, d, tag());
        add_msg("passwdmsg", TP_BADCHAR);
        return -1;
    }
    if (strcmp(p1, p2) != 0) {
        webrt_log(5, 103, "passwd not identical %s@%s [%s]", u, d, tag());
        add_msg("passwdmsg", TP_DIFFER);
        return -1;
    }
    // The current password comes from the session, not from the form.
    unsigned long rc = zad_user_modify_passwd(t->domain, t->user, g_req.passwd, const_cast<char *>(p1));
    // A change the directory took counts, whatever its push reported.
    if (rc != 0 && !directory_has(p1)) {
        webrt_log(5, 104, "error(%lu) zad_modify_passwd %s@%s [%s]", rc, u, d, tag());
        add_msg("passwdmsg", TP_FAILED);
        return -1;
    }
    if (rc != 0)
        webrt_log(5, 104, "error(%lu) zad_modify_passwd %s@%s [%s]: stored", rc, u, d, tag());
    // Keeps the request's copy in step with the directory, since the next change has to present it
    // as the current one. settings_page then has update_cookie store it in the session.
    set_passwd(p1);
    add_msg("passwdmsg", TP_OK);
    return 0;
}

int update_cookie(const char *id)
{
    g_hold_passwd = true;
    int r = rewrite_cookie(id);
    // Lowered before the result is looked at; left set after a failure, it would make later
    // requests on this thread skip their password line.
    g_hold_passwd = false;
    if (r < 0) {
        webrt_log(5, 900, "update_cookie: %s: %m", id);
        return -1;
    }
    return 0;
}

/* ---- forwarding ---- */

int get_forward()
{
    std::string content;
    // A negative result is a read error, and zero means there is no text to show. Both leave the
    // form field without a stored value.
    int r = pw_read_locked(user_dir() + "/#forward", content);
    if (r < 0) {
        webrt_log(5, 237, "open(%s/#forward): %m", user_dir().c_str());
        add_msg("forwardmsg", TF_READ);
        return -1;
    }
    if (r == 0)
        return 0;
    if (content.compare(0, 6, "INBOX\n") == 0) {
        add("inbox_chk", " CHECKED");
        content.erase(0, 6);
    }
    add("forward", content);
    return 0;
}

/* Carriage returns out, leading line feeds out, runs of line feeds as one. */
std::string clean_forward(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        if (*p == '\r')
            continue;
        if (*p == '\n' && (out.empty() || out.back() == '\n'))
            continue;
        out += *p;
    }
    return out;
}

/* Whether a label of a domain: letters, digits and inner hyphens. */
bool domain_label(const std::string &l)
{
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-')
        return false;
    // The unsigned type matters: isalnum is undefined for negative values other than EOF.
    for (unsigned char c : l)
        if (!isalnum(c) && c != '-')
            return false;
    return true;
}

/* A mail address local@domain: a dot-atom before the '@' and a host name
 * after it.  A first '|' or '/' is refused as well: such a line reads as a
 * command or a file, not as an address. */
bool forward_address(const std::string &a)
{
    static const char atext[] = "!#$%&'*+-/=?^_`{|}~";
    // Splits at the last '@'. An earlier one falls into the local part and is refused there,
    // because atext does not contain it.
    size_t at = a.rfind('@');
    if (at == std::string::npos || at == 0 || at > 64 || a.size() > 254)
        return false;
    std::string local = a.substr(0, at), domain = a.substr(at + 1);
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos ||
        local.front() == '|' || local.front() == '/')
        return false;
    for (unsigned char c : local)
        if (!isalnum(c) && c != '.' && !strchr(atext, c))
            return false;
    if (domain.empty() || domain.size() > 253)
        return false;
    // Checks the labels between the dots in turn. A leading, doubled or final dot yields an empty
    // label and fails; a host name of a single label passes.
    for (size_t from = 0;;) {
        size_t dot = domain.find('.', from);
        if (!domain_label(domain.substr(from, dot == std::string::npos ? dot : dot - from)))
            return false;
        if (dot == std::string::npos)
            return true;
        from = dot + 1;
    }
}

/* A user's forwarding text holds mail addresses, one a line, and the line
 * that keeps a copy ("INBOX" in any case, as the deliverer reads it). */
bool forward_lines_ok(const std::string &text)
{
    // An empty text passes, which lets a user clear the forwarding. A final line feed moves from
    // to the end of the text and so adds no empty line to the check.
    for (size_t from = 0; from < text.size();) {
        size_t lf = text.find('\n', from);
        std::string line = text.substr(from, lf == std::string::npos ? lf : lf - from);
        if (strcasecmp(line.c_str(), "INBOX") != 0 && !forward_address(line))
            return false;
        if (lf == std::string::npos)
            break;
        from = lf + 1;
    }
    return true;
}

// Builds the file as an optional "INBOX" line followed by the cleaned addresses, and replaces the
// old text as a whole. With the box unticked and no addresses the content is empty.
int set_forward()
{
    web_tcb *t = tcb();
    const char *inbox = param("inbox");
    std::string content;
    if (inbox && strncmp(inbox, "on", 2) == 0) {
        content = "INBOX\n";
        add("inbox_chk", " CHECKED");
    }
    const char *fw = param("forward");
    if (fw) {
        std::string cleaned = clean_forward(fw);
        // Characters are checked in the text as posted, addresses in the cleaned one. A NUL needs
        // param_cut, since the text seen here ends before it.
        bool bad_char = exist_invalid_char(fw) || param_cut("forward");
        if (bad_char || !forward_lines_ok(cleaned)) {
            if (bad_char)
                webrt_log(5, 231, "invalid char %s@%s [%s]", t->user, t->domain, tag());
            else
                webrt_log(5, 239, "invalid address %s@%s [%s]", t->user, t->domain, tag());
            // Shows the refused text as typed so that the user can correct it. The call turns fw
            // into a string of its own before the page value is replaced.
            add("forward", fw);
            add_msg("forwardmsg", TF_BADCHAR);
            webrt_log(5, 236, "error set forward %s@%s [%s]", t->user, t->domain, tag());
            return -1;
        }
        add("forward", cleaned);
        content += cleaned;
    }
    std::string dir = user_dir();
    int lk = pw_lock_user(dir);
    // Without the lock nothing is written, and the user gets the same message as for a failed
    // write.
    int r = lk < 0 ? -1 : pw_replace(dir + "/#forward", content, false);
    pw_unlock_user(lk);
    if (r < 0) {
        add_msg("forwardmsg", TF_WRITE);
        webrt_log(5, 236, "error set forward %s@%s [%s]", t->user, t->domain, tag());
        return -1;
    }
    webrt_log(5, 235, "set forward %s@%s ok [%s]", t->user, t->domain, tag());
    add_msg("forwardmsg", TF_OK);
    return 0;
}

/* ---- vacation reply ---- */

int get_vacation()
{
    pw_vacation v;
    pw_vacation_get(user_dir(), wrt_real("/opt/valmora/mail/vacation.txt"), v);
    // Set before the error check, so the page shows the switch as it is stored even when the reply
    // text could not be read.
    if (v.on) {
        add("vinbox_chk", " CHECKED");
        add("vlogmsg", v.list);
    }
    if (!v.list_ok || !v.text_ok) {
        // Number 301 stands for the list, also when both reads failed; 303 means the text alone.
        webrt_log(3, v.list_ok ? 303 : 301, v.list_ok ? "cannot read vacation msg" : "cannot read vacation log");
        add_msg("vresultmsg", TV_READ);
        return -1;
    }
    if (v.has_text)
        add("vacationmsg", v.text);
    return 0;
}

// Stores the switch and the text, then reads both back, so the page reports the state on disk even
// after a failed write.
int set_vacation()
{
    web_tcb *t = tcb();
    const char *vin = param("vinbox");
    bool on = vin && strncmp(vin, "on", 2) == 0;
    // This tick serves the early return for a text that is too long; further down the stored state
    // replaces it.
    if (on)
        add("vinbox_chk", " CHECKED");
    const char *text = param("vacation");
    // The limit counts bytes, and nothing is locked or written yet. The long text goes back into
    // the form for shortening.
    if (text && strlen(text) > VACATION_MAX) {
        webrt_log(3, 358, "message size over(%d)", static_cast<int>(strlen(text)));
        add_msg("vresultmsg", TV_TOO_LONG);
        add("vacationmsg", text);
        return -1;
    }
    std::string dir = user_dir(), body = text ? text : "";
    int lk = pw_lock_user(dir);
    pw_log log;
    // A null pointer tells pw_vacation_set that the form had no text field, as opposed to an empty
    // text. Its log lines are collected and written out after the lock is released.
    int r = lk < 0 ? -1 : pw_vacation_set(dir, on, text ? &body : nullptr, &log);
    pw_unlock_user(lk);
    for (const pw_logline &l : log)
        webrt_log(l.level, l.num, "%s", l.text.c_str());
    // The page shows what is stored now.
    pw_vacation v;
    pw_vacation_get(dir, wrt_real("/opt/valmora/mail/vacation.txt"), v);
    // The tick set from the form may not match what was stored, so it is taken out and comes back
    // only if the reply is on.
    if (PMB *e = pblkfind(&t->params, "vinbox_chk:1"))
        pblkremove(&t->params, e);
    if (v.on) {
        add("vinbox_chk", " CHECKED");
        add("vlogmsg", v.list);
    }
    if (v.has_text)
        add("vacationmsg", v.text);
    if (r < 0) {
        // Covers failures that left no line of their own, such as a lock that was not obtained.
        if (log.empty())
            webrt_log(3, 304, "cannot write vacation msg");
        add_msg("vresultmsg", TV_WRITE);
        return -1;
    }
    webrt_log(5, 311, "set vacation %s@%s ok [%s]", t->user, t->domain, tag());
    add_msg("vresultmsg", TV_OK);
    return 0;
}

/* ---- the settings page ---- */

enum class Op { init, passwd, forward, vacation };

// The last part passes 1 to do_serverpush; in settings_page that is btm.html.
void push(const char *part, bool last = false)
{
    do_serverpush(html_part(part).c_str(), last ? 1 : 0);
}

// Carries out the posted change and sends the page part by part. A password change and the session
// rewrite come before begin_serverpush, while pw_error can still answer in place of the page. The
// other two changes run just before their own part is pushed, because their messages appear in it.
int settings_page(Op op)
{
    web_tcb *t = tcb();
    bool ap = allow_passwd(), af = allow_forward(), av = allow_vacation();
    const char *title = T_TITLE;
    bool allowed = true;
    // A refused change still shows the page with the parts the account does have. If forwarding is
    // refused, the title is T_TITLE_NO_FORWARD when another part is allowed and T_TITLE_NO_OP when
    // none is.
    switch (op) {
    case Op::init:
        if (!ap && !af && !av)
            title = T_TITLE_NONE;
        break;
    case Op::passwd:
        allowed = ap;
        if (!ap)
            title = af || av ? T_TITLE_NO_PASSWD : T_TITLE_NO_OP;
        break;
    case Op::forward:
        allowed = af;
        if (!af)
            title = ap || av ? T_TITLE_NO_FORWARD : T_TITLE_NO_OP;
        break;
    case Op::vacation:
        allowed = av;
        if (!av)
            title = ap || af ? T_TITLE_NO_VACATION : T_TITLE_NO_OP;
        break;
    }
    if (!allowed)
        webrt_log(5, op == Op::passwd ? 9 : 11, "invalid request %s@%s [%s]", t->user, t->domain, tag());
    if (op == Op::passwd && allowed && change_passwd() == 0) {
        // The directory already holds the new password here. A session left with the old one would
        // make the next change fail, so the user gets an error instead of the page.
        if (update_cookie(t->sid) < 0)
            return pw_error(T_SESSION_ERR);
        webrt_log(5, 10, "passwd changed %s@%s [%s]", t->user, t->domain, tag());
    }
    add("title", sjis(title));
    wm_token_add(&t->params);
    if (begin_serverpush() < 0)
        return -1;
    push("top.html");
    if (ap)
        push("passwd.html");
    if (af) {
        // Either call fills the page values that forward.html uses, so it has to run before the
        // push; the vacation part follows the same order.
        if (op == Op::forward)
            set_forward();
        else
            get_forward();
        push("forward.html");
    }
    if (av) {
        if (op == Op::vacation)
            set_vacation();
        else
            get_vacation();
        push("vacation.html");
    }
    push("btm.html", true);
    return 0;
}

/* ---- login and the rows without a session ---- */

bool tls_request()
{
    // A server that does not give the variable counts as plain HTTP. The string belongs to the
    // caller and is freed after its last use.
    char *s = webgetsvrvl(tcb()->ctx, "SERVER_PORT_SECURE");
    bool tls = s && atoi(s) != 0;
    wrt_free(s);
    return tls;
}

// Sends the browser to type=init after a login, with the session id in the address for phones. The
// two numbers select the log line for TLS and for plain requests.
int redirect_init(const char *ip, int tls_num, int plain_num, bool log_url)
{
    web_tcb *t = tcb();
    std::string q = "type=init";
    if (t->device & DEV_IMODE)
        q += std::string("&esa=") + t->sid;
    char url[1024];
    webrt_selfurl(url, sizeof url, g_fqdn, q.c_str());
    if (tls_request())
        webrt_log(5, tls_num, "%s/ssl: login %s@%s [%s]", ip, t->user, t->domain, tag());
    else
        webrt_log(5, plain_num, "%s: login %s@%s [%s]", ip, t->user, t->domain, tag());
    if (log_url) {
        std::string shown = url;
        // The id comes last in q, so cutting from "&esa=" on removes it, and the one-way tag takes
        // its place in the log.
        size_t esa = shown.find("&esa=");
        if (esa != std::string::npos)
            shown = shown.substr(0, esa) + "&esa=" + tag();
        webrt_log(11, 8, "tlogin ok: %s", shown.c_str());
    }
    return websendlocation(t->ctx, url);
}

int login_page()
{
    add("fqdn", g_defdomain);
    return webrt_module.setskelton("login.html");
}

// Shows the settings page when the cookie opens a session, the login page otherwise. In the second
// case a well-formed cookie is set again with a negative expire value, so the stale id goes out of
// use in the browser.
void op_init(const char *cookie)
{
    web_tcb *t = tcb();
    if (cookie && *cookie && relogin(cookie) == 0 && t->sid[0]) {
        add("account", std::string(t->user) + "@" + t->domain);
        settings_page(Op::init);
        return;
    }
    if (cookie && *cookie && wrt_isid(cookie)) {
        setcookie(&t->params, cookie);
        add("expire", "-1500");
    }
    login_page();
}

// Ends in one of four ways: a fatal error text, a user error whose page gets the default domain, a
// redirect to the user's storage server, or a session here followed by a redirect to type=init.
void op_login(const char *ip, const char *server)
{
    web_tcb *t = tcb();
    char stsvr[256];
    int usererr = 0;
    if (login(ip, server, stsvr, &usererr) < 0) {
        pw_error(T_LOGIN_FATAL);
        return;
    }
    if (usererr) {
        add("fqdn", g_defdomain);
        return;
    }
    if (strcasecmp(stsvr, g_fqdn) != 0) {
        if (tlogin_push(stsvr) < 0) {
            pw_error(T_STSVR_FAIL);
            return;
        }
        // t->sid is copied into the address before it is cleared; the other order would send an
        // empty name.
        std::string q = std::string("type=tlogin&name=") + t->sid;
        t->sid[0] = '\0';
        char url[1024];
        websendlocation(t->ctx, webrt_selfurl(url, sizeof url, stsvr, q.c_str()));
        return;
    }
    redirect_init(ip, 2, 3, false);
}

void op_tlogin(const char *ip)
{
    web_tcb *t = tcb();
    // 1 means a ticket was made and -1 that it was not, both answered in the tagged form. Lower
    // values mean the session could not be made, and 0 is a finished login that goes on to
    // type=init.
    int r = tlogin();
    if (r == 1) {
        char reply[64];
        snprintf(reply, sizeof reply, "<ticket>%s</ticket>", t->sid);
        t->sid[0] = '\0';
        websenderrmsg(t->ctx, reply);
    } else if (r == -1) {
        webrt_log(5, 4, "tlogin: ticket create err");
        t->sid[0] = '\0';
        websenderrmsg(t->ctx, "<noticket></noticket>");
    } else if (r < 0) {
        webrt_log(5, 5, "tlogin: make cookie err");
        pw_error(T_LOGIN_INTERNAL);
    } else {
        redirect_init(ip, 6, 7, true);
    }
}

/* A change: a POST with the session's token. */
bool change_allowed()
{
    // Both conditions are needed: a request by another method is refused even with a token, and a
    // request whose method is not given is refused too.
    web_tcb *t = tcb();
    const char *method = t->ctx->ecb->lpszMethod;
    return method && strcasecmp(method, "POST") == 0 && wm_token_check(&t->params) == 1;
}

/* The settings pages' answers at the start of a request; a multipart
 * body is read and sized like any request, but never parsed; the steps are the
 * runtime's (webrt_request_start), only these texts and numbers are ours. */
const webrt_entry entry = {
    .answer = pw_error, .no_addr_number = 0, .no_server_number = 1, .no_addr = T_NO_ADDR,
    .no_server = T_NO_SERVER, .no_type = T_NO_TYPE, .too_big = T_TOO_BIG, .fin = T_TOO_BIG, .bad_size = T_TOO_BIG, .no_query = T_EMPTY,
    .empty = T_EMPTY, .bad_boundary = nullptr, .bad_mime = nullptr, .other_multipart = T_BAD_FORM,
    .other = T_BAD_FORM, .multipart_unparsed = 1,
};

// Dispatches on type. init, login, tlogin and logout run without a resumed session; the other
// types pass webrt_resume first, which must succeed before user, domain and service bits can be
// used. If it fails, the error callback passed to it has the texts for the answer.
void request(web_tcb *t)
{
    web_ctx *w = t->ctx;
    char *ip, *server;
    const char *tv;
    if (webrt_request_start(t, &entry, &ip, &server, &tv) < 0)
        return;
    char *cookie = webrt_request_cookie(t);
    t->sid[0] = '\0';
    std::string type = tv;
    if (type == "init") {
        op_init(cookie);
    } else if (type == "login") {
        op_login(ip, server);
    } else if (type == "tlogin") {
        op_tlogin(ip);
    } else if (type == "logout") {
        // Only a well-formed session id is ended (the webmail's logout takes any cookie it is given).
        if (cookie && wrt_isid(cookie))
            logout(cookie);
        login_page();
    } else if (webrt_resume(cookie, pw_error, T_NO_COOKIE, T_COOKIE_FAIL, T_NO_SESSION) == 0) {
        add("account", std::string(t->user) + "@" + t->domain);
        // Anything but passwd and forward maps to vacation here, help and unknown types included.
        // That has no effect, because the branches below sort those out before op is used.
        Op op = type == "passwd" ? Op::passwd : type == "forward" ? Op::forward : Op::vacation;
        if (type == "help") {
            // Needs a session but no token, since it changes nothing.
            webrt_module.setskelton("help.html");
        } else if (type != "passwd" && type != "forward" && type != "vacation") {
            pw_error(T_BAD_REQUEST);
        } else if (!change_allowed()) {
            webrt_log(5, 11, "invalid request %s@%s [%s]: no token", t->user, t->domain, tag());
            pw_error(T_BAD_REQUEST);
        } else {
            settings_page(op);
        }
    }
    // Sends the template chosen on the way, if there is one. Nothing is sent here once the header
    // has gone out, as after a pushed page, or in the two special modes.
    if (!pblkfind(&t->params, "bin-mode:1") && !pblkfind(&t->params, "src-mode:1") &&
        !(w->flags & WRT_HEADER_SENT) && pblkfind(&t->params, "skelton:1")) {
        if (websendhtml(w, &t->params) < 0)
            webrt_log(3, 12, "websendhtml: error");
    }
}

/* "prefweb_vacation=" of local.conf; 0 without file or key. */
int read_local_conf()
{
    // The key must start the line, without blanks before it, and the last matching line wins. A
    // value that is not a number counts as 0.
    FILE *f = fopen(wrt_real("/opt/valmora/mail/local.conf").c_str(), "r");
    if (!f)
        return 0;
    int v = 0;
    char line[1024];
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "prefweb_vacation=", 17) == 0)
            v = atoi(line + 17);
    fclose(f);
    return v;
}

} // namespace

/* Unlike the other modules' templates, one chosen already ("skelton:1")
 * gives way to the later choice here. */
extern "C" int setskelton(const char *name)
{
    static const webrt_skeleton templates = {
        .root = "/opt/valmora/mail/httpd-root/prefweb/", .dirs = {"html", "chtml", "hdml"}, .max_path = 0,
        .no_class_number = 13, .add_level = 3, .add_number = 14, .replace = 1,
    };
    return webrt_setskelton(&templates, name);
}

// Runs once at load: names and log first, then the directory's settings, then the fields of
// webrt_module, and after these sessinit. The fields copy g_timeout and g_https_port, so the
// settings have to be read before them.
EXPORT BOOL ModuleInitialize(WEB_VERSION_INFO *vi)
{
    webrt_module_start(vi, &g_log, 6, "prefweb 1.0c2", "prefweb", g_fqdn, g_defdomain);

    long port = -1, sport = -1, backlog, timeout = -1, aport, asport, nproc, maxthr, level;
    // The -1 marks a value the directory did not give, so that the default stays.
    if (zad_http_httpconf_search(&port, &sport, &backlog, &timeout, &aport, &asport, &nproc, &maxthr, &level) ==
        0) {
        if (timeout > 0)
            g_timeout = static_cast<unsigned>(timeout);
        // Ports the directory does not give are webhostd's own defaults.
        if (port > 0)
            g_http_port = static_cast<int>(port);
        if (sport > 0)
            g_https_port = static_cast<int>(sport);
    }
    long ctimeout = -1, clevel = -1;
    if (zad_userconfconf_search(&ctimeout, &clevel) == 0) {
        // Overrides the timeout of the web server's settings: with 900 there and 300 here, 300
        // counts. Zero or less leaves the earlier value.
        if (ctimeout > 0)
            g_timeout = static_cast<unsigned>(ctimeout);
        // Zero is a valid level, unlike a zero timeout, so it is accepted.
        if (clevel >= 0)
            g_prefweb_loglevel = static_cast<int>(clevel);
    }
    svclog_set_loglevel(&g_log, g_prefweb_loglevel);

    webrt_module.cookie_name = "pwCR";
    webrt_module.sess_root = "/home/mail/#prefweb";
    webrt_module.module_url = "/prefweb/prefweb.so";
    webrt_module.timeout = g_timeout;
    webrt_module.ticket_timeout = g_ticket_timeout;
    webrt_module.smtp_port = 0;
    webrt_module.https_port = g_https_port;
    webrt_module.maxdata_kb = g_maxdata;
    webrt_module.setskelton = setskelton;
    webrt_module.logout_hook = nullptr;
    webrt_module.sess.expire_minutes = 1;
    webrt_module.push_open = "<HTML>\r\n";
    webrt_module.push_close = "</HTML>\r\n";
    webrt_module.sess.any_service = 1;
    webrt_module.sess.strict_passwd = 1;
    // The three hooks belong together: accepted fills g_req at login, lines_out writes it into the
    // session file, and line_in restores it when a later request reads that file.
    webrt_module.sess.accepted = hook_accepted;
    webrt_module.sess.lines_out = hook_lines_out;
    webrt_module.sess.line_in = hook_line_in;
    sessinit();
    get_server_list();
    g_prefweb_start_time = time(nullptr);
    webrt_module.start_time = g_prefweb_start_time;
    if (vi->ModuleLoadCB)
        vi->ModuleLoadCB();
    // Read once at load, so an edit of local.conf takes effect when the module is loaded again.
    prefweb_vacation = read_local_conf();
    if (prefweb_vacation == 1)
        webrt_log(5, 300, "vacation on");
    return TRUE;
}

/* The request with the thread's request values cleared before and after. */
static void cleared_request(web_tcb *t)
{
    // The first call removes what an earlier request on this thread may have left, the second
    // keeps the password from staying in memory while the thread waits.
    clear_request();
    request(t);
    clear_request();
}

// Hands the request to the runtime with cleared_request as its handler. The return value is 1
// whatever the outcome; errors reach the user as pages.
EXPORT DWORD ModuleMain(WEB_ECB *ecb)
{
    webrt_main(ecb, cleared_request);
    return 1;
}
