/*
 * aliases.cpp - console-aliases: the console program for the aliases of
 * one domain: index, search with paging over this host's account cache,
 * add, edit and delete.  cgi-runnerd starts it for an authenticated
 * administrator; a domain administrator always acts on the own domain.
 * Aliases are written to the directory (which pushes them to the component
 * servers); the addresses of an include alias live in the include-alias
 * file /home/mail/#alias/<domain>/<alias> on the alias's storage server,
 * written through `cmdgate` and alias-admin (include_write below).  Every
 * change needs the action token (mgframe).  Logs on channel 7, 600-617.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include "dirlink.h"
#include "vmpath.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

// Serves one request per process: main reads the form into the shared f, picks a handler by the
// action, and turns its bool into the exit status. The page functions only read and print, while
// do_add, do_delete and do_modify run after token_ok and change the directory and, for include
// aliases, the file on the storage server. In these handlers zad_conf_init comes before the
// directory calls. The file is written before the entry that names it and removed after the entry
// has gone or changed, so an entry is not left pointing at a file that was never written.
#define AL_LOG(level, num, ...) svclog_nr(&g_svclogh, level, num, __VA_ARGS__)

namespace {

// The request's fields as text, filled once by main and read by the handlers directly. Domain and
// alias are in small letters by the time a handler runs; the type and paging values are still
// unchecked strings.
struct alias_form {
    std::string action, domain, key, alias, type, config, stsvr, unit, page, token;
} f;

const char *const self = "console-aliases.cgi";
constexpr size_t config_max = 1310700;   /* the normalised list, NUL included */
// Lines per work file in include_write: a list of 6500 lines makes three files of 3000, 3000 and
// 500 lines. A list of up to 3000 lines needs no work file.
constexpr size_t chunk_lines = 3000;

// Indexed by the type number stored in the directory, so the order must not change. The add page
// does not offer 1, "path", and input_check refuses it.
const char *const type_names[] = {"alias", "path", "command", "include", "delete"};

std::string h(std::string_view s) { return mg_html(s); }
std::string js(std::string_view s) { return mg_js(s); }

// Prints the message and returns false, so that a handler can end with "return refuse(...)" and
// main exits with 255.
bool refuse(const char *msg)
{
    print_err(msg, false);
    return false;
}

// The caller passes its own log number, which tells in the log which action could not reach the
// directory configuration.
bool ldap_down(int num)
{
    AL_LOG(5, num, "zad_conf_init failed");
    return refuse(mg_text_ldap_down);
}

const char *type_name(long t) { return t >= 0 && t <= 4 ? type_names[t] : "unknown"; }

std::string index_url() { return std::string(self) + "?action=a_draft&domain_name=" + mg_url(f.domain); }

// Carries the search key, row count and page number, so the back link of the edit page leads to
// the same page of results.
std::string search_url()
{
    return std::string(self) + "?action=search&domain_name=" + mg_url(f.domain) +
           "&key_alname=" + mg_url(f.key) + "&unit=" + mg_url(f.unit) + "&page=" + mg_url(f.page);
}

// The crumb is markup and goes out as given, so callers must escape the URLs they put in it. The
// back URL is plain and is escaped here; an empty one leaves out the link.
void head(const char *title, const std::string &crumb, const std::string &back, const char *help)
{
    std::string right;
    if (!back.empty())
        right = "<A HREF=\"" + h(back) + "\">[戻る]</A> ";
    right += std::string("<A HREF=\"") + help + "\" TARGET=\"help\">[ヘルプ]</A>";
    mg_named_head(title, crumb, right);
}

/* ---- index and add page ---- */

void search_panel()
{
    printf("<FORM METHOD=\"GET\" ACTION=\"%s\">\n", self);
    mg_hidden("action", "search");
    mg_hidden("domain_name", f.domain);
    mg_panel_open("エイリアス編集／削除");
    printf("エイリアス名：<INPUT TYPE=\"text\" NAME=\"key_alname\" SIZE=35 VALUE=\"%s\">\n"
           "<INPUT TYPE=\"submit\" VALUE=\"検索\">\n",
           h(f.key).c_str());
    mg_panel_close();
    printf("</FORM>\n");
}

bool page_index()
{
    head("エイリアス管理", "エイリアス管理", "", "aliasmanage_help.html");
    printf("<FORM METHOD=\"GET\" ACTION=\"%s\">\n", self);
    mg_hidden("action", "add");
    mg_hidden("domain_name", f.domain);
    mg_panel_open("エイリアス追加");
    printf("<INPUT TYPE=\"submit\" VALUE=\"登録画面へ\">\n");
    mg_panel_close();
    printf("</FORM>\n");
    search_panel();
    return true;
}

void note_row()
{
    printf("<TR><TD COLSPAN=2>※ 複数指定の場合『<FONT COLOR=\"#FF0000\">改行</FONT>』して登録して下さい。</TD></TR>\n");
}

bool page_add()
{
    // The directory must be set up before the domain's storage servers are read for the choice
    // below.
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(601);
    std::vector<std::string> servers;
    mg_domain_stsvrs(f.domain, servers);   // a failed read leaves the choice empty
    head("エイリアス追加", "<A HREF=\"" + h(index_url()) + "\">エイリアス管理</A> &gt; エイリアス追加",
         index_url(), "aliasadd_help.html");
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">\n", self);
    mg_hidden("action", "add_exec");
    mg_hidden("domain_name", f.domain);
    printf("%s\n", mg_token_field().c_str());
    printf("<TABLE BGCOLOR=\"#CCCCCC\" BORDER=1 CELLSPACING=1 CELLPADDING=2>\n"
           "<TR BGCOLOR=\"#000080\"><TD COLSPAN=2><FONT COLOR=\"#FFFFFF\">■ <B>エイリアスの追加</B></FONT></TD></TR>\n"
           "<TR><TD>エイリアス名</TD><TD><INPUT TYPE=\"text\" NAME=\"alias_name\" SIZE=50></TD></TR>\n"
           "<TR><TD>タイプ</TD><TD><SELECT NAME=\"alias_type\"><OPTION VALUE=\"0\" SELECTED>alias"
           "<OPTION VALUE=\"2\">command<OPTION VALUE=\"3\">include<OPTION VALUE=\"4\">delete</SELECT></TD></TR>\n"
           "<TR><TD>コンフィグ</TD><TD><TEXTAREA NAME=\"alias_config\" COLS=45 ROWS=15></TEXTAREA></TD></TR>\n"
           "<TR><TD>格納サーバ名</TD><TD><SELECT NAME=\"alias_stsvr\">\n");
    for (const auto &s : servers)
        printf("<OPTION VALUE=\"%s\">%s\n", h(s).c_str(), h(s).c_str());
    printf("</SELECT></TD></TR>\n");
    note_row();
    printf("</TABLE>\n<INPUT TYPE=\"submit\" NAME=\"add\" VALUE=\"設定\">\n</FORM>\n");
    return true;
}

/* ---- search ---- */

/* "*" matches any run of characters, every other character itself. */
bool match(const char *pat, const char *s)
{
    if (*pat == '\0')
        return *s == '\0';
    if (*pat == '*') {
        // Tries the rest of the pattern at each position of s, starting with an empty run: for
        // "a*c" and "abc" the "*" first takes nothing, then "b", after which "c" matches. It fails
        // only when s is used up.
        for (;; s++) {
            if (match(pat + 1, s))
                return true;
            if (*s == '\0')
                return false;
        }
    }
    return *s == *pat && match(pat + 1, s + 1);
}

// Gives 0 when the cache file cannot be examined. page_search only compares two stamps, so a file
// absent both before and after counts as unchanged.
time_t cache_stamp()
{
    struct stat st;
    if (stat(vm_path("/home/mail/#cache/alias.db").c_str(), &st) != 0)
        return 0;
    return st.st_mtime;
}

long clamp(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

// Walks the aliases of the domain, collects the matches, sorts them and prints one page of them.
// Also called by do_delete and do_modify after a change, with the key, unit and page sent along in
// their forms, so the user returns to the same place in the list.
bool page_search()
{
    std::string key = f.key.empty() ? "*" : f.key;
    if (key.size() > 32) {
        AL_LOG(5, 616, "err: search string too long");
        return refuse("検索文字列が不正です");
    }
    // Only printable ASCII is let through, and no more than 32 characters. Both checks come before
    // head, so a refusal is not printed into a half-built page.
    for (unsigned char c : key)
        if (c < 32 || c > 126) {
            AL_LOG(5, 617, "err: invalid search string");
            return refuse("検索文字列が不正です");
        }
    head("エイリアス管理", "<A HREF=\"" + h(index_url()) + "\">エイリアス管理</A> &gt; エイリアス検索",
         index_url(), "aliasmanage_help.html");
    printf("<H4>エイリアス検索</H4>\n");
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
           "function func1(action, domain, alias) {\n"
           "  document.F1.action.value = action; document.F1.domain.value = domain;\n"
           "  document.F1.alias.value = alias; document.F1.submit();\n}\n"
           "function func2(action, domain, alias) {\n"
           "  if (confirm(\"エイリアス名(\" + alias + \")を本当に削除してもよろしいですか？\")) {\n"
           "    document.F2.action.value = action; document.F2.domain.value = domain;\n"
           "    document.F2.alias.value = alias; document.F2.submit();\n  }\n}\n//-->\n</SCRIPT>\n");
    search_panel();
    // match compares exactly, so the pattern is put in small letters like the alias names that
    // main lowers before they are stored.
    std::string pat = key.substr(0, 63);
    str_tolower(pat.data());
    struct hit {
        std::string name, config;
        long type;
    };
    std::vector<hit> hits;
    time_t before = cache_stamp();
    alias_t *a = nullptr;
    u_order_t *cur = zad_alias_first(f.domain.data(), &a);
    // The walk ends at 10000 hits, which bounds the memory used; the notice below then asks for a
    // narrower search. The cursor is closed whether the walk ran to its end or stopped early.
    for (; cur && a && hits.size() < 10000; a = zad_alias_next(cur))
        if (match(pat.c_str(), a->alias))
            hits.push_back({a->alias, a->config, (long)a->type});
    if (cur)
        zad_alias_close(cur);
    if (hits.size() >= 10000)
        printf("検索結果が一万を超えました。検索条件を絞り込んでください。<BR>\n");
    // A changed modification time means the cache was updated during the walk, so the rows may mix
    // older and newer entries. The list is still shown.
    if (cache_stamp() != before)
        printf("検索中にエイリアス情報が更新されました。<BR>\n");
    std::sort(hits.begin(), hits.end(),
              [](const hit &x, const hit &y) { return strcasecmp(x.name.c_str(), y.name.c_str()) < 0; });
    long n = (long)hits.size();
    // 20 rows by default, otherwise between 10 and 1000. Text that is not a number reads as 0 and
    // so becomes 10.
    long rows = f.unit.empty() ? 20 : clamp(atol(f.unit.c_str()), 10, 1000);
    // Rounds up: 41 hits at 20 rows give (41 + 19) / 20 = 3 pages. A page number beyond the end
    // falls back to the last page, as can happen after a delete; without hits the heading shows 0
    // / 0.
    long pages = (n + rows - 1) / rows;
    long page = f.page.empty() ? 1 : clamp(atol(f.page.c_str()), 1, std::max(pages, 1L));
    if (pages == 0)
        page = 0;
    // Page 3 of 41 hits at 20 rows starts at 40, and last is cut from 59 to 40, giving one row.
    // Without hits last is -1, below first, so the row loop does not run.
    long first = n ? clamp((page - 1) * rows, 0, n - 1) : 0;
    long last = n ? clamp(first + rows - 1, 0, n - 1) : -1;
    if (pages >= 2) {
        std::string base = std::string(self) + "?action=search&domain_name=" + convhex(f.domain) +
                           "&key_alname=" + convhex(f.key) + "&page=";
        // Previous and next are held within 1 and pages, so on the first or last page the link
        // leads to the page itself.
        long to[] = {1, clamp(page - 1, 1, pages), clamp(page + 1, 1, pages), pages};
        const char *label[] = {"先頭", "前", "次", "最後"};
        for (int i = 0; i < 4; i++)
            printf("%s<A HREF=\"%s%ld\">%s</A>", i ? " | " : "", h(base).c_str(), to[i], label[i]);
        printf("<BR>\n");
    }
    printf("<TABLE BGCOLOR=\"#CCCCCC\" BORDER=1 CELLSPACING=1 CELLPADDING=2>\n"
           "<TR BGCOLOR=\"#000080\"><TD COLSPAN=5><FONT COLOR=\"#FFFFFF\">■ <B>検索結果 %ld / %ld ページ （%ld件）</B></FONT></TD></TR>\n"
           "<TR><TH COLSPAN=2>操作</TH><TH>エイリアス名</TH><TH>タイプ</TH><TH>コンフィグ</TH></TR>\n",
           page, pages, n);
    for (long i = first; i <= last; i++) {
        const hit &x = hits[(size_t)i];
        std::string cell;
        // Shows the first line only, with " ..." when more follow. The cell stays empty for type
        // delete, whose stored value is just a placeholder.
        if (x.type != ZAD_ALIAS_DELETE && !x.config.empty()) {
            size_t end = x.config.find_first_of("\r\n");
            cell = h(x.config.substr(0, end));
            if (end != std::string::npos)
                cell += " ...";
        }
        // The names stand in a JavaScript string inside an HTML attribute. The browser undoes the
        // HTML escaping first and then reads the script, so js must be applied first and h around
        // it; the other order would break on quotes.
        printf("<TR><TD><INPUT TYPE=\"button\" VALUE=\"編集\" onClick=\"func1('modify', '%s', '%s')\"></TD>"
               "<TD><INPUT TYPE=\"button\" VALUE=\"削除\" onClick=\"func2('delete_exec', '%s', '%s')\"></TD>"
               "<TD>%s</TD><TD>%s</TD><TD>%s</TD></TR>\n",
               h(js(f.domain)).c_str(), h(js(x.name)).c_str(), h(js(f.domain)).c_str(),
               h(js(x.name)).c_str(), h(x.name).c_str(), type_name(x.type), cell.c_str());
    }
    printf("</TABLE>\n");
    // func1 submits F1 for editing and func2 submits F2 for deleting, after filling in the empty
    // fields. Script and forms must agree on the form names and on the fields action, domain and
    // alias. Both carry the token, since delete_exec is refused without one.
    for (const char *form : {"F1", "F2"}) {
        printf("<FORM NAME=\"%s\" METHOD=\"POST\" ACTION=\"%s\">\n", form, self);
        mg_hidden("action", "");
        mg_hidden("domain", "");
        mg_hidden("alias", "");
        mg_hidden("key_alname", f.key);
        mg_hidden("unit", f.unit);
        mg_hidden("page", f.page);
        printf("%s\n</FORM>\n", mg_token_field().c_str());
    }
    return true;
}

/* ---- the include-alias file ---- */

mg_gate_cmd gate(const std::string &server, std::vector<std::string> args)
{
    return mg_gate_cmd{server, std::move(args)};
}

// Runs one command on its server, with optional input text and captured output. A status other
// than 0 is logged with the command, so callers need only handle the result.
bool gate_ok(const mg_gate_cmd &cmd, const char *text = nullptr, std::string *out = nullptr)
{
    mg_gate_input in;
    in.text = text;
    int rc = mg_gate_run(cmd, in, out);
    if (rc != 0)
        AL_LOG(5, 604, "%s: exit status %d", cmd.shown().c_str(), rc);
    return rc == 0;
}

/* Whether every run ended 0; logs those that did not. */
bool all_ok(const std::vector<mg_gate_cmd> &cmds, const std::vector<int> &status)
{
    // Goes on after a failure so that each failed run is logged. The status vector must hold one
    // entry per command, in the same order.
    bool ok = true;
    for (size_t i = 0; i < cmds.size(); i++)
        if (status[i] != 0) {
            AL_LOG(5, 604, "%s: exit status %d", cmds[i].shown().c_str(), status[i]);
            ok = false;
        }
    return ok;
}

// For an include alias this path is also what the directory stores as the configuration, in place
// of the list itself.
std::string include_path(const std::string &alias)
{
    return "/home/mail/#alias/" + f.domain + "/" + alias;
}

/* The gate hands a command at most eight arguments (the last one takes
 * the rest of the line), so one cat reads at most eight files. */
constexpr size_t cat_max = 8;

/* Writes the list (lines separated by LF) as the include file of alias on
 * server.  The live file is replaced once, by alias-admin under its lock:
 * a long list goes in chunks of 3000 lines into a work folder first, is
 * read back and checked whole, and only then fed to alias-admin, so no
 * reader ever sees a part of it.  Every run must succeed. */
bool include_write(const std::string &server, const std::string &alias, const std::string &list)
{
    std::vector<std::string> chunks;
    size_t pos = 0, lines = 0;
    while (pos < list.size()) {
        size_t lf = list.find('\n', pos);
        std::string line = list.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
        if (lines++ % chunk_lines == 0)
            chunks.emplace_back();
        chunks.back() += line + "\n";
        pos = lf == std::string::npos ? list.size() : lf + 1;
    }
    // An empty list writes nothing and counts as failure, so the live file is not emptied.
    if (chunks.empty())
        return false;
    // The path given to chown is in small letters whatever the caller passes.
    std::string lower = alias;
    str_tolower(lower.data());
    mg_gate_cmd chown = gate(server, {"chown", std::string(zad_userid) + ":" + zad_groupid,
                                      include_path(lower)});
    // One chunk goes straight to alias-admin. The chown comes second because it names the file
    // that alias-admin writes, and it is skipped if that run failed.
    if (chunks.size() == 1)
        return gate_ok(gate(server, {"alias-admin", "-a", f.domain, alias}), chunks[0].c_str()) &&
               gate_ok(chown);
    // The chunks go into their work files side by side: each is a run of its
    // own, and what a run costs is mostly its connection, not its data.
    std::string work = "/home/mail/#tmp/" + f.domain + "." + alias + "." + std::to_string(getpid());
    bool ok = gate_ok(gate(server, {"mkdir", "-p", work}));
    std::vector<std::string> files;
    std::vector<mg_gate_cmd> puts;
    for (size_t n = 0; n < chunks.size(); n++) {
        // Files are numbered from 1, and the vector keeps them in list order. The read-back
        // follows the vector, not a sorting of names, in which "10" would come before "2".
        files.push_back(work + "/" + std::to_string(n + 1));
        puts.push_back(gate(server, {"mgcon_ssh_mkf", files.back()}));
    }
    // puts and chunks run in parallel: command n gets chunk n as its input. Without the folder
    // nothing is sent.
    if (ok)
        ok = all_ok(puts, mg_gate_runs(puts, chunks));
    if (ok) {
        // The work files are read back (eight to a cat, side by side) and
        // checked whole against the list before alias-admin gets it: a run
        // that failed or was cut short (its output ends, and error texts
        // come on the same stream) never reaches the live file.
        std::vector<mg_gate_cmd> cats;
        // 20 files become three commands of 8, 8 and 4 files. The outputs are joined in command
        // order, so the result can be compared byte for byte with the joined chunks.
        for (size_t i = 0; i < files.size(); i += cat_max) {
            std::vector<std::string> cat{"cat"};
            cat.insert(cat.end(), files.begin() + (long)i,
                       files.begin() + (long)std::min(files.size(), i + cat_max));
            cats.push_back(gate(server, cat));
        }
        std::vector<std::string> outs;
        ok = all_ok(cats, mg_gate_runs(cats, {}, &outs));
        std::string joined, whole;
        for (const auto &o : outs)
            joined += o;
        for (const auto &c : chunks)
            whole += c;
        if (ok && joined != whole) {
            AL_LOG(5, 604, "include (%s@%s) write: the work files hold %zu bytes, not the list's %zu",
                   alias.c_str(), f.domain.c_str(), joined.size(), whole.size());
            ok = false;
        }
        // The text comes from memory, not from the work files; those served to show that the list
        // reaches the server complete. This is the first step of the long way that touches the
        // live file.
        ok = ok && gate_ok(gate(server, {"alias-admin", "-a", f.domain, alias}), whole.c_str());
    }
    // The work folder goes whatever happened; the owner is set on success.
    std::vector<mg_gate_cmd> last{gate(server, {"rm", "-rf", work})};
    if (ok)
        last.push_back(chown);
    std::vector<int> st = mg_gate_runs(last);
    // st[1] is the chown, which was queued only when ok was true; the && keeps it from being read
    // otherwise. A failed removal of the work folder does not change the result.
    return ok && all_ok({chown}, {st[1]});
}

// The result is dropped on purpose of the callers' flow: a failed removal is logged by gate_ok,
// and the action goes on.
void include_remove(const std::string &server, const std::string &alias)
{
    gate_ok(gate(server, {"alias-admin", "-d", f.domain, alias}));
}

/* ---- checks ---- */

long form_type() { return f.type.size() == 1 && f.type[0] >= '0' && f.type[0] <= '4' ? f.type[0] - '0' : -1; }

// Checks the form alone, before the directory is contacted: first that the fields are present,
// then their form. Type delete is the one that needs no configuration, as new_config supplies it.
bool input_check()
{
    if (f.domain.empty())
        return refuse("ドメイン名が登録されていません。");
    if (f.alias.empty())
        return refuse("エイリアス名が登録されていません。");
    if (f.type.empty())
        return refuse("タイプが登録されていません。");
    if (f.stsvr.empty())
        return refuse("格納サーバ名が登録されていません。");
    long t = form_type();
    if (t != ZAD_ALIAS_DELETE && f.config.empty())
        return refuse("コンフィグが登録されていません。");
    if (!mg_alias_name_ok(f.alias))
        return refuse("エイリアス名が不正です");
    if (f.stsvr.size() > 256)
        return refuse("格納サーバの長さが不正です");
    // Only the types the pages offer.
    if (t != ZAD_ALIAS_ALIAS && t != ZAD_ALIAS_COMMAND && t != ZAD_ALIAS_INCLUDE && t != ZAD_ALIAS_DELETE)
        return refuse("タイプが登録されていません。");
    return true;
}

/* The storage server must be one of the domain's. */
bool server_of_domain()
{
    // The server name comes from the request and is the host on which the gate commands will run,
    // so it must equal a name in the domain's list. A failed read is refused here, while page_add
    // just shows an empty choice.
    std::vector<std::string> servers;
    if (!mg_domain_stsvrs(f.domain, servers))
        return refuse(mg_text_ldap_down);
    for (const auto &s : servers)
        if (s == f.stsvr)
            return true;
    return refuse("格納サーバ名が登録されていません。");
}

/* The configuration to store: "/dev/null" for type 4, else the list in
 * its normal form (one line each, printable ASCII). */
bool new_config(long t, int size_num, std::string &out)
{
    // Whatever was typed in the configuration field is ignored for this type.
    if (t == ZAD_ALIAS_DELETE) {
        out = "/dev/null";
        return true;
    }
    if (f.config.find('\0') != std::string::npos)
        return refuse("コンフィグの内容が不正です。");
    // 2047 bytes is what fits the 2048-byte buffers into which the handlers read a configuration
    // back. An include list may be longer, because the directory then holds only its path.
    // size_num is the caller's log number, 603 for add and 611 for modify.
    if (t != ZAD_ALIAS_INCLUDE && f.config.size() > 2047) {
        AL_LOG(5, size_num, "alias (%s@%s) config size over", f.alias.c_str(), f.domain.c_str());
        return refuse("コンフィグサイズが大きすぎます。includeタイプをご利用下さい。");
    }
    if (!mg_fix_newline(f.config, config_max - 1, out)) {
        AL_LOG(5, size_num, "alias (%s@%s) config size over", f.alias.c_str(), f.domain.c_str());
        return refuse("コンフィグサイズが大きすぎます。");
    }
    // Addresses and command lines are ASCII; a NUL, a control byte or a
    // lead byte of another code would reach the cache and the file cut
    // or changed.
    for (unsigned char c : out)
        if (c != '\n' && c != '\t' && (c < 0x20 || c > 0x7e))
            return refuse("コンフィグの内容が不正です。");
    // The field was not empty, but nothing was left of it after normalising.
    if (out.empty())
        return refuse("コンフィグの内容が不正です。");
    return true;
}

/* ---- actions ---- */

bool do_add()
{
    if (!input_check())
        return false;
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(602);
    if (!server_of_domain())
        return false;
    long type;
    char config[2048], mailhost[256];
    // A successful search means the name is taken. This must come before include_write, which
    // would otherwise replace the file of an existing include alias.
    if (zad_alias_search_mng(f.domain.data(), f.alias.data(), &type, config, mailhost) == ZAD_OK)
        return refuse("そのエイリアス名はすでにエイリアス名／メーリングリスト名として登録されています。");
    long t = form_type();
    std::string conf;
    if (!new_config(t, 603, conf))
        return false;
    // The file comes first and the directory entry second, so the entry is not published before
    // its list is in place. From here on conf is the path instead of the list.
    if (t == ZAD_ALIAS_INCLUDE) {
        if (!include_write(f.stsvr, f.alias, conf)) {
            AL_LOG(5, 604, "alias (%s@%s) add error", f.alias.c_str(), f.domain.c_str());
            // include_write can also fail after the file was written, when only the chown went
            // wrong, so the file is removed in that case too.
            include_remove(f.stsvr, f.alias);
            return refuse("エイリアス追加に失敗しました。");
        }
        conf = include_path(f.alias);
    } else if (conf.size() > 2047) {
        return refuse("コンフィグサイズが大きすぎます。includeタイプをご利用下さい。");
    }
    if (zad_alias_add(f.domain.data(), f.alias.data(), t, conf.data(), f.stsvr.data()) != ZAD_OK) {
        AL_LOG(5, 604, "alias (%s@%s) add error", f.alias.c_str(), f.domain.c_str());
        // Without an entry nothing refers to the new file, so it is taken back.
        if (t == ZAD_ALIAS_INCLUDE)
            include_remove(f.stsvr, f.alias);
        return refuse("エイリアス追加に失敗しました。");
    }
    AL_LOG(5, 605, "alias (%s@%s) add", f.alias.c_str(), f.domain.c_str());
    head("エイリアス追加", "<A HREF=\"" + h(index_url()) + "\">エイリアス管理</A> &gt; エイリアス追加",
         index_url(), "aliasadd_help.html");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n", self);
    mg_hidden("action", "a_draft");
    mg_hidden("domain_name", f.domain);
    mg_panel_open("操作結果通知");
    printf("エイリアスを追加しました。<BR>\n<INPUT TYPE=\"submit\" VALUE=\"戻る\">\n");
    mg_panel_close();
    printf("</FORM>\n");
    return true;
}

bool do_delete()
{
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(606);
    // Type and server are read before the delete: the entry is gone afterwards, and without them
    // the include file could not be found. The server is taken from the directory, not from the
    // form.
    long type;
    char config[2048], mailhost[256];
    if (!mg_alias_name_ok(f.alias) ||
        zad_alias_search_mng(f.domain.data(), f.alias.data(), &type, config, mailhost) != ZAD_OK)
        return refuse("エイリアスは存在しません。");
    if (zad_alias_delete(f.domain.data(), f.alias.data()) != ZAD_OK) {
        AL_LOG(5, 607, "alias (%s@%s) delete error", f.alias.c_str(), f.domain.c_str());
        return refuse("エイリアス削除に失敗しました。");
    }
    // The file goes once nothing points at it any more.
    if (type == ZAD_ALIAS_INCLUDE)
        include_remove(mailhost, f.alias);
    AL_LOG(5, 608, "alias (%s@%s) delete", f.alias.c_str(), f.domain.c_str());
    return page_search();
}

bool page_modify()
{
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(609);
    long type;
    char config[2048], mailhost[256];
    if (!mg_alias_name_ok(f.alias) ||
        zad_alias_search_mng(f.domain.data(), f.alias.data(), &type, config, mailhost) != ZAD_OK)
        return refuse("エイリアスは存在しません。");
    std::string shown;
    if (type == ZAD_ALIAS_INCLUDE) {
        // The directory holds just the path of an include alias, so its addresses are read from
        // the storage server. If that fails, no form is shown, since saving an empty or partial
        // text would replace the list.
        if (!gate_ok(gate(mailhost, {"alias-admin", "-l", f.domain, f.alias}), nullptr, &shown))
            return refuse("エイリアスの読み込みに失敗しました。");
    } else if (type != ZAD_ALIAS_DELETE) {
        shown = config;
    }
    std::string back = search_url();
    head("エイリアス編集",
         "<A HREF=\"" + h(index_url()) + "\">エイリアス管理</A> &gt; <A HREF=\"" + h(back) +
             "\">エイリアス検索</A> &gt; エイリアス編集",
         back, "aliasedit_help.html");
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">\n", self);
    mg_hidden("action", "modify_exec");
    mg_hidden("domain_name", f.domain);
    mg_hidden("alias_name", f.alias);
    mg_hidden("key_alname", f.key);
    mg_hidden("unit", f.unit);
    mg_hidden("page", f.page);
    printf("%s\n", mg_token_field().c_str());
    printf("<TABLE BGCOLOR=\"#CCCCCC\" BORDER=1 CELLSPACING=1 CELLPADDING=2>\n"
           "<TR BGCOLOR=\"#000080\"><TD COLSPAN=2><FONT COLOR=\"#FFFFFF\">■ <B>エイリアスの編集</B></FONT></TD></TR>\n"
           "<TR><TD>エイリアス名</TD><TD>%s</TD></TR>\n<TR><TD>タイプ</TD><TD>",
           h(f.alias).c_str());
    // The current type is listed first and selected, then the others. A path alias (1) gets no
    // selection, so its form sends no type and input_check refuses it: such an alias can be viewed
    // here but not changed.
    if (type == 0 || (type >= 2 && type <= 4)) {
        printf("<SELECT NAME=\"alias_type\"><OPTION VALUE=\"%ld\" SELECTED>%s", type, type_name(type));
        for (long t : {0L, 2L, 3L, 4L})
            if (t != type)
                printf("<OPTION VALUE=\"%ld\">%s", t, type_name(t));
        printf("</SELECT>");
    }
    printf("</TD></TR>\n<TR><TD>コンフィグ</TD><TD><TEXTAREA NAME=\"alias_config\" COLS=45 ROWS=15>%s"
           "</TEXTAREA></TD></TR>\n<TR><TD>格納サーバ名</TD><TD>%s",
           h(shown).c_str(), h(mailhost).c_str());
    // The server is shown as text and sent along unchanged. do_modify still checks it against the
    // domain's servers, as it arrives as ordinary form data.
    mg_hidden("alias_stsvr", mailhost);
    printf("</TD></TR>\n");
    note_row();
    printf("</TABLE>\n<INPUT TYPE=\"submit\" VALUE=\"設定\">\n</FORM>\n");
    return true;
}

bool do_modify()
{
    if (!input_check())
        return false;
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(610);
    if (!server_of_domain())
        return false;
    long old_type;
    char config[2048], old_server[256];
    // The old type and server are kept for the cleanup at the end, because zad_alias_modify
    // replaces them.
    if (zad_alias_search_mng(f.domain.data(), f.alias.data(), &old_type, config, old_server) != ZAD_OK)
        return refuse("エイリアスは存在しません。");
    long t = form_type();
    std::string conf;
    if (!new_config(t, 611, conf))
        return false;
    if (t == ZAD_ALIAS_INCLUDE) {
        // alias-admin replaces the file whole, so the old one needs no
        // removal first: readers see the old list or the new one.
        if (!include_write(f.stsvr, f.alias, conf)) {
            AL_LOG(5, 612, "alias (%s@%s) modify error", f.alias.c_str(), f.domain.c_str());
            return refuse("エイリアス編集に失敗しました。");
        }
        conf = include_path(f.alias);
    } else if (conf.size() > 2047) {
        return refuse("コンフィグサイズが大きすぎます。includeタイプをご利用下さい。");
    }
    if (zad_alias_modify(f.domain.data(), f.alias.data(), t, conf.data(), f.stsvr.data()) != ZAD_OK) {
        AL_LOG(5, 612, "alias (%s@%s) modify error", f.alias.c_str(), f.domain.c_str());
        return refuse("エイリアス編集に失敗しました。");
    }
    // Runs only after the directory has the new entry. When the alias stays an include on the same
    // server, old and new file share one path, so removing it would delete the list just written.
    // A changed type or server leaves the old file unused, and it goes.
    if (old_type == ZAD_ALIAS_INCLUDE && (t != ZAD_ALIAS_INCLUDE || f.stsvr != old_server))
        include_remove(old_server, f.alias);
    AL_LOG(5, 613, "alias (%s@%s) modify", f.alias.c_str(), f.domain.c_str());
    return page_search();
}

// Stands before the && in main, so do_add, do_delete and do_modify are not entered without a valid
// token.
bool token_ok()
{
    if (mg_token_ok(f.token))
        return true;
    AL_LOG(5, 600, "refused (no valid token): %s", f.action.c_str());
    return refuse(mg_text_bad_token);
}

} // namespace

int main()
{
    svclog_init_nr(7, &g_svclogh, 0);
    std::vector<FORM> items;
    bool ok = mg_getform_named(mg_named_domains, items, 16) == 0;
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (ok) {
        // Several form names lead to one field: the search result forms send "domain" and "alias",
        // the other forms "domain_name" and "alias_name". A new form may use either.
        mg_setform(items,
                   {{"action", &f.action},
                    {"domain", &f.domain},
                    {"domain_name", &f.domain},
                    {"key_alname", &f.key},
                    {"alias_name", &f.alias},
                    {"alias", &f.alias},
                    {"alias_type", &f.type},
                    {"alias_config", &f.config},
                    {"alias_stsvr", &f.stsvr},
                    {"mailhost", &f.stsvr},
                    {"unit", &f.unit},
                    {"page", &f.page},
                    {"mgtoken", &f.token}},
                   &f.domain);
        str_tolower(f.domain.data());
        // Alias names are kept in small letters: the include file, the
        // cache key and the directory then agree.
        str_tolower(f.alias.data());
    }
    const std::string &a = f.action;
    // Reading the form failed, so no action is looked at; only the page foot follows, and the exit
    // status is 255.
    if (!ok) {
    } else if (a.empty()) {
        ok = refuse("操作指示パラメータを取得できません");
    } else if (f.domain.empty() || !mg_host_name_ok(f.domain)) {
        // The domain is a path component on the storage server.
        ok = refuse("ドメイン名を取得できません");
    } else if (a == "a_draft") {
        ok = page_index();
    } else if (a == "add") {
        ok = page_add();
    } else if (a == "add_exec") {
        ok = token_ok() && do_add();
    } else if (a == "search") {
        ok = page_search();
    } else if (a == "delete_exec") {
        ok = token_ok() && do_delete();
    } else if (a == "modify") {
        ok = page_modify();
    } else if (a == "modify_exec") {
        ok = token_ok() && do_modify();
    } else {
        AL_LOG(5, 600, "invalid action: %s", a.c_str());
        ok = refuse("操作指示パラメータが不正です。");
    }
    foot();
    fflush(stdout);
    return ok ? 0 : 255;
}
