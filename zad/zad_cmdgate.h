/*
 * zad_cmdgate.h - the command gate client of the directory library and the
 * trust rules every client of the suite's servers shares.
 *
 * Both ends of the gate read the same two local files (through vm_path):
 *
 *   /opt/valmora/mail/cmdgate.key   the gate credentials: the lines
 *                                   "id=<identity>" and "password=<password>"
 *                                   (at most 255 bytes each, other lines
 *                                   ignored).  A file that others may read or
 *                                   write (mode & 007) is refused.
 *   /opt/valmora/mail/servers.pem   the trust set: the PEM certificates of
 *                                   the installation's servers (each one the
 *                                   /home/mail/#cert/ssl-self-crt that
 *                                   `cmdgated -i` wrote on that server),
 *                                   appended one after another.
 *
 * A client trusts a server when its certificate is one of the trust set
 * (system CAs are not consulted; a certificate signed by one of the set is
 * not enough), the name it dialled matches the certificate's
 * subjectAltName, and TLS 1.2 or later was negotiated.
 * zad_tls_client_ctx builds such a context; callers then give each session
 * the host name with zad_tls_expect_host before the handshake.
 */
#ifndef ZAD_CMDGATE_H
#define ZAD_CMDGATE_H

#ifdef __cplusplus
extern "C" {
#endif

#define ZAD_CMDGATE_PORT 220
#define ZAD_CMDGATE_KEYFILE "/opt/valmora/mail/cmdgate.key"
#define ZAD_TRUST_FILE "/opt/valmora/mail/servers.pem"
/* the client greeting line, 8 characters, the same at both ends */
#define ZAD_CMDGATE_GREETING "VMGATE/1"
/* The greeting of a client that wants the command's exit status: the gate
 * then sends the output in frames "=<byte count>\n<bytes>" and, once the
 * command has ended, "$<status>\n" (the exit status, 128 + the signal
 * number for a command killed by a signal) before its close alert. */
#define ZAD_CMDGATE_GREETING_STATUS "VMGATE/S"

/* 0 ran and read to the end (the output file, a suite path, then holds
 * the whole output; on any other result it is removed), 1 time-out, -1 any
 * other failure.  Only the reply "++++" counts as a started command. */
int zad_cmdgate_text(const char *hostname, int timeout, const char *input_text,
                     const char *output_file, const char *cmd);
int zad_cmdgate_file(const char *hostname, int timeout, const char *input_file,
                     const char *output_file, const char *cmd);
/* The same with the input read from in_fd (-1: none) and the output written
 * to out_fd (-1: dropped); the client command `cmdgate` runs on this. */
int zad_cmdgate_fds(const char *hostname, int timeout, int in_fd, int out_fd, const char *cmd);
/* The same asking for the command's exit status: 0 with *status set once
 * the gate reported it (output without the status is a failure, -1). */
int zad_cmdgate_fds_status(const char *hostname, int timeout, int in_fd, int out_fd,
                           const char *cmd, int *status);
/* identity and password of the credentials file: 0, or negative */
int zad_cmdgate_getauth(char *user, int ul, char *pass, int pl);

struct ssl_ctx_st;
struct ssl_st;
/* A client context of the trust rules above (created on each call; the
 * caller frees it with SSL_CTX_free), or NULL when the trust set cannot be
 * read.  Ignores SIGPIPE from then on. */
struct ssl_ctx_st *zad_tls_client_ctx(void);
/* Makes the handshake of ssl fail unless the server's certificate names
 * host.  0 or -1. */
int zad_tls_expect_host(struct ssl_st *ssl, const char *host);

/* The name of an SSL_get_error code as the log lines give it
 * ("ERROR_SSL", ..., "unknown err"). */
const char *zad_tls_errname(int e);

#ifdef __cplusplus
}
#endif

#endif
