/*
 * msg_fuzz.cpp - the readers of a delivered message's bytes: the header
 * scan of the vacation reply (subject, message id, precedence) and the
 * index record of a message file (header size through the first bare
 * CR LF line), over the input as a message file.
 */
#include "fuzz_rt.h"
#include "local.h"
#include "mbx.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzrt::setup();
    static std::string dir = getenv("VALMORA_ROOT");
    std::string path = dir + "/1";
    FILE *fp = fopen(path.c_str(), "wb");
    if (fp == nullptr)
        return 0;
    fwrite(data, 1, size, fp);
    fclose(fp);
    char subject[1024], msgid[1024];
    int bulk = 0;
    if (parse_rfc822_for_vacation(path.c_str(), subject, msgid, &bulk) == 0 &&
        (strlen(subject) >= sizeof subject || strlen(msgid) >= sizeof msgid))
        __builtin_trap();
    struct index rec;
    if (mbx_mkidx(dir.c_str(), "1", &rec) != 0 || rec.size != size || rec.hsize > size)
        __builtin_trap();
    return 0;
}
