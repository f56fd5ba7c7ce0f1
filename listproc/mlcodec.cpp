/*
 * mlcodec.cpp - base64, quoted-printable and EUC-JP to ISO-2022-JP for the
 * list engine's headers, banners and texts.
 *
 * Outside input reaches these through encoded words and list texts: every
 * write is checked against the output size given by the caller.
 */
#include "mlcodec.h"
#include "b64codec.h"
#include "mlfile.h"

#include <cstring>

// Converts mail text between encodings: base64 both ways, quoted-printable to bytes, EUC-JP to
// ISO-2022-JP and back. The two transfer decoders write through a small bounded sink, and the
// base64 one then runs a pass over its own output so that a text cannot end in the two-byte set.
// euc2jis keeps its own count of free room and takes half-width kana through the table below. The
// std::string functions at the end wrap this: ml_jis_text sizes a buffer, calls euc2jis and
// normalises line ends, while ml_euc_text walks the escapes in the other direction.
extern "C" const unsigned short jis_hk2zk[63] = {
    0x2123, 0x2156, 0x2157, 0x2122, 0x2126, 0x2572, 0x2521, 0x2523, 0x2525, 0x2527, 0x2529,
    0x2563, 0x2565, 0x2567, 0x2543, 0x213C, 0x2522, 0x2524, 0x2526, 0x2528, 0x252A, 0x252B,
    0x252D, 0x252F, 0x2531, 0x2533, 0x2535, 0x2537, 0x2539, 0x253B, 0x253D, 0x253F, 0x2541,
    0x2544, 0x2546, 0x2548, 0x254A, 0x254B, 0x254C, 0x254D, 0x254E, 0x254F, 0x2552, 0x2555,
    0x2558, 0x255B, 0x255E, 0x255F, 0x2560, 0x2561, 0x2562, 0x2564, 0x2566, 0x2568, 0x2569,
    0x256A, 0x256B, 0x256C, 0x256D, 0x256F, 0x2573, 0x212B, 0x212C,
};

namespace {

/* Removes repeated switches into the two-byte set from the decoded bytes
 * and ends the text in the one-byte set.  Returns 0, or -1 when the closing
 * escape does not fit. */
int repair_escapes(char *out, size_t len, size_t size)
{
    // The set in force: 0 is one-byte, 1 was entered by ESC $ B, 2 by ESC $ @. The pass works in
    // place; w never overtakes r, so unread bytes are not overwritten.
    int mode = 0;
    size_t w = 0;
    for (size_t r = 0; r < len;) {
        if (out[r] == 0x1b && r + 2 < len + 0 && out[r + 1] == '$' &&
            (out[r + 2] == 'B' || out[r + 2] == '@')) {
            // Already in a two-byte set, so the switch is dropped even if its last byte differs
            // from the first one. ESC $ B x x ESC $ B y y becomes ESC $ B x x y y, and the first
            // switch still decides the closing escape.
            if (mode != 0) {
                r += 3;
                continue;
            }
            mode = out[r + 2] == 'B' ? 1 : 2;
        } else if (out[r] == 0x1b && r + 2 < len && out[r + 1] == '(' &&
                   (out[r + 2] == 'B' || out[r + 2] == 'J')) {
            mode = 0;
        }
        // Escapes move as a unit, so their two trailing bytes are not examined as text. An ESC
        // with fewer than two bytes after it falls through and is copied singly.
        if (out[r] == 0x1b && r + 2 < len) {
            memmove(out + w, out + r, 3);
            w += 3;
            r += 3;
            continue;
        }
        out[w++] = out[r++];
    }
    if (mode != 0) {
        // Three bytes of escape plus the NUL. On failure the text is still terminated, but stays
        // in the two-byte set.
        if (w + 3 + 1 > size) {
            out[w] = '\0';
            return -1;
        }
        out[w++] = 0x1b;
        out[w++] = '(';
        out[w++] = mode == 1 ? 'B' : 'J';
    }
    out[w] = '\0';
    return 0;
}

// Bounded output cursor: p and left must move together. Code that writes through p directly has to
// lower left itself, as quoted_printable_decode does.
struct sink {
    char *p;
    size_t left;   // room for bytes before the terminating NUL
    bool put(char c)
    {
        if (left == 0)
            return false;
        *p++ = c;
        left--;
        return true;
    }
};

} // namespace

extern "C" {

// Writes one group of four characters and advances the caller's pointer by four. type is the
// number of missing input bytes (0, 1 or 2). It neither checks room nor adds a NUL; both are left
// to the caller.
void base256to64(unsigned char b1, unsigned char b2, unsigned char b3, int type, char **out)
{
    const unsigned char in[3] = {b1, b2, b3};
    b64codec::encode_group(in, 3 - type, *out);
    *out += 4;
}

int listproc_base64_encode(const char *text, char *out, size_t size)
{
    auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t len = strlen(text);
    char *o = out;
    size_t k = 0, i = 0;
    if (size < 1)
        return -1;
    for (; i + 3 <= len; i += 3) {
        base256to64(s[i], s[i + 1], s[i + 2], 0, &o);
        k++;
        if (4 * k + 4 > size - 1) {
            trace_sys(&g_logh, 3, 120, "String Too Long in Base64 Encode");
            *o = '\0';
            return -1;
        }
    }
    // One or two bytes remain and still take a whole group of four, so room for that and the NUL
    // is checked before writing. Four bytes of text give one full group and a tail of one byte,
    // passed as type 2.
    if (i < len) {
        if (4 * k + 4 > size - 1) {
            trace_sys(&g_logh, 3, 120, "String Too Long in Base64 Encode");
            *o = '\0';
            return -1;
        }
        if (len - i == 2)
            base256to64(s[i], s[i + 1], 0, 1, &o);
        else
            base256to64(s[i], 0, 0, 2, &o);
    }
    *o = '\0';
    return 0;
}

// Each group of four characters gives up to three bytes. For "QUI=" the values 16, 20 and 8 give
// 65 and 66, "AB", and the '=' stops the loop; whatever follows it is ignored. Text that breaks
// off after two or three characters of a group is logged but keeps its bytes, while a single
// leftover character is an error.
int listproc_base64_decode(const char *text, char *out, size_t size)
{
    if (size == 0)
        return -1;
    auto *s = reinterpret_cast<const unsigned char *>(text);
    // One byte is held back here, so the terminating NUL fits wherever decoding stops.
    sink o{out, size - 1};
    // Error exit: bytes decoded so far stay in out, terminated, without the escape repair.
    auto fail = [&](int no, const char *msg) {
        trace_sys(&g_logh, 3, no, "%s", msg);
        *o.p = '\0';
        return -1;
    };
    size_t i = 0;
    for (;;) {
        if (s[i] == '\0')
            break;
        int v1 = b64codec::value(s[i]);
        if (v1 < 0)
            return fail(121, "Illegal Character in Base64 Decode1");
        // The characters of a group are tested for NUL one at a time, in order, so nothing beyond
        // the end of the text is read.
        if (s[i + 1] == '\0')
            return fail(122, "Illegal Character in Base64 Decode2");
        int v2 = b64codec::value(s[i + 1]);
        if (v2 < 0)
            return fail(123, "Illegal Character in Base64 Decode3");
        if (!o.put(static_cast<char>((v1 << 2) | (v2 >> 4))))
            return fail(128, "Output Too Long in Base64 Decode");
        if (s[i + 2] == '\0') {
            trace_sys(&g_logh, 3, 124, "Illegal Character in Base64 Decode4");
            break;
        }
        if (s[i + 2] == '=')
            break;
        int v3 = b64codec::value(s[i + 2]);
        if (v3 < 0)
            return fail(125, "Illegal Character in Base64 Decode5");
        if (!o.put(static_cast<char>(((v2 & 0xf) << 4) | (v3 >> 2))))
            return fail(128, "Output Too Long in Base64 Decode");
        if (s[i + 3] == '\0') {
            trace_sys(&g_logh, 3, 126, "Illegal Character in Base64 Decode6");
            break;
        }
        if (s[i + 3] == '=')
            break;
        int v4 = b64codec::value(s[i + 3]);
        if (v4 < 0)
            return fail(127, "Illegal Character in Base64 Decode7");
        if (!o.put(static_cast<char>(((v3 & 0x3) << 6) | v4)))
            return fail(128, "Output Too Long in Base64 Decode");
        i += 4;
    }
    // The length is passed explicitly because decoded data may contain zero bytes.
    return repair_escapes(out, static_cast<size_t>(o.p - out), size);
}

// Turns two hex digits into one byte and advances *out; on failure *out stays put, so the caller
// can treat the input as plain text. The caller provides the room. warned limits the log to one
// line per text, and a null warned means no log.
int puthexchar(const char *two, char **out, int *warned)
{
    int hi = b64codec::hex_value(static_cast<unsigned char>(two[0]));
    int lo = hi < 0 ? -1 : b64codec::hex_value(static_cast<unsigned char>(two[1]));
    if (hi < 0 || lo < 0) {
        if (warned != nullptr && *warned == 0) {
            trace_sys(&g_logh, 3, 131, "Can't Translate Hex to Character %c%c", two[0], two[1]);
            *warned = 1;
        }
        return -1;
    }
    *(*out)++ = static_cast<char>(hi * 16 + lo);
    return 0;
}

int quoted_printable_decode(const char *text, char *out, size_t size)
{
    if (size == 0)
        return -1;
    sink o{out, size - 1};
    int warned = 0;
    int rc = 0;
    for (const char *p = text; *p != '\0';) {
        if (*p != '=') {
            if (!o.put(*p++)) {
                rc = -1;
                break;
            }
            continue;
        }
        // Soft line break: both characters vanish. This must precede the test of p[2], or a text
        // ending in "=" and a newline would count as cut off.
        if (p[1] == '\n') {
            p += 2;
            continue;
        }
        if (p[1] == '\0') {
            if (!o.put('='))
                rc = -1;
            else
                trace_sys(&g_logh, 3, 132, "End of File after = in Quoted Printable Decode1");
            rc = -1;
            break;
        }
        // Only one character follows the '='. Both are kept in the output if they fit, yet the
        // result is -1 either way.
        if (p[2] == '\0') {
            if (o.put('=') && o.put(p[1]))
                trace_sys(&g_logh, 3, 133, "End of File after = in Quoted Printable Decode2");
            rc = -1;
            break;
        }
        // puthexchar writes past the sink's own check, so room is tested before the call and left
        // is lowered after it.
        if (o.left == 0) {
            rc = -1;
            break;
        }
        if (puthexchar(p + 1, &o.p, &warned) == 0) {
            o.left--;
            p += 3;
            continue;
        }
        // Not a hex pair: the '=' is kept and the next characters are read again as ordinary text,
        // so "=G1" comes out unchanged with result 0. The put cannot fail, since left was tested
        // above.
        o.put('=');
        p++;
    }
    *o.p = '\0';
    return rc;
}

// Returns 0, -1 when the output is full, or -2 when the text ends in the middle of a two-byte
// character. Escapes are written only when the set changes, so a run of two-byte characters shares
// one pair.
int euc2jis(const char *text, char *out, size_t size)
{
    auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = size;     // room left, the terminating NUL included
    char *o = out;
    bool kanji = false;
    auto full = [&]() {
        if (n > 0)
            *o = '\0';
        return -1;
    };
    auto enter = [&]() {
        if (kanji)
            return true;
        // Three bytes of escape and one for the NUL. The helpers all keep that last byte free,
        // which lets full() terminate the text at any point.
        if (n < 4)
            return false;
        memcpy(o, "\x1b$B", 3);
        o += 3;
        n -= 3;
        kanji = true;
        return true;
    };
    auto leave = [&]() {
        if (!kanji)
            return true;
        if (n < 4)
            return false;
        memcpy(o, "\x1b(B", 3);
        o += 3;
        n -= 3;
        kanji = false;
        return true;
    };
    // Dropping the top bit of both bytes turns EUC into JIS: 0xC4E3 becomes 0x4463. Codes from the
    // kana table have those bits clear already and pass unchanged.
    auto two = [&](unsigned code) {
        if (n < 3)
            return false;
        *o++ = static_cast<char>((code >> 8) & 0x7f);
        *o++ = static_cast<char>(code & 0x7f);
        n -= 2;
        return true;
    };
    size_t i = 0;
    while (s[i] != '\0') {
        unsigned char c = s[i];
        if (c == 0x8e && s[i + 1] >= 0xa1 && s[i + 1] <= 0xdf) {
            unsigned char k = s[i + 1];
            unsigned code = jis_hk2zk[k - 0xa1];
            size_t used = 2;
            // A voiced mark (0xDE) after a kana that can take it is merged into one full-width
            // character. The voiced form follows the plain one in JIS order: 0xB6 maps to 0x252B
            // and becomes 0x252C. 0xB3 has no such neighbour and gets its own code. A mark after
            // any other kana is converted separately.
            if (s[i + 2] == 0x8e && s[i + 3] == 0xde &&
                (k == 0xb3 || (k >= 0xb6 && k <= 0xc4) || (k >= 0xca && k <= 0xce))) {
                code = k == 0xb3 ? 0x2574 : code + 1;
                used = 4;
            } else if (s[i + 2] == 0x8e && s[i + 3] == 0xdf && k >= 0xca && k <= 0xce) {
                code += 2;
                used = 4;
            }
            if (!enter() || !two(code))
                return full();
            i += used;
            continue;
        }
        if (c >= 0xa1) {
            if (!enter())
                return full();
            // The lone first byte is copied raw and no closing escape is written, so the output
            // ends in the two-byte set. -2 tells the caller this is a split character and not lack
            // of room.
            if (s[i + 1] == '\0') {
                if (n < 2)
                    return full();
                *o++ = static_cast<char>(c);
                *o = '\0';
                return -2;
            }
            if (!two((static_cast<unsigned>(c) << 8) | s[i + 1]))
                return full();
            i += 2;
            continue;
        }
        // One-byte characters; a three-byte character (0x8F) and a 0x8E
        // that does not start a half-width kana are copied as they are.
        size_t len = c == 0x8f ? 1 + (s[i + 1] != '\0') + (s[i + 1] != '\0' && s[i + 2] != '\0')
                               : 1;
        // One-byte characters, line ends included, must follow the return to ASCII, so each line
        // with two-byte text closes its escape before the newline.
        if (!leave() || n < len + 1)
            return full();
        memcpy(o, s + i, len);
        o += len;
        n -= len;
        i += len;
    }
    if (!leave())
        return full();
    *o = '\0';
    return 0;
}

} // extern "C"

std::string ml_crlf(const char *text)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        // The start test keeps p[-1] inside the text. A lone CR is left as it is.
        if (*p == '\n' && (p == text || p[-1] != '\r'))
            out += '\r';
        out += *p;
    }
    return out;
}

bool ml_jis_text(const char *euc, std::string &out)
{
    // The worst case alternates a two-byte and a one-byte character: 3 bytes in, 3+2+3+1 = 9 out.
    // The extra 16 cover a final escape and the NUL, so only a split last character makes this
    // fail. out is then left untouched.
    std::string buf(strlen(euc) * 3 + 16, '\0');
    if (euc2jis(euc, buf.data(), buf.size()) != 0)
        return false;
    out = ml_crlf(buf.c_str());
    return true;
}

// out is cleared first, so jis must not point into it; after a false result it holds the part
// converted so far. Kana that ml_jis_text made full-width stay full-width.
bool ml_euc_text(std::string_view jis, std::string &out)
{
    enum { ascii, two, kana } mode = ascii;
    out.clear();
    for (size_t i = 0; i < jis.size(); i++) {
        unsigned char c = static_cast<unsigned char>(jis[i]);
        if (c == 0x1b) {
            // i + 1 is at most the size, which substr accepts; a cut-off escape yields a shorter
            // piece, matches nothing and is refused.
            std::string_view esc = jis.substr(i + 1, 2);
            if (esc == "$B" || esc == "$@")
                mode = two;
            else if (esc == "(B" || esc == "(J")
                mode = ascii;
            else if (esc == "(I")
                mode = kana;
            else
                return false;
            i += 2;
        } else if (c == '\r' && i + 1 < jis.size() && jis[i + 1] == '\n') {
            // Blanks, control characters and bytes above 0x7E are copied in any mode, and a line
            // end does not reset the mode.
            continue;
        } else if (c < 0x21 || c > 0x7e || mode == ascii) {
            out += static_cast<char>(c);
        } else if (mode == kana) {
            out += '\x8e';
            out += static_cast<char>(c | 0x80);
        } else {
            // A missing second byte reads as 0 and fails the range test, so a split pair is
            // refused.
            unsigned char d = i + 1 < jis.size() ? static_cast<unsigned char>(jis[i + 1]) : 0;
            if (d < 0x21 || d > 0x7e)
                return false;
            out += static_cast<char>(c | 0x80);
            out += static_cast<char>(d | 0x80);
            i++;
        }
    }
    return true;
}
