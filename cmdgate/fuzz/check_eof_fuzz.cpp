// libFuzzer target: the un-escaping of a gate body, fed in chunks whose
// sizes come from the input, must give the same body as one whole chunk and
// never more bytes than it was given.
#include "check_eof.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t step = data[0] % 16 + 1;
    const char *body = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;
    eof_state whole_st, parts_st;
    std::string whole, parts;
    check_eof(whole_st, body, len, whole);
    for (size_t off = 0; off < len; off += step)
        check_eof(parts_st, body + off, len - off < step ? len - off : step, parts);
    if (whole != parts || whole_st.done != parts_st.done || whole.size() > len)
        abort();
    return 0;
}
