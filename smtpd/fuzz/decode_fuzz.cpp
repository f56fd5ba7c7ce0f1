/*
 * decode_fuzz.cpp - the text decoders of mime.cpp: byte 0 picks
 * decode_rfc2047, decode_rfc2231 (with or without a parameter name) or
 * jis2euc; byte 1 sizes the output buffer; the rest is the text.
 */
#include "fuzz_rt.h"
#include "mime.h"

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzrt::setup();
    if (size < 2)
        return 0;
    int mode = data[0] % 4;
    size_t outsize = 1 + data[1];
    std::string s = fuzzrt::text(data + 2, size - 2);
    std::vector<char> in(s.begin(), s.end());
    in.push_back('\0');
    std::vector<char> out(outsize);
    switch (mode) {
    case 0:
        decode_rfc2047(in.data(), out.data(), static_cast<unsigned>(outsize));
        break;
    case 1:
        decode_rfc2231(in.data(), nullptr, out.data(), static_cast<unsigned>(outsize));
        break;
    case 2:
        decode_rfc2231(in.data(), "name", out.data(), static_cast<unsigned>(outsize));
        break;
    default:
        jis2euc(in.data(), out.data(), static_cast<int>(outsize));
        break;
    }
    return 0;
}
