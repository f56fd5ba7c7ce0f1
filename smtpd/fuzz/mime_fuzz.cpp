/*
 * mime_fuzz.cpp - the MIME scan over a message file: the first byte picks
 * getmime over the whole input (headers and body) or getmime1st with the
 * first line as the Content-Type and the rest as the body file.
 */
#include "fuzz_rt.h"
#include "mime.h"

#include <cstdio>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzrt::setup();
    if (size < 1)
        return 0;
    static FILE *fp = [] {
        std::string path = std::string(getenv("VALMORA_ROOT")) + "/msg";
        return fopen(path.c_str(), "w+b");
    }();
    if (fp == nullptr)
        return 0;
    int mode = data[0] & 1;
    std::string in(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string file = in;
    std::string ct;
    if (mode == 1) {
        size_t nl = in.find('\n');
        ct = fuzzrt::text(reinterpret_cast<const uint8_t *>(in.data()),
                          nl == std::string::npos ? in.size() : nl);
        file = nl == std::string::npos ? std::string() : in.substr(nl + 1);
    }
    if (ftruncate(fileno(fp), 0) != 0)
        return 0;
    rewind(fp);
    fwrite(file.data(), 1, file.size(), fp);
    fflush(fp);
    Mimex *mp;
    if (mode == 0) {
        size_t h = file.find("\r\n\r\n");
        unsigned hsize = h == std::string::npos ? static_cast<unsigned>(file.size())
                                                : static_cast<unsigned>(h + 4);
        mp = getmime(fp, 0, hsize, static_cast<unsigned>(file.size()) - hsize);
    } else {
        std::vector<char> ctb(ct.begin(), ct.end());
        ctb.push_back('\0');
        char cte[] = "", cd[] = "";
        mp = getmime1st(fp, static_cast<unsigned>(file.size()), ctb.data(), cte, cd);
    }
    if (mp != nullptr) {
        check_attach(mp, "*.pdf");
        check_attach(mp, "!*");
        freemime(mp);
    }
    return 0;
}
