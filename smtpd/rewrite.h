/*
 * rewrite.h - address rewriting by the administrator's rewrite rules
 * (g_rwp_top, loaded by conf.cpp).  The receiver rewrites envelope
 * addresses, the deliverer address headers; results live in the calling
 * thread's arena.
 */
#ifndef REWRITE_H
#define REWRITE_H

#ifdef __cplusplus
extern "C" {
#endif

/* send_or_recv: 1 sender, 2 recipient; head_or_env: 1 header, 2 envelope. */
char *rewrite(const char *line, int send_or_recv, int head_or_env);
char *rewrite_header(const char *item, int send_or_recv, int head_or_env);
char *rewrite_address(const char *addr, int send_or_recv, int head_or_env);

#ifdef __cplusplus
}
#endif

#endif
