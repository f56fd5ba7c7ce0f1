/*
 * zad_cache.h - the local account cache (ZAD_DBH, struct zad_db_handle) and its reader.
 * Included by dirlink.h.
 */
#ifndef ZAD_CACHE_H
#define ZAD_CACHE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
