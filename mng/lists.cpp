/*
 * lists.cpp - console-lists: the console program for the mailing lists of
 * one mail domain.  cgi-runnerd starts it for an administrator adminhostd
 * authenticated; one run reads the named form and performs one action: the
 * index, the search over the local account cache, the add and edit pages,
 * and add, modify and delete.
 *
 * A list is three list aliases in the directory (L, owner-L, L-control;
 * libdirlink_nr also pushes them to the component servers), its control
 * folder, settings text (init), help and welcome texts on the list's
 * storage server, and its digest times there.  The folder is made and
 * removed by the console scripts mgcon_ssh_list-init, the texts through the
 * gate (initadm, mlwelcome); a step counts only when it reports success.
 * The storage server is always the one stored in the list's alias, never
 * one the form names.  Changes need the administrator's action token.
 * Logs on channel 7, numbers 700-756.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "listctx.h"

#include "cache_files.h"
#include "dirlink.h"
#include "vmpath.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

// A relative name, used in the links and forms that lead back here, so the browser looks for it in
// the directory the current page came from.
const char *const prog = "console-lists.cgi";

// The one request of this run, filled by main and read by the functions below instead of being
// passed around. The strings are as the form sent them, and an empty one may mean a field that was
// missing. They must be escaped for the place they are printed in. input_check later fills some
// empty fields with defaults.
struct request {
    std::string action, domain, ml, mailhost, owner, expire, journal, precedence, defstatus,
        dgttim, mllogread, key, unit, page, dbtm, token;
    // Set from mg_audit_name in main, not from the form. It ends many of the log lines so that an
    // action can be traced to whoever started it.
    std::string audit;
} rq;

// Leaves only the message number and a printf-style format to the caller. Text from the request
// must go in as an argument, never as the format.
#define LOG(num, ...) svclog_nr(&g_svclogh, 5, num, __VA_ARGS__)

std::string h(std::string_view s) { return mg_html(s); }
// For a value inside a quoted script string. Where that script sits in an HTML attribute, as in
// onClick, use h(js(x)) in that order: the browser undoes the HTML layer first and only then
// parses the script.
std::string js(std::string_view s) { return mg_js(s); }

// Writes by length and interprets nothing, so a percent sign in an encoded link is not taken for a
// printf conversion.
void put(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }

// Gives the plain URL with only the parameter value encoded. The ampersands are still bare, so it
// has to pass through h, which link does, before it stands in an attribute.
std::string index_url()
{
    return std::string(prog) + "?action=inili&domain_name=" + mg_url(rq.domain);
}

/* The head of a page: title, heading, the left of the head (links already
 * escaped) and the right. */
void head(const char *title, const std::string &left, const std::string &right,
          const char *script = "")
{
    // Records that a head is out, so that a later fail prints only its panel and not a second set
    // of HTTP headers.
    g_head_ok = true;
    // The empty line after Content-Type ends the HTTP headers, so no other output may come before
    // this call. The title appears twice, in the window title and as the heading. The script goes
    // in through %s, so its own percent signs would do no harm.
    printf("Content-Type: text/html; charset=euc-jp\n\n<HTML><HEAD><TITLE>%s</TITLE>\n%s"
           "</HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n<H4 ALIGN=\"center\">%s</H4>\n<HR>\n"
           "<TABLE WIDTH=\"100%%\"><TR><TD ALIGN=\"left\">",
           title, script, title);
    put(left);
    printf("</TD>\n<TD ALIGN=\"right\">");
    put(right);
    printf("</TD></TR></TABLE>\n<CENTER>\n");
}

// Escapes the URL but not the text, which must therefore be fixed HTML from this program and not a
// value from the request.
std::string link(const std::string &url, const char *text)
{
    return "<A HREF=\"" + h(url) + "\">" + text + "</A>";
}

std::string help(const char *page)
{
    return std::string("<A HREF=\"") + page + "\" TARGET=\"help\">[ヘルプ]</A>";
}

// The way back to the same search. The key is carried as the user typed it, and head_edit adds
// unit, page and dbtm so that the same page of results opens again.
std::string search_url()
{
    return std::string(prog) + "?action=search&domain_name=" + mg_url(rq.domain) +
           "&key_mlname=" + mg_url(rq.key);
}

// Works with the hidden forms F1 and F2 that page_search prints after the table. A button hands
// over the values of its row, the function copies them into the form and submits it. The field
// names here must match those forms. func1 deletes and so asks first; func2 only opens the edit
// page.
const char search_script[] =
    "<SCRIPT LANGUAGE=\"JavaScript\"><!--\n"
    "function func1(action, domain, ml, mailhost) {\n"
    "  if (confirm('メーリングリスト名(' + ml + ')を本当に削除してもよろしいでしょうか')) {\n"
    "    document.F1.action.value = action; document.F1.domain_name.value = domain;\n"
    "    document.F1.ml_name.value = ml; document.F1.mailhost.value = mailhost;\n"
    "    document.F1.submit();\n  }\n}\n"
    "function func2(action, domain, ml) {\n"
    "  document.F2.action.value = action; document.F2.domain_name.value = domain;\n"
    "  document.F2.ml_name.value = ml; document.F2.submit();\n}\n//--></SCRIPT>\n";

void head_index()
{
    head("メーリングリスト管理", "メーリングリスト管理", help("mlmanage_help.html"));
}

// Also the head for delete and edit_exec, because both end in the search list. In those cases it
// is printed before the action runs, so an error panel falls under it.
void head_search()
{
    head("メーリングリスト管理",
         link(index_url(), "メーリングリスト管理") + " &gt; メーリングリスト検索",
         link(index_url() + "&key_mlname=" + mg_url(rq.key), "[戻る]") + " " +
             help("mlmanage_help.html"),
         search_script);
}

void head_add()
{
    head("メーリングリストの追加",
         link(index_url(), "メーリングリスト管理") + " &gt; メーリングリストの追加",
         link(index_url(), "[戻る]") + " " + help("mladd_help.html"));
}

// Writes func1 to func5, one for each of the forms F1 to F5 at the foot of page_edit. The numbers
// tie the function, the form and the button together, so a further button means raising this limit
// as well as the loops there.
void head_edit()
{
    std::string s = search_url() + "&unit=" + mg_url(rq.unit) + "&page=" + mg_url(rq.page) +
                    "&dbtm=" + mg_url(rq.dbtm);
    std::string script = "<SCRIPT LANGUAGE=\"JavaScript\"><!--\n";
    for (int i = 1; i <= 5; i++) {
        // One function takes a little over 200 characters with a one-digit number, well inside the
        // buffer. A longer template would be cut without notice and break the whole script block.
        char f[512];
        snprintf(f, sizeof f,
                 "function func%d(action, domain, ml, stsvr) {\n"
                 "  document.F%d.action.value = action; document.F%d.domain_name.value = domain;\n"
                 "  document.F%d.ml_name.value = ml; document.F%d.host_name.value = stsvr;\n"
                 "  document.F%d.submit();\n}\n",
                 i, i, i, i, i, i);
        script += f;
    }
    script += "//--></SCRIPT>\n";
    head("メーリングリスト編集",
         link(index_url(), "メーリングリスト管理") + " &gt; " +
             link(s, "メーリングリスト検索") + " &gt; メーリングリスト編集",
         link(s, "[戻る]") + " " + help("mledit_help.html"), script.c_str());
}

/* The error panel of the request (the error head when no page head was
 * printed yet). */
void fail(std::string_view msg) { print_err(msg, false); }

// The panel is the same for each action; the number passed in tells from the log which one could
// not reach the directory.
void ldap_down(int num)
{
    LOG(num, "ZADERR ldap server connection failed : %s", rq.audit.c_str());
    fail(mg_text_ldap_down);
}

// Prints the panel itself when it refuses, so callers only have to stop. main puts it first in an
// && chain, which keeps the checks and the action from running at all without a token.
bool token_ok()
{
    if (mg_token_ok(rq.token))
        return true;
    LOG(756, "ZADERR %s refused (no valid token) : %s", rq.action.c_str(), rq.audit.c_str());
    fail(mg_text_bad_token);
    return false;
}

/* ---- the list's storage server ---- */

using stored_list = ml_stored;

// The name is a parameter because do_modify reads owner-L as well as L; the domain is that of the
// request.
bool read_alias(const std::string &name, stored_list &out)
{
    return ml_read_alias(rq.domain, name, out);
}

// The host must come from an alias read before, since only the directory knows where the list is
// stored.
bool read_init(const std::string &host, std::string &text)
{
    return ml_init_read(host, rq.domain, rq.ml, text);
}

/* ---- input checks ---- */

bool number_ok(const std::string &s, unsigned long max)
{
    // Empty counts as valid because input_check replaces it with a default afterwards. More than
    // ten characters are refused before the conversion, which keeps strtoul to small input. With a
    // limit of 365, "365" passes and "366" does not. Leading zeros are allowed and stay in the
    // string.
    if (s.empty() || s.size() > 10)
        return s.empty();
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return strtoul(s.c_str(), nullptr, 10) <= max;
}

/* The digest time list; "" when valid, else the message of the first
 * failing item. */
std::string dgttim_error(std::string_view list)
{
    static const char *const tail = "<BR>\n0:00〜24:00の間で指定して下さい。(例 13:00)<BR>\n"
                                    "複数登録の場合はカンマで区切って登録して下さい。\n";
    if (list.size() > 511)
        list = list.substr(0, 511);
    int n = 0;
    size_t pos = 0;
    // Each round takes one item and leaves only by a return. For "9:00,13:30" the first comma is
    // at 4, so item 1 is "9:00" with hour 9 and minutes "00"; pos becomes 5 and item 2 is "13:30",
    // the last. A trailing or doubled comma gives an empty item, which has no colon and is
    // reported under its own number.
    for (;;) {
        n++;
        size_t comma = list.find(',', pos);
        bool last = comma == std::string_view::npos;
        std::string_view item = list.substr(pos, last ? std::string_view::npos : comma - pos);
        // Builds the message for item n: its number, a mark for the part that failed, then either
        // the range or the input error wording and the common hint.
        auto msg = [&](const char *mark, bool range = false) {
            char buf[64];
            snprintf(buf, sizeof buf, "%d個目の定時配送時間%s", n, mark);
            return std::string(buf) + (range ? "の数値範囲エラーです。" : "の入力エラーです。") + tail;
        };
        size_t colon = item.find(':');
        if (colon == std::string_view::npos)
            return msg("");
        std::string_view hh = item.substr(0, colon), mm = item.substr(colon + 1);
        if (hh.size() > 2)
            return msg("");
        int hour = 0;
        for (char c : hh) {
            if (c < '0' || c > '9')
                return msg("(時)");
            hour = hour * 10 + (c - '0');
        }
        if (hour > 24)
            return msg("", true);
        // Minutes need exactly two digits, so "9:5" is refused while "9:05" passes. From here on
        // the marks differ between the last item and the earlier ones, but the conditions tested
        // are the same.
        if (mm.size() != 2)
            return msg(last ? "(4分)" : "");
        for (char c : mm)
            if (c < '0' || c > '9')
                return msg(last ? "(5分)" : "(1分)");
        // Both characters are known to be digits by now. "13:60" gives 6 * 10 + 0 = 60 and is
        // refused; 59 is the highest value that passes.
        if ((mm[0] - '0') * 10 + (mm[1] - '0') > 59)
            return msg(last ? "(7分)" : "(3分)");
        if (last)
            return "";
        pos = comma + 1;
    }
}

/* The checks before add_exec (add) and edit_exec; false after the panel. */
bool input_check(bool add)
{
    // Holds the first failure found. Each later test runs only while it is still null, so the user
    // gets one panel for one request, in the order of the tests. The storage server is demanded
    // for add only, because edit keeps the one in the alias.
    const char *e = nullptr;
    if (rq.ml.empty())
        e = "メーリングリスト名が設定されてません。";
    else if (rq.owner.empty())
        e = "ownerのアドレスが設定されてません。";
    else if (add && rq.mailhost.empty())
        e = "格納サーバが設定されてません。";
    else if (rq.domain.empty() || rq.domain.size() > 256)
        e = "ドメイン名の入力エラーです。";
    else if (!ml_name_ok(rq.ml))
        e = "メーリングリスト名の入力エラーです。";
    else if (rq.owner.find('@') == std::string::npos || rq.owner.size() > 511 ||
             !ml_one_line(rq.owner) || rq.owner.find(' ') != std::string::npos)
        e = "メールアドレスの形式エラーです。";
    else if (add && (rq.mailhost.size() > 256 || !ml_one_line(rq.mailhost)))
        e = "格納サーバ名の入力エラーです。";
    else if (!number_ok(rq.expire, 365))
        e = "EXPIRE日数の入力エラーです。";
    else if (!number_ok(rq.journal, 999999999))
        e = "保存メール数の入力エラーです。";
    // This message is built at run time, so it is printed here while the string still exists; a
    // pointer to it kept in e would dangle after the block.
    if (e == nullptr && !rq.dgttim.empty()) {
        std::string m = dgttim_error(rq.dgttim);
        if (!m.empty()) {
            fail(m);
            return false;
        }
    }
    // Closed sets: a value outside them would write a line the engine
    // does not know (or, with a line end, a line of its own).
    if (e == nullptr && rq.precedence != "list" && rq.precedence != "junk" &&
        rq.precedence != "bulk")
        e = "配送プライオリティの入力エラーです。";
    if (e == nullptr && rq.defstatus != "1" && rq.defstatus != "2" && rq.defstatus != "3")
        e = "ユーザ初期ステータスの入力エラーです。";
    // An empty value is accepted and counts as not permitted, because do_add and do_modify turn
    // anything but "1" into 0.
    if (e == nullptr && !rq.mllogread.empty() && rq.mllogread != "0" && rq.mllogread != "1")
        e = "過去ログWEB閲覧の入力エラーです。";
    if (e != nullptr) {
        fail(e);
        return false;
    }
    // Defaults go in only after all the tests have passed. do_add and do_modify rely on them: they
    // write these fields into the settings and the schedule without looking for empty values
    // again. The values 1000 and 13:00 are also what the add page shows at first.
    if (rq.expire.empty())
        rq.expire = "0";
    if (rq.journal.empty())
        rq.journal = "1000";
    if (rq.dgttim.empty())
        rq.dgttim = "13:00";
    return true;
}

/* ---- pages ---- */

/* The search form of the index and the search page. */
void search_form()
{
    // Shows the key as typed. When it was empty the field stays empty, although page_search then
    // looks for "*".
    printf("<FORM METHOD=\"GET\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"search\"><INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"%s\">"
           "メーリングリスト名：<INPUT TYPE=\"text\" NAME=\"key_mlname\" SIZE=35 VALUE=\"%s\">"
           "<INPUT TYPE=\"submit\" VALUE=\"検索\"></FORM>\n",
           prog, h(rq.domain).c_str(), h(rq.key).c_str());
}

// The form to the add page carries no token because it only opens a page; the form on that page,
// which makes the change, does.
void page_index()
{
    head_index();
    mg_panel_open("メーリングリスト追加");
    printf("<FORM METHOD=\"GET\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"add\"><INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"ml\" VALUE=\"\">"
           "<INPUT TYPE=\"submit\" VALUE=\"登録画面へ\"></FORM>\n",
           prog, h(rq.domain).c_str());
    mg_panel_close();
    printf("<BR>\n");
    mg_panel_open("メーリングリスト編集／削除");
    search_form();
    mg_panel_close();
}

// The whole name must fit the key, and a star stands for any run of characters, also an empty one.
// With key "ab*" and name "abc" the letters a and b are used up, the star is tried against "c" and
// fails, then against the end of the name and succeeds. Every call uses up one character of the
// key, so the depth is bound by the key's length. Letters are compared as they stand.
bool match(const char *name, const char *key)
{
    if (*key == '\0')
        return *name == '\0';
    if (*key == '*') {
        for (const char *n = name;; n++) {
            if (match(n, key + 1))
                return true;
            if (*n == '\0')
                return false;
        }
    }
    return *name == *key && match(name + 1, key + 1);
}

// Keeps v within lo and hi; no rounding takes place. lo must not be above hi, which is why
// page_search tests n and uses max(pages, 1) before calling it.
long round_int(long v, long lo, long hi) { return v < lo ? lo : v > hi ? hi : v; }

/* The change time of the list cache: every change moves its lock file's. */
long cache_time()
{
    // A missing lock file gives 0. The value counts whole seconds, and page_search only compares
    // two readings for being equal.
    struct stat st;
    std::string lk = vm_path(std::string(zad_cache_aliasml) + ".lk");
    return stat(lk.c_str(), &st) == 0 ? (long)st.st_mtime : 0;
}

void page_search()
{
    // An empty key lists everything. rq.key itself is left alone, so the form and the links repeat
    // what the user entered.
    std::string key = rq.key.empty() ? "*" : rq.key;
    printf("<BR>\n");
    // Up to 32 characters are allowed. This also limits how deep match can go.
    if (key.size() >= 33) {
        LOG(703, "err: search string too long");
        fail("検索文字列が不正です");
        return;
    }
    // Only printable ASCII passes, so a key with Japanese characters is refused. The unsigned type
    // matters: as signed char, bytes above 127 would be negative.
    for (unsigned char c : key)
        if (c < 32 || c > 126) {
            LOG(704, "err: invalid search string");
            fail("検索文字列が不正です");
            return;
        }
    mg_panel_open("メーリングリスト検索");
    search_form();
    mg_panel_close();

    // Only the key is lowered here, the cached names are not. The cast is needed because tolower
    // is defined only for values of unsigned char and EOF.
    std::string lkey = key.substr(0, 63);
    for (char &c : lkey)
        c = (char)tolower((unsigned char)c);
    // Read before the scan and again after it. When the two differ, the cache changed while it was
    // being read and the rows may mix old and new state, so the page says so.
    long t0 = cache_time();
    std::vector<alias_ml_t> found;
    found.reserve(1024);
    alias_ml_t *a = nullptr;
    std::string d = rq.domain;
    u_order_t *cur = zad_alias_ml_first(d.data(), &a);
    // Only the list itself has a mail address as owner. do_add gives owner-L and L-control the
    // bare list name there, so the test for '@' leaves them out and a list shows as one row.
    // Records are copied, so they outlive the cursor. The scan ends at ten thousand hits, and the
    // notice below tells the user to narrow the search.
    for (; a != nullptr && found.size() < 10000; a = zad_alias_ml_next(cur))
        if (strchr(a->owner, '@') != nullptr && match(a->alias, lkey.c_str()))
            found.push_back(*a);
    if (cur != nullptr)
        zad_alias_ml_close(cur);
    long t1 = cache_time();
    if (found.size() >= 10000)
        printf("検索結果が一万を超えました。検索条件を絞り込んでください。<BR>\n");
    if (t0 != t1)
        printf("検索中にユーザ情報が更新されました。<BR>\n");
    std::sort(found.begin(), found.end(), [](const alias_ml_t &x, const alias_ml_t &y) {
        return strcasecmp(x.alias, y.alias) < 0;
    });
    long n = (long)found.size();
    // A value that is not a number becomes 0 through atol and is lifted to the lower limit: 10
    // rows here, page 1 below. A page past the end becomes the last one, which also covers a list
    // that has shrunk since the link was made.
    long unit = rq.unit.empty() ? 20 : round_int(atol(rq.unit.c_str()), 10, 1000);
    // Rounds up. With 45 hits and 20 per page, (45 + 19) / 20 gives 3 pages; page 3 starts at row
    // 40, and its end of 59 is held to 44, the last index.
    long pages = (n + unit - 1) / unit;
    long page = rq.page.empty() ? 1 : round_int(atol(rq.page.c_str()), 1, std::max(pages, 1L));
    long first = n ? round_int((page - 1) * unit, 0, n - 1) : 0;
    // With no hits first is 0 and last is -1, so the row loop below does not run and found is
    // never indexed.
    long last = n ? round_int(first + unit - 1, 0, n - 1) : -1;
    if (pages > 1) {
        std::string base = std::string(prog) + "?action=search&domain_name=" +
                           convhex(rq.domain) + "&key_mlname=" + convhex(rq.key) + "&page=";
        auto nav = [&](long p, const char *text) {
            printf("<A HREF=\"%s%ld&dbtm=%ld\">%s</A>", h(base).c_str(), p, t1, text);
        };
        nav(1, "先頭");
        printf(" | ");
        // At either end the link leads to the current page again, because the number is kept
        // between 1 and pages.
        nav(round_int(page - 1, 1, pages), "前");
        printf(" | ");
        nav(round_int(page + 1, 1, pages), "次");
        printf(" | ");
        nav(pages, "最後");
        printf("<BR>\n");
    }
    char title[128];
    snprintf(title, sizeof title, "検索結果 %ld / %ld ページ （%ld件）", n ? page : 0, pages, n);
    mg_panel_open(title);
    printf("<TABLE BORDER=1><TR><TH COLSPAN=2>操作</TH><TH>メーリングリスト名</TH>"
           "<TH>オーナー</TH><TH>格納サーバ</TH></TR>\n");
    for (long i = first; i <= last; i++) {
        const alias_ml_t &r = found[(size_t)i];
        // These two stand inside script strings in the onClick attributes, hence both layers. The
        // visible cells further down need only h.
        std::string dm = h(js(rq.domain)), l = h(js(r.alias));
        printf("<TR><TD><INPUT TYPE=\"button\" VALUE=\"編集\" onClick=\"func2('edit', '%s', "
               "'%s')\"></TD><TD><INPUT TYPE=\"button\" VALUE=\"削除\" onClick=\"func1('delete', "
               "'%s', '%s', '%s')\"></TD><TD>%s</TD><TD>%s</TD><TD>%s</TD></TR>\n",
               dm.c_str(), l.c_str(), dm.c_str(), l.c_str(), h(js(r.mailhost)).c_str(),
               h(r.alias).c_str(), h(r.owner).c_str(), h(r.mailhost).c_str());
    }
    printf("</TABLE>\n");
    mg_panel_close();
    // The forms the script fills in: F1 for delete, F2 for edit. Only F1 changes anything, so only
    // F1 has the token. key_mlname, unit and page travel along so that the user returns to the
    // same place in the results.
    for (int f = 1; f <= 2; f++) {
        printf("<FORM NAME=\"F%d\" METHOD=\"POST\" ACTION=\"%s\">"
               "<INPUT TYPE=\"hidden\" NAME=\"action\"><INPUT TYPE=\"hidden\" NAME=\"domain_name\">"
               "<INPUT TYPE=\"hidden\" NAME=\"ml_name\">%s"
               "<INPUT TYPE=\"hidden\" NAME=\"key_mlname\" VALUE=\"%s\">"
               "<INPUT TYPE=\"hidden\" NAME=\"unit\" VALUE=\"%s\">"
               "<INPUT TYPE=\"hidden\" NAME=\"page\" VALUE=\"%s\">",
               f, prog, f == 1 ? "<INPUT TYPE=\"hidden\" NAME=\"mailhost\">" : "",
               h(rq.key).c_str(), h(rq.unit).c_str(), h(rq.page).c_str());
        if (f == 1)
            printf("<INPUT TYPE=\"hidden\" NAME=\"dbtm\" VALUE=\"%ld\">%s", t1,
                   mg_token_field().c_str());
        printf("</FORM>\n");
    }
}

// All three texts go out unescaped, so they must be literals of this program.
void radio(const char *name, const char *value, const char *text, bool checked)
{
    printf("<INPUT TYPE=\"radio\" NAME=\"%s\" VALUE=\"%s\"%s>%s\n", name, value,
           checked ? " CHECKED" : "", text);
}

// When v is none of the three, no option is marked and the browser shows the first one, "list".
void precedence_select(const std::string &v)
{
    printf("<SELECT NAME=\"precedence\">");
    for (const char *p : {"list", "junk", "bulk"})
        printf("<OPTION VALUE=\"%s\"%s>%s", p, v == p ? " SELECTED" : "", p);
    printf("</SELECT>");
}

// Opens the row and its second cell; the caller has to close both after printing the field.
void row(const char *label) { printf("<TR><TD>%s</TD><TD>", label); }

bool page_add()
{
    if (zad_conf_init(nullptr) == nullptr) {
        ldap_down(705);
        return false;
    }
    std::vector<std::string> servers;
    // Fills the menu only. do_add fetches the servers again and compares, since a form can send
    // any value. With no servers the menu is empty, nothing is sent for it, and input_check
    // refuses the request.
    mg_domain_stsvrs(rq.domain, servers);
    mg_panel_open("メーリングリスト登録");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"add_exec\"><INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"%s\">%s"
           "<TABLE>\n",
           prog, h(rq.domain).c_str(), mg_token_field().c_str());
    row("メーリングリスト名");
    printf("<INPUT TYPE=\"text\" NAME=\"ml_name\" SIZE=50></TD></TR>\n");
    row("ownerのメールアドレス");
    printf("<INPUT TYPE=\"text\" NAME=\"owner\" SIZE=50></TD></TR>\n");
    row("格納サーバ");
    printf("<SELECT NAME=\"mailhost\">");
    for (const auto &s : servers)
        printf("<OPTION VALUE=\"%s\">%s", h(s.substr(0, 511)).c_str(), h(s.substr(0, 511)).c_str());
    printf("</SELECT></TD></TR>\n");
    row("Expire日数");
    printf("<INPUT TYPE=\"text\" NAME=\"expire\" SIZE=15 VALUE=\"\">　（日）</TD></TR>\n");
    row("保存メール数");
    printf("<INPUT TYPE=\"text\" NAME=\"journal\" SIZE=20 VALUE=\"1000\"></TD></TR>\n");
    row("配送プライオリティ");
    precedence_select("list");
    printf("</TD></TR>\n");
    row("ユーザ初期ステータス");
    radio("defstatus", "1", "通常配送", true);
    radio("defstatus", "3", "定時配送", false);
    radio("defstatus", "2", "配送なし", false);
    printf("</TD></TR>\n");
    row("定時配送時間");
    printf("<INPUT TYPE=\"text\" NAME=\"dgttim\" SIZE=30 VALUE=\"13:00\">　（時：分）</TD></TR>\n");
    row("過去ログWEB閲覧");
    radio("mllogread", "1", "許可", true);
    radio("mllogread", "0", "不許可", false);
    printf("</TD></TR>\n</TABLE><INPUT TYPE=\"submit\" VALUE=\"設定\"></FORM>\n");
    mg_panel_close();
    return true;
}

// The values come from two places. Owner, storage server, expiry and web access to the log are in
// the alias; journal, precedence, default status and digest times are in the settings text. The
// alias has to be read first because it names the server that holds the text.
void page_edit()
{
    if (zad_conf_init(nullptr) == nullptr) {
        ldap_down(718);
        return;
    }
    stored_list s;
    // The name is checked here because the edit action does not go through input_check. The test
    // comes first, so an invalid name never reaches the directory.
    if (!ml_name_ok(rq.ml) || !read_alias(rq.ml, s)) {
        LOG(719, "ZADERR alias ml (%s@%s) search mng error : %s", rq.ml.c_str(),
            rq.domain.c_str(), rq.audit.c_str());
        fail("エイリアス（ＭＬ用）検索に失敗しました。\n");
        return;
    }
    std::string init;
    // No form is shown without the settings. It would have blanks for values that do exist, and
    // saving it would write those over the real ones.
    if (!read_init(s.mailhost, init)) {
        fail("メーリングリストの設定を読めません。格納サーバの状態を確認して下さい。");
        return;
    }
    std::string prec = ml_init_value(init, "precedence="), defst = ml_init_value(init, "defstatus=");
    mg_panel_open("メーリングリスト編集");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"edit_exec\"><INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"ml_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"key_mlname\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"unit\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"page\" VALUE=\"%s\">%s<TABLE>\n",
           prog, h(rq.domain).c_str(), h(rq.ml).c_str(), h(rq.key).c_str(), h(rq.unit).c_str(),
           h(rq.page).c_str(), mg_token_field().c_str());
    row("メーリングリスト名");
    printf("%s</TD></TR>\n", h(rq.ml).c_str());
    row("ownerのメールアドレス");
    printf("<INPUT TYPE=\"text\" NAME=\"owner\" SIZE=50 VALUE=\"%s\"></TD></TR>\n",
           h(s.owner).c_str());
    row("格納サーバ");
    printf("%s</TD></TR>\n", h(s.mailhost).c_str());
    row("Expire日数");
    printf("<INPUT TYPE=\"text\" NAME=\"expire\" SIZE=15 VALUE=\"%ld\">　（日）</TD></TR>\n",
           s.expire);
    row("保存メール数");
    printf("<INPUT TYPE=\"text\" NAME=\"journal\" SIZE=20 VALUE=\"%s\"></TD></TR>\n",
           h(ml_init_value(init, "journal=")).c_str());
    row("配送プライオリティ");
    precedence_select(prec);
    printf("</TD></TR>\n");
    row("ユーザ初期ステータス");
    radio("defstatus", "1", "通常配送", defst == "1");
    radio("defstatus", "3", "定時配送", defst == "3");
    radio("defstatus", "2", "配送なし", defst == "2");
    printf("</TD></TR>\n");
    row("定時配送時間");
    printf("<INPUT TYPE=\"text\" NAME=\"dgttim\" SIZE=30 VALUE=\"%s\">　（時：分）</TD></TR>\n",
           h(ml_init_value(init, "time=")).c_str());
    row("過去ログWEB閲覧");
    radio("mllogread", "1", "許可", s.logread != 0);
    radio("mllogread", "0", "不許可", s.logread == 0);
    printf("</TD></TR>\n</TABLE><INPUT TYPE=\"submit\" VALUE=\"設定\"></FORM>\n");
    mg_panel_close();
    // Already quoted and escaped, in the order domain, list, server that follows the action in the
    // functions of head_edit.
    std::string args = "'" + h(js(rq.domain)) + "', '" + h(js(rq.ml)) + "', '" +
                       h(js(s.mailhost)) + "'";
    // The position in this table decides everything: entry i calls func(i+1), which submits form
    // F(i+1) to the target given here. Two entries share a target and are told apart by their
    // action.
    static const struct {
        const char *action, *text, *target;
    } buttons[] = {{"member", "メンバ管理...", "console-list-members.cgi"},
                   {"grant", "発信者の制限...", "console-list-grants.cgi"},
                   {"command", "コマンド使用制限...", "console-list-commands.cgi"},
                   {"head", "ヘッダ編集...", "console-list-commands.cgi"},
                   {"message", "メッセージ編集...", "console-list-messages.cgi"}};
    printf("<BR>\n");
    for (int i = 0; i < 5; i++)
        printf("<INPUT TYPE=\"button\" VALUE=\"%s\" onClick=\"func%d('%s', %s)\">\n",
               buttons[i].text, i + 1, buttons[i].action, args.c_str());
    for (int i = 0; i < 5; i++)
        printf("<FORM NAME=\"F%d\" METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" "
               "NAME=\"action\"><INPUT TYPE=\"hidden\" NAME=\"domain_name\"><INPUT "
               "TYPE=\"hidden\" NAME=\"ml_name\"><INPUT TYPE=\"hidden\" NAME=\"host_name\">"
               "</FORM>\n",
               i + 1, buttons[i].target);
}

// The config value of L and, with the extra argument, of L-control. The name goes in without
// quoting, so it must have passed ml_name_ok, as input_check ensures for add.
std::string program_line(const std::string &list, bool control)
{
    return "/opt/valmora/mail/listproc/listproc.so " + list + (control ? " /c" : "");
}

// The scripts take their input through environment variables and get no arguments. Any result
// other than 0 counts as failure.
bool script(const char *name, std::vector<std::string> env)
{
    return mg_script_run(name, {}, env) == 0;
}

/* Takes back what a failed add_exec made: the list aliases it added, then the
   list's files on its server (schedule, texts, control folder and archive).
   A list the directory does not name is gone for the mail path even when the
   server cannot be reached now; what is left there is logged. */
void add_undo(const std::string &S, const std::string &L, int aliases_added, bool made)
{
    // Must keep the order of the aliases table in do_add, because aliases_added counts from its
    // start. With 2, owner-L and then L are deleted, and L-control, which was never added, is not
    // touched.
    const std::string names[] = {L, "owner-" + L, L + "-control"};
    for (int i = aliases_added - 1; i >= 0; i--) {
        std::string d = rq.domain, n = names[i];
        // A failed delete is logged and the loop goes on, so one alias that stays does not keep
        // the others in place.
        if (zad_alias_ml_delete(d.data(), n.data()) != 0)
            LOG(747, "ZADERR alias ml (%s@%s) undo error : %s", n.c_str(), rq.domain.c_str(),
                rq.audit.c_str());
    }
    if (!made)
        return;
    bool ok = script("mgcon_ssh_mltrandel",
                     {"MGCON_HOST=" + S, "MGCON_DOMAIN=" + rq.domain, "MGCON_MLNAME=" + L});
    // The script stands before && ok so that it runs even when the schedule could not be removed.
    ok = script("mgcon_ssh_list-init",
                {"MGCON_LIST-INIT_DOMAIN=" + rq.domain, "MGCON_LIST-INIT_MLNAME=" + L,
                 "MGCON_LIST-INIT_HOST=" + S, "MGCON_LIST-INIT_OPTION=d"}) && ok;
    if (!ok)
        LOG(748, "ML add (%s@%s) undo left files on %s : %s", L.c_str(), rq.domain.c_str(),
            S.c_str(), rq.audit.c_str());
}

/* add_exec; false when a step failed (its panel printed and what the earlier
   steps made taken back). */
bool do_add()
{
    if (zad_conf_init(nullptr) == nullptr) {
        ldap_down(706);
        return false;
    }
    stored_list s;
    // Here a successful read is the reason to refuse. The test must come before anything is
    // created: add_undo deletes by name and would otherwise take an existing list with it.
    if (read_alias(rq.ml, s)) {
        fail("そのメーリングリスト名はすでにエイリアス名／メーリングリスト名として登録されています。\n");
        return false;
    }
    // The storage server must be one of the domain's.
    std::vector<std::string> servers;
    // The form's server is used only if it is exactly one of the domain's servers. From here on S
    // goes to the scripts and into the aliases.
    if (!mg_domain_stsvrs(rq.domain, servers) ||
        std::find(servers.begin(), servers.end(), rq.mailhost) == servers.end()) {
        fail("格納サーバ名の入力エラーです。");
        return false;
    }
    const std::string &S = rq.mailhost, &L = rq.ml;
    // Option c makes the control folder; the same script with option d, in add_undo and do_delete,
    // removes it.
    bool ok = script("mgcon_ssh_list-init",
                     {"MGCON_LIST-INIT_DOMAIN=" + rq.domain, "MGCON_LIST-INIT_MLNAME=" + L,
                      "MGCON_LIST-INIT_HOST=" + S, "MGCON_LIST-INIT_OPTION=c"});
    LOG(707, "mgcon_ssh_list-init fin");
    if (!ok) {
        fail("メーリングリストの作成に失敗しました。格納サーバの状態を確認して下さい。");
        return false;
    }
    // The first settings of a list, one to a line. page_edit reads and do_modify replaces
    // journal=, precedence=, defstatus= and time=, so those four must be spelled the same in all
    // three places. The other lines are fixed here and are not on the edit page.
    std::string init = "cmd=on on on on on on on on on on on\nsubject=edit\n"
                       "subjectf=[%M:%S]\nvstrml=grant\nvstrc=grant\nprecedence=" +
                       rq.precedence + "\njournal=" + rq.journal + "\ntime=" + rq.dgttim +
                       "\nreplyedit=add\nreplyto=" + L + "@" + rq.domain + "\ndefstatus=" +
                       rq.defstatus + "\nconfirm=0\nmaxsummary=1000\n\n";
    ok = ml_gate(S, {"initadm", "-a", rq.domain, L}, init.c_str());
    LOG(708, "initadm fin");
    if (!ok) {
        fail("メーリングリストの設定に失敗しました。格納サーバの状態を確認して下さい。");
        add_undo(S, L, 0, true);
        return false;
    }
    // input_check has limited the expiry to 365 and replaced an empty one with "0", so the
    // conversion cannot overflow.
    long W = rq.mllogread == "1" ? 1 : 0, E = atol(rq.expire.c_str());
    // L carries the administrator's address as owner and a program line as config. owner-L is the
    // other way round: the list name as owner, the address as config, and type 0. The search,
    // do_modify and do_delete recognise a list by the '@' in the owner of L, so this layout must
    // stay.
    struct one {
        std::string name, owner, config;
        long type;
        int err_num, ok_num;
        const char *msg;
    } aliases[] = {
        {L, rq.owner, program_line(L, false), 2, 709, 710, "エイリアス（ＭＬ用）登録に失敗しました。"},
        {"owner-" + L, L, rq.owner, 0, 711, 712, "エイリアス（ＭＬオーナ用）登録に失敗しました。"},
        {L + "-control", L, program_line(L, true), 2, 713, 714,
         "エイリアス（ＭＬコントロール用）登録に失敗しました。"},
    };
    int added = 0;
    for (auto &a : aliases) {
        std::string d = rq.domain, host = S;
        // The call takes plain char pointers, so it gets local copies and the table's own strings;
        // the loop variable therefore cannot be const.
        if (zad_alias_ml_add(d.data(), a.name.data(), a.owner.data(), a.type, a.config.data(),
                             host.data(), E, W) != 0) {
            LOG(a.err_num, "ZADERR alias ml (%s) add error : %s", a.name.c_str(), rq.audit.c_str());
            fail(a.msg);
            // Passes only the number of aliases this run has added. The one that just failed is
            // not counted, so an entry of that name from elsewhere is not deleted.
            add_undo(S, L, added, true);
            return false;
        }
        added++;
        LOG(a.ok_num, "alias add (%s@%s) ok", a.name.c_str(), rq.domain.c_str());
    }
    ok = script("mgcon_ssh_mltranadd", {"MGCON_HOST=" + S, "MGCON_DGTTIME=" + rq.dgttim,
                                        "MGCON_DOMAIN=" + rq.domain, "MGCON_MLNAME=" + L});
    // The "fin" lines are written whatever the result, so they show that a step ended, not that it
    // worked.
    LOG(715, "mgcon_ssh_mltranadd fin");
    if (ok) {
        ok = script("mgcon_ssh_helpmsg", {"MGCON_HELPMSG_DOMAIN=" + rq.domain,
                                          "MGCON_HELPMSG_MLNAME=" + L, "MGCON_HELPMSG_HOST=" + S});
        LOG(716, "mgcon_ssh_helpmsg fin");
    }
    if (ok)
        ok = ml_gate(S, {"mlwelcome", "-a", rq.domain, L}, "");
    // One exit for the last three steps. Each is skipped once an earlier one has failed, and by
    // now added is 3, so all the aliases go as well as the files.
    if (!ok) {
        fail("メーリングリストの設定に失敗しました。格納サーバの状態を確認して下さい。");
        add_undo(S, L, added, true);
        return false;
    }
    LOG(717, "ML add (%s@%s) : %s", L.c_str(), rq.domain.c_str(), rq.audit.c_str());
    mg_panel_open("操作結果通知");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"inili\"><INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"%s\">"
           "メーリングリストを追加しました。<BR><INPUT TYPE=\"submit\" VALUE=\"戻る\"></FORM>\n",
           prog, h(rq.domain).c_str());
    mg_panel_close();
    return true;
}

bool do_modify()
{
    if (zad_conf_init(nullptr) == nullptr) {
        ldap_down(720);
        return false;
    }
    // s is L and o is owner-L. Everything is read before the first change, so a list that is
    // incomplete in the directory is refused untouched.
    stored_list s, o;
    // The '@' test makes sure that the name is a list and not one of its helper aliases, whose
    // owner is a bare list name.
    if (!read_alias(rq.ml, s) || strchr(s.owner.c_str(), '@') == nullptr) {
        LOG(721, "ZADERR alias ml (%s@%s) search mng error : %s", rq.ml.c_str(),
            rq.domain.c_str(), rq.audit.c_str());
        fail("エイリアス（ＭＬ用）検索に失敗しました。\n");
        return false;
    }
    std::string owner_name = "owner-" + rq.ml;
    if (!read_alias(owner_name, o)) {
        LOG(723, "ZADERR alias owner-ml (%s@%s) search mng error : %s", owner_name.c_str(),
            rq.domain.c_str(), rq.audit.c_str());
        fail("エイリアス（ＭＬオーナ用）検索に失敗しました。\n");
        return false;
    }
    // The settings are read before anything changes: a text that cannot be
    // read whole is never written back in part.
    std::string init;
    if (!read_init(o.mailhost, init)) {
        fail("メーリングリストの設定を読めません。格納サーバの状態を確認して下さい。");
        return false;
    }
    // The same conversion as in do_add; both numbers go to L and to owner-L.
    long W = rq.mllogread == "1" ? 1 : 0, E = atol(rq.expire.c_str());
    std::string d = rq.domain, l = rq.ml;
    // The call takes the whole record, so the config and server just read are handed back as they
    // were. Only owner, expiry and log access get new values. A failure in a later step leaves
    // this change in place; there is no undo as in do_add.
    if (zad_alias_ml_modify(d.data(), l.data(), rq.owner.data(), 2, s.config.data(),
                            s.mailhost.data(), E, W) != 0) {
        LOG(722, "ZADERR alias ml (%s@%s) modify error : %s", rq.ml.c_str(), rq.domain.c_str(),
            rq.audit.c_str());
        fail("エイリアス（ＭＬ用）編集に失敗しました。。\n");
        return false;
    }
    // The new address goes into the config position here, not the owner position, which keeps the
    // list name. Swapping the two would make owner-L look like a list in the search.
    if (zad_alias_ml_modify(d.data(), owner_name.data(), o.owner.data(), 0, rq.owner.data(),
                            o.mailhost.data(), E, W) != 0) {
        LOG(724, "ZADERR alias owner-ml (%s@%s) modify error", owner_name.c_str(),
            rq.domain.c_str());
        fail("エイリアス（ＭＬオーナ用）編集に失敗しました。。\n");
        return false;
    }
    // Works on the text read above, so settings that are not on this form keep their current
    // values instead of going back to those do_add wrote.
    std::string text = ml_init_replace(init, {{"journal=", rq.journal},
                                               {"precedence=", rq.precedence},
                                               {"defstatus=", rq.defstatus},
                                               {"time=", rq.dgttim}});
    // The settings are written first; if that fails, the digest schedule is not touched and still
    // agrees with the old text.
    if (!ml_gate(o.mailhost, {"initadm", "-a", rq.domain, rq.ml}, text.c_str()) ||
        !script("mgcon_ssh_mltranadd", {"MGCON_HOST=" + o.mailhost, "MGCON_DGTTIME=" + rq.dgttim,
                                        "MGCON_DOMAIN=" + rq.domain, "MGCON_MLNAME=" + rq.ml})) {
        fail("メーリングリストの設定に失敗しました。格納サーバの状態を確認して下さい。");
        return false;
    }
    LOG(725, "ml (%s@%s) modify : %s", rq.ml.c_str(), rq.domain.c_str(), rq.audit.c_str());
    return true;
}

// Unlike do_add, this goes on after a failed step and collects the result in ok, so that as much
// of the list as possible is removed in one run.
bool do_delete()
{
    if (zad_conf_init(nullptr) == nullptr) {
        ldap_down(726);
        return false;
    }
    LOG(727, "zad_conf_init ok");
    stored_list s;
    // The name is checked here because delete does not pass input_check. The '@' test keeps
    // owner-L or L-control from being deleted as if it were a list of its own.
    if (!ml_name_ok(rq.ml) || !read_alias(rq.ml, s) || strchr(s.owner.c_str(), '@') == nullptr) {
        LOG(729, "ZADERR alias ml (%s@%s) delete error : %s", rq.ml.c_str(), rq.domain.c_str(),
            rq.audit.c_str());
        fail("エイリアス（ＭＬ用）削除に失敗しました");
        LOG(746, "ML del (%s@%s) err", rq.ml.c_str(), rq.domain.c_str());
        return false;
    }
    // The list's own server, whatever the form named.
    const std::string &S = s.mailhost, &L = rq.ml;
    bool ok = ml_gate(S, {"initadm", "-d", rq.domain, L}, nullptr);
    LOG(728, "initadm fin");
    struct one {
        std::string name;
        int err_num, ok_num;
        const char *msg;
    } aliases[] = {{L, 729, 730, "エイリアス（ＭＬ用）削除に失敗しました"},
                   {"owner-" + L, 731, 732, "エイリアス（ＭＬオーナ用）削除に失敗しました"},
                   {L + "-control", 733, 734, "エイリアス（ＭＬコントロール用）削除に失敗しました"}};
    // Each alias that cannot be deleted gets its own panel and log line, and the loop continues
    // with the next.
    for (auto &a : aliases) {
        std::string d = rq.domain;
        if (zad_alias_ml_delete(d.data(), a.name.data()) != 0) {
            LOG(a.err_num, "ZADERR alias ml (%s@%s) delete error : %s", a.name.c_str(),
                rq.domain.c_str(), rq.audit.c_str());
            fail(a.msg);
            ok = false;
        } else {
            LOG(a.ok_num, "LDAP del (%s@%s) ok", a.name.c_str(), rq.domain.c_str());
        }
    }
    // The result goes into step first and is combined afterwards. Written as ok && script(...),
    // the call would be skipped as soon as anything earlier had failed.
    bool step = script("mgcon_ssh_list-init",
                       {"MGCON_LIST-INIT_DOMAIN=" + rq.domain, "MGCON_LIST-INIT_MLNAME=" + L,
                        "MGCON_LIST-INIT_HOST=" + S, "MGCON_LIST-INIT_OPTION=d"});
    LOG(735, "mgcon_ssh_list-init fin");
    ok = ok && step;
    step = script("mgcon_ssh_mltrandel",
                  {"MGCON_HOST=" + S, "MGCON_DOMAIN=" + rq.domain, "MGCON_MLNAME=" + L});
    LOG(736, "mgcon_ssh_mltrandel fin");
    ok = ok && step;
    step = ml_gate(S, {"mlhelp", "-d", rq.domain, L}, nullptr) &&
           ml_gate(S, {"mlwelcome", "-d", rq.domain, L}, nullptr);
    ok = ok && step;
    // The directory's copies of the texts, when there are any.
    std::string d = rq.domain, l = L;
    long pos = 0, more = 0;
    char text[4096];
    // Both searches run while this table is being built, before either delete. Only their result
    // is used; the text they fetch is not looked at.
    struct copy {
        bool found;
        unsigned long (*del)(char *, char *);
        int num;   // 737 (help) or 741 (welcome): found, delete error, deleted, not found
        const char *what, *msg;
    } copies[] = {
        {zad_ml_helpmsg_search(d.data(), l.data(), &pos, text, &more) == 0,
         zad_ml_helpmsg_delete, 737, "helpmsg", "ヘルプメッセージ削除に失敗しました"},
        {zad_ml_welcomemsg_search(d.data(), l.data(), text) == 0, zad_ml_welcomemsg_delete, 741,
         "welcomemsg", "Welcomeメッセージ削除に失敗しました"},
    };
    for (const auto &c : copies) {
        if (!c.found) {
            // A list without a stored text is normal: it is logged, and ok stays as it was. For
            // the welcome text this is number 744.
            LOG(c.num + 3, "LDAP search %s (%s@%s) not found", c.what, L.c_str(), rq.domain.c_str());
            continue;
        }
        LOG(c.num, "LDAP search %s (%s@%s) ok", c.what, L.c_str(), rq.domain.c_str());
        if (c.del(d.data(), l.data()) != 0) {
            LOG(c.num + 1, "ZADERR ml (%s@%s) %s delete error : %s", L.c_str(), rq.domain.c_str(),
                c.what, rq.audit.c_str());
            fail(c.msg);
            ok = false;
        } else {
            LOG(c.num + 2, "LDAP del %s (%s@%s) ok", c.what, L.c_str(), rq.domain.c_str());
        }
    }
    if (!ok) {
        if (!step)
            fail("格納サーバ上のメーリングリストの削除に失敗しました。格納サーバの状態を確認して下さい。");
        LOG(746, "ML del (%s@%s) err", L.c_str(), rq.domain.c_str());
        return false;
    }
    LOG(745, "ML (%s@%s) delete ok : %s", L.c_str(), rq.domain.c_str(), rq.audit.c_str());
    return true;
}

} // namespace

// One run handles one action. The form is read into rq, the action picks a head and a page or
// change, and ok becomes the exit status. A head is printed before the work starts, so error
// panels land inside the page. Without an action or domain no head is out yet, and fail supplies
// one.
int main()
{
    svclog_init_nr(7, &g_svclogh, 0);
    // Without buffering each write leaves at once, so the head is already out when the slower
    // steps on the storage server begin.
    setvbuf(stdout, nullptr, _IONBF, 0);
    rq.audit = mg_audit_name();
    std::vector<FORM> items;
    if (mg_getform_named(mg_named_lists, items, 16 + 1) != 0) {
        foot();
        return 255;
    }
    // The token is picked out here because the table below has no entry for it. If the field came
    // twice, the last value would count.
    for (const auto &f : items)
        if (f.name == "mgtoken")
            rq.token = f.value;
    // Some fields are known by two names, such as ml_name and ml or mailhost and stsvr, because
    // the forms do not all use the same one. Both lead to the same string.
    mg_setform(items,
               {{"action", &rq.action},         {"domain_name", &rq.domain},
                {"domain", &rq.domain},         {"ml_name", &rq.ml},
                {"ml", &rq.ml},                 {"mailhost", &rq.mailhost},
                {"stsvr", &rq.mailhost},        {"owner", &rq.owner},
                {"expire", &rq.expire},         {"journal", &rq.journal},
                {"precedence", &rq.precedence}, {"defstatus", &rq.defstatus},
                {"dgttim", &rq.dgttim},         {"mllogread", &rq.mllogread},
                {"key_mlname", &rq.key},        {"unit", &rq.unit},
                {"page", &rq.page},             {"dbtm", &rq.dbtm}},
               &rq.domain);
    bool ok = true;
    if (rq.action.empty()) {
        fail("操作指示パラメータを取得できません");
        ok = false;
    } else if (rq.domain.empty()) {
        fail("ドメイン名を取得できません");
        ok = false;
    } else if (rq.action == "inili") {
        page_index();
    } else if (rq.action == "search") {
        head_search();
        page_search();
    } else if (rq.action == "add") {
        head_add();
        ok = page_add();
    } else if (rq.action == "add_exec") {
        head_add();
        // The order matters: token, then input, then the change. The first to fail prints its
        // panel and stops the chain, so do_add sees only checked values with the defaults filled
        // in.
        ok = token_ok() && input_check(true) && do_add();
    } else if (rq.action == "delete") {
        head_search();
        ok = token_ok() && do_delete();
        // After a successful delete the search runs again with the same key and page, so the user
        // sees the list as it is now. A failed delete leaves only its error panels.
        if (ok)
            page_search();
    } else if (rq.action == "edit") {
        head_edit();
        page_edit();
    } else if (rq.action == "edit_exec") {
        head_search();
        ok = token_ok() && input_check(false);
        if (ok && do_modify())
            page_search();
        else
            ok = false;
    } else {
        LOG(700, "invalid action: %s", rq.action.c_str());
        fail("操作指示パラメータが不正です。");
    }
    foot();
    // 255 tells the caller of the program that the request failed, in addition to the panel the
    // user sees.
    return ok ? 0 : 255;
}
