/*
 * header_fuzz.cpp - the header filter and the Subject rewriting on any
 * header: the input's lines go through header_proc as a posting's header
 * does, then the list headers, the Subject line and the bare author are
 * made.  Byte 0 picks the list settings and switches.
 */
#include "mlheader.h"

#include <cstdlib>
#include <cstring>
#include <string>

MLIT g_mlit;
int add_resent_header;
int force_remove_bracket;
int ml_maxmsgsize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static MCT m;
    memset(&m, 0, sizeof m);
    strcpy(m.mlname, "team");
    strcpy(m.domain, "example.test");
    ml_default_mlit(&m.loc_mlit);
    m.loc_mlit.subject = data[0] & 1;
    m.loc_mlit.replytoedit = (data[0] >> 1) % 3;
    if (data[0] & 8)
        strcpy(m.loc_mlit.subjectfmt, "%M%0S%09%20%%%");
    add_resent_header = (data[0] >> 4) & 1;
    force_remove_bracket = (data[0] >> 5) % 3;
    m.addheadflag = ML_ADD_ALL;
    m.contype = 1;
    m.flag = MCT_FIRSTLINE;
    m.newno = 4294967295u;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t p = 0;
    while (p < in.size()) {
        size_t e = in.find('\n', p);
        size_t n = (e == std::string::npos ? in.size() : e + 1) - p;
        if (n > 1024)
            n = 1024;
        char line[4096];
        memcpy(line, in.data() + p, n);
        line[n] = '\0';
        p += n;
        if (header_proc(line, &m) < 0)
            return 0;
        if (strlen(line) >= sizeof line)
            abort();
        m.flag &= ~MCT_FIRSTLINE;
    }
    char buf[4096] = "";
    header_add(buf, sizeof buf, &m);
    header_add2(buf, sizeof buf, &m);
    header_sub(buf, sizeof buf, &m);
    make_owner_string(m.owner);
    if (strpbrk(m.owner, "\r\n") != nullptr || strpbrk(m.msgid, "\r\n") != nullptr)
        abort();
    char out[4096];
    decode(in.c_str(), out, sizeof out);
    encode_b64(in.c_str(), out, sizeof out);
    return 0;
}
