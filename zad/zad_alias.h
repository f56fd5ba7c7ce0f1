/*
 * zad_alias.h - aliases and list aliases.
 * Included by dirlink.h.
 */
#ifndef ZAD_ALIAS_H
#define ZAD_ALIAS_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
