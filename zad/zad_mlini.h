/*
 * zad_mlini.h - list settings, help and welcome messages.
 * Included by dirlink.h.
 */
#ifndef ZAD_MLINI_H
#define ZAD_MLINI_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
