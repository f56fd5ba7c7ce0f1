/*
 * mcmd.cpp - the cache maintenance commands of a component server, one
 * program installed under the names of /opt/valmora/mail/mcmd/ and
 * dispatching on the name it was started as:
 *
 *   mailusersadd                 user lines on stdin: add or replace users
 *   mailpasswdchg                password lines on stdin: replace passwords
 *   mailuserdel -u address       remove a user
 *   mailaliasadd -f path | -u address -h host -c setting -t type
 *   mailaliasmladd -f path | -u address -h host -c setting -o owner -t type -e expire
 *   mailaliasdel -u address, mailaliasmldel -u address
 *   mailaliasmladds, mailaliasmldels   batch list lines on stdin
 *   mailuserdels, mailaliasdels   "name@domain" lines on stdin: remove them
 *
 * Each of them also takes "-d domain": the push is for that domain, and a
 * line or option naming an address of another domain is refused.
 *   cmdexec, mgcon_ssh_mkf, xargs, rm, mkdir, chown, tar, cat, du, df,
 *   cp
 *                                the folder and file commands (gate_cmds.cpp)
 *   initadm, mlhelp, mlwelcome, mlgrant, mltran_add, mltran_del
 *                                the list file commands (list_cmds.cpp)
 *   mailservice NAME up|down|reup|stat   service control (service.cpp)
 *   zadbind                      zad.conf's bind DN and password (service.cpp)
 *
 * The account propagation runs them through the command gate (as root).
 * Each run is one change of one cache file under its exclusive lock
 * (cache_edit.h).  Success prints nothing; every rejected line or failure
 * prints one line on standard error and makes the exit status non-zero
 * (1 some lines rejected, 2 usage, 3 the cache could not be changed, which
 * leaves it as it was).  Lines are never echoed: user and password lines
 * carry password forms.  No shell is involved anywhere.
 */
#include "cache_edit.h"
#include "gate_cmds.h"
#include "list_cmds.h"
#include "service.h"

#include "cache_files.h"
#include "dirlink.h"
#include "sync_internal.h"
#include "vmpath.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

const char *prog = "mcmd";

enum line_result { line_ok, line_bad, line_db_failed };

using line_fn = std::function<line_result(cache_edit &, std::string_view, std::string &)>;

/* The domain of this push ("-d"), lower-cased; empty: any domain. */
std::string push_domain;

/* Keys are addresses with the local part lower-cased; a ',' would make the
 * scan's "<key>,<value>" ambiguous, control bytes have no place in one. */
bool make_key(std::string_view addr, std::string &key, std::string &why)
{
    auto at = addr.find('@');
    if (addr.empty() || addr.size() > 511) {
        why = "bad address length";
        return false;
    }
    if (at == std::string_view::npos || at + 1 == addr.size()) {
        why = "address without domain";
        return false;
    }
    for (unsigned char c : addr)
        if (c < 0x20 || c == 0x7f || c == ',') {
            why = "bad character in address";
            return false;
        }
    key.assign(addr);
    str_tolower(key.data());
    if (!push_domain.empty() && sync_lower(key.substr(key.rfind('@') + 1)) != push_domain) {
        why = "address outside the domain " + push_domain;
        return false;
    }
    return true;
}

bool is_number(std::string_view s)
{
    if (!s.empty() && s[0] == '-')
        s.remove_prefix(1);
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

/* The fields of a value as readers see them, quotes removed. */
std::vector<std::string> fields_of(std::string_view value)
{
    std::string buf(value);
    std::vector<std::string> out;
    for (char *f = buf.data(); f != nullptr;) {
        char *next = str_tok(f);
        str_dequote(f);
        out.emplace_back(f);
        f = next;
    }
    return out;
}

/* The first field of a line (quotes removed) and the rest behind its ','. */
bool split_first(std::string_view line, std::string &first, std::string_view &rest)
{
    std::string buf(line);
    char *next = str_tok(buf.data());
    if (next == nullptr)
        return false;
    rest = line.substr((size_t)(next - buf.data()));
    str_dequote(buf.data());
    first = buf.c_str();
    return true;
}

/* A setting's line breaks are stored as CR so that the record stays one
 * line; an LF that reaches us in an option value is stored the same way. */
std::string one_line(std::string_view s) { return sync_one_line(s); }

/* A text field as written into a record: bare when a reader takes it back
 * unchanged, else quoted with '"' and '\' escaped. */
std::string text_field(std::string_view s)
{
    if (s.find(',') == std::string_view::npos && (s.empty() || s[0] != '"'))
        return std::string(s);
    return sync_quote(s);
}

bool numbers_ok(std::initializer_list<std::string_view> nums, std::string &why)
{
    for (auto n : nums)
        if (!is_number(n)) {
            why = "field is not a number";
            return false;
        }
    return true;
}

/* Alias record: setting, mail host, type. */
bool alias_value(std::string_view config, std::string_view host, std::string_view type,
                 std::string &value, std::string &why)
{
    if (!numbers_ok({type}, why))
        return false;
    value = text_field(one_line(config)) + "," + text_field(host) + "," + std::string(type);
    return true;
}

/* List alias record: setting, mail host, owner, type, expire. */
bool ml_value(std::string_view config, std::string_view host, std::string_view owner,
              std::string_view type, std::string_view expire, std::string &value, std::string &why)
{
    if (!numbers_ok({type, expire}, why))
        return false;
    value = text_field(one_line(config)) + "," + text_field(host) + "," + text_field(owner) + "," +
            std::string(type) + "," + std::string(expire);
    return true;
}

/* An unquoted line "key,setting,f1,...,fn": the setting may itself hold
 * commas, the n fields at the right cannot. */
bool split_right(std::string_view line, size_t n, std::string_view &key, std::string_view &config,
                 std::vector<std::string_view> &tail, std::string &why)
{
    auto comma = line.find(',');
    if (comma == std::string_view::npos) {
        why = "too few fields";
        return false;
    }
    key = line.substr(0, comma);
    std::string_view rest = line.substr(comma + 1);
    tail.assign(n, {});
    for (size_t i = n; i-- > 0;) {
        auto c = rest.rfind(',');
        if (c == std::string_view::npos) {
            why = "too few fields";
            return false;
        }
        tail[i] = rest.substr(c + 1);
        rest = rest.substr(0, c);
    }
    config = rest;
    return true;
}

line_result store(cache_edit &e, const std::string &key, const std::string &value, std::string &why)
{
    if (e.put(key, value))
        return line_ok;
    why = e.error();
    return line_db_failed;
}

line_result remove(cache_edit &e, std::string_view addr, std::string &why)
{
    std::string key;
    if (!make_key(addr, key, why))
        return line_bad;
    if (e.del(key))
        return line_ok;
    why = e.error();
    return line_db_failed;
}

/* A whole record line: the quoted address, then the record's fields, of
 * which those from the fourth on are numbers.  Stored as it stands. */
line_result record_line(cache_edit &e, std::string_view line, size_t fields, const char *count_why,
                        std::string &why)
{
    std::string addr, key;
    std::string_view value;
    if (!split_first(line, addr, value)) {
        why = "too few fields";
        return line_bad;
    }
    if (!make_key(addr, key, why))
        return line_bad;
    auto f = fields_of(value);
    if (f.size() != fields) {
        why = count_why;
        return line_bad;
    }
    for (size_t i = 3; i < f.size(); i++) {
        if (!numbers_ok({f[i]}, why))
            return line_bad;
    }
    return store(e, key, std::string(value), why);
}

/* "\"addr\",\"passwd\",\"stsvr\",\"fullname\",quota,expire,status,allowsvc" */
line_result user_line(cache_edit &e, std::string_view line, std::string &why)
{
    return record_line(e, line, 7, "a user line has eight fields", why);
}

/* "\"addr\",\"passwd\"": the first field of the user's record replaced. */
line_result passwd_line(cache_edit &e, std::string_view line, std::string &why)
{
    std::string addr, key, record;
    std::string_view pw;
    if (!split_first(line, addr, pw) || fields_of(pw).size() != 1) {
        why = "a password line has two fields";
        return line_bad;
    }
    if (!make_key(addr, key, why))
        return line_bad;
    int rc = e.get(key, record);
    if (rc < 0) {
        why = e.error();
        return line_db_failed;
    }
    std::string old_pw;
    std::string_view rest;
    if (rc == 0 || !split_first(record, old_pw, rest)) {
        why = rc == 0 ? "no such user " + key : "malformed record of " + key;
        return line_bad;
    }
    return store(e, key, std::string(pw) + "," + std::string(rest), why);
}

/* "addr,setting,mailhost,type" */
line_result alias_line(cache_edit &e, std::string_view line, std::string &why)
{
    std::string_view addr, config;
    std::vector<std::string_view> t;
    std::string key, value;
    if (!split_right(line, 2, addr, config, t, why) || !make_key(addr, key, why) ||
        !alias_value(config, t[0], t[1], value, why))
        return line_bad;
    return store(e, key, value, why);
}

/* "addr,setting,mailhost,owner,type,expire" */
line_result ml_line(cache_edit &e, std::string_view line, std::string &why)
{
    std::string_view addr, config;
    std::vector<std::string_view> t;
    std::string key, value;
    if (!split_right(line, 4, addr, config, t, why) || !make_key(addr, key, why) ||
        !ml_value(config, t[0], t[1], t[2], t[3], value, why))
        return line_bad;
    return store(e, key, value, why);
}

/* Batch addition "\"list@domain\",\"setting\",\"host\",\"owner\",type,expire" */
line_result ml_batch_add(cache_edit &e, std::string_view line, std::string &why)
{
    return record_line(e, line, 5, "a list line has six fields", why);
}

line_result batch_del(cache_edit &e, std::string_view line, std::string &why)
{
    return remove(e, line, why);
}

int cache_failed(const cache_edit &e)
{
    fprintf(stderr, "%s: cache not changed: %s\n", prog, e.error().c_str());
    return 3;
}

/* One edit for all lines of the input.  Bad lines are reported and
 * skipped; a database failure throws the whole change away. */
int run_lines(const char *base, std::istream &in, const line_fn &fn)
{
    cache_edit e(base);
    if (!e.begin())
        return cache_failed(e);
    int bad = 0, n = 0;
    std::string line;
    while (std::getline(in, line)) {
        n++;
        if (line.empty())
            continue;
        std::string why;
        line_result r = fn(e, line, why);
        if (r == line_db_failed)
            return cache_failed(e);
        if (r == line_bad) {
            fprintf(stderr, "%s: line %d: %s\n", prog, n, why.c_str());
            bad++;
        }
    }
    if (!e.commit())
        return cache_failed(e);
    return bad ? 1 : 0;
}

/* One record given as options: the same as a one-line input. */
int run_one(const char *base, const std::function<line_result(cache_edit &, std::string &)> &fn)
{
    cache_edit e(base);
    if (!e.begin())
        return cache_failed(e);
    std::string why;
    line_result r = fn(e, why);
    if (r == line_db_failed)
        return cache_failed(e);
    if (r == line_bad) {
        fprintf(stderr, "%s: %s\n", prog, why.c_str());
        return 1;
    }
    return e.commit() ? 0 : cache_failed(e);
}

int usage(const char *text)
{
    fprintf(stderr, "usage: %s %s\n", prog, text);
    return 2;
}

/* Options "-x value" into opts[x]; false on anything else. */
bool parse_opts(int argc, char **argv, const char *letters, std::string (&opts)[128], bool (&given)[128])
{
    for (int i = 1; i < argc; i += 2) {
        const char *a = argv[i];
        if (a[0] != '-' || a[1] == '\0' || a[2] != '\0' || strchr(letters, a[1]) == nullptr ||
            i + 1 >= argc)
            return false;
        unsigned char c = (unsigned char)a[1];
        opts[c & 127] = argv[i + 1];
        given[c & 127] = true;
    }
    if (given['d'])
        push_domain = sync_lower(opts['d']);
    return !given['d'] || !push_domain.empty();
}

int run_from_file(const char *base, const std::string &path, const line_fn &fn)
{
    std::ifstream in(vm_path(path));
    if (!in) {
        fprintf(stderr, "%s: cannot read %s\n", prog, path.c_str());
        return 3;
    }
    return run_lines(base, in, fn);
}

int cmd_delete(int argc, char **argv, const char *base)
{
    std::string o[128];
    bool g[128] = {};
    if (!parse_opts(argc, argv, "ud", o, g) || !g['u'])
        return usage("[-d domain] -u address");
    return run_one(base, [&](cache_edit &e, std::string &why) { return remove(e, o['u'], why); });
}

int cmd_aliasadd(int argc, char **argv)
{
    std::string o[128];
    bool g[128] = {};
    const char *text = "[-d domain] -f path | -u address -h host -c setting -t type";
    if (!parse_opts(argc, argv, "dfuhct", o, g))
        return usage(text);
    if (g['f'])
        return run_from_file(zad_cache_alias, o['f'], alias_line);
    if (!g['u'] || !g['h'] || !g['c'] || !g['t'])
        return usage(text);
    return run_one(zad_cache_alias, [&](cache_edit &e, std::string &why) {
        std::string key, value;
        if (!make_key(o['u'], key, why) || !alias_value(o['c'], o['h'], o['t'], value, why))
            return line_bad;
        return store(e, key, value, why);
    });
}

int cmd_aliasmladd(int argc, char **argv)
{
    std::string o[128];
    bool g[128] = {};
    const char *text =
        "[-d domain] -f path | -u address -h host -c setting -o owner -t type -e expire";
    if (!parse_opts(argc, argv, "dfuhcote", o, g))
        return usage(text);
    if (g['f'])
        return run_from_file(zad_cache_aliasml, o['f'], ml_line);
    if (!g['u'] || !g['h'] || !g['c'] || !g['o'] || !g['t'] || !g['e'])
        return usage(text);
    return run_one(zad_cache_aliasml, [&](cache_edit &e, std::string &why) {
        std::string key, value;
        if (!make_key(o['u'], key, why) ||
            !ml_value(o['c'], o['h'], o['o'], o['t'], o['e'], value, why))
            return line_bad;
        return store(e, key, value, why);
    });
}

int cmd_stdin(int argc, char **argv, const char *base, const line_fn &fn)
{
    std::string o[128];
    bool g[128] = {};
    if (!parse_opts(argc, argv, "d", o, g))
        return usage("[-d domain] < lines");
    return run_lines(base, std::cin, fn);
}

} // namespace

int main(int argc, char **argv)
{
    const char *slash = strrchr(argv[0], '/');
    prog = slash ? slash + 1 : argv[0];
    std::string_view name = prog;
    if (name == "mailusersadd")
        return cmd_stdin(argc, argv, zad_cache_user, user_line);
    if (name == "mailpasswdchg")
        return cmd_stdin(argc, argv, zad_cache_user, passwd_line);
    if (name == "mailuserdel")
        return cmd_delete(argc, argv, zad_cache_user);
    if (name == "mailaliasadd")
        return cmd_aliasadd(argc, argv);
    if (name == "mailaliasdel")
        return cmd_delete(argc, argv, zad_cache_alias);
    if (name == "mailaliasmladd")
        return cmd_aliasmladd(argc, argv);
    if (name == "mailaliasmldel")
        return cmd_delete(argc, argv, zad_cache_aliasml);
    if (name == "mailaliasmladds")
        return cmd_stdin(argc, argv, zad_cache_aliasml, ml_batch_add);
    if (name == "mailaliasmldels")
        return cmd_stdin(argc, argv, zad_cache_aliasml, batch_del);
    if (name == "mailuserdels")
        return cmd_stdin(argc, argv, zad_cache_user, batch_del);
    if (name == "mailaliasdels")
        return cmd_stdin(argc, argv, zad_cache_alias, batch_del);
    static const struct {
        const char *name;
        int (*fn)(int, char **);
    } gate_cmds[] = {{"cmdexec", cmd_cmdexec}, {"mgcon_ssh_mkf", cmd_mkf}, {"xargs", cmd_xargs},
                     {"rm", cmd_rm},           {"mkdir", cmd_mkdir},      {"chown", cmd_chown},
                     {"tar", cmd_tar},         {"cat", cmd_cat},          {"du", cmd_du},
                     {"df", cmd_df},           {"cp", cmd_cp}};
    for (const auto &c : gate_cmds)
        if (name == c.name)
            return c.fn(argc, argv);
    // The list file commands of a list's storage server.
    if (int status; list_cmd(name, argc, argv, status))
        return status;
    if (name == "mailservice")
        return cmd_mailservice(argc, argv);
    if (name == "zadbind")
        return cmd_zadbind(argc, argv);
    fprintf(stderr, "%s: not a cache maintenance command\n", prog);
    return 2;
}
