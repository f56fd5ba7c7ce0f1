/*
 * cache_fuzz.cpp - the field splitter and the wildcard matcher of the
 * local caches: byte 0 picks splitting a value line into dequoted fields
 * or matching "<text>\n<pattern>".
 */
#include "dirlink.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    in = in.substr(0, in.find('\0'));
    if (data[0] & 1) {
        std::vector<char> buf(in.begin(), in.end());
        buf.push_back('\0');
        char *field = buf.data();
        while (field != nullptr) {
            char *next = str_tok(field);
            str_dequote(field);
            field = next;
        }
    } else {
        size_t nl = in.find('\n');
        std::string str = in.substr(0, nl);
        std::string pat = nl == std::string::npos ? std::string() : in.substr(nl + 1);
        match(str.c_str(), pat.c_str());
        str_tolower(str.data());
    }
    return 0;
}
