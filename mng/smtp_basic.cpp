/*
 * smtp_basic.cpp - console-smtp-basic: the four setting pages of the SMTP
 * service below "ou=Smtp Config": service settings 1 ("ou=Services
 * Config": ports, time-outs, size limit, processes, AUTH methods), service
 * settings 2 ("ou=Services Config2": RCPT and hop limits, ETRN, greeting,
 * Received header, error-mail copies), security ("ou=Security Config":
 * blacklist zones and exemptions, relay networks and domains) and the
 * retry queue ("ou=Queue Config").  smtp-inboundd, mq-deliverd and
 * mq-retryd read them at start-up.  System administrators only; every
 * change needs the action token.  Logs on channel 7, numbers 100-115.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgrules.h"

#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec = {0, 16, 16, 307200, false};
const char *const program = "console-smtp-basic.cgi";

// State of the one request this process serves. main fills admin before anything can log, then
// mg_service_form fills data and token; the page and save functions read them from here instead of
// taking parameters.
std::vector<DATA> data;
std::string token;
std::string admin;

#define LOG5(num, ...) svclog_nr(&g_svclogh, 5, num, __VA_ARGS__)

std::string h(std::string_view s) { return mg_html(s); }
// Value of posted field i, with 0 the action and the form's own fields from 1 in page order. The
// index is not checked, so it must stay within the entries that mg_service_form left in data.
const std::string &v(size_t i) { return data[i].value; }

// Each page and each save calls this again before its own directory call, although main has called
// it once. The saves do so after their input checks and return at once on false.
bool dir_ok() { return mg_service_dir_ok(ST); }

void head(const char *title, const char *help, const char *action, const char *box)
{
    mg_smtp_form_open(program, title, title, title, help, action, box);
}

void tail(const char *submit_name = nullptr) { mg_rules_form_close(submit_name); }

void number(const char *label, const char *name, u_long value, const char *unit = "")
{
    printf("<TR><TD>%s</TD><TD><INPUT TYPE=\"text\" NAME=\"%s\" SIZE=10 VALUE=\"%lu\">%s</TD></TR>\n",
           label, name, value, unit);
}

/* The result page of a save: it says the change waits for a restart. */
void result(const char *back)
{
    mg_page_head("操作結果通知", "操作結果通知", "SMTPサーバ", "../03smtp/smtp_detail.html",
                 "操作結果通知", "../03smtp/smtp_detail.html");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">\n<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s\">\n",
           program, back);
    mg_panel_open("操作結果通知");
    printf("設定が完了しました。<BR>\nサービスの再起動後に有効になります。<BR>\n"
           "<INPUT TYPE=\"submit\" VALUE=\"戻る\">\n");
    mg_panel_close();
    printf("</FORM>\n");
    mg_page_foot();
}

/* ---- service settings 1 ---- */

struct num_field {
    const char *label, *name;
    // Kept as text because the save puts it in place of an empty posted value and then checks it
    // the same way as typed input.
    const char *deflt;
    // Least value the save accepts. Where it is 1, a stored 0 counts as unset on the page; where
    // it is 0, a stored 0 is a real value and is shown as it is.
    long min;
};
// The order of these rows is a contract: row i is n[i] in both page_services and do_services, and
// is posted as field i + 1. Moving a row means changing both library calls, the units array and
// the port test i < 2. Reading by position also keeps apart the two rows that share the name
// ndmaxthread.
const num_field services_fields[] = {
    {"ポート番号", "port", "25", 0},
    {"SSL通信ポート番号", "sport", "465", 0},
    {"バックログ", "backlog", "128", 1},
    {"送信タイムアウト", "send_tout", "600", 1},
    {"受信タイムアウト", "recive_tout", "180", 1},
    {"最大受信メールサイズ", "move", "0", 0},
    {"受信プロセス数", "rcprocess", "2", 0},
    {"受信最大スレッド数", "cvmaxthread", "250", 0},
    {"送信プロセス数", "ndprocess", "2", 0},
    {"送信キュー最大スレッド数", "ndmaxthread", "250", 0},
    {"送信メール最大スレッド数", "ndmaxthread", "250", 0},
    {"ログレベル", "loglevel", "10", 0},
};

void page_services()
{
    if (!dir_ok())
        return;
    u_long n[13] = {};
    char auth[256] = "";
    // port, send, recv, auth, size, rcvproc, rcvthr, sndproc, sndq, sndmail, loglevel, sport, backlog
    if (zad_smtp_servicesconf_search2(&n[0], &n[3], &n[4], auth, &n[5], &n[6], &n[7], &n[8], &n[9],
                                      &n[10], &n[11], &n[1], &n[2]) != ZAD_OK) {
        LOG5(111, "ZADERR smtp services search error : %s", admin.c_str());
        mg_error_output(ST, "基本設定１検索エラー。");
        return;
    }
    // The head is printed only once the read has succeeded, so that a failure can still answer
    // with an error page and nothing before it.
    head("基本設定１詳細", "../03smtp/smtp_services_help.html", "services_modify", "基本設定１編集");
    const char *units[12] = {"", "", "", "（秒）", "（秒）", "（バイト）", "", "", "", "", "", ""};
    for (size_t i = 0; i < 12; i++) {
        // An unset value that its own check would refuse (0 where the least
        // is 1) shows the default the save would store for an empty field,
        // so the page as shown can be saved.
        u_long shown = n[i] == 0 && services_fields[i].min > 0
                           ? strtoul(services_fields[i].deflt, nullptr, 10)
                           : n[i];
        number(services_fields[i].label, services_fields[i].name, shown, units[i]);
    }
    // The stored methods are compared as whole strings, in the fixed order login, cram-md5, plain.
    // "login,plain" ticks two boxes, while "plain,login" would tick none. do_services joins the
    // boxes in the order they are posted, so the boxes below must stay in this order too.
    std::string a = auth;
    bool login = a == "login" || a == "login,plain" || a == "login,cram-md5" || a == "login,cram-md5,plain";
    bool md5 = a == "cram-md5" || a == "cram-md5,plain" || a == "login,cram-md5" || a == "login,cram-md5,plain";
    bool plain = a == "plain" || a == "login,plain" || a == "cram-md5,plain" || a == "login,cram-md5,plain";
    printf("<TR><TD>認証方法</TD><TD>"
           "<INPUT TYPE=\"checkbox\" NAME=\"auth\" VALUE=\"login\"%s>login "
           "<INPUT TYPE=\"checkbox\" NAME=\"auth\" VALUE=\"cram-md5\"%s>cram-md5 "
           "<INPUT TYPE=\"checkbox\" NAME=\"auth\" VALUE=\"plain\"%s>plain</TD></TR>\n",
           login ? " CHECKED" : "", md5 ? " CHECKED" : "", plain ? " CHECKED" : "");
    tail();
}

// Checks all twelve numbers and the AUTH methods before the directory is touched, so a refused
// value leaves the stored settings as they were. An empty number field is stored as its default.
void do_services()
{
    u_long n[12];
    for (size_t i = 0; i < 12; i++) {
        std::string s = v(i + 1);
        if (s.empty())
            s = services_fields[i].deflt;
        // The first two rows are the ports and stop at 65535; the others share one wide limit. A
        // new port row further down would need this test changed.
        long max = i < 2 ? 65535 : 999999999;
        if (!input_check_limit(ST, services_fields[i].min, max, s, services_fields[i].label))
            return;
        // The conversion comes after the check because strtoul reports no error here: text such as
        // "abc" would simply become 0.
        n[i] = strtoul(s.c_str(), nullptr, 10);
    }
    std::string methods;
    // Browsers send only ticked boxes, so these follow the twelve numbers without gaps, from field
    // 13. The loop ends at the first field that is not a filled "auth". With login and plain
    // ticked, fields 13 and 14 give "login,plain"; with none ticked, methods stays empty and is
    // stored so.
    for (size_t i = 13; i <= 15; i++) {
        if (data[i].name != "auth" || v(i).empty())
            break;
        // The posted value goes into the stored string, so only the three words the page offers
        // are let through.
        if (v(i) != "login" && v(i) != "cram-md5" && v(i) != "plain") {
            mg_error_checkout(ST, "認証方法", "の入力エラーです。");
            return;
        }
        methods += (methods.empty() ? "" : ",") + v(i);
    }
    if (!dir_ok())
        return;
    if (zad_smtp_servicesconf_modify2(n[0], n[3], n[4], methods.data(), n[5], n[6], n[7], n[8],
                                      n[9], n[10], n[11], n[1], n[2]) != ZAD_OK) {
        LOG5(110, "ZADERR smtp servicesconf modify error : %s", admin.c_str());
        mg_error_output(ST, "基本設定１編集エラー。");
        return;
    }
    LOG5(100, "smtp services modify : %s", admin.c_str());
    result("services");
}

/* ---- service settings 2 ---- */

std::string postmaster()
{
    char domain[256] = "";
    zad_domain_search_default(domain);
    return std::string("postmaster@") + domain;
}

void page_services_cont()
{
    if (!dir_ok())
        return;
    u_long rcv = 0, snd = 0, hop = 0, etrn = 0, greet = 0, bits = 0;
    char list[512] = "";
    if (zad_smtp_servicesconf_cont_search(&rcv, &snd, &hop, &etrn, &greet, &bits, list) != ZAD_OK) {
        // Zeros shown here would be stored by the next save.
        LOG5(112, "ZADERR smtp services_cont search error : %s", admin.c_str());
        mg_error_output(ST, "基本設定２検索エラー。");
        return;
    }
    head("基本設定２詳細", "../03smtp/smtp_services_cont_help.html", "services_cont_modify",
         "基本設定２編集");
    number("受信最大RCPT数", "rcvmaxrcpt", rcv);
    number("送信最大RCPT数", "sndmaxrcpt", snd);
    number("最大ホップ数", "maxhop", hop);
    // Neither option is marked as selected, so the browser preselects the first; the current state
    // is therefore listed first. Only 1 counts as on, and another stored number shows as off.
    auto onoff = [](const char *label, const char *name, u_long x) {
        printf("<TR><TD>%s</TD><TD><SELECT NAME=\"%s\">\n%s</SELECT></TD></TR>\n", label, name,
               x == 1 ? "<OPTION VALUE=\"on\">on\n<OPTION VALUE=\"off\">off\n"
                      : "<OPTION VALUE=\"off\">off\n<OPTION VALUE=\"on\">on\n");
    };
    onoff("ETRNコマンド使用", "etrn", etrn);
    onoff("GREETメッセージ", "greethost", greet);
    // The three boxes are the bits 1 (pp), 2 (host) and 4 (smtp) of one number: a stored 5 ticks
    // pp and smtp. do_services_cont depends on their order here, since it looks for each at the
    // positions it can take.
    printf("<TR><TD>受信ヘッダのカスタマイズ</TD><TD>"
           "<INPUT TYPE=\"checkbox\" NAME=\"rcvhead\" VALUE=\"pp\"%s>pp "
           "<INPUT TYPE=\"checkbox\" NAME=\"rcvhead\" VALUE=\"host\"%s>host "
           "<INPUT TYPE=\"checkbox\" NAME=\"rcvhead\" VALUE=\"smtp\"%s>smtp</TD></TR>\n",
           bits & 1 ? " CHECKED" : "", bits & 2 ? " CHECKED" : "", bits & 4 ? " CHECKED" : "");
    std::string shown = list[0] ? std::string(list) : postmaster();
    printf("<TR><TD>エラーメール送信者リスト</TD><TD><TEXTAREA NAME=\"errormail\" COLS=40 ROWS=4>%s</TEXTAREA></TD></TR>\n",
           h(shown).c_str());
    tail();
}

// Anything but exactly "on", an empty value included, is stored as 0.
u_long onoff_value(const std::string &s) { return s == "on" ? 1 : 0; }

void do_services_cont()
{
    // Only an empty field gets the default; a typed 0 passes the range check below and is stored
    // as 0.
    std::string rcv = v(1).empty() ? "500" : v(1), snd = v(2).empty() ? "100" : v(2),
                hop = v(3).empty() ? "25" : v(3);
    const std::string *list = nullptr;
    // Up to three rcvhead boxes come before the list, and unticked ones are not sent, so the list
    // lies anywhere from field 6 (none ticked) to field 9 (all ticked) and is found by name.
    for (size_t i = 6; i <= 9; i++)
        if (data[i].name == "errormail") {
            list = &data[i].value;
            break;
        }
    u_long bits = 0;
    // A ticked box can only move forward past unticked ones: pp is always field 6, host is 6 or 7,
    // smtp is 6, 7 or 8. With host and smtp ticked, field 6 is host and field 7 is smtp, giving 2
    // + 4 = 6.
    if (v(6) == "pp")
        bits |= 1;
    if (v(6) == "host" || v(7) == "host")
        bits |= 2;
    if (v(6) == "smtp" || v(7) == "smtp" || v(8) == "smtp")
        bits |= 4;
    std::string errs = list ? *list : std::string();
    // 511 bytes plus the final null byte just fill the 512-byte buffer into which
    // page_services_cont reads the list back.
    if (!input_check_limit(ST, 0, 999999999, rcv, "受信最大RCPT数") ||
        !input_check_limit(ST, 0, 999999999, snd, "送信最大RCPT数") ||
        !input_check_limit(ST, 0, 999999999, hop, "最大ホップ数") ||
        !input_string_length(ST, 0, 511, errs, "エラーメール送信者リスト"))
        return;
    // Line ends separate the entries and are allowed; other control characters, tab included, are
    // refused. The unsigned type matters: with a signed char, bytes from 0x80 up would be negative
    // and fail the test as if they were control characters.
    for (unsigned char c : errs)
        if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7F) {
            mg_error_checkout(ST, "エラーメール送信者リスト", "の入力エラーです。");
            return;
        }
    if (!dir_ok())
        return;
    // Filled in only after the checks, so an emptied box brings back the postmaster address
    // instead of storing an empty list.
    if (errs.empty())
        errs = postmaster();
    mg_lines_normalise(errs);
    if (zad_smtp_servicesconf_cont_modify(strtoul(rcv.c_str(), nullptr, 10), strtoul(snd.c_str(), nullptr, 10),
                                          strtoul(hop.c_str(), nullptr, 10), onoff_value(v(4)),
                                          onoff_value(v(5)), bits, errs.data()) != ZAD_OK) {
        LOG5(112, "ZADERR smtp servicesconf cont modify error : %s", admin.c_str());
        mg_error_output(ST, "基本設定２編集エラー。");
        return;
    }
    LOG5(101, "smtp services_cont modify : %s", admin.c_str());
    result("services_cont");
}

/* ---- security ---- */

/* One whole list: the library gives it in pages of 512 characters. */
void page_security()
{
    if (!dir_ok())
        return;
    std::string rbl, ip, net, dom;
    bool ok = true;
    {
        std::string lr, li, ln, ld;
        // All four lists advance together, one page a round. The first round passes null as the
        // start; later ones pass the last line received of each list, from where the library goes
        // on. The loop ends when more is not 1, and the round limit keeps it finite if that never
        // happens.
        for (int round = 0; round < 10000; round++) {
            std::vector<char> b1(ZAD_SECURITY_PAGE), b2(ZAD_SECURITY_PAGE),
                b3(ZAD_SECURITY_NET_PAGE), b4(ZAD_SECURITY_PAGE);
            u_long more = 0;
            if (zad_smtp_securityconf_search(b1.data(), round ? lr.data() : nullptr, b2.data(),
                                             round ? li.data() : nullptr, b3.data(),
                                             round ? ln.data() : nullptr, b4.data(),
                                             round ? ld.data() : nullptr, &more) != ZAD_OK) {
                ok = false;
                break;
            }
            // Joins one page to the list and remembers its last line as the next start: after
            // "a\nb" the start is "b", and a following "c" makes the list "a\nb\nc". An empty page
            // changes neither, so a list that ends before the others keeps its start while they go
            // on.
            auto take = [](std::string &all, std::string &last, const char *page) {
                if (*page) {
                    if (!all.empty())
                        all += '\n';
                    all += page;
                    std::string_view p = page;
                    size_t nl = p.rfind('\n');
                    last = std::string(nl == std::string_view::npos ? p : p.substr(nl + 1));
                }
            };
            take(rbl, lr, b1.data());
            take(ip, li, b2.data());
            take(net, ln, b3.data());
            take(dom, ld, b4.data());
            if (more != 1)
                break;
        }
    }
    head("セキュリティ", "../03smtp/smtp_security_help.html", "security_modify", "セキュリティ詳細");
    printf("<TR><TD COLSPAN=2><B>SPAMメール対策</B></TD></TR>\n");
    printf("<TR><TD>%s</TD><TD><TEXTAREA NAME=\"rbl\" COLS=35 ROWS=4>%s</TEXTAREA></TD></TR>\n",
           ok ? "使用するブラックリスト" : "ブラックリスト", h(rbl).c_str());
    printf("<TR><TD>ブラックリストの除外ネットワーク</TD><TD><TEXTAREA NAME=\"%s\" COLS=35 ROWS=4>%s</TEXTAREA></TD></TR>\n",
           ok ? "ip" : "t_ip", h(ip).c_str());
    printf("<TR><TD COLSPAN=2><B>不正中継の禁止</B></TD></TR>\n");
    printf("<TR><TD>中継を許可する中継元ネットワーク</TD><TD><TEXTAREA NAME=\"t_net\" COLS=35 ROWS=4>%s</TEXTAREA></TD></TR>\n"
           "<TR><TD>中継を許可する中継先ドメイン名</TD><TD><TEXTAREA NAME=\"t_domain\" COLS=35 ROWS=4>%s</TEXTAREA></TD></TR>\n",
           h(net).c_str(), h(dom).c_str());
    printf("<TR><TD COLSPAN=2>※<B>複数指定の場合『<FONT COLOR=\"red\">改行</FONT>』して登録して下さい。</B></TD></TR>\n");
    tail("add");
}

void do_security()
{
    // Taken by position, in the order of the four boxes on the page. These are copies, because the
    // lines are normalised in place further down.
    std::string rbl = v(1), ip = v(2), net = v(3), dom = v(4);
    // The length check has a least length of 1, so it is skipped for an empty list. Empty is
    // allowed for all four and is how a list is cleared.
    if (!rbl.empty() && !input_string_length(ST, 1, 511, rbl, "ブラックリスト"))
        return;
    if (!input_ascii_check(ST, rbl, "ブラックリスト"))
        return;
    if (!ip.empty() && (!input_string_length(ST, 1, 511, ip, "ブラックリストの除外ネットワーク") ||
                        !input_ip_check(ip, "ブラックリストの除外ネットワーク", 511, 511)))
        return;
    // The relay networks may be far longer than the other three lists, which stop at 511 bytes.
    if (!net.empty() && (!input_string_length(ST, 1, 204799, net, "中継を許可する中継元ネットワーク") ||
                         !input_ip_check(net, "中継を許可する中継元ネットワーク", 204799, 511)))
        return;
    if (!dom.empty() && (!input_string_length(ST, 1, 511, dom, "中継を許可する中継先ドメイン名") ||
                         !input_ascii_check(ST, dom, "中継を許可する中継先ドメイン名")))
        return;
    // Goes over pointers so that the four strings themselves are changed, not copies. It follows
    // the checks, which thus see the text as it was posted.
    for (std::string *s : {&rbl, &ip, &net, &dom})
        mg_lines_normalise(*s);
    if (!dir_ok())
        return;
    if (zad_smtp_securityconf_modify(rbl.data(), ip.data(), net.data(), dom.data(), 0) != ZAD_OK) {
        LOG5(113, "ZADERR smtp securityconf modify error : %s", admin.c_str());
        mg_error_output(ST, "セキュリティ情報編集エラー。");
        return;
    }
    LOG5(102, "smtp security modify : %s", admin.c_str());
    result("security");
}

/* ---- retry queue ---- */

void page_queue()
{
    if (!dir_ok())
        return;
    u_long tout = 0, inter = 0;
    char active[512] = "";
    if (zad_smtp_queueconf_search(&tout, &inter, active) != ZAD_OK) {
        LOG5(115, "ZADERR smtp queueconf search error : %s", admin.c_str());
        mg_error_output(ST, "再送設定検索エラー。");
        return;
    }
    std::string windows = active;
    // The windows may be stored one to a line, but a single-line text field needs them on one
    // line; the comma is also the separator input_move_check expects.
    for (char &c : windows)
        if (c == '\n')
            c = ',';
    if (windows.empty())
        windows = "0:00-24:00";
    head("再送設定詳細", "../03smtp/smtp_queue_help.html", "queue_modify", "再送設定編集");
    // A stored 0 counts as unset and shows 5 days or 60 minutes, the same values do_queue stores
    // for an empty field. do_queue refuses 0, so without this the page as shown could not be
    // saved.
    number("再送タイムアウト", "t_out", tout ? tout : 5, "（日）");
    number("再送間隔", "inter", inter ? inter : 60, "（分）");
    printf("<TR><TD>再送処理時間帯</TD><TD><INPUT TYPE=\"text\" NAME=\"move\" SIZE=40 VALUE=\"%s\"></TD></TR>\n",
           h(windows).c_str());
    tail();
}

/* The page of a bad retry window. */
void window_error(int n, const char *fmt)
{
    char msg[512];
    snprintf(msg, sizeof msg, fmt, n);
    printf("content-type: text/html; charset=euc-jp\n\n<html><head><title>サブメニュー</title></head>\n"
           "<body bgcolor=\"#FFFFFF\">\n<br>\n<br>\n<font size=\"5\"><b>\n%s<br>\n"
           "0:00〜24:00-0:00〜24:00の間で指定して下さい。(例 13:00-15:00)<br>\n"
           "複数登録の場合はカンマで区切って登録して下さい。\n</b></font>\n</body></html>\n",
           msg);
    fflush(stdout);
}

// True for an empty string as well, so callers that need digits to be present must test the length
// themselves.
bool digits(std::string_view s)
{
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}
// Callers first limit the text to two digits, so atoi cannot overflow. Empty text gives 0, which
// lets an hour be left out.
int value(std::string_view s) { return s.empty() ? 0 : atoi(std::string(s).c_str()); }

/* input_move_check: the windows "h:mm-h:mm", comma-separated. */
bool input_move_check(const std::string &text)
{
    if (text.size() > 511) {
        mg_error_checkout(ST, "再送処理時間帯", "の入力エラーです。");
        return false;
    }
    std::string_view t = text;
    size_t pos = 0;
    for (int n = 1;; n++) {
        // The searches run over the whole remaining text, so a missing mark may be found in a
        // later place; the length tests then catch it. In "13-15:00" the first colon is at 5, and
        // the hour "13-15" is too long. A trailing comma starts one more window, which fails here
        // for want of a colon.
        size_t c1 = t.find(':', pos);
        if (c1 == std::string_view::npos)
            return window_error(n, "%d個目の定時配送時間の入力エラー4です。"), false;
        std::string_view sh = t.substr(pos, c1 - pos);
        if (sh.size() > 2)
            return window_error(n, "%d個目の定時配送時間の入力エラー2です。"), false;
        if (!digits(sh))
            return window_error(n, "%d個目の定時配送時間(時)の入力エラー1です。"), false;
        if (value(sh) > 24)
            return window_error(n, "%d個目の定時配送時間の数値範囲エラー3です。"), false;
        size_t dash = t.find('-', c1 + 1);
        if (dash == std::string_view::npos)
            return window_error(n, "%d個目の定時配送時間の入力エラー(分)4です。"), false;
        std::string_view sm = t.substr(c1 + 1, dash - c1 - 1);
        if (sm.size() != 2)
            return window_error(n, "%d個目の定時配送時間の入力エラー(分)2です。"), false;
        if (!digits(sm))
            return window_error(n, "%d個目の定時配送時間(分)の入力エラー1です。"), false;
        if (value(sm) > 59)
            return window_error(n, "%d個目の定時配送時間の数値範囲エラー(分)3です。"), false;
        size_t c2 = t.find(':', dash + 1);
        if (c2 == std::string_view::npos)
            return window_error(n, "%d個目の定時配送時間の入力エラーです（2-4）。"), false;
        std::string_view eh = t.substr(dash + 1, c2 - dash - 1);
        if (eh.size() > 2)
            return window_error(n, "%d個目の定時配送時間の入力エラーです（2-2）。"), false;
        if (!digits(eh))
            return window_error(n, "%d個目の定時配送時間(時)の入力エラーです（2-1）。"), false;
        if (value(eh) > 24)
            return window_error(n, "%d個目の定時配送時間の数値範囲エラーです（2-3）。"), false;
        size_t comma = t.find(',', c2 + 1);
        // A comma means another window follows: the minutes end at it and the loop goes on behind
        // it. Without one, the minutes run to the end of the text and this window is the last.
        if (comma != std::string_view::npos) {
            std::string_view em = t.substr(c2 + 1, comma - c2 - 1);
            if (em.size() != 2)
                return window_error(n, "%d個目の定時配送時間(分)の入力エラーです（4-1）。"), false;
            if (!digits(em))
                return window_error(n, "%d個目の定時配送時間(1分)の入力エラーです（4-2）。"), false;
            if (value(em) > 59)
                return window_error(n, "%d個目の定時配送時間(3分)の入力エラーです（4-3）。"), false;
            pos = comma + 1;
            continue;
        }
        std::string_view em = t.substr(c2 + 1);
        if (em.size() != 2)
            return window_error(n, "%d個目の定時配送時間(4分)の入力エラーです（4-4）。"), false;
        if (!digits(em))
            return window_error(n, "%d個目の定時配送時間(5分)の入力エラーです（4-5）。"), false;
        if (value(em) > 59)
            return window_error(n, "%d個目の定時配送時間(7分)の入力エラーです（4-7）。"), false;
        return true;
    }
}

// The checks are chained with ||, so the first failure ends the save and no later check can add a
// second error page. The defaults for empty fields go through the same checks as typed values.
void do_queue()
{
    std::string tout = v(1).empty() ? "5" : v(1), inter = v(2).empty() ? "60" : v(2),
                windows = v(3).empty() ? "0:00-24:00" : v(3);
    if (!input_check_limit(ST, 1, 999999999, tout, "タイムアウト") ||
        !input_check_limit(ST, 1, 999999999, inter, "インターバル") || !input_move_check(windows))
        return;
    if (!dir_ok())
        return;
    if (zad_smtp_queueconf_modify(strtoul(tout.c_str(), nullptr, 10), strtoul(inter.c_str(), nullptr, 10),
                                  windows.data()) != ZAD_OK) {
        LOG5(114, "ZADERR smtp queueconf modify error : %s", admin.c_str());
        mg_error_output(ST, "配送設定編集エラー。");
        return;
    }
    LOG5(103, "smtp queue modify : %s", admin.c_str());
    result("queue");
}

} // namespace

// Handles one request: administrator and directory checks, then the form, then the token, then one
// page or save chosen by the action. Each step that fails has sent its answer already, so main
// only flushes and ends.
int main()
{
    admin = mg_service_admin();
    svclog_init_nr(7, &g_svclogh, 0);
    if (!mg_sysadm_only(ST) || !dir_ok()) {
        fflush(stdout);
        return 0;
    }
    if (!mg_service_form(spec, ST, true, data, token)) {
        fflush(stdout);
        return 0;
    }
    // A reference into data, so data must not be resized or refilled while the action is still in
    // use.
    const std::string &action = v(0);
    // The actions that store something. A new save has to be added here as well as to the chain
    // below, or it would run without the token check.
    bool change = action == "services_modify" || action == "services_cont_modify" ||
                  action == "security_modify" || action == "queue_modify";
    if (change && !mg_service_token_ok(ST, token, action.c_str())) {
        fflush(stdout);
        return 0;
    }
    if (action == "services")
        page_services();
    else if (action == "services_modify")
        do_services();
    else if (action == "services_cont")
        page_services_cont();
    else if (action == "services_cont_modify")
        do_services_cont();
    else if (action == "security")
        page_security();
    else if (action == "security_modify")
        do_security();
    else if (action == "queue")
        page_queue();
    else if (action == "queue_modify")
        do_queue();
    else
        mg_error_output(ST, "処理動作が指示されていません。");
    fflush(stdout);
    return 0;
}
