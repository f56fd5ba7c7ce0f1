/*
 * zad_domain.h - domains and the directory tree of a domain.
 * Included by dirlink.h.
 */
#ifndef ZAD_DOMAIN_H
#define ZAD_DOMAIN_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
