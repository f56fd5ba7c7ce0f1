/*
 * page_fuzz.cpp - template line expansion (makeline): byte 0 gives the
 * repeat index (0-3) and the display type of the values; the rest is a
 * template line up to the first LF, then the value text.  Parameters
 * "a", "b" and "c:2" exist.
 */
#include "fake_ecb.h"
#include "page.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    TestRequest req;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    in = in.substr(0, in.find('\0'));
    size_t lf = in.find('\n');
    std::string line = in.substr(0, lf);
    std::string value = lf == std::string::npos ? "" : in.substr(lf + 1);
    unsigned type = data[0] >> 2;
    pblkaddex(&req.tcb->params, "cookie", "0123456789ABCD", 0);
    pblkaddex(&req.tcb->params, "a", value.c_str(), type % 7);
    pblkaddex(&req.tcb->params, "b", value.c_str(), (type + 3) % 7);
    pblkaddex(&req.tcb->params, "c", "x", 0);
    pblkaddex(&req.tcb->params, "c", value.c_str(), 3);
    char *out;
    if (makeline(&req.tcb->params, line.c_str(), data[0] & 3, &out) == 0 && out)
        wrt_free(out);
    return 0;
}
