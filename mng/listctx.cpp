/*
 * listctx.cpp - what the list console programs share: the list's stored
 * storage server, its settings text through the gate (initadm) read and
 * written whole, and the page head.  See listctx.h.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "listctx.h"

#include "dirlink.h"

#include <cstdio>
#include <cstring>

// Takes a list request from its posted form to the list's storage server, and turns the list's
// settings text into values and back. ml_begin reads the form, whose first three records are
// action, domain and list by position, and ends in ml_target, which looks the list up in the
// directory and yields the host. Programs then run commands on that host through ml_gate. Settings
// text comes from ml_init_read, is queried with ml_init_value and changed with ml_init_replace;
// these share each_line, so they agree on what a line is.
bool ml_name_ok(std::string_view name) { return name.size() <= 31 && mg_user_name_rule(name) == 0; }

bool ml_read_alias(const std::string &domain, const std::string &name, ml_stored &out)
{
    char owner[256] = "", config[512] = "", host[256] = "";
    // The search takes writable char pointers, so it gets local copies and the caller's strings
    // stay const.
    std::string d = domain, l = name;
    if (zad_alias_ml_search_mng(d.data(), l.data(), owner, &out.type, config, host, &out.expire,
                                &out.logread) != 0)
        return false;
    // The strings are set only on success, but type, expire and logread are handed to the search
    // directly: after false, out is not to be used.
    out.owner = owner;
    out.config = config;
    out.mailhost = host;
    return true;
}

bool ml_gate(const std::string &host, std::vector<std::string> args, const char *input,
             std::string *output)
{
    mg_gate_cmd c{host, std::move(args)};
    mg_gate_input in;
    in.text = input;
    // Every nonzero result becomes false, so a caller can report a failure but not tell its kind.
    return mg_gate_run(c, in, output) == 0;
}

namespace {

/* Calls fn with every line of text (without its line feed). */
template <class Fn>
void each_line(const std::string &text, Fn fn)
{
    size_t pos = 0;
    // A line feed at the very end starts no further line: "a\n" gives one call, "a\n\n" gives "a"
    // and "".
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl;
        // The engine and list-ctl end their lines with CR LF.
        if (end > pos && text[end - 1] == '\r')
            end--;
        fn(text.substr(pos, end - pos));
        // Without this break, npos + 1 would wrap to 0 and the text would be walked again without
        // end.
        if (nl == std::string::npos)
            break;
        pos = nl + 1;
    }
}

/* The lines whose value is one of a few words; a page shows them as
 * choices and a save writes one of the choices back. */
struct closed_line {
    const char *key, *words;
};
// Each word has a blank on both sides, the last one too, because word_of searches for the value
// with its blanks.
constexpr closed_line closed_lines[] = {
    {"subject=", " edit noedit "},         {"vstrml=", " grant deny "},
    {"vstrc=", " grant part deny "},       {"precedence=", " list junk bulk "},
    {"replyedit=", " add change noedit "}, {"defstatus=", " 1 2 3 "},
    {"confirm=", " 0 1 "},
};

bool word_of(const char *words, const std::string &value)
{
    // The blanks make "edit" match only as a whole word and not inside "noedit". A value holding a
    // blank is refused first, since "edit noedit" would otherwise be found as a run of the list.
    return !value.empty() && value.find(' ') == std::string::npos &&
           strstr(words, (" " + value + " ").c_str()) != nullptr;
}

/* The first line of text holding a word no page knows, or "". */
std::string unknown_line(const std::string &text)
{
    std::string bad;
    each_line(text, [&](const std::string &line) {
        // each_line cannot be stopped early, so the lines after the first bad one are passed over
        // here.
        if (!bad.empty())
            return;
        if (line.compare(0, 4, "cmd=") == 0) {
            size_t n = 0;
            bool ok = true;
            // An empty "cmd=" enters once with pos at the line's end, counts no word and so fails
            // the count below.
            for (size_t pos = 4; pos <= line.size();) {
                size_t sp = line.find(' ', pos);
                if (sp == std::string::npos)
                    sp = line.size();
                // Blanks in a row give an empty piece, which is neither checked nor counted.
                if (sp > pos) {
                    ok = ok && word_of(" on off ", line.substr(pos, sp - pos));
                    n++;
                }
                pos = sp + 1;
            }
            if (!ok || n < 10 || n > 11)
                bad = line;
            return;
        }
        for (const auto &c : closed_lines)
            if (line.compare(0, strlen(c.key), c.key) == 0 &&
                !word_of(c.words, line.substr(strlen(c.key))))
                bad = line;
    });
    return bad;
}

} // namespace

bool ml_init_read(const std::string &host, const std::string &domain, const std::string &list,
                  std::string &text)
{
    if (!ml_gate(host, {"initadm", "-l", domain, list}, nullptr, &text) || text.empty())
        return false;
    // A value the pages cannot show would be replaced by whatever choice
    // the form happens to send: such a text is not worked on at all.
    std::string bad = unknown_line(text);
    // From here on, false leaves the text filled in, so callers must go by the result and not by
    // whether text is empty.
    if (bad.empty())
        return true;
    svclog_nr(&g_svclogh, 5, 0, "ml (%s@%s) settings line unknown: %s", list.c_str(),
              domain.c_str(), bad.substr(0, 200).c_str());
    return false;
}

std::string ml_init_value(const std::string &text, std::string_view key)
{
    std::string found;
    bool seen = false;
    each_line(text, [&](const std::string &line) {
        // The first matching line wins, while ml_init_replace rewrites every match. The key has to
        // include its "=", as this compares only the start of the line.
        if (!seen && line.compare(0, key.size(), key) == 0) {
            found = line.substr(key.size());
            seen = true;
        }
    });
    return found;
}

std::string ml_init_replace(const std::string &text,
                            const std::vector<std::pair<std::string, std::string>> &lines)
{
    std::string out;
    std::vector<bool> seen(lines.size(), false);
    each_line(text, [&](std::string line) {
        for (size_t i = 0; i < lines.size(); i++)
            if (line.compare(0, lines[i].first.size(), lines[i].first) == 0) {
                line = lines[i].first + lines[i].second;
                seen[i] = true;
            }
        // each_line has dropped any CR, so the new text ends its lines with a bare line feed.
        out += line + "\n";
    });
    // A setting the text lacks goes after its last line that holds
    // anything, so the empty line that ends the text stays last.
    size_t end = out.size();
    // For "a=1\n\n" end goes from 5 to 4, and adding "b=2" gives "a=1\nb=2\n\n". A text of line
    // feeds only brings end down to 0.
    while (end > 0 && out[end - 1] == '\n' && (end == 1 || out[end - 2] == '\n'))
        end--;
    std::string added;
    for (size_t i = 0; i < lines.size(); i++)
        if (!seen[i])
            added += lines[i].first + lines[i].second + "\n";
    out.insert(end, added);
    return out;
}

bool ml_one_line(std::string_view s)
{
    // The bytes are taken as unsigned: with a signed char, EUC-JP bytes from 0x80 up would be
    // negative and fail the test for control bytes.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

const std::string *ml_field(const std::vector<DATA> &data, std::string_view name)
{
    // With a repeated name the first record counts. The pointer leads into data and holds only
    // while data is unchanged.
    for (const auto &d : data)
        if (d.name == name)
            return &d.value;
    return nullptr;
}

bool ml_target(const std::vector<DATA> &data, const char *no_domain, const char *no_list,
               std::string *host)
{
    const std::string &domain = data[1].value, &list = data[2].value;
    if (domain.empty()) {
        mg_error_output(mg_style_submenu, no_domain);
        return false;
    }
    if (list.empty()) {
        mg_error_output(mg_style_submenu, no_list);
        return false;
    }
    if (!ml_name_ok(list) || domain.size() > 256 || !ml_one_line(domain)) {
        mg_error_output(mg_style_submenu, "メーリングリスト名の入力エラーです。");
        return false;
    }
    // The directory connection must be set up before ml_read_alias searches it; the checks needing
    // no directory come first.
    if (zad_conf_init(nullptr) == nullptr) {
        svclog_nr(&g_svclogh, 5, 0, "ZADERR ldap server connection failed : %s",
                  mg_audit_name().c_str());
        mg_error_output(mg_style_submenu, mg_text_ldap_down);
        return false;
    }
    ml_stored s;
    // An alias whose owner holds no "@" is refused just like a missing one.
    if (!ml_read_alias(domain, list, s) || s.owner.find('@') == std::string::npos) {
        mg_error_output(mg_style_submenu, "エイリアス（ＭＬ用）検索に失敗しました。");
        return false;
    }
    // The list's own server, whatever server the form names.
    *host = s.mailhost;
    return true;
}

std::string ml_edit_url(const std::string &domain, const std::string &list)
{
    // The parts are URL-encoded but the "&" signs are bare, so the result needs mg_html before it
    // goes into an attribute.
    return "console-lists.cgi?action=edit&domain_name=" + mg_url(domain) + "&ml_name=" +
           mg_url(list);
}

std::string ml_crumbs(const std::string &domain, const std::string &list)
{
    return "<A HREF=\"" + mg_html("console-lists.cgi?action=inili&domain_name=" + mg_url(domain)) +
           "\">メーリングリスト管理</A> &gt; <A HREF=\"" + mg_html(ml_edit_url(domain, list)) +
           "\">メーリングリスト編集</A>";
}

void ml_page_head(const char *title, const std::string &left, const std::string &back,
                  const char *help)
{
    // Only back is escaped here; title, left and help are printed as given. Callers fetch their
    // data first, since an error page can no longer replace this one once the header is out.
    printf("content-type: text/html; charset=euc-jp\n\n<HTML><HEAD><TITLE>%s</TITLE></HEAD>\n"
           "<BODY BGCOLOR=\"#FFFFFF\">\n<H4 ALIGN=\"center\">%s</H4>\n<HR>\n"
           "<TABLE WIDTH=\"100%%\"><TR><TD ALIGN=\"left\">%s &gt; %s</TD>\n"
           "<TD ALIGN=\"right\"><A HREF=\"%s\">[戻る]</A> <A HREF=\"%s\" TARGET=\"help\">"
           "[ヘルプ]</A></TD></TR></TABLE>\n<CENTER>\n",
           title, title, left.c_str(), title, mg_html(back).c_str(), help);
}

bool ml_begin(const mg_form_spec &spec, const ml_actions &actions, const char *no_domain,
              const char *no_list, int log_num, std::vector<DATA> &data, std::string *host,
              bool *change)
{
    std::string token;
    // On this failure *change is not set, so a caller may read it only after true.
    if (mg_getform(spec, data, &token) != mg_read_ok) {
        mg_err(true);
        return false;
    }
    svclog_init_nr(7, &g_svclogh, 0);
    const std::string &action = data[0].value;
    bool page = false;
    *change = false;
    for (const char *a : actions.pages)
        page = page || action == a;
    for (const char *a : actions.changes)
        *change = *change || action == a;
    if (!page && !*change) {
        mg_error_output(mg_style_submenu, "処理動作が指示されていません。");
        return false;
    }
    // The token is checked before ml_target, so a refused change causes no directory search. Page
    // actions need no token.
    if (*change && !mg_token_ok(token)) {
        svclog_nr(&g_svclogh, 5, log_num, "ZADERR %s refused (no valid token) : %s",
                  action.c_str(), mg_audit_name().c_str());
        mg_error_output(mg_style_submenu, mg_text_bad_token);
        return false;
    }
    return ml_target(data, no_domain, no_list, host);
}
