/*
 * relayesc.cpp - decoder of the '@'-framed request body (see relayesc.h).
 */
#include "relayesc.h"

#include <cstring>
#include <string>

// Decodes into a separate string with one byte of look-ahead, then copies the result back over
// buf. held_at carries a split pair into the next call: "a@" followed by "@b" gives "a", then
// "@b".
extern "C" int relay_unescape(relay_esc_t *st, char *buf, int len, int *done)
{
    std::string out;
    out.reserve(static_cast<size_t>(len) + 1);
    int i = 0;
    *done = 0;
    if (st->held_at && len > 0) {
        st->held_at = 0;
        if (buf[0] == 'E') {
            *done = 1;
            return 0;
        }
        out += '@';
        if (buf[0] == '@')
            i = 1;
    }
    for (; i < len; i++) {
        if (buf[i] != '@') {
            out += buf[i];
            continue;
        }
        if (i + 1 == len) {
            st->held_at = 1;
            break;
        }
        char n = buf[i + 1];
        if (n == 'E') {
            *done = 1;
            break;
        }
        out += '@';
        if (n == '@')
            i++;
    }
    // A held '@' before len plain bytes makes len + 1 bytes.
    memcpy(buf, out.data(), out.size());
    return static_cast<int>(out.size());
}
