/*
 * check_eof.h - un-escaping of a body sent through the gate and the CGI
 * relay: the sender doubles every '@' and ends the body with "@E".  Shared
 * by cmdgated and the CGI runner; the state carries a '@' that ended one
 * chunk over to the next.
 */
#ifndef CHECK_EOF_H
#define CHECK_EOF_H

#include <cstddef>
#include <string>

struct eof_state {
    bool at_held = false;   /* the last chunk ended in a lone '@' */
    bool done = false;      /* "@E" was seen: nothing more is used */
};

/* Appends the un-escaped bytes of chunk to out; returns how many were
 * appended.  "@@" gives '@', "@E" ends the body (st.done), '@' followed by
 * anything else is kept with that byte. */
size_t check_eof(eof_state &st, const char *chunk, size_t len, std::string &out);

#endif
