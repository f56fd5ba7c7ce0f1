/*
 * codec_fuzz.cpp - the base64 and "Q" decoders: byte 0 picks
 * base64_decode, bdecode or qdecode and sizes the output of the bounded
 * ones; the rest is the text.
 */
#include "codec.h"
#include "fuzz_rt.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzrt::setup();
    if (size < 1)
        return 0;
    int mode = data[0] % 3;
    int n = 1 + (data[0] >> 2);
    std::string in = fuzzrt::text(data + 1, size - 1);
    if (mode == 0) {
        /* decoded text is never longer than its base64 form */
        std::vector<char> out(in.size() + 1);
        base64_decode(in.c_str(), out.data());
    } else {
        std::vector<char> out(static_cast<size_t>(n));
        if (mode == 1)
            bdecode(in.c_str(), out.data(), n);
        else
            qdecode(in.c_str(), out.data(), n);
    }
    return 0;
}
