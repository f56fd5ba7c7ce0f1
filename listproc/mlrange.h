/*
 * mlrange.h - numbers of archived postings named by a get argument
 * ("1-5,8", "all") or by the digest state: normalising and expanding the
 * text, the bit set over the archive's span, the walk in batches, and the
 * short form of a batch's numbers.
 */
#ifndef MLRANGE_H
#define MLRANGE_H

#include "listproc.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct folder;

void correct_argstr(char *text);
char *expand_argstr(struct folder *f, char *text, char *buf, size_t size);
int conv_argstr(MCT *m, const char *text, unsigned char **map, size_t *len);
int id_to_bit(MCT *m, unsigned char *map, size_t len, uint32_t no);
uint32_t bit_to_id(MCT *m, size_t byte, int bit);
const char *short_argstr(const char *text, char *buf, size_t size);

/* Walks the set in ascending order and cuts it into batches of at most
 * maxmime bytes (a larger message alone) and 4095 characters; send gets
 * each batch's numbers separated by blanks and returns 0 or -1 (which
 * ends the walk with -1).  *found tells whether any number named a
 * message. */
int ml_batches(MCT *m, const unsigned char *map, size_t len, int *found,
               int (*send)(MCT *m, const char *numbers, void *arg), void *arg);

#ifdef __cplusplus
}
#endif

#endif
