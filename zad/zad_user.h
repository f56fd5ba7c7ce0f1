/*
 * zad_user.h - users and administrator login.
 * Included by dirlink.h.
 */
#ifndef ZAD_USER_H
#define ZAD_USER_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
