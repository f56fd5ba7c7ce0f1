/*
 * filter.cpp - the receiver's mail filter rules.  While smtp-inboundd
 * receives a message it reports every envelope line and every header line
 * here; after the data it scans the attachments of the spooled queue file
 * (mime.cpp) and asks for the decision.  The rule list is shared and read
 * only; the per-message state lives in the receiving thread's arena.
 * setheader_name writes the mark text and "filterend" into their fixed
 * slots of the queue file.
 */
#include "filter.h"
#include "smtp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// HEADER_VALUE_SIZE bounds the decode buffer of one header value, terminator included. SLOT_LINE
// is the longest piece of a queue file line that setheader_name gets from one fgets.
enum { HEADER_VALUE_SIZE = 128 * 1024, SLOT_LINE = 4094 };

/* "!pattern" negates. */
bool cond_holds(const char *subject, const char *pat)
{
    // Only the first '!' negates; whatever follows it goes to match_nocase as the pattern.
    if (*pat == '!')
        return !match_nocase(subject, pat + 1);
    return match_nocase(subject, pat) != 0;
}

/* Adds text to a comma list unless it is empty or already there; the list
 * is cut to its buffer. */
void list_add(char *buf, int size, const char *text)
{
    if (buf == nullptr || size <= 0 || text == nullptr || *text == '\0')
        return;
    // Whole items are compared, not substrings: with the list "ab,c", adding "a" appends it, while
    // adding "c" changes nothing.
    std::string_view list(buf), item(text);
    size_t p = 0;
    while (p <= list.size()) {
        size_t c = list.find(',', p);
        size_t e = c == std::string_view::npos ? list.size() : c;
        if (list.substr(p, e - p) == item)
            return;
        // After the last item this lands beyond list.size() and ends the loop: for "a,b" p goes 0,
        // 2, 4.
        p = e + 1;
    }
    if (!list.empty())
        sncat(buf, ",", size);
    sncat(buf, text, size);
}

// A rule applies when every one of its envelope, header and attachment conditions has held. One
// without conditions is refused first, since the empty loops would otherwise let it match every
// message.
bool rule_applies(const filter_ctrl_t *c)
{
    const filter_rule_t *r = c->rule;
    if (r->envelopen + r->hdn + r->attn == 0)
        return false;
    for (int i = 0; i < r->envelopen; i++)
        if (!c->envelope[i])
            return false;
    for (int i = 0; i < r->hdn; i++)
        if (!c->header[i])
            return false;
    for (int i = 0; i < r->attn; i++)
        if (!c->attach[i])
            return false;
    return true;
}

} // namespace

extern "C" {

// Builds one control record per rule of g_flp_top, in the same order, which filter_action relies
// on to let the earliest applying rule decide. The zeroed records start with no condition held.
// NULL means memory ran out; the caller frees the result with filter_free.
filter_t *filter(void)
{
    auto *flp = static_cast<filter_t *>(ThrMemAlloc(sizeof(filter_t)));
    if (flp == nullptr)
        return nullptr;
    memset(flp, 0, sizeof *flp);
    flp->envelope = stack_new(0);
    if (flp->envelope == nullptr) {
        ThrMemFree(flp);
        return nullptr;
    }
    filter_ctrl_t **tail = &flp->ctrl;
    for (filter_rule_t *r = g_flp_top; r != nullptr; r = r->next) {
        auto *c = static_cast<filter_ctrl_t *>(ThrMemAlloc(sizeof(filter_ctrl_t)));
        if (c == nullptr) {
            // The records linked so far end in a null next, so filter_free can walk the partial
            // list.
            filter_free(flp);
            return nullptr;
        }
        memset(c, 0, sizeof *c);
        c->rule = r;
        *tail = c;
        tail = &c->next;
    }
    return flp;
}

// Frees the per-message state only; the rules that the records point to are shared and stay.
void filter_free(filter_t *flp)
{
    if (flp == nullptr)
        return;
    for (filter_ctrl_t *c = flp->ctrl; c != nullptr;) {
        filter_ctrl_t *next = c->next;
        ThrMemFree(c);
        c = next;
    }
    freemime(flp->mimex);
    stack_delete(flp->envelope);
    ThrMemFree(flp);
}

// Keeps the line on the envelope stack and marks the conditions it satisfies. 0 means the push
// failed; lines other than 'F' and 'R' are kept but not matched.
int filter_envelope(filter_t *flp, char *line)
{
    if (flp == nullptr) {
        trace(&g_svclogh, 11, 230, "skip filter envelope");
        return 1;
    }
    if (stack_push(line, flp->envelope) == nullptr)
        return 0;
    const char *kind = line[0] == 'F' ? "from:" : line[0] == 'R' ? "to:" : nullptr;
    if (kind == nullptr)
        return 1;
    std::string_view l(line);
    size_t lt = l.find('<');
    size_t gt = lt == std::string_view::npos ? lt : l.find('>', lt + 1);
    std::string addr;
    if (lt != std::string_view::npos)
        addr = l.substr(lt + 1, gt == std::string_view::npos ? std::string_view::npos : gt - lt - 1);
    size_t klen = strlen(kind);
    for (filter_ctrl_t *c = flp->ctrl; c != nullptr; c = c->next) {
        for (int i = 0; i < c->rule->envelopen; i++) {
            const char *cond = c->rule->envelope[i];
            // A condition that held once stays set for the whole message, so a "to:" condition
            // needs just one matching recipient.
            if (c->envelope[i] || strncasecmp(cond, kind, klen) != 0)
                continue;
            if (cond_holds(addr.c_str(), cond + klen))
                c->envelope[i] = 1;
        }
    }
    return 1;
}

// Matches one header line against the header conditions, which have the form name, colon, pattern.
// A line without a colon is ignored and still returns 1.
int filter_header(filter_t *flp, char *line)
{
    if (flp == nullptr) {
        trace(&g_svclogh, 11, 231, "skip filter header");
        return 1;
    }
    const char *colon = strchr(line, ':');
    if (colon == nullptr)
        return 1;
    // The colon counts as part of the name, so "Subject: hi" gives 8 and a condition for a longer
    // or shorter header name cannot match by prefix.
    size_t nlen = static_cast<size_t>(colon - line) + 1;
    std::string raw(colon + 1);
    // Matching covers the text up to the first CR or LF only.
    raw.resize(raw.find_first_of("\r\n") == std::string::npos ? raw.size() : raw.find_first_of("\r\n"));
    /* decoding never lengthens the text; the value is cut at 128 KB */
    size_t room = std::min<size_t>(raw.size() + 1, HEADER_VALUE_SIZE);
    std::string value(room, '\0');
    decode_rfc2047(raw.data(), value.data(), static_cast<unsigned>(room));
    for (filter_ctrl_t *c = flp->ctrl; c != nullptr; c = c->next) {
        for (int i = 0; i < c->rule->hdn; i++) {
            const char *cond = c->rule->header[i];
            if (c->header[i] || strlen(cond) < nlen || strncasecmp(cond, line, nlen) != 0)
                continue;
            if (cond_holds(value.c_str(), cond + nlen))
                c->header[i] = 1;
        }
    }
    return 1;
}

// Checks the attachment conditions. The message is scanned at the first rule that has any, and the
// result in mimex serves the later rules until filter_free. 0 means the scan could not be made.
int filter_attach(filter_t *flp)
{
    if (flp == nullptr) {
        trace(&g_svclogh, 1, 232, "skip filter attach");
        return 1;
    }
    for (filter_ctrl_t *c = flp->ctrl; c != nullptr; c = c->next) {
        if (c->rule->attn == 0)
            continue;
        if (flp->mimex == nullptr) {
            LPTCB tp = thr_tcb();
            if (tp == nullptr || flp->quefp == nullptr)
                return 0;
            // Body size is the total less the headers, held at 0 so that a header size above the
            // total cannot wrap to a huge number.
            unsigned bsize = tp->size > tp->hsize ? tp->size - tp->hsize : 0;
            flp->mimex = mime_scan_at(flp->quefp, flp->quebase, bsize, tp->h_contype,
                                      tp->h_contenc, tp->h_condisp);
            if (flp->mimex == nullptr)
                return 0;
        }
        for (int i = 0; i < c->rule->attn; i++)
            if (!c->attach[i] && check_attach(flp->mimex, c->rule->attach[i]))
                c->attach[i] = 1;
    }
    return 1;
}

// Words are compared by prefix and ignoring case; "mark" with "notify" gives 0x40 | 0x10 = 0x50. A
// rule with no actions returns FILTER_NOACTION, which is nonzero and so ends the search in
// filter_action, while unknown words alone give 0.
int action_type(filter_rule_t *rule)
{
    static const struct {
        const char *word;
        int bit;
    } words[] = {{"return", FILTER_RETURN}, {"notify", FILTER_NOTIFY}, {"forward", FILTER_FORWARD},
                 {"mark", FILTER_MARK}};
    if (rule->actn == 0)
        return FILTER_NOACTION;
    int bits = 0;
    for (int i = 0; i < rule->actn && i < FILTER_ACTIONS; i++)
        for (const auto &w : words)
            if (rule->action[i] != nullptr && strncasecmp(rule->action[i], w.word, strlen(w.word)) == 0)
                bits |= w.bit;
    return bits;
}

// Returns the action bits of the first applying rule that has some, or 0. buf and mailbuf are
// emptied up front, even without a filter; xheader is not, so a mark joins what the caller already
// has there.
int filter_action(filter_t *flp, char *buf, int size, char *mailbuf, int sizes, char *xheader,
                  int fsize)
{
    if (buf != nullptr && size > 0)
        buf[0] = '\0';
    if (mailbuf != nullptr && sizes > 0)
        mailbuf[0] = '\0';
    if (flp == nullptr) {
        trace(&g_svclogh, 3, 233, "skip filter action");
        return 0;
    }
    for (filter_ctrl_t *c = flp->ctrl; c != nullptr; c = c->next) {
        if (!rule_applies(c))
            continue;
        filter_rule_t *r = c->rule;
        int bits = action_type(r);
        // The name is listed before the bits are tested, so an applying rule with 0 bits still
        // appears in buf while the search goes on.
        list_add(buf, size, r->name);
        if (bits & (FILTER_NOTIFY | FILTER_FORWARD))
            list_add(mailbuf, sizes, r->tomail);
        if (bits & FILTER_MARK)
            list_add(xheader, fsize, r->xfilter);
        if (bits != 0)
            return bits;
    }
    return 0;
}

// Overwrites a slot in place and returns the bytes written, 0 if the slot is not found before the
// first 'B' or 'H' line. Flag 0 selects the 'u' slot, other values 'y'.
int setheader_name(FILE *fp, char *text, int flag)
{
    if (fp == nullptr || text == nullptr)
        return 0;
    const char letter = flag == 0 ? 'u' : 'y';
    const size_t room = flag == 0 ? 64 : 9;
    rewind(fp);
    char line[SLOT_LINE + 1];
    long at = ftell(fp);
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (line[0] == 'B' || line[0] == 'H')
            return 0;
        if (line[0] == letter) {
            /* the slot is blanks up to the line end; a line end inside the
             * text would break the queue file, so the text stops there */
            size_t slot = strcspn(line + 1, "\r\n");
            // The write never passes the slot's line end, so later lines keep their offsets:
            // "filterend" needs 9 bytes, and a slot of 5 would take 5.
            size_t len = std::min({strcspn(text, "\r\n"), room, slot});
            // The offset skips the slot letter. The seek is also required by stdio when a stream
            // turns from reading to writing.
            if (fseek(fp, at + 1, SEEK_SET) != 0)
                return 0;
            int written = static_cast<int>(fwrite(text, 1, len, fp));
            fflush(fp);
            return written;
        }
        at = ftell(fp);
    }
    return 0;
}

} // extern "C"
