/*
 * rewrite.cpp - rewrites sender and recipient addresses in header values
 * and envelope lines by the ordered rewrite rules (g_rwp_top).  Called by
 * the receiver for the envelope and by the deliverer for address headers.
 * Every result is a new text in the calling thread's arena; NULL only when
 * the arena is exhausted.  Reads the rule list and the thread's match_str.
 */
#include "rewrite.h"
#include "conf.h"
#include "smtp.h"

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

namespace {

/* Quote, comment and backslash state of an RFC 5322 address list. */
struct addr_scan {
    bool quoted = false;
    int depth = 0;
    bool escaped = false;

    /* True when the next character is outside quotes and comments and not
     * escaped, so that it may act as a separator. */
    bool outside() const { return !quoted && depth == 0 && !escaped; }

    void step(char c)
    {
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"' && depth == 0) {
            quoted = !quoted;
        } else if (!quoted && c == '(') {
            depth++;
        } else if (!quoted && c == ')' && depth > 0) {
            depth--;
        }
    }
};

char *arena_copy(std::string_view s)
{
    auto *d = static_cast<char *>(ThrMemAlloc(s.size() + 1));
    if (d != nullptr) {
        memcpy(d, s.data(), s.size());
        d[s.size()] = '\0';
    }
    return d;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* Where the address of one list item lies: [start, end). */
void find_address(std::string_view item, size_t &start, size_t &end)
{
    addr_scan sc;
    size_t i = 0, n = item.size();
    /* blanks, a leading quoted phrase and leading comments come first */
    while (i < n && sc.outside() && (is_blank(item[i]) || item[i] == '"' || item[i] == '(')) {
        do
            sc.step(item[i++]);
        while (i < n && !sc.outside());
    }
    start = i;
    end = std::string_view::npos;
    for (size_t k = i; k < n; k++) {
        char c = item[k];
        if (sc.outside()) {
            if (c == '<') {
                start = k + 1;
                end = item.find('>', start);
                if (end == std::string_view::npos)
                    end = n;
                return;
            }
            if (end == std::string_view::npos && (is_blank(c) || c == '"' || c == '('))
                end = k;
        }
        sc.step(c);
    }
    if (end == std::string_view::npos)
        end = n;
}

} // namespace

extern "C" {

char *rewrite_address(const char *addr, int send_or_recv, int head_or_env)
{
    for (rewrite_rule_t *r = g_rwp_top; r != nullptr; r = r->next) {
        if ((send_or_recv & r->target) == 0 || (head_or_env & r->type) == 0)
            continue;
        if (r->pattern == nullptr || !match_nocase(addr, r->pattern))
            continue;
        const char *map = r->map != nullptr ? r->map : "";
        if (strcmp(map, "*") == 0)
            return arena_copy(addr);
        if (map[0] == '*') {
            size_t kept = 0;
            if (r->pattern[0] == '*') {
                LPTCB tp = thr_tcb();
                if (tp != nullptr && tp->match_str != nullptr)
                    kept = static_cast<size_t>(tp->match_str - addr);
            }
            std::string out(addr, kept);
            out += map + 1;
            return arena_copy(out);
        }
        if (map[0] != '\0')
            return arena_copy(map);
        if (r->cases == 1 || r->cases == 2) {
            std::string out(addr);
            for (char &c : out)
                c = static_cast<char>(r->cases == 1 ? toupper(static_cast<unsigned char>(c))
                                                    : tolower(static_cast<unsigned char>(c)));
            return arena_copy(out);
        }
    }
    return arena_copy(addr);
}

char *rewrite_header(const char *item, int send_or_recv, int head_or_env)
{
    std::string_view it(item);
    size_t start, end;
    find_address(it, start, end);
    if (start >= end)
        return arena_copy(it);
    std::string addr(it.substr(start, end - start));
    char *na = rewrite_address(addr.c_str(), send_or_recv, head_or_env);
    if (na == nullptr)
        return nullptr;
    std::string out(it.substr(0, start));
    out += na;
    out += it.substr(end);
    ThrMemFree(na);
    return arena_copy(out);
}

char *rewrite(const char *line, int send_or_recv, int head_or_env)
{
    std::string_view text(line);
    std::string out;
    addr_scan sc;
    size_t from = 0;
    for (size_t k = 0; k <= text.size(); k++) {
        if (k < text.size()) {
            bool sep = sc.outside() && text[k] == ',';
            sc.step(text[k]);
            if (!sep)
                continue;
        }
        std::string item(text.substr(from, k - from));
        char *ni = rewrite_header(item.c_str(), send_or_recv, head_or_env);
        if (ni == nullptr)
            return nullptr;
        out += ni;
        ThrMemFree(ni);
        if (k < text.size())
            out += ',';
        from = k + 1;
    }
    return arena_copy(out);
}

} // extern "C"
