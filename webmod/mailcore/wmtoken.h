/*
 * wmtoken.h - the form token of the web modules: every request that
 * changes something (send, delete, move, settings, ...) carries the token
 * that the server put into the page, and the token is bound to the session
 * by a keyed hash, so a page of another site cannot forge the request.
 * The key is one random file beside the session store, shared by every
 * web server process.
 */
#ifndef WMTOKEN_H
#define WMTOKEN_H

#include "webrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The token of the request's session (32 hex digits) into buf of at least
 * 33 bytes; 0, or -1 without a session or key. */
int wm_token_make(char *buf, int size);
/* Adds the page value "token" (type 0); 0 or -1. */
int wm_token_add(PBLK *pb);
/* 1 when the request's parameter "token" is the session's token. */
int wm_token_check(PBLK *pb);
/* The module's 32-byte key <session store>/<name> (mode 0600, made at
 * first use, the same in every process) into key; 0 or -1. */
int wm_module_key(const char *name, unsigned char *key);

#ifdef __cplusplus
}
#endif

#endif
