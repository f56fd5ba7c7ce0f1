/*
 * zad_passwd.h - password hashing and the reversible encoding.
 * Included by dirlink.h.
 */
#ifndef ZAD_PASSWD_H
#define ZAD_PASSWD_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
