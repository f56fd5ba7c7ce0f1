/*
 * settings_util.cpp - shared pieces of the settings families: line lists
 * without repeats, single-entry reads and writes, and the ordered rule
 * lists (sorted by the server on pwkManagementNumber, then put in the
 * library's own numeric order, which puts rules without a number first).
 */
#include "settings_util.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <unordered_set>

std::vector<std::string> zad_list_values(std::string_view text, zad_last last)
{
    std::vector<std::string> values;
    std::unordered_set<std::string> seen;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        std::string value(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
        bool final = nl == std::string_view::npos;
        if (value.empty() && !(final && last == zad_last::as_is))
            value = "\n";
        if (seen.insert(value).second)
            values.push_back(std::move(value));
        if (final)
            break;
        start = nl + 1;
    }
    return values;
}

void zad_mods_values(zad_mods &mods, int op, const char *attr,
                     const std::vector<std::string> &values)
{
    for (const std::string &v : values)
        mods.add(op, attr, v);
}

void zad_mods_optional(zad_mods &mods, const char *attr, std::string_view value)
{
    if (value.empty())
        mods.add(LDAP_MOD_REPLACE, attr);
    else
        mods.add(LDAP_MOD_REPLACE, attr, value);
}

std::string_view zad_last_line(std::string_view text)
{
    size_t nl = text.rfind('\n');
    return nl == std::string_view::npos ? text : text.substr(nl + 1);
}

std::string zad_continue_key(std::string_view text, size_t limit)
{
    std::string_view last = zad_last_line(text).substr(0, limit);
    if (last.empty() && !text.empty())
        return "\n";
    return std::string(last);
}

std::string zad_num(long value) { return std::to_string(value); }

std::string zad_num32(u_long value) { return std::to_string((int32_t)(uint32_t)value); }

u_long zad_num32_read(std::string_view text)
{
    std::string s(text);
    return (u_long)(uint32_t)strtoll(s.c_str(), nullptr, 10);
}

bool zad_append_line(std::string &text, std::string_view value, size_t limit)
{
    if (text.size() + value.size() + 1 > limit)
        return false;
    text.append(value);
    text += '\n';
    return true;
}

std::string zad_commas_to_lines(std::string_view text)
{
    std::string out(text);
    std::replace(out.begin(), out.end(), ',', '\n');
    return out;
}

bool zad_secret_encode(std::string_view plain, std::string &out)
{
    char buf[ZAD_ENCODE_SIZE] = "";
    std::string in(plain);
    bool ok = zad_encode(in.c_str(), buf) == 0;
    if (ok)
        out = buf;
    explicit_bzero(in.data(), in.size());
    return ok;
}

std::string zad_secret_decode(std::string_view encoded)
{
    // Anything that fits the encoding's output decodes into its size.
    if (encoded.size() >= ZAD_ENCODE_SIZE)
        return {};
    char buf[ZAD_ENCODE_SIZE] = "";
    std::string in(encoded);
    std::string out;
    if (zad_decode(in.c_str(), buf) == 0)
        out = buf;
    explicit_bzero(buf, sizeof buf);
    return out;
}

extern "C" int uintstrcmp(const char *s1, const char *s2)
{
    if (s1 == nullptr || s2 == nullptr)
        return 0;
    auto number = [](const char *s) {
        uint32_t n = 0;
        for (; *s >= '0' && *s <= '9'; s++)
            n = n * 10u + (uint32_t)(*s - '0');
        return n;
    };
    uint32_t a = number(s1), b = number(s2);
    return a < b ? -1 : a > b ? 1 : 0;
}

zad_rule_key zad_rule_key_split(const char *text)
{
    zad_rule_key k;
    std::string_view t = text ? text : "";
    size_t nl = t.find('\n');
    k.key.assign(t.substr(0, nl));
    if (nl != std::string_view::npos)
        k.number.emplace(t.substr(nl + 1));
    return k;
}

std::string zad_rule_number_new(const zad_rule_kind &kind)
{
    // Rules added within one second would share the clock's number, and
    // their order (and any swap between them) would be undefined: a new
    // rule gets a number above the largest stored one when the clock has
    // not passed it yet.
    uint32_t top = 0;
    bool any = false;
    zad_read_entries(zad_dn(kind.container, {}), "(pwkManagementNumber=*)",
                     [&](std::string_view a, berval **v) {
                         if (a != "pwkManagementNumber")
                             return;
                         uint32_t x = (uint32_t)zad_num32_read(zad_bv(v[0]));
                         if (!any || x > top)
                             top = x;
                         any = true;
                     });
    uint32_t now = (uint32_t)time(nullptr);
    if (any && top >= now && top != UINT32_MAX)
        now = top + 1;
    return zad_num32(now);
}

void zad_rule_key_out(char *out, std::string_view key, const std::string &number)
{
    std::string text(key);
    if (!number.empty())
        text += "\n" + number;
    zad_copy(out, ZAD_RULEKEY_SIZE, text);
}

namespace {

/* Searches the container, asking the server to sort on the management
 * number when the kind has one. */
int rules_search(LDAP **ld, const zad_rule_kind &kind, LDAPMessage **res)
{
    std::string base = zad_dn(kind.container, {});
    if (!kind.numbered)
        return put_search_st(ld, base.data(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, 0, res);
    char attr[] = "pwkManagementNumber";
    LDAPSortKey key{attr, nullptr, 0};
    LDAPSortKey *keys[] = {&key, nullptr};
    LDAPControl *sort = nullptr;
    if (ldap_create_sort_control(*ld, keys, 0, &sort) != LDAP_SUCCESS) {
        free_ld(ld);
        return -1;
    }
    LDAPControl *ctrls[] = {sort, nullptr};
    int rc = zad_search_ctrl(ld, base.c_str(), LDAP_SCOPE_SUBTREE, nullptr, nullptr, ctrls, res);
    ldap_control_free(sort);
    return rc;
}

} // namespace

u_order_t *zad_rules_load(const zad_rule_kind &kind, size_t recsize, zad_rule_attr_fn fill)
{
    zad_conn c;
    if (!c.open())
        return nullptr;
    zad_result res;
    if (rules_search(&c.ld, kind, &res.msg) != 0)
        return nullptr;
    // The server's order puts rules without a number last; ours puts them
    // first and reads numbers as unsigned 32-bit values.
    if (kind.numbered)
        ldap_sort_entries(c.ld, &res.msg, const_cast<char *>("pwkManagementNumber"), uintstrcmp);

    char *array = static_cast<char *>(zad_malloc_retry(recsize * 100));
    int count = 0;
    for (LDAPMessage *e = ldap_first_entry(c.ld, res.msg); e; e = ldap_next_entry(c.ld, e)) {
        if (count > 0 && count % 100 == 0)
            array = static_cast<char *>(zad_realloc_retry(array, recsize * (count + 100)));
        char *rec = array + recsize * count;
        memset(rec, 0, recsize);
        zad_each_attr(c.ld, e, [&](std::string_view a, berval **v) { fill(rec, a, v); });
        if (rec[0] != '\0')   // the key field
            count++;
    }
    return zad_cursor_make(array, count);
}

int zad_records_close(u_order_t *cur)
{
    if (cur) {
        free(cur->uptr);
        free(cur);
    }
    return 0;
}

// zad_rules_load finds a record's key as its first field.
static_assert(offsetof(smtp_deliverconf_t, pattern) == 0);
static_assert(offsetof(smtp_resolverconf_t, type) == 0);
static_assert(offsetof(smtp_rewriteconf_t, pattern) == 0);
static_assert(offsetof(smtp_filterconf_t, filtername) == 0);
static_assert(offsetof(stsvrconf_t, server) == 0);
static_assert(offsetof(structsvr_t, server) == 0);
