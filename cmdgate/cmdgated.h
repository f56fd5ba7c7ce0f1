/*
 * cmdgated.h - what the parts of the command gate daemon share: its log
 * handle, its settings, the certificate files and the session entry.
 */
#ifndef CMDGATED_H
#define CMDGATED_H

#include "dirlink.h"

#include <netinet/in.h>
#include <openssl/ssl.h>

struct gate_settings {
    int loglevel;       /* LOGLEVEL= of cmdgated.conf, 10 by default */
    int line_timeout;   /* TIMEOUT=: seconds for the handshake and each line */
    in_addr_t address;  /* ADDRESS=: the one listening address, every one when unset */
};

extern svclog_hdl_t g_gate_log;
extern gate_settings g_gate;

constexpr const char *gate_cert_file = "/home/mail/#cert/ssl-self-crt";
constexpr const char *gate_key_file = "/home/mail/#cert/ssl-self-key";
constexpr const char *gate_mcmd_dir = "/opt/valmora/mail/mcmd";

/* Writes the self-signed certificate and key of host; 0, or -1 after a
 * message on standard output. */
int make_ssl_env(const char *host, int days, int bits, unsigned serial);

/* The table of sessions not yet authenticated, made before the first. */
void gate_preauth_init();

/* One session on the accepted connection c; the process's exit status. */
int shell(int c, SSL_CTX *ctx);

#endif
