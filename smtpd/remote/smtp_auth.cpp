/*
 * smtp_auth.cpp - SMTP AUTH (LOGIN, PLAIN, CRAM-MD5) and STARTTLS of the
 * outbound SMTP client.
 *
 * Runs on a delivery thread after the EHLO exchange.  The credentials come
 * from the delivery rule; the password is never written to a log.  The TLS
 * session is made from the process-wide client context g_ssl_ctx, trusts
 * the platform's certificates (SSL_CERT_FILE and SSL_CERT_DIR are honoured)
 * and checks that the server's certificate carries the name the route gave
 * for it, or its address when the route gave an address literal.
 */
#include "smtp_data.h"

#include "codec.h"

#include <arpa/inet.h>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <string>

namespace {

constexpr unsigned TLS_WAIT_DEFAULT_MS = 300000;

// Sends one line and reads the reply; false when the reply is missing or
// begins '4' or '5'.
bool exchange(smtp_ct *ct, const std::string &line, char *reply, int size)
{
    nt_fputs(line.c_str(), ct->sio);
    if (nt_fflush(ct->sio) != 0 || !smtp_read_reply(ct, reply, size))
        return false;
    return reply[0] != '4' && reply[0] != '5';
}

std::string b64(const std::string &s)
{
    std::string out(s.size() * 4 / 3 + 8, '\0');
    if (base64_encode2(s.data(), unsigned(s.size()), out.data(), unsigned(out.size())) != 0)
        return {};
    return out.c_str();
}

// Overwrites a buffer that held a secret before it is freed.
void wipe(std::string &s)
{
    OPENSSL_cleanse(s.data(), s.size());
}

pthread_once_t trust_once = PTHREAD_ONCE_INIT;

void load_trust()
{
    SSL_CTX_set_default_verify_paths(g_ssl_ctx);
}

} // namespace

extern "C" {

int smtp_auth_login(const char *user, const char *passwd, smtp_ct *ct)
{
    char reply[SMTP_LINE];
    if (!exchange(ct, "AUTH LOGIN\r\n", reply, sizeof reply) || !exchange(ct, b64(user) + "\r\n", reply, sizeof reply))
        return 0;
    std::string pw = b64(passwd) + "\r\n";
    bool ok = exchange(ct, pw, reply, sizeof reply) && reply[0] == '2';
    wipe(pw);
    if (!ok)
        return 0;
    trace(&g_svclogh, 21, 307, "%s: auth/login successful:%s: %s", smtp_qname(), smtp_ntoa2(ct->addr), user);
    return 1;
}

int smtp_auth_plain(const char *user, const char *passwd, smtp_ct *ct)
{
    char reply[SMTP_LINE];
    std::string token = std::string(1, '\0') + user + std::string(1, '\0') + passwd;
    std::string line = "AUTH PLAIN " + b64(token) + "\r\n";
    wipe(token);
    bool ok = exchange(ct, line, reply, sizeof reply) && reply[0] == '2';
    wipe(line);
    if (!ok)
        return 0;
    trace(&g_svclogh, 21, 309, "%s: auth/plain successful:%s: %s", smtp_qname(), smtp_ntoa2(ct->addr), user);
    return 1;
}

int smtp_auth_cram(const char *user, const char *passwd, smtp_ct *ct)
{
    char reply[SMTP_LINE];
    if (!exchange(ct, "AUTH CRAM-MD5\r\n", reply, sizeof reply) || strlen(reply) < 4)
        return 0;
    // The whole challenge, however long the server made it.
    std::string challenge(strlen(reply), '\0');
    int n = bdecode(reply + 4, challenge.data(), int(challenge.size()));
    if (n < 0)
        return 0;
    challenge.resize(size_t(n));
    unsigned char digest[16];
    hmac_md5(reinterpret_cast<const unsigned char *>(challenge.data()), int(challenge.size()),
             reinterpret_cast<const unsigned char *>(passwd), int(strlen(passwd)), digest);
    char hex[33];
    for (int i = 0; i < 16; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    std::string answer = std::string(user) + " " + hex;
    if (!exchange(ct, b64(answer) + "\r\n", reply, sizeof reply) || reply[0] != '2')
        return 0;
    trace(&g_svclogh, 21, 310, "%s: auth/cram_md5 successful:%s: %s", smtp_qname(), smtp_ntoa2(ct->addr), user);
    return 1;
}

int smtp_auth(int mask, const char *user, const char *passwd, smtp_ct *ct)
{
    // One mechanism, the strongest the rule allows; no second try.
    if (mask & SMTP_AUTH_CRAM)
        return smtp_auth_cram(user, passwd, ct);
    if (mask & SMTP_AUTH_PLAIN)
        return smtp_auth_plain(user, passwd, ct);
    if (mask & SMTP_AUTH_LOGIN)
        return smtp_auth_login(user, passwd, ct);
    return 1;
}

int smtp_starttls_client(smtp_ct *ct)
{
    const char *ip = smtp_ntoa2(ct->addr);
    std::string ipa(ip);
    char reply[SMTP_LINE];
    if (ct->sio->ssl) {
        trace(&g_svclogh, 3, 313, "%s: starttls client duplicate starttls ip=%s", smtp_qname(), ipa.c_str());
        return 0;
    }
    nt_fputs("STARTTLS\r\n", ct->sio);
    if (nt_fflush(ct->sio) != 0 || !smtp_read_reply(ct, reply, sizeof reply)) {
        trace(&g_svclogh, 3, 311, "%s: starttls client disconnect ip=%s %m", smtp_qname(), ipa.c_str());
        return 0;
    }
    if (reply[0] == '4' || reply[0] == '5') {
        trace(&g_svclogh, 3, 312, "%s: starttls client ip=%s err=%s", smtp_qname(), ipa.c_str(), reply);
        return 0;
    }
    pthread_once(&trust_once, load_trust);
    SSL *ssl = g_ssl_ctx ? SSL_new(g_ssl_ctx) : nullptr;
    if (!ssl || SSL_set_fd(ssl, ct->sio->fd) != 1) {
        trace(&g_svclogh, 1, 314, "%s: starttls client ssl initialize failure %m ip=%s", smtp_qname(), ipa.c_str());
        SSL_free(ssl);
        return 0;
    }
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    // The certificate must name the host the route chose: its name, or its
    // address when the route gave only an address.
    in_addr literal;
    if (ct->peer[0] && ct->peer[0] != '[' && inet_pton(AF_INET, ct->peer, &literal) != 1) {
        SSL_set_tlsext_host_name(ssl, ct->peer);
        SSL_set1_host(ssl, ct->peer);
    } else
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ipa.c_str());
    // Nothing the server sent before the handshake may count as protected.
    ct->sio->ip = ct->sio->ibuf;
    ct->sio->icnt = 0;
    ct->sio->ibuf[0] = '\0';
    unsigned wait = ct->sio->write_timeout ? ct->sio->write_timeout : TLS_WAIT_DEFAULT_MS;
    ERR_clear_error();
    for (;;) {
        int r = SSL_connect(ssl);
        if (r == 1)
            break;
        int e = SSL_get_error(ssl, r);
        int msgno = 320;
        const char *what = "unknown error";
        if (e == SSL_ERROR_WANT_READ) {
            if (nt_readable(ct->sio->fd, wait) > 0)
                continue;
            msgno = 318, what = "ERROR_WANT_READ";
        } else if (e == SSL_ERROR_WANT_WRITE) {
            if (nt_writable(ct->sio->fd, wait) > 0)
                continue;
            msgno = 319, what = "ERROR_WANT_WRITE";
        } else if (e == SSL_ERROR_ZERO_RETURN)
            msgno = 316, what = "ERROR_ZERO_RETURN";
        else if (e == SSL_ERROR_SSL)
            msgno = 317, what = "ERROR_SSL";
        trace(&g_svclogh, 1, msgno, "%s: starttls client %s ip=%s", smtp_qname(), what, ipa.c_str());
        SSL_free(ssl);
        return 0;
    }
    ct->sio->ssl = ssl;
    trace(&g_svclogh, 21, 315, "%s: starttls client ssl success ip=%s", smtp_qname(), ipa.c_str());
    // What the server offered before TLS no longer counts.
    return smtp_ehlo(ct) == 1 ? 1 : 0;
}

}
