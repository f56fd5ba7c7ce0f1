/*
 * zad_smtpconf.h - SMTP service settings, ordered rule lists, rewrite and filter rules.
 * Included by dirlink.h.
 */
#ifndef ZAD_SMTPCONF_H
#define ZAD_SMTPCONF_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
