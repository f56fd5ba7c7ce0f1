/*
 * jconv_ucs.h - the iconv steps shared by the Unicode converters and the
 * folder-name converters of jconv (internal to the library).
 */
#ifndef JCONV_UCS_H
#define JCONV_UCS_H

#include <iconv.h>

namespace jconv {

/* An iconv descriptor, closed with its owner. */
struct Iconv {
    iconv_t cd;
    Iconv(const char *to, const char *from);
    ~Iconv();
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;
    bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
};

enum class UcsResult { done, no_room, stopped, failed };

/* UCS-2LE to Shift_JIS into out (room bytes, no NUL written); *written
 * holds what was converted.  "stopped" (a character without a Shift_JIS
 * form or a cut one) keeps what came before it and is logged; with the
 * plain "SJIS" step (jconv_ucs_sjis) such a character is "failed". */
UcsResult ucs_to_sjis(Iconv &conv, const char *in, int inlen, char *out, int room, int *written);

/* One Shift_JIS double-byte character to UCS-2LE: 2, or 0 when it has no
 * Unicode form. */
int sjis_char_to_ucs(Iconv &conv, const unsigned char *in, char *out);

}  // namespace jconv

#endif
