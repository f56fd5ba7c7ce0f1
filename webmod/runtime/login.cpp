/*
 * login.cpp - login checks against the local account cache, the per-user
 * web folder (/home/mail/<domain>/<user>/#web), resuming and ending
 * sessions, and the ticket hand-over between storage servers.
 *
 * The hand-over request carries the user's password, so it goes only over
 * TLS to a peer whose certificate is in the installation's trust set and
 * names the storage server dialled; a server answers a ticket request only
 * over TLS and only from the address of one of the installation's storage
 * servers.
 */
#include "login.h"
#include "zad_cmdgate.h"

#include "inbox.h"

#include "dirlink.h"
#include "jconv.h"
#include "page.h"
#include "rtlog.h"
#include "rtutil.h"
#include "session.h"
#include "webrt.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// User texts of the login page (EUC-JP)
const char msg_no_name[] =       // アカウントを入力してください
    "\xa5\xa2\xa5\xab\xa5\xa6\xa5\xf3\xa5\xc8\xa4\xf2\xc6\xfe\xce\xcf\xa4\xb7\xa4\xc6\xa4\xaf\xa4\xc0\xa4\xb5"
    "\xa4\xa4";
const char msg_no_passwd[] =     // パスワードを入力してください
    "\xa5\xd1\xa5\xb9\xa5\xef\xa1\xbc\xa5\xc9\xa4\xf2\xc6\xfe\xce\xcf\xa4\xb7\xa4\xc6\xa4\xaf\xa4\xc0\xa4\xb5"
    "\xa4\xa4";
const char msg_bad_login[] =     // アカウントもしくはパスワードが間違っています
    "\xa5\xa2\xa5\xab\xa5\xa6\xa5\xf3\xa5\xc8\xa4\xe2\xa4\xb7\xa4\xaf\xa4\xcf\xa5\xd1\xa5\xb9\xa5\xef\xa1\xbc"
    "\xa5\xc9\xa4\xac\xb4\xd6\xb0\xe3\xa4\xc3\xa4\xc6\xa4\xa4\xa4\xde\xa4\xb9";
const char msg_maintained[] =    // アカウントは、現在保守作業中です
    "\xa5\xa2\xa5\xab\xa5\xa6\xa5\xf3\xa5\xc8\xa4\xcf\xa1\xa2\xb8\xbd\xba\xdf\xca\xdd\xbc\xe9\xba\xee\xb6\xc8"
    "\xc3\xe6\xa4\xc7\xa4\xb9";
const char msg_forbidden[] =     // WEBMAILサービスの使用は許可されていません
    "WEBMAIL\xa5\xb5\xa1\xbc\xa5\xd3\xa5\xb9\xa4\xce\xbb\xc8\xcd\xd1\xa4\xcf\xb5\xf6\xb2\xc4\xa4\xb5\xa4\xec"
    "\xa4\xc6\xa4\xa4\xa4\xde\xa4\xbb\xa4\xf3";

// Bit tested in an account's allowsvc mask. A mask of 15 has it (15 & 8 = 8) and may log in; a
// mask of 7 does not (7 & 8 = 0), and check_account answers forbidden unless any_service is set.
const unsigned long svc_webmail = 0x8;

web_tcb *tcb()
{
    return tcbget();
}

const char *param(const char *name)
{
    return pblkfindvalue(&tcb()->params, name);
}

/* user@domain split at the first '@'; no '@' or nothing after it: the
 * module's default domain. */
void split_name(const std::string &name, std::string &user, std::string &domain)
{
    // Without '@', find gives npos and substr takes the whole name. "alice" and "alice@" both
    // become alice in the default domain; "@example.test" gives an empty user, and "a@b@c" gives
    // user a with domain "b@c".
    size_t at = name.find('@');
    user = name.substr(0, at);
    domain = at == std::string::npos || at + 1 == name.size() ? webrt_module.default_domain : name.substr(at + 1);
}

enum class Check { ok, unknown, maintained, bad_password, forbidden };

struct Account {
    char passwd[ZAD_PASSWD_SIZE];
    char stsvr[256];
    unsigned long quota, status, allowsvc;
};

// The order of the tests decides which answer a caller sees: an account under maintenance is
// reported as such even with a wrong password, while forbidden is reached only after the password
// has matched. The fields of a, among them stsvr and quota, are meant for use after Check::ok.
Check check_account(const std::string &user, const std::string &domain, const char *passwd, Account &a)
{
    if (zad_user_search_mra(const_cast<char *>(domain.c_str()), const_cast<char *>(user.c_str()), a.passwd,
                            a.stsvr, &a.quota, &a.status, &a.allowsvc) != ZAD_OK)
        return Check::unknown;
    if (a.status != 0)
        return Check::maintained;
    // In strict mode an empty password, or one longer than 63 bytes, is refused before it is
    // compared. In the other mode the comparison below decides alone.
    if (webrt_module.sess.strict_passwd && (!*passwd || strlen(passwd) > 63))
        return Check::bad_password;
    if (check_shadow_passwd(passwd, a.passwd) != 0)
        return Check::bad_password;
    if (!webrt_module.sess.any_service && !(a.allowsvc & svc_webmail))
        return Check::forbidden;
    // The optional hook gets the plain password, so it runs last, after the service check, and not
    // for a login that is about to be refused.
    if (webrt_module.sess.accepted)
        webrt_module.sess.accepted(passwd, a.allowsvc);
    return Check::ok;
}

// SERVER_PORT_SECURE holds the TLS port, or "0" on a plain connection. A missing variable counts
// as plain too, so a ticket request is then refused by tlogin.
bool secure_request()
{
    char *v = webgetsvrvl(tcb()->ctx, "SERVER_PORT_SECURE");
    bool secure = v && strcmp(v, "0") != 0;
    wrt_free(v);
    return secure;
}

bool write_setting(const std::string &path, const std::string &value)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size()) && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when the write
    // failed. A short write, a failed fsync or a failed close each make the result false.
    return close(fd) == 0 && ok;
}

/* TLS client of the hand-over: only the installation's server
 * certificates are trusted, and the peer must carry the dialled name. */
}  // namespace

extern "C" {

void a2lower(char *s)
{
    for (; s && *s; s++)
        if (*s >= 'A' && *s <= 'Z')
            *s = static_cast<char>(*s - 'A' + 'a');
}

char *webrt_selfurl(char *buf, int size, const char *host, const char *query)
{
    web_ctx *w = tcb()->ctx;
    char *secure = webgetsvrvl(w, "SERVER_PORT_SECURE");
    bool tls = secure && strcmp(secure, "0") != 0;
    // On a TLS connection port is the same pointer as secure, not a second string. The release at
    // the end compares the two so that this one string is freed once.
    char *port = tls ? secure : webgetsvrvl(w, "SERVER_PORT");
    int p = port ? atoi(port) : 0;
    bool plain_port = p == 0 || p == (tls ? 443 : 80);
    if (plain_port)
        snprintf(buf, static_cast<size_t>(size), "%s://%s%s?%s", tls ? "https" : "http", host,
                 webrt_module.module_url, query);
    else
        snprintf(buf, static_cast<size_t>(size), "%s://%s:%d%s?%s", tls ? "https" : "http", host, p,
                 webrt_module.module_url, query);
    if (port != secure)
        wrt_free(port);
    wrt_free(secure);
    return buf;
}

// Takes an EUC-JP text, turns it into Shift_JIS and leaves it in the request parameter "msg" for
// the login page. An entry already there is updated, so that the page does not find an older text
// first. Returns -1 when the parameter cannot be stored or the module has set no setskelton hook.
int loginerr(const char *msg)
{
    char sjis[1024];
    euc2sjis(msg, sjis, sizeof sjis);
    PMB *e = pblkfind(&tcb()->params, "msg:1");
    if (e ? !pblkupdate(e, sjis) : !pblkadd(&tcb()->params, "msg", sjis))
        return -1;
    return webrt_module.setskelton ? webrt_module.setskelton("login.html") : -1;
}

// Returning 0 covers three outcomes, which the caller must tell apart. With *usererr 1 the login
// page has been prepared; with *usererr 0 and stsvr naming another server, the user has to be
// handed over and there is no session; otherwise session, web folder and cookie are ready here. -1
// is an internal failure. stsvr must have room for 256 bytes.
int login(const char *ip, const char * /*server_name*/, char *stsvr, int *usererr)
{
    web_tcb *t = tcb();
    *usererr = 0;
    stsvr[0] = '\0';
    const char *n = param("name");
    if (!n || !*n) {
        *usererr = 1;
        return loginerr(msg_no_name) < 0 ? -1 : 0;
    }
    std::string name = n;
    a2lower(name.data());
    std::string user, domain;
    split_name(name, user, domain);
    const char *passwd = param("passwd");
    // A missing password gets the "enter a password" text. An empty one gets it too unless
    // strict_passwd is set; then it goes on to check_account, which answers bad_password.
    if (!passwd || (!*passwd && !webrt_module.sess.strict_passwd)) {
        *usererr = 1;
        return loginerr(msg_no_passwd) < 0 ? -1 : 0;
    }
    Account a;
    switch (check_account(user, domain, passwd, a)) {
    // An unknown account and a wrong password give the same text and the same one-second pause, so
    // the page does not tell which of the two was wrong. The log does tell them apart.
    case Check::unknown:
        sleep(1);
        *usererr = 1;
        webrt_log(5, 724, "search %s@%s failed", user.c_str(), domain.c_str());
        return loginerr(msg_bad_login) < 0 ? -1 : 0;
    case Check::maintained:
        *usererr = 1;
        webrt_log(5, 725, "%s@%s is maintained", user.c_str(), domain.c_str());
        return loginerr(msg_maintained) < 0 ? -1 : 0;
    case Check::bad_password:
        webrt_log(5, 726, "%s@%s: invalid password", user.c_str(), domain.c_str());
        sleep(1);
        *usererr = 1;
        return loginerr(msg_bad_login) < 0 ? -1 : 0;
    case Check::forbidden:
        webrt_log(5, 727, "%s@%s: service forbidden", user.c_str(), domain.c_str());
        *usererr = 1;
        return loginerr(msg_forbidden) < 0 ? -1 : 0;
    case Check::ok:
        break;
    }
    snprintf(stsvr, 256, "%s", a.stsvr);
    // Host names are compared without regard to case. For a mailbox held elsewhere just user and
    // domain are kept, since tlogin_push builds its request from them; the session is left to the
    // other server.
    if (strcasecmp(a.stsvr, webrt_module.fqdn) != 0) {
        webrt_log(5, 728, "forward %s@%s to %s from %s", user.c_str(), domain.c_str(), a.stsvr, webrt_module.fqdn);
        snprintf(t->user, sizeof t->user, "%s", user.c_str());
        snprintf(t->domain, sizeof t->domain, "%s", domain.c_str());
        return 0;
    }
    t->sid[0] = '\0';
    // The session has to come first because login_user_init names the work folder after the sid
    // now in the tcb. The cookie comes last, so a failure to prepare the folder does not send the
    // browser off with a cookie.
    if (sessstart(user.c_str(), domain.c_str(), static_cast<unsigned>(a.quota), ip) < 0) {
        webrt_log(5, 729, "<< sessstart()");
        return -1;
    }
    if (login_user_init(user.c_str(), domain.c_str()) < 0) {
        webrt_log(5, 730, "err login_user_init");
        return -1;
    }
    if (setcookie(&t->params, t->sid) < 0) {
        webrt_log(5, 731, "<< setcookie()");
        return -1;
    }
    return 0;
}

// Prepares #web with a work folder named by the session, the settings in #conf and the address
// folder #addr. tcb()->sid must already be set. It runs at each login, so what exists is kept,
// apart from work folders left from before the module started.
int login_user_init(const char *user, const char *domain)
{
    std::string home = wrt_user_dir(domain, user);
    std::string web = home + "/#web";
    DIR *d = opendir(web.c_str());
    if (d) {
        for (dirent *e; (e = readdir(d));) {
            // This skips "." and ".." as well as #conf and #addr, whose contents must outlive
            // sessions. What remains are the work folders.
            if (e->d_name[0] == '.' || e->d_name[0] == '#')
                continue;
            std::string sub = web + "/" + e->d_name;
            struct stat st;
            // A folder last changed before start_time belongs to an earlier run of the module and
            // is removed; one changed in that same second or later stays, since its session may
            // still be in use. lstat judges a symbolic link by itself and not by its target.
            if (lstat(sub.c_str(), &st) == 0 && st.st_mtime < webrt_module.start_time)
                remove_r(sub.c_str());
        }
        closedir(d);
    } else {
        // A domain or user that has had no mail yet has no folder: its
        // parents are made as the deliverer makes them.
        inbox_make_parents(web);
        if (mkdir(web.c_str(), 0700) != 0) {
            webrt_log(5, 720, "<< mkdir() [%s]", web.c_str());
            return -1;
        }
    }
    std::string work = web + "/" + tcb()->sid;
    if (mkdir(work.c_str(), 0700) != 0 && errno != EEXIST) {
        webrt_log(5, 721, "<< mkdir() [%s]", work.c_str());
        return -1;
    }
    std::string conf = web + "/#conf";
    // The defaults are written just when this mkdir creates the folder. On later logins it fails
    // with EEXIST, and the settings the user has changed meanwhile stay as they are.
    if (mkdir(conf.c_str(), 0700) == 0) {
        std::string addr = std::string(user) + "@" + domain;
        if (!write_setting(conf + "/mailaddr", addr) || !write_setting(conf + "/bcc", "1") ||
            !write_setting(conf + "/bccstr", addr)) {
            webrt_log(5, 722, "<< mkdir() [%s]", conf.c_str());
            return -1;
        }
    } else if (errno != EEXIST) {
        webrt_log(5, 722, "<< mkdir() [%s]", conf.c_str());
        return -1;
    }
    std::string addr = web + "/#addr";
    if (mkdir(addr.c_str(), 0700) != 0 && errno != EEXIST) {
        webrt_log(5, 723, "<< mkdir() [%s]", addr.c_str());
        return -1;
    }
    // Without O_TRUNC an existing address file keeps its contents; this merely makes sure that
    // there is one. A failure here does not stop the login.
    int fd = open((addr + "/#default").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0)
        close(fd);
    return 0;
}

// 0 does not mean that a session was found: when sessrestart fails the result is still 0, with an
// empty sid. Callers must look at tcb()->sid; -1 stands for a cookie that could not be set.
int relogin(const char *id)
{
    web_tcb *t = tcb();
    t->sid[0] = '\0';
    if (sessrestart(id) < 0)
        return 0;
    if (setcookie(&t->params, t->sid) < 0) {
        webrt_log(5, 732, "<< setcookie()");
        return -1;
    }
    return 0;
}

int logout(const char *id)
{
    web_tcb *t = tcb();
    // The cookie is marked for expiry before the session is ended, so the browser's copy is dealt
    // with even when sessfinish does not find the session. In that case the result is -1 and the
    // logout hook is not called.
    if (setcookie(&t->params, id) == 0)
        pblkadd(&t->params, "expire", "-");
    t->sid[0] = '\0';
    if (sessfinish(id, "COMMAND") < 0)
        return -1;
    if (webrt_module.logout_hook)
        webrt_module.logout_hook(t->user, t->domain);
    return 0;
}

/* A value for an urlencoded form: letters, digits, '.', '-', '_' and '@'
 * as they are, every other byte as %XX. */
static std::string form_value(std::string_view v)
{
    std::string out;
    char hex[4];
    // The bytes must be unsigned: isalnum is not defined for negative values, and a byte such as
    // 0xA5 would be widened to FFFFFFA5 instead of giving "%A5". hex has room for '%', two digits
    // and the NUL.
    for (unsigned char c : v) {
        if (isalnum(c) || c == '.' || c == '-' || c == '_' || c == '@') {
            out += static_cast<char>(c);
        } else {
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Opens TCP, then TLS, then wraps both in a stream that the caller ends with nt_fclose. host is
// the name the certificate must carry, while address is where the connection goes. On failure the
// result is null and the socket and TLS session are already released here.
NTFILE *httpconnect(struct in_addr address, const char *host)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        webrt_log(5, 733, "socket: %m");
        return nullptr;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    sa.sin_port = htons(static_cast<uint16_t>(webrt_module.https_port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        webrt_log(5, 734, "connect: %m");
        close(fd);
        return nullptr;
    }
    /* the handshake may not wait for ever */
    timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The installation's trust rules: only its servers' certificates, and
    // the storage server's name, before the password goes out.
    SSL_CTX *ctx = zad_tls_client_ctx();
    SSL *ssl = ctx ? SSL_new(ctx) : nullptr;
    SSL_CTX_free(ctx);   // the session keeps its own reference
    // The expected name has to be set before SSL_connect, because the certificate is checked
    // during the handshake. A null context also ends up here, by way of a null ssl. SSL_free does
    // not close a descriptor given by SSL_set_fd, hence the separate close.
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || zad_tls_expect_host(ssl, host) != 0 ||
        SSL_connect(ssl) != 1) {
        webrt_log(5, 734, "connect: TLS with %s refused", host);
        SSL_free(ssl);
        close(fd);
        return nullptr;
    }
    // Non-blocking mode waits until the handshake is over: on a blocking socket a single
    // SSL_connect call runs it to its end, with no retry loop needed.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    NTFILE *fp = nt_fdopenex(fd, NT_IBUF | NT_OBUF);
    if (!fp) {
        SSL_free(ssl);
        close(fd);
        return nullptr;
    }
    fp->ssl = ssl;
    return fp;
}

// Asks the storage server for a ticket; the other end is the neme branch of tlogin. login must
// have left user and domain in the tcb, and the password is still read from the request. On
// success t->sid holds the ticket, not a session of this server.
int tlogin_push(const char *stsvr)
{
    web_tcb *t = tcb();
    const char *passwd = param("passwd");
    // The browser's address travels along because the storage server sees this server as its peer,
    // yet must tie the ticket to the browser.
    char *ip = webgetsvrvl(t->ctx, "REMOTE_ADDR");
    // Every value form-encoded, so that a '+', '&' or '%' in a name reaches
    // the storage server as it is; the password goes whole.
    std::string body = std::string("type=tlogin&neme=") +
                       form_value(std::string(t->user) + "@" + t->domain) +
                       "&passwd=" + form_value(passwd ? passwd : "") +
                       "&ip=" + form_value(ip ? ip : "");
    wrt_free(ip);
    in_addr_t addr;
    if (nt_getaddr(stsvr, &addr) < 0) {
        webrt_log(5, 735, "nt_getaddr: err");
        return -1;
    }
    in_addr a;
    a.s_addr = addr;
    NTFILE *fp = httpconnect(a, stsvr);
    if (!fp) {
        webrt_log(5, 736, "httpconnect: err");
        return -1;
    }
    // Content-Length counts the body alone; the CR LF sent after it is not included.
    nt_fprintf(fp, "POST %s HTTP/1.0\r\nContent-Length: %d\r\n\r\n", webrt_module.module_url,
               static_cast<int>(body.size()));
    nt_fputs(body.c_str(), fp);
    nt_fputs("\r\n", fp);
    nt_fflush(fp);
    // The body holds the password, so its memory is overwritten once the request has been flushed.
    OPENSSL_cleanse(body.data(), body.size());
    char line[1024];
    bool got = false;
    while (!got && nt_fgets(line, sizeof line, fp)) {
        if (strncmp(line, "<ticket>", 8) != 0)
            continue;
        // At most 14 characters after the tag are taken, so "<ticket>0123456789ABCD</ticket>"
        // yields "0123456789ABCD". Status line and headers were passed over because they do not
        // begin with the tag. A value that wrt_isid refuses is dropped and reading goes on.
        std::string id(line + 8, strnlen(line + 8, 14));
        if (wrt_isid(id.c_str())) {
            snprintf(t->sid, sizeof t->sid, "%s", id.c_str());
            got = true;
        }
    }
    nt_fclose(fp);
    if (!got) {
        webrt_log(5, 737, "tlogin_push: no ticket received");
        return -1;
    }
    return 0;
}

// Serves both ends of the hand-over on the storage server. With neme another server asks for a
// ticket: 1 with the ticket in t->sid, or -1. Without it the browser brings the ticket in name: 0
// once its session is ready, or -2. The separate codes let the caller answer a server and a
// browser differently.
int tlogin(void)
{
    web_tcb *t = tcb();
    const char *neme = param("neme");
    if (neme) {
        char *remote = webgetsvrvl(t->ctx, "REMOTE_ADDR");
        bool from_server = remote && nt_isserver(inet_addr(remote));
        // Both conditions are checked before the password parameter is even looked at.
        if (!secure_request() || !from_server) {
            webrt_log(5, 738, "tlogin_store: refused from %s", remote ? remote : "?");
            wrt_free(remote);
            sleep(1);
            return -1;
        }
        wrt_free(remote);
        std::string name = neme;
        a2lower(name.data());
        const char *passwd = param("passwd");
        if (!passwd) {
            webrt_log(5, 738, "tlogin_store: no passwd");
            return -1;
        }
        const char *ip = param("ip");
        if (!ip) {
            webrt_log(5, 739, "tlogin_store: no ip");
            return -1;
        }
        webrt_log(11, 740, "get_ticket: %s", name.c_str());
        std::string user, domain;
        split_name(name, user, domain);
        Account a;
        switch (check_account(user, domain, passwd, a)) {
        case Check::unknown:
            webrt_log(5, 741, "search %s@%s failed", user.c_str(), domain.c_str());
            sleep(1);
            return -1;
        case Check::maintained:
            webrt_log(5, 742, "%s@%s is maintained", user.c_str(), domain.c_str());
            return -1;
        case Check::bad_password:
            webrt_log(5, 743, "%s@%s: invalid password", user.c_str(), domain.c_str());
            sleep(1);
            return -1;
        case Check::forbidden:
            webrt_log(5, 744, "%s@%s: service forbidden", user.c_str(), domain.c_str());
            return -1;
        case Check::ok:
            break;
        }
        char id[16];
        // The ticket is bound to the address in the ip parameter, which is the browser's, and not
        // to REMOTE_ADDR, which here is the asking server's.
        if (make_ticket(id, domain.c_str(), user.c_str(), static_cast<unsigned>(inet_addr(ip)), 25,
                        static_cast<unsigned>(a.quota)) < 0) {
            webrt_log(5, 745, "tlogin: make_ticket err");
            return -1;
        }
        webrt_log(11, 746, "send ticket: %s", wrt_tag(id).c_str());
        snprintf(t->sid, sizeof t->sid, "%s", id);
        return 1;
    }
    const char *ticket = param("name");
    if (!ticket) {
        webrt_log(5, 747, "recv ticket: no name");
        return -2;
    }
    webrt_log(11, 748, "recv ticket: %s", wrt_tag(ticket).c_str());
    // On success the tcb holds the new session's sid, user and domain, which the folder and cookie
    // steps below rely on. The order is the same as in login.
    if (find_ticket(ticket) < 0) {
        webrt_log(5, 749, "find_ticket: err");
        return -2;
    }
    webrt_log(11, 750, "find_ticket: %s %s %s", wrt_tag(t->sid).c_str(), t->domain, t->user);
    if (login_user_init(t->user, t->domain) < 0) {
        webrt_log(5, 751, "err login_user_init");
        return -2;
    }
    if (setcookie(&t->params, t->sid) < 0) {
        webrt_log(5, 752, "<< setcookie()");
        return -2;
    }
    return 0;
}

int webrt_resume(const char *cookie, int (*answer)(const char *text), const char *no_cookie,
                 const char *cookie_fail, const char *no_session)
{
    // The order matters: relogin runs just for a non-empty cookie, and the sid can be judged only
    // after it, since relogin also returns 0 when there is no session.
    const char *text = !cookie || !*cookie    ? no_cookie
                       : relogin(cookie) < 0  ? cookie_fail
                       : !tcbget()->sid[0]    ? no_session
                                              : nullptr;
    if (!text)
        return 0;
    answer(text);
    return -1;
}

}  // extern "C"
