/*
 * command_fuzz.cpp - e-mail command lines and message ranges on any text:
 * the command syntax, and the argument of get and summary over an archive
 * index whose numbers come from the input too.
 */
#include "mlmbx.h"
#include "mlpost.h"
#include "mlrange.h"
#include "mlreply.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    static MCT m;
    memset(&m, 0, sizeof m);
    strcpy(m.mlname, "team");
    strcpy(m.domain, "example.test");
    strcpy(m.owner, data[0] & 1 ? "owner-team@example.test" : "a@x.test");
    ml_default_mlit(&m.loc_mlit);
    // An index of up to 64 ascending numbers from a start and a step.
    uint32_t start = data[1] * 1000u + 1, step = data[2] % 4 + 1, count = data[3] % 65;
    std::vector<mbx_index> idx = {{start + count * step, 0, count + 1, 0}};
    for (uint32_t i = 0; i < count; i++)
        idx.push_back({start + i * step, 0, 10, 50000u * (data[i % 4] % 4)});
    folder f{};
    f.idx = idx.data();
    m.folp = &f;

    std::string text(reinterpret_cast<const char *>(data + 4), size - 4);
    if (text.size() > 1024)
        text.resize(1024);
    std::string line = text;
    char *rest = nullptr;
    int n = command_keyword(&m, line.data(), &rest);
    if (n != ML_NOT_COMMAND && (rest < line.data() || rest > line.data() + line.size()))
        abort();

    char arg[4096], buf[4096];
    strcpy(arg, text.c_str());
    correct_argstr(arg);
    const char *t = expand_argstr(&f, arg, buf, sizeof buf);
    unsigned char *map = nullptr;
    size_t len = 0;
    if (conv_argstr(&m, t, &map, &len) == 0) {
        int found;
        ml_batches(&m, map, len, &found,
                   [](MCT *, const char *numbers, void *) {
                       char s[64];
                       short_argstr(numbers, s, sizeof s);
                       return 0;
                   },
                   nullptr);
        free(map);
    }
    long first, last;
    if (summconv_argstr(arg, &f, &first, &last) == 0 && first >= 1 && last >= first &&
        last >= static_cast<long>(idx.size()))
        abort();
    char date[128];
    datestr(text.c_str(), date, sizeof date);
    int cut;
    if (sprtjis(text.c_str(), 42, 0, &cut) >= 0 && (cut < 0 || static_cast<size_t>(cut) > text.size()))
        abort();
    return 0;
}
