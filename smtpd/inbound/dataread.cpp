/*
 * dataread.cpp - the text after DATA as it comes off the client's stream,
 * in pieces that never span two lines, and the end-of-data line.
 *
 * A line longer than a piece arrives in several pieces; the length of each
 * comes from the read, so NUL bytes are text like any other.  Only CR LF
 * "." CR LF ends the data: the "." line must start after a line that ended
 * in CR LF (DATA's own counts), and the CR of that CR LF may be the last
 * byte of one piece with its LF first in the next.
 *
 * Used by the queue writer (tmpq.cpp) on the session thread, and by the
 * fuzz target of the receiver's parsers.
 */
#include "inbound.h"

#include <cstring>

extern "C" {

void data_reader_init(data_reader_t *r, NTFILE *net, char *buf, size_t size)
{
    memset(r, 0, sizeof *r);
    r->net = net;
    r->buf = buf;
    r->size = size;
    r->at_start = 1;
    r->crlf = 1;
}

int data_read(data_reader_t *r)
{
    if (nt_fgetsn(r->buf, static_cast<int>(r->size), r->net, &r->len) == nullptr || r->len == 0)
        return -1;
    r->starts = r->at_start;
    r->ends = r->buf[r->len - 1] == '\n';
    if (r->starts && r->crlf && r->len == 3 && memcmp(r->buf, ".\r\n", 3) == 0)
        return 0;
    if (r->ends)
        r->crlf = r->len >= 2 ? r->buf[r->len - 2] == '\r' : r->cr_last;
    r->cr_last = r->buf[r->len - 1] == '\r';
    r->at_start = r->ends;
    return 1;
}

}
