/*
 * b64.cpp - the Base64 decoder of webhostd's Basic authentication.
 * Strict: the text must be whole groups of four alphabet characters, "="
 * only as padding of the last group; every fault is logged with the
 * position in its group.
 */
#include "b64codec.h"
#include "httpd.h"

namespace {

// Turns Base64 text into bytes, one group of four characters at a time, and ends the output with a
// NUL. b64decode returns the byte count, -1 when the buffer is too small, or -2 through bad(),
// which logs the fault first. Output may already be partly written when an error is returned.
int bad(int number, const char *what, unsigned char c)
{
    // Even numbers encode the position: 854 gives (854 - 850) / 2 + 1 = 3, logged as c3.
    if (what != nullptr)
        svclog_sys(&g_http_svclogh, 5, number, "bdecode: bad char %s EOB", what);
    else
        svclog_sys(&g_http_svclogh, 5, number, "bdecode: bad char c%d 0x%02x",
                   (number - 850) / 2 + 1, c);
    return -2;
}

} // namespace

extern "C" int b64decode(const char *text, char *out, int size)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    int n = 0;
    auto put = [&](int byte) {
        // Keeps one byte free for the NUL, so size 4 holds three decoded bytes.
        if (n + 1 >= size)
            return false;
        out[n++] = static_cast<char>(byte);
        return true;
    };
    while (*s != '\0') {
        int v1 = b64codec::value(s[0]);
        if (v1 < 0)
            return bad(850, nullptr, s[0]);
        if (s[1] == '\0')
            return bad(851, "c2", 0);
        int v2 = b64codec::value(s[1]);
        if (v2 < 0)
            return bad(852, nullptr, s[1]);
        if (s[2] == '\0')
            return bad(853, "c3", 0);
        if (s[3] == '\0')
            return bad(855, "c4", 0);
        if (s[2] == '=') {
            if (s[3] != '=')
                return bad(856, nullptr, s[3]);
            // Values 19 and 16 give 76 | 1 = 77, the group's single byte.
            if (!put(v1 << 2 | v2 >> 4))
                return -1;
            break;
        }
        int v3 = b64codec::value(s[2]);
        if (v3 < 0)
            return bad(854, nullptr, s[2]);
        if (s[3] == '=') {
            if (!put(v1 << 2 | v2 >> 4) || !put((v2 & 15) << 4 | v3 >> 2))
                return -1;
            break;
        }
        int v4 = b64codec::value(s[3]);
        if (v4 < 0)
            return bad(856, nullptr, s[3]);
        if (!put(v1 << 2 | v2 >> 4) || !put((v2 & 15) << 4 | v3 >> 2) || !put((v3 & 3) << 6 | v4))
            return -1;
        s += 4;
    }
    // Reached only with nothing stored and size zero or less, as put keeps n below size.
    if (n >= size)
        return -1;
    out[n] = '\0';
    return n;
}
