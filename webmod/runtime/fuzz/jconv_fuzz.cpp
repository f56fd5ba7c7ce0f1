/*
 * jconv_fuzz.cpp - the converters: byte 0 picks the converter and sizes the
 * output; the rest is the text.
 */
#include "jconv.h"

#include <cstdint>
#include <string>
#include <vector>

// Runs one converter per input on NUL-terminated text, with a heap buffer of exactly the size
// passed to it, and ignores the results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    in = in.substr(0, in.find('\0'));
    // The high four bits give 1 to 241 in steps of 16, never 0: 0x25 gives 33 and, as 37 % 12 is
    // 1, picks sjis2euc.
    int n = 1 + (data[0] >> 4) * 16;
    std::vector<char> out(static_cast<size_t>(n));
    switch (data[0] % 12) {
    case 0: sjis2jis(in.c_str(), out.data(), n); break;
    case 1: sjis2euc(in.c_str(), out.data(), n); break;
    case 2: euc2sjis(in.c_str(), out.data(), n); break;
    case 3: jis2sjis(in.c_str(), out.data(), n); break;
    case 4: jis2euc(in.c_str(), out.data(), n); break;
    case 5: utf82sjis(in.c_str(), out.data(), n); break;
    case 6: {
        // sjis2utf8 is passed no output size, so its buffer grows with the text instead of using
        // n.
        std::vector<char> big(in.size() * 2 + 4);
        sjis2utf8(in.c_str(), big.data());
        break;
    }
    case 7: sjis2mutf7(in.c_str(), out.data(), n); break;
    case 8: mutf72sjis(in.c_str(), out.data(), n); break;
    case 9: mbdecode(in.c_str(), out.data(), n); break;
    case 10: ucs2sjis(in.data(), static_cast<int>(in.size()), out.data(), n); break;
    default:
        // Only remainder 11 gets here; sjis2ucs is passed no size either, hence both length
        // checks.
        if (in.size() >= 2)
            if (n >= 2)
                sjis2ucs(in.c_str(), out.data());
        break;
    }
    return 0;
}
