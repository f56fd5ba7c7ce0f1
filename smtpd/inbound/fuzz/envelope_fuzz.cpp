/*
 * envelope_fuzz.cpp - the MAIL and RCPT argument parsers of the receiver
 * under a few rewrite and delivery rules, and the reader of the text after
 * DATA: byte 0 picks the sender parser (odd), the recipient parser (0 mod
 * 4) or the data reader (2 mod 4); the rest is the argument or the text the
 * client sends.  The data reader gets the text through a socket and must
 * hand it back byte for byte up to the first CR LF "." CR LF (DATA's own
 * CR LF counting), in pieces that start and end where the lines do.  The
 * session and transaction log of the daemon are stood in for by the small
 * definitions below.
 */
#include "fuzz_rt.h"
#include "inbound.h"
#include "rewrite.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

/* What envelope.cpp takes from the rest of the daemon. */
char g_fqdn[256] = "mx.example";
int g_force_auth;
extern "C" const char *client_addr(void)
{
    return "127.0.0.1";
}
extern "C" void smtp_reply(const char *, ...) {}
extern "C" void maillog_pro(int, tmpq_t *, const char *, const char *, const char *) {}

namespace {

void add_deliver(const char *pattern, int type, const char *param)
{
    auto *r = static_cast<deliver_rule_t *>(calloc(1, sizeof(deliver_rule_t)));
    r->pattern = strdup(pattern);
    r->type = type;
    r->param = strdup(param);
    list_append(g_deliver_top, g_deliver_last, r);
}

void release(char *&p)
{
    if (p != nullptr)
        ThrMemFree(p);
    p = nullptr;
}

/* The data reader over the text, checked against the plain search for the
 * end-of-data line. */
void fuzz_data(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    int room = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    for (size_t done = 0; done < size;) {
        ssize_t w = write(sv[1], data + done, size - done);
        if (w <= 0)
            abort();
        done += static_cast<size_t>(w);
    }
    close(sv[1]);
    fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
    NTFILE *net = nt_fdopenex2(sv[0], NT_SOCKET | NT_RD, thr_tcb()->heap);
    net->read_timeout = 1000;
    static char buf[4095];
    data_reader_t r;
    data_reader_init(&r, net, buf, sizeof buf);
    std::string got;
    int rc;
    while ((rc = data_read(&r)) == 1) {
        if (r.len == 0 || r.len > sizeof buf - 1)
            abort();
        if ((r.starts != 0) != (got.empty() || got.back() == '\n'))
            abort();
        got.append(buf, r.len);
    }
    std::string in(reinterpret_cast<const char *>(data), size);
    size_t end = ("\r\n" + in).find("\r\n.\r\n");
    if (end == std::string::npos ? rc != -1 || got != in : rc != 0 || got != in.substr(0, end))
        abort();
    nt_fclose(net);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzrt::setup();
    smtptest::add_rewrite_rule("*@old.example", "*@new.example", 1, 3, 3);
    add_deliver("local.example", DELIVER_LOCAL, "group");
    add_deliver("relay.example", DELIVER_STATIC, "127.0.0.1");
    add_deliver("*", DELIVER_DNS, "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string arg = fuzzrt::text(data + 1, size - 1);
    if ((data[0] & 3) == 2) {
        fuzz_data(data + 1, size - 1);
        return 0;
    }
    static tmpq_t tq;
    LPTCB tp = thr_tcb();
    if (data[0] & 1) {
        envelope_from_t *f = parse_envelope_from(&tq, arg.c_str());
        if (f == nullptr)
            f = tp->from;
        if (f != nullptr) {
            release(f->from);
            release(f->domain);
            release(f->ret);
            release(f->id);
            release(f->auth);
        }
    } else {
        parse_envelope_to(&tq, arg.c_str());
        envelope_to_t *t = tp->eto;
        if (t != nullptr) {
            release(t->user);
            release(t->domain);
            release(t->ntfy);
            release(t->orcpt);
        }
    }
    return 0;
}
