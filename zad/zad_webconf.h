/*
 * zad_webconf.h - web, POP and IMAP settings and access lists.
 * Included by dirlink.h.
 */
#ifndef ZAD_WEBCONF_H
#define ZAD_WEBCONF_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
