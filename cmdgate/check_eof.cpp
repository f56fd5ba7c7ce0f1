/*
 * check_eof.cpp - un-escaping of a gate or CGI body (check_eof.h).
 */
#include "check_eof.h"

size_t check_eof(eof_state &st, const char *chunk, size_t len, std::string &out)
{
    size_t before = out.size();
    for (size_t i = 0; i < len && !st.done; i++) {
        char c = chunk[i];
        // Settles an '@' held from the byte before, even across calls: "a@" appends "a" and
        // returns 1, then "@b" appends "@b" and returns 2.
        if (st.at_held) {
            st.at_held = false;
            if (c == 'E') {
                st.done = true;
                break;
            }
            out += '@';
            if (c != '@')
                out += c;
            continue;
        }
        if (c == '@')
            st.at_held = true;
        else
            out += c;
    }
    // out may already hold earlier chunks, so only the growth counts.
    return out.size() - before;
}
