/*
 * zad_hostid.h - host identity (/home/mail/#hostname).
 * Included by dirlink.h.
 */
#ifndef ZAD_HOSTID_H
#define ZAD_HOSTID_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
