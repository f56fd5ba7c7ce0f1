/*
 * mime_fuzz.cpp - a message as stored: byte 0 picks what runs on the rest:
 * the MIME tree (getmime over the whole file, then every part path of up
 * to three levels and the file name and type of each node), rfc2231 on
 * the text, or get1header over it.
 */
#include "fake_ecb.h"
#include "mime.h"
#include "wmutil.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void walk(mimepart *root)
{
    static const char *const paths[] = {"", "1", "2", "1.1", "1.2", "2.1", "m", "1.m", "1.m.1", "2.m.2", "1.1.1", "mm.1"};
    for (const char *p : paths) {
        mimepart *m = getpart(root, p);
        if (!m)
            continue;
        char name[128], type[128], dl[128];
        getfilename_from_mime(m, name, sizeof name);
        getfiletype_from_mime(m, type, sizeof type);
        downloadname(1, name, dl, sizeof dl);
        contype2ext(type);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    TestRequest req;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    switch (data[0] % 3) {
    case 0: {
        // getmime reads header bytes through the descriptor: a real file.
        int fd = memfd_create("msg", 0);
        if (fd < 0)
            return 0;
        if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            close(fd);
            return 0;
        }
        FILE *fp = fdopen(fd, "r");
        if (!fp) {
            close(fd);
            return 0;
        }
        size_t h = text.find("\r\n\r\n");
        int hs = h == std::string::npos ? 0 : static_cast<int>(h + 4);
        mimepart *m = getmime(fp, 0, hs, static_cast<int>(text.size()) - hs);
        walk(m);
        freemime(m);
        fclose(fp);
        break;
    }
    case 1: {
        std::string v = text.substr(0, text.find('\0'));
        if (char *r = rfc2231(v.data()))
            wrt_free(r);
        break;
    }
    default: {
        std::string v = text.substr(0, text.find('\0'));
        for (char *l = get1header(v.data()); l; l = get1header(nullptr)) {
        }
        break;
    }
    }
    return 0;
}
