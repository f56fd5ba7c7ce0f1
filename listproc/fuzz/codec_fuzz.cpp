/*
 * codec_fuzz.cpp - the list engine's decoders and converter on any text:
 * byte 0 picks base64, quoted-printable or EUC-JP to ISO-2022-JP and the
 * output size; the rest is the text.
 */
#include "mlcodec.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int mode = data[0] % 3;
    size_t n = 1 + (data[0] >> 2);
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<char> out(n + 16, '\x55');
    if (mode == 0)
        listproc_base64_decode(in.c_str(), out.data(), n);
    else if (mode == 1)
        quoted_printable_decode(in.c_str(), out.data(), n);
    else
        euc2jis(in.c_str(), out.data(), n);
    // Nothing beyond the given size, and the output is terminated.
    for (size_t i = n; i < out.size(); i++)
        if (out[i] != '\x55')
            abort();
    if (memchr(out.data(), '\0', n) == nullptr)
        abort();
    return 0;
}
