/*
 * listcache_build.cpp - listcache-build, which prints one domain's users,
 * aliases or list aliases from this server's local account cache
 * (/home/mail/#cache/user, alias, aliasml; read only, under the cache's
 * shared lock) as comma-separated lines, in the cache's order.
 *
 *   listcache-build -d domain -t user|alias|ml
 *
 * A password field is shown only when it is a one-way hash ({CRYPT},
 * {MD5}); the reversible form of a plain password is masked.
 */
#include "cache_files.h"
#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

struct kind {
    const char *name;
    const char *base;
    unsigned size;     // room for "<key>,<value>" of one record
    size_t fields;     // fields of a value
    void (*print)(std::string_view name, std::string_view domain, std::vector<char *> &f);
};

long num(const char *s) { return strtol(s, nullptr, 10); }

std::string shown_password(std::string_view pw)
{
    if (pw.starts_with("{CRYPT}") || pw.starts_with("{MD5}"))
        return std::string(pw);
    return pw.empty() ? "" : "********";
}

void print_user(std::string_view name, std::string_view domain, std::vector<char *> &f)
{
    printf("%.*s@%.*s,\"%s\",%s,%s,%ld,%ld,%ld,%ld\n", (int)name.size(), name.data(),
           (int)domain.size(), domain.data(), shown_password(f[0]).c_str(), f[1], f[2], num(f[3]),
           num(f[4]), num(f[5]), num(f[6]));
}

/* The setting's CRs stand for its line breaks. */
void crs_to_lfs(char *s)
{
    for (; *s; s++)
        if (*s == '\r')
            *s = '\n';
}

void print_alias(std::string_view name, std::string_view domain, std::vector<char *> &f)
{
    crs_to_lfs(f[0]);
    printf("%.*s@%.*s,%s,%s,%ld\n", (int)name.size(), name.data(), (int)domain.size(),
           domain.data(), f[1], f[0], num(f[2]));
}

void print_ml(std::string_view name, std::string_view domain, std::vector<char *> &f)
{
    printf("%.*s@%.*s,%s,%s,%s,%ld,%ld\n", (int)name.size(), name.data(), (int)domain.size(),
           domain.data(), f[1], f[0], f[2], num(f[3]), num(f[4]));
}

const kind kinds[] = {
    {"user", zad_cache_user, 2048, 7, print_user},
    {"alias", zad_cache_alias, 3072, 3, print_alias},
    {"ml", zad_cache_aliasml, 3072, 5, print_ml},
};

/* Splits a value into its fields, quotes removed; the last field keeps
 * whatever follows it.  false when fields are missing. */
bool split_value(char *value, size_t want, std::vector<char *> &f)
{
    f.clear();
    for (char *p = value; p != nullptr && f.size() < want;) {
        char *next = f.size() + 1 < want ? str_tok(p) : nullptr;
        str_dequote(p);
        f.push_back(p);
        p = next;
    }
    return f.size() == want;
}

/* One line per record of the domain.  The domain is matched exactly: a
 * '*' in it does not widen the listing to other domains. */
void list(const kind &k, const std::string &domain)
{
    ZAD_DBH *h = zad_db_open(k.base);
    if (h == nullptr)
        return;
    std::string pattern = "*@" + domain;
    std::vector<char> p(pattern.begin(), pattern.end());
    p.push_back('\0');
    std::vector<char> out(k.size);
    std::vector<char *> f;
    for (int rc = zad_db_search_seq_first(h, p.data(), out.data(), k.size); rc > 0;
         rc = zad_db_search_seq_next(h, p.data(), out.data(), k.size)) {
        char *comma = strchr(out.data(), ',');
        if (comma == nullptr)
            continue;
        *comma = '\0';
        std::string_view key = out.data();
        auto at = key.find('@');
        if (key.substr(at + 1) != domain || !split_value(comma + 1, k.fields, f))
            continue;
        k.print(key.substr(0, at), domain, f);
    }
    zad_db_close(h);
}

} // namespace

int main(int argc, char **argv)
{
    std::string domain, type = "user";
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, "d:t:")) != -1) {
        if (c == 'd') {
            domain = optarg;
        } else if (c == 't') {
            type = optarg;
        } else {
            fputs("listcache-build -d domain -t ([user]/alias/ml)\n", stdout);
            return 255;
        }
    }
    if (zad_conf_init(nullptr) == nullptr) {
        fputs("LDAP Config init Error!\n", stdout);
        return 255;
    }
    const kind *k = &kinds[0];
    for (const kind &each : kinds)
        if (type == each.name)
            k = &each;
    list(*k, domain);
    return 0;
}
