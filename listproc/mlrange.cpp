/*
 * mlrange.cpp - message ranges of the get and push commands and their
 * batches.  Argument texts come from the author's mail: numbers are read
 * with saturation and every set operation stays inside the archive's span.
 */
#include "mlrange.h"
#include "mlfile.h"
#include "mlmbx.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

/* The archive's span; false when it holds no message. */
bool span(const folder *f, uint32_t &first, uint32_t &last)
{
    if (f == nullptr || f->idx == nullptr)
        return false;
    // Entry 0 heads the index and its hsize counts itself too, so messages sit at 1 to c - 1 and a
    // count of 1 means an empty archive.
    uint32_t c = f->idx[0].hsize;
    if (c <= 1)
        return false;
    first = f->idx[1].uid;
    last = f->idx[c - 1].uid;
    return last >= first;
}

/* A decimal number after blanks and tabs; more digits than 32 bits hold
 * read as a number beyond every span. */
uint64_t read_number(const char *&p)
{
    while (*p == ' ' || *p == '\t')
        p++;
    uint64_t n = 0;
    while (*p >= '0' && *p <= '9') {
        // Digits are dropped once n reaches 2^40, so n stays below about 1.1e13 and cannot wrap
        // back into the archive's span. Text without a digit reads as 0.
        if (n < (1ULL << 40))
            n = n * 10 + static_cast<uint64_t>(*p - '0');
        p++;
    }
    return n;
}

// Drops the blanks after ',' and '-', trims the ends and leaves the text reversed. The result is
// no longer than the input, so it fits back in place.
void one_pass(char *text)
{
    std::string s = text;
    size_t b = s.find_first_not_of(" \t");
    s = b == std::string::npos ? "" : s.substr(b);
    size_t e = s.find_last_not_of(" \t\r\n");
    s = e == std::string::npos ? "" : s.substr(0, e + 1);
    std::string out;
    bool after = false;
    for (char c : s) {
        if (after && (c == ' ' || c == '\t'))
            continue;
        after = c == ',' || c == '-';
        out += c;
    }
    std::string rev(out.rbegin(), out.rend());
    memcpy(text, rev.c_str(), rev.size() + 1);
}

} // namespace

extern "C" {

// The second pass sees the text backwards, so it strips the blanks that stood before a separator
// and restores the order: "1 - 5 , 8" becomes "8, 5- 1", then "1-5,8".
void correct_argstr(char *text)
{
    one_pass(text);
    one_pass(text);
}

// One element "*" or "all" replaces the whole list by the span: "3,all" over messages 10 to 25
// gives "10-25", and an empty archive gives "". Elements are compared untrimmed, so blanks must be
// gone beforehand. The result points at either text or buf.
char *expand_argstr(folder *f, char *text, char *buf, size_t size)
{
    bool all = false;
    for (const char *p = text; *p;) {
        const char *comma = strchr(p, ',');
        size_t len = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
        if ((len == 1 && *p == '*') || (len == 3 && strncasecmp(p, "all", 3) == 0))
            all = true;
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    if (!all)
        return text;
    uint32_t first, last;
    char tmp[32] = "";
    if (span(f, first, last))
        snprintf(tmp, sizeof tmp, "%u-%u", first, last);
    if (strlen(tmp) + 1 > size)
        return text;
    memcpy(buf, tmp, strlen(tmp) + 1);
    return buf;
}

// Bit 0 of byte 0 stands for the first archived number: with first 100, number 109 has offset 9
// and sets bit 1 of byte 1. A number outside the span or the map gives -1 and changes nothing.
int id_to_bit(MCT *m, unsigned char *map, size_t len, uint32_t no)
{
    uint32_t first, last;
    if (no == 0 || !span(m->folp, first, last) || no < first || no > last)
        return -1;
    size_t byte = (no - first) / 8;
    if (byte >= len)
        return -1;
    map[byte] |= static_cast<unsigned char>(1u << ((no - first) % 8));
    return 0;
}

// The inverse of id_to_bit, with 0 for an empty archive. Spare bits in the last byte would give
// numbers above the span; ml_batches looks a number up before using it.
uint32_t bit_to_id(MCT *m, size_t byte, int bit)
{
    uint32_t first, last;
    if (!span(m->folp, first, last))
        return 0;
    return static_cast<uint32_t>(byte * 8 + static_cast<size_t>(bit)) + first;
}

// On 0 the caller owns *map, which comes from g_mlhooks.alloc; on -1 neither output is set. An
// empty archive still yields a set of one zero byte.
int conv_argstr(MCT *m, const char *text, unsigned char **map, size_t *len)
{
    uint32_t first = 0, last = 0;
    bool any = span(m->folp, first, last);
    size_t n = any ? (last - first) / 8 + 1 : 1;
    auto *bits = static_cast<unsigned char *>(g_mlhooks.alloc(n));
    if (bits == nullptr) {
        trace_sys(&g_logh, 1, 2, "convert_arg : mlname=%s memory allocation failed %m", m->mlname);
        return -1;
    }
    memset(bits, 0, n);
    for (const char *p = text; any && *p;) {
        const char *q = p;
        uint64_t a = read_number(q);
        uint64_t b = a;
        while (*q == ' ' || *q == '\t')
            q++;
        bool range = *q == '-';
        if (range) {
            q++;
            b = read_number(q);
        }
        // Clipping bounds the loop by the archive instead of by the numbers in the mail. Over
        // messages 100 to 120, "110-90" is swapped and sets 100 to 110, while "500" leaves lo
        // above hi and sets nothing.
        uint64_t lo = a < b ? a : b, hi = a < b ? b : a;
        if (lo < first)
            lo = first;
        if (hi > last)
            hi = last;
        for (uint64_t v = lo; v <= hi && v != 0; v++)
            id_to_bit(m, bits, n, static_cast<uint32_t>(v));
        const char *comma = strchr(q, ',');
        if (comma == nullptr)
            break;
        p = comma + 1;
    }
    *map = bits;
    *len = n;
    return 0;
}

const char *short_argstr(const char *text, char *buf, size_t size)
{
    std::vector<uint32_t> nums;
    for (const char *p = text; *p;) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        nums.push_back(static_cast<uint32_t>(strtoul(p, const_cast<char **>(&p), 10)));
        while (*p != '\0' && *p != ' ')
            p++;
    }
    std::string out;
    char num[16];
    for (size_t i = 0; i < nums.size();) {
        size_t j = i;
        // Runs are folded from three numbers up: "3 4 5 6 9 10" becomes "3-6,9,10".
        while (j + 1 < nums.size() && nums[j + 1] == nums[j] + 1)
            j++;
        snprintf(num, sizeof num, i == 0 ? "%u" : ",%u", nums[i]);
        out += num;
        if (j - i >= 2) {
            snprintf(num, sizeof num, "-%u", nums[j]);
            out += num;
            i = j + 1;
        } else {
            i++;
        }
    }
    // A short form that does not fit buf is given up for the full list, so no number is cut in
    // half.
    if (size == 0 || out.size() > size - 1)
        return text;
    memcpy(buf, out.c_str(), out.size() + 1);
    return buf;
}

int ml_batches(MCT *m, const unsigned char *map, size_t len, int *found,
               int (*send)(MCT *m, const char *numbers, void *arg), void *arg)
{
    *found = 0;
    std::string batch;
    uint64_t sum = 0;
    const uint64_t maxmime = static_cast<uint64_t>(m->loc_mlit.maxmime);
    char num[16];
    for (size_t byte = 0; byte < len; byte++) {
        if (map[byte] == 0)
            continue;
        for (int bit = 0; bit < 8; bit++) {
            if (!(map[byte] & (1u << bit)))
                continue;
            uint32_t no = bit_to_id(m, byte, bit);
            uint32_t pos;
            // The span can have gaps; a number without a message is passed over and does not set
            // *found.
            uint32_t size = mbxuidcheck(m->folp, no, &pos);
            if (size == 0xFFFFFFFFu)
                continue;
            *found = 1;
            snprintf(num, sizeof num, "%u", no);
            // Testing for a non-empty batch first lets an oversized message start its own: with
            // maxmime 100, sizes 60, 30, 50 and 200 give the batches 60+30, 50 and 200.
            if (!batch.empty() &&
                (sum + size > maxmime || batch.size() + 1 + strlen(num) >= 4096)) {
                if (send(m, batch.c_str(), arg) != 0)
                    return -1;
                batch.clear();
                sum = 0;
            }
            if (!batch.empty())
                batch += ' ';
            batch += num;
            sum += size;
        }
    }
    if (!batch.empty() && send(m, batch.c_str(), arg) != 0)
        return -1;
    return 0;
}

} // extern "C"
