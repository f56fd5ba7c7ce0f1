/*
 * module_values_fuzz.cpp - the form reader (webrt_readform) and the page
 * output together, as a module drives them, against requests that name the
 * module's own page values (skelton, cookie, expire) in the spellings a
 * lookup could match.  Byte 0 picks the transport (GET query, urlencoded
 * POST, multipart), the answer (page, redirect, server push; with or
 * without a session) and the value's name from the table below; the rest is
 * the value up to the first LF, then more request text as it stands.
 *
 * Every fopen goes through __wrap_fopen (linked with --wrap=fopen): while
 * the runtime runs, a file other than the module's template aborts, and so
 * does a response header with a stray CR or LF, a header line the runtime
 * never writes, or a Set-Cookie the module did not ask for.
 */
#include "fake_ecb.h"
#include "page.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

extern "C" FILE *__real_fopen(const char *path, const char *mode);

namespace {

std::string g_template;
bool g_running;                 /* inside the runtime's calls of one input */
const char g_sid[] = "0123456789ABCD";

const char *const names[] = {"skelton", "SKELTON", "skelton.x", "SKELTON.X", "skelton.y", "Skelton.X:1",
                             "cookie",  "COOKIE",  "cookie.x",  "Cookie.X",  "cookie.y", "expire",
                             "expire.x", "EXPIRE.X", "expire.y", "go.x"};

void setup()
{
    if (!g_template.empty())
        return;
    char dir[] = "/tmp/webrt-values-fuzz.XXXXXX";
    if (!mkdtemp(dir))
        abort();
    g_template = std::string(dir) + "/page.html";
    FILE *f = __real_fopen(g_template.c_str(), "w");
    if (!f)
        abort();
    fputs("<P>&&type;</P>\r\n<REP>\r\n<LI>&&go;\r\n</REP>\r\n", f);
    fclose(f);
    snprintf(webrt_module.fqdn, sizeof webrt_module.fqdn, "mail.example.test");
    webrt_module.cookie_name = "pwMR";
}

/* The module's template chooser: a value that exists stays. */
void set_template(PBLK *pb)
{
    if (!pblkfind(pb, "skelton"))
        pblkadd(pb, "skelton", g_template.c_str());
}

/* The header handed to the server: CR LF line ends only, header names the
 * runtime writes, and the module's own session cookie or none. */
void check_header(const FakeEcb &f, bool session)
{
    if (f.header_calls > 1)
        abort();
    if (f.header_calls == 0)
        return;
    const std::string &h = f.headers;
    if (h.size() < 4 || h.compare(h.size() - 4, 4, "\r\n\r\n") != 0)
        abort();
    bool cookie = false;
    for (size_t p = 0; p < h.size() - 2;) {
        size_t e = h.find("\r\n", p);
        std::string line = h.substr(p, e - p);
        p = e + 2;
        if (line.empty())
            break;
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
            abort();
        if (line.starts_with("Set-Cookie: ")) {
            if (!session || cookie || !line.starts_with(std::string("Set-Cookie: pwMR=") + g_sid + ";"))
                abort();
            cookie = true;
        } else if (!line.starts_with("Content-Type: ") && !line.starts_with("Content-Length: ") &&
                   !line.starts_with("Location: ")) {
            abort();
        }
    }
}

}  // namespace

extern "C" FILE *__wrap_fopen(const char *path, const char *mode)
{
    if (g_running && g_template != path)
        abort();
    return __real_fopen(path, mode);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    setup();
    std::string in(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t lf = in.find('\n');
    std::string value = in.substr(0, lf);
    std::string rest = lf == std::string::npos ? "" : in.substr(lf + 1);
    int how = data[0] & 3, answer = (data[0] >> 2) & 3;
    const char *name = names[data[0] >> 4];
    bool session = answer == 3;

    TestRequest req;
    g_running = true;
    char *encoded = webdownmsg_h(value.c_str());   // every byte as %XX
    std::string form = std::string("type=page&") + name + "=" + (encoded ? encoded : "") + "&" + rest;
    wrt_free(encoded);
    const char *ctype = nullptr;
    if (how == 0 || how == 3) {
        req.fake.request("GET", form.substr(0, form.find('\0')));
    } else if (how == 1) {
        req.fake.request("POST", "", form);
        ctype = "application/x-www-form-urlencoded";
    } else {
        req.fake.request("POST", "",
                         std::string("--b\r\nContent-Disposition: form-data; name=\"") + name + "\"\r\n\r\n" + value +
                             "\r\n" + rest + "\r\n--b--\r\n");
        ctype = "multipart/form-data; boundary=b";
    }
    if (webrt_readform(req.ctx(), ctype) < 0) {
        g_running = false;
        return 0;
    }
    PBLK *pb = &req.tcb->params;
    if (session) {
        setcookie(pb, g_sid);
        if (!pblkfind(pb, "expire"))
            pblkadd(pb, "expire", "600");
    }
    set_template(pb);
    switch (answer) {
    case 1:
        websendlocation(req.ctx(), "http://mail.example.test/webrt/webrtmod.so?type=init");
        break;
    case 2:
        if (begin_serverpush() == 0)
            do_serverpush(g_template.c_str(), 1);
        break;
    default:
        websendhtml(req.ctx(), pb);
        break;
    }
    g_running = false;
    check_header(req.fake, session);
    return 0;
}
