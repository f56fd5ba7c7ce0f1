/*
 * smtp_data.h - pieces the parts of the outbound SMTP client share: the
 * writer of the message text inside DATA (dot-stuffing and the filter mark
 * at real line starts), the 8-bit conversion behind it, and the reply and
 * EHLO readers.  C++ only; not part of the client's interface.
 */
#ifndef SMTP_DATA_H
#define SMTP_DATA_H

#include "smtp_client.h"

#include <cstddef>
#include <cstdio>

// Writes the message text: a line that begins with '.' gets one more '.',
// and "X-ovix: filterend" goes out once before the empty line that ends the
// header when the message has been filtered.  Lines may arrive in pieces of
// any size; only real line starts count.
class smtp_data_writer {
public:
    smtp_data_writer(NTFILE *out, bool marker) : out_(out), marker_(marker) {}
    void put(const char *p, size_t n);
    void puts(const char *s);
    // Ends the text: a line end when the last line had none, then ".".
    void end();

private:
    NTFILE *out_;
    bool marker_;
    bool bol_ = true;
};

// Sends the message after its first line (at file offset rsize) with 8-bit
// leaf parts converted to base64; false when a part cannot be read.
bool smtp_data_convert(smtp_data_writer &w, smtp_ct *ct, FILE *msg, long rsize);

// The queue name of the calling delivery thread, for log lines.
inline const char *smtp_qname()
{
    LPTCB tp = thr_tcb();
    return tp && tp->user ? tp->user : "-";
}

extern "C" {
char *smtp_read_reply(smtp_ct *ct, char *buf, int size);
// EHLO (HELO after a refusal): 1 on a 250, 0 on another reply (in rsp),
// -1 when the connection failed.
int smtp_ehlo(smtp_ct *ct);
}

#endif
