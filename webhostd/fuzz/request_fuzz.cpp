/*
 * request_fuzz.cpp - webhostd's request parser on arbitrary bytes: byte 0
 * picks the server (user or administration) and whether the request came
 * over TLS; the rest is the request as received (at most 8190 bytes, as
 * the header reader takes it).  Each input runs in a fresh control block,
 * then the header lookup and the Basic-auth decoder see what was parsed.
 */
#include "httpd.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/request-fuzz.XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("VALMORA_ROOT", root.c_str(), 1);
    std::string doc = root + "/opt/valmora/mail/httpd-root";
    std::string cmd = "mkdir -p '" + doc + "/sub' && ln -sf /etc '" + doc + "/lnk'";
    if (system(cmd.c_str()) != 0)
        abort();
    g_http_svclogh.loglevel = 0;    // nothing is logged
    pthread_key_create(&idxTCB, nullptr);
    snprintf(g_doc_root, sizeof g_doc_root, "%s", doc.c_str());
    g_doc_root_off = static_cast<int>(strlen(g_doc_root));
    snprintf(g_Fqdn, sizeof g_Fqdn, "www.example.test");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1 || size > HTTP_HEADER_MAX + 1)
        return 0;
    g_admin = data[0] & 1;
    TCB *tcb = get_tcb();
    pthread_setspecific(idxTCB, tcb);
    tcb->local_sock.sin_port = htons((data[0] & 2) ? g_SslPort : g_Port);
    auto *buf = static_cast<char *>(ThrMemAlloc(8192));
    memcpy(buf, data + 1, size - 1);
    buf[size - 1] = '\0';
    if (REQ_T *req = parse_request_text(buf, static_cast<int>(size - 1))) {
        if (const char *auth = GetHederValiable("Authorization")) {
            char dec[256];
            if (strlen(auth) >= 6)
                b64decode(auth + 6, dec, sizeof dec);
        }
        GetHederValiable("Content_Length");
        if (req->url == nullptr || strlen(req->url) > HTTP_PATH_MAX + 1)
            abort();
    }
    arena_release(tcb);
    pthread_setspecific(idxTCB, nullptr);
    free(tcb);
    g_thread_n--;
    return 0;
}
