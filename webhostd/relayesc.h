/*
 * relayesc.h - the '@' framing of a request body relayed to a local
 * program runner (cgi-runnerd; the command gate frames its input the same
 * way): every '@' of the body is sent doubled and "@E" ends the body.
 */
#ifndef RELAYESC_H
#define RELAYESC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Decoder state kept between received chunks. */
typedef struct relay_esc {
    int held_at;    /* the last chunk ended with a lone '@' */
} relay_esc_t;

/* Un-escapes one received chunk in place ("@@" -> '@', "@E" ends the body:
 * *done is set and nothing behind the mark is used; a '@' at the end of the
 * chunk is decided by the next one; '@' before any other byte is kept with
 * it).  buf must have room for len + 1 bytes.  Returns the bytes left. */
int relay_unescape(relay_esc_t *st, char *buf, int len, int *done);

#ifdef __cplusplus
}
#endif

#endif
