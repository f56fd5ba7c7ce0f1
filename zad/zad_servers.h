/*
 * zad_servers.h - storage servers, component servers and external-directory links.
 * Included by dirlink.h.
 */
#ifndef ZAD_SERVERS_H
#define ZAD_SERVERS_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
