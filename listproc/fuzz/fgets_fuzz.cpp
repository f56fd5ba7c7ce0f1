/*
 * fgets_fuzz.cpp - Fgets over any file content: byte 0 picks the caller's
 * buffer size (room for CR LF at least); the pieces read back must rebuild
 * the file's lines with every line end turned into CR LF.
 */
#include "mlfile.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int n = 3 + data[0] * 40;
    char path[] = "/tmp/fgets_fuzz.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return 0;
    if (write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        close(fd);
        unlink(path);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    F_FILE *fp = Fopen(fd);
    std::vector<char> buf(n);
    std::string got;
    while (Fgets(buf.data(), n, fp) != nullptr)
        got += buf.data();
    close(fd);   // no fsync: nothing was written through the stream
    Fclose(fp);
    unlink(path);
    std::string want;
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    if (in.find('\0') != std::string::npos)
        return 0;   // a NUL ends the text a caller sees
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '\n') {
            if (!want.empty() && want.back() == '\r')
                want.pop_back();
            want += "\r\n";
        } else {
            want += in[i];
        }
    }
    if (got != want)
        abort();
    return 0;
}
