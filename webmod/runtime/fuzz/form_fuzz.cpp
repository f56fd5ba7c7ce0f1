/*
 * form_fuzz.cpp - the parsers of request data: byte 0 picks an urlencoded
 * form (pblkmake), header lines (pblkmakehead) or a multipart body
 * (mprtmake, then makepblkbymprt) with the boundary "b"; the rest is the
 * data.  Runs on a request block with an in-process control block.
 */
#include "fake_ecb.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    TestRequest req;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        std::string q = in.substr(0, in.find('\0'));
        pblkmake(&req.tcb->params, q.data());
        break;
    }
    case 1: {
        std::string h = in.substr(0, in.find('\0'));
        pblkmakehead(&req.tcb->params, h.data());
        break;
    }
    default:
        in.push_back('\0');
        if (mprtmake(&req.tcb->parts, in.data(), static_cast<int>(in.size() - 1), "b") == 0)
            makepblkbymprt(&req.tcb->params, &req.tcb->parts);
        break;
    }
    return 0;
}
