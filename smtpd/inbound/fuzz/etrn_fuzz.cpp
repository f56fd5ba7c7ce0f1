/*
 * etrn_fuzz.cpp - ETRN's argument reader: gettoken_astring over the input,
 * token by token as ETRN reads it (blanks and tabs between tokens skipped),
 * checked against a plain model of the token rules: a word ends at a blank,
 * tab, CR or LF; a text in double quotes loses its quotes and the backslash
 * before each escaped character; "{" or an unclosed quote ends the list.
 * Every token and every next position must lie inside the text, and the
 * reading must move on.  The same argument then goes through readqfile
 * against a queue file with a recipient in one.example: an argument whose
 * first line's tokens name that domain must hand the file off.
 */
#include "fuzz_rt.h"
#include "inbound.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

/* What etrn.cpp takes from the rest of the daemon: the hand-off of a
 * matching queue file, counted here. */
static int g_handoffs;
extern "C" int qname_to_deliveryd(tmpq_t *, const char *)
{
    g_handoffs++;
    return 250;
}

namespace {

/* The model: the tokens of text as ETRN reads them. */
std::vector<std::string> model_tokens(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            i++;
        if (i >= s.size() || s[i] == '{')
            return out;
        std::string tok;
        if (s[i] == '"') {
            size_t r = i + 1;
            for (;;) {
                if (r >= s.size())
                    return out;   // no closing quote
                if (s[r] == '"')
                    break;
                if (s[r] == '\\' && r + 1 < s.size())
                    r++;
                tok += s[r++];
            }
            out.push_back(tok);
            if (r + 1 >= s.size() || s[r + 1] != ' ')
                return out;
            i = r + 2;
        } else {
            size_t n = s.find_first_of(" \t\r\n", i);
            out.push_back(s.substr(i, n == std::string::npos ? std::string::npos : n - i));
            if (n == std::string::npos || s[n] == '\r' || s[n] == '\n')
                return out;
            i = n + 1;
        }
    }
}

std::string g_qfolder;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzrt::setup();   // a root of its own (VALMORA_ROOT), removed at exit
    g_qfolder = getenv("VALMORA_ROOT");
    FILE *f = fopen((g_qfolder + "/q1").c_str(), "w");
    if (f == nullptr)
        abort();
    fputs("R<bob@two.example>\nR<alice@one.example>\nH\n", f);
    fclose(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string arg = fuzzrt::text(data, size);
    std::vector<std::string> want = model_tokens(arg);

    std::vector<char> buf(arg.begin(), arg.end());
    buf.push_back('\0');
    char *const begin = buf.data(), *const end = begin + buf.size();
    std::vector<std::string> got;
    for (char *next = begin; next != nullptr;) {
        if (next < begin || next >= end)
            abort();
        next += strspn(next, " \t");
        char *t = gettoken_astring(next);
        if (t == nullptr)
            break;
        if (t < begin || t >= end || memchr(t, '\0', end - t) == nullptr)
            abort();
        got.emplace_back(t);
        if (tls_gettoken_wk != nullptr && tls_gettoken_wk <= next)
            abort();   // no progress
        next = tls_gettoken_wk;
    }
    if (got != want)
        abort();

    // readqfile reads the argument up to its line end.
    bool names_one = false;
    for (const auto &t : model_tokens(arg.substr(0, arg.find_first_of("\r\n"))))
        names_one |= strcasecmp(t.c_str(), "one.example") == 0;
    g_handoffs = 0;
    int r = readqfile("q1", arg.c_str(), g_qfolder.c_str());
    if (r != (g_handoffs > 0 ? 1 : 0) || (names_one && r != 1))
        abort();
    return 0;
}
