/*
 * zad_hostid.h - host identity (/home/mail/#hostname).
 * Included by dirlink.h.
 */
#ifndef ZAD_HOSTID_H
#define ZAD_HOSTID_H

#ifdef __cplusplus
extern "C" {
#endif

/* The first line of /home/mail/#hostname into buf (at most len-1 bytes,
 * NUL-terminated): 0, or -1 with buf untouched. */
int zad_gethostname(char *buf, int len);

#ifdef __cplusplus
}
#endif

#endif
