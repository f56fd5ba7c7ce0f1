/*
 * testmod.cpp - a tiny mail module that stands in for the list engine in
 * the tests.  Every call appends one line to
 * $VALMORA_ROOT/opt/valmora/mail/testmod/calls (INIT once per process, MAIN
 * per recipient with what the control block held); the line is built with
 * the host's exported sncat in memory from MemAlloc.
 *
 * Arguments: "send <address>" queues the message to that address through
 * the host's mailfile with the null sender and returns 0 with the new queue
 * name in newqid; anything else returns the number in the file
 * .../testmod/result (0 when absent), 75 with "451 try later", other
 * non-zero values with "550 refused by testmod".
 */
#include "smapi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" char *sncat(char *dst, const char *src, int n);

namespace {

std::string path_of(const char *name)
{
    const char *root = getenv("VALMORA_ROOT");
    return std::string(root ? root : "") + "/opt/valmora/mail/testmod/" + name;
}

void record(const char *line)
{
    int fd = open(path_of("calls").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string l = std::string(line) + "\n";
    (void)!write(fd, l.data(), l.size());
    close(fd);
}

int configured_result()
{
    FILE *f = fopen(path_of("result").c_str(), "r");
    if (f == nullptr)
        return 0;
    int r = 0;
    if (fscanf(f, "%d", &r) != 1)
        r = 0;
    fclose(f);
    return r;
}

std::string first_line(const char *path)
{
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return "(unreadable)";
    char buf[512] = "";
    if (fgets(buf, sizeof buf, f) == nullptr)
        buf[0] = '\0';
    fclose(f);
    buf[strcspn(buf, "\r\n")] = '\0';
    return buf;
}

} // namespace

extern "C" {

int ModuleInitialize(MAILMOD_VERSION_INFO *vi)
{
    char line[600];
    snprintf(line, sizeof line, "INIT fqdn=%s debug=%u", vi->lpszFqdn, vi->dwExtensionVersion);
    record(line);
    vi->dwExtensionVersion = 0x10000;
    snprintf(vi->lpszExtensionDesc, sizeof vi->lpszExtensionDesc, "testmod");
    return 1;
}

int ModuleMain(MAILMOD_ECB *ecb)
{
    ecb->errbuf[0] = '\0';
    const int size = 2048;
    auto *line = static_cast<char *>(ecb->MemAlloc(size));
    if (line == nullptr) {
        snprintf(ecb->errbuf, SMAPI_ERRBUF_SIZE, "451 no memory");
        return SMAPI_TEMPFAIL;
    }
    line[0] = '\0';
    sncat(line, "MAIN acct=", size);
    sncat(line, ecb->acct, size);
    char num[16];
    snprintf(num, sizeof num, " argc=%u argv=", ecb->argc);
    sncat(line, num, size);
    for (uint32_t i = 0; i <= ecb->argc; i++) {
        sncat(line, i ? "|" : "", size);
        sncat(line, ecb->argv[i], size);
    }
    sncat(line, " domain=", size);
    sncat(line, ecb->domain, size);
    sncat(line, " rfc822=", size);
    sncat(line, first_line(ecb->rfc822).c_str(), size);
    record(line);
    ecb->MemFree(line);

    if (ecb->argc >= 2 && strcmp(ecb->argv[1], "send") == 0) {
        char *rcpts[] = {ecb->argv[2], nullptr};
        char qname[SMAPI_QNAME_SIZE] = "";
        if (!ecb->mailfile(ecb->rfc822, nullptr, rcpts, nullptr, qname)) {
            snprintf(ecb->errbuf, SMAPI_ERRBUF_SIZE, "537 mailfile fail (ex_tempfail)");
            return SMAPI_TEMPFAIL;
        }
        snprintf(ecb->newqid, SMAPI_QNAME_SIZE, "%s", qname);
        return SMAPI_DONE;
    }
    int r = configured_result();
    if (r == SMAPI_TEMPFAIL)
        snprintf(ecb->errbuf, SMAPI_ERRBUF_SIZE, "451 try later");
    else if (r != 0)
        snprintf(ecb->errbuf, SMAPI_ERRBUF_SIZE, "550 refused by testmod");
    return r;
}

}
