/*
 * fake_ecb.h - an in-process web control block for the runtime's unit
 * tests: server variables from a map, the request body from a string, and
 * every header and body piece the runtime writes collected in order.  The
 * runtime's end-to-end tests run on webhostd itself (tests/webrt).
 */
#ifndef FAKE_ECB_H
#define FAKE_ECB_H

#include "httpext.h"
#include "webrt.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

/* Allocations MemAlloc still grants on this thread before it fails
 * (-1: no limit), for the runtime's paths that run out of memory. */
inline thread_local long fake_alloc_budget = -1;

struct FakeEcb {
    WEB_ECB ecb{};
    std::string method = "GET", query, body;
    size_t body_pos = 0;
    bool fail_read = false;
    std::map<std::string, std::string> vars;
    std::string status, headers, out;   // out: everything written, header first
    int header_calls = 0;

    static FakeEcb *of(HCONN c) { return static_cast<FakeEcb *>(c); }

    FakeEcb()
    {
        ecb.ConnID = this;
        ecb.GetServerVariable = [](HCONN c, LPSTR name, LPVOID buf, LPDWORD size) -> BOOL {
            auto it = of(c)->vars.find(name);
            if (it == of(c)->vars.end()) {
                errno = ESRCH;
                return FALSE;
            }
            if (it->second.size() + 1 > *size) {
                errno = ENOENT;
                return FALSE;
            }
            memcpy(buf, it->second.c_str(), it->second.size() + 1);
            *size = static_cast<DWORD>(it->second.size());
            return TRUE;
        };
        ecb.WriteClient = [](HCONN c, LPVOID buf, LPDWORD size, DWORD) -> BOOL {
            if (!*size)
                return FALSE;
            of(c)->out.append(static_cast<char *>(buf), *size);
            return TRUE;
        };
        ecb.ReadClient = [](HCONN c, LPVOID buf, LPDWORD size) -> BOOL {
            FakeEcb *f = of(c);
            if (f->fail_read) {
                errno = ECONNRESET;
                return FALSE;
            }
            size_t n = std::min<size_t>(*size, f->body.size() - f->body_pos);
            memcpy(buf, f->body.data() + f->body_pos, n);
            f->body_pos += n;
            *size = static_cast<DWORD>(n);
            return TRUE;
        };
        ecb.ServerSupportFunction = [](HCONN c, DWORD, LPVOID st, LPDWORD, LPDWORD hd) -> BOOL {
            FakeEcb *f = of(c);
            f->header_calls++;
            f->status = static_cast<char *>(st);
            f->headers = reinterpret_cast<char *>(hd);
            f->out += "HTTP/1.0 " + f->status + "\r\n" + f->headers;
            return TRUE;
        };
        ecb.MemAlloc = [](DWORD n) -> LPVOID {
            if (fake_alloc_budget == 0)
                return nullptr;
            if (fake_alloc_budget > 0)
                fake_alloc_budget--;
            return malloc(n ? n : 1);
        };
        ecb.MemReAlloc = [](LPVOID p, DWORD n) -> LPVOID { return realloc(p, n ? n : 1); };
        ecb.MemFree = [](LPVOID p) { free(p); };
        ecb.Strdup = [](LPSTR s) -> LPSTR { return strdup(s); };
        ecb.WriteFlush = []() { return 0; };
    }

    /* Sets the request up: method, query, body (avail bytes of it already
     * received with the header). */
    void request(const std::string &m, const std::string &q, const std::string &b = "", size_t avail = 0)
    {
        method = m;
        query = q;
        body = b;
        body_pos = std::min(avail, b.size());
        ecb.lpszMethod = method.data();
        ecb.lpszQueryString = query.data();
        ecb.cbTotalBytes = static_cast<DWORD>(body.size());
        ecb.cbAvailable = static_cast<DWORD>(body_pos);
        ecb.lpbData = reinterpret_cast<LPBYTE>(body.data());
    }
};

/* A request block on the calling thread for the life of the object. */
struct TestRequest {
    FakeEcb fake;
    web_tcb *tcb;
    TestRequest()
    {
        fake.request("GET", "");
        tcb = tcbcreate(&fake.ecb);
    }
    ~TestRequest() { tcbfree(); }
    web_ctx *ctx() { return tcb->ctx; }
};

#endif
