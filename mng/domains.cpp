/*
 * domains.cpp - console-domains: the system administrators' console program
 * for the mail domains (list, add, edit, deletion request).  cgi-runnerd
 * starts it as console-domains.cgi; one run reads the named form, performs
 * one action and prints one EUC-JP page.  Adding a domain writes its
 * directory entries, prepares its folders on every storage server through
 * mgcon_ssh_mkdomain and makes its postmaster.  A deletion marks the domain
 * and starts the background job: this program again, started under the
 * name domain-purge (domain_purge.cpp).  Every change needs the action
 * token of the administrator (mgframe).  Logs on channel 7, 808-899.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "domains.h"

#include "dirlink.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The form values of one request. domains_main() fills this one object before it chooses the
// action, and the pages and checks read it directly instead of taking parameters. A field the
// browser did not send stays an empty string, which is what the presence checks in input_check()
// look for.
struct domain_form {
    std::string action, domain, recvdn, stsvrlist, stsvr, ldapcon, ldap_ip, ldap_port, ldap_ssl,
        ldap_binddn, ldap_bindpw, ldap_basedn, token;
} f;

const char *const self = "console-domains.cgi";

// Where a value sits in a script string inside an HTML attribute, js() goes first and h() around
// it, because the browser undoes the HTML layer before it runs the script. Swapping the two would
// break the quoting.
std::string h(std::string_view s) { return mg_html(s); }
std::string js(std::string_view s) { return mg_js(s); }

/* The error panel; the request then fails. */
bool refuse(const char *msg)
{
    // The constant false lets a caller write "return refuse(...)". The false travels up to
    // domains_main(), which turns it into exit status 255.
    print_err(msg, true);
    return false;
}

// num is the caller's own log number, so the log tells which page or action found the directory
// down although the text is the same.
bool ldap_down(int num)
{
    DOM_LOG(5, num, "zad_conf_init failed");
    return refuse(mg_text_ldap_down);
}

// An empty crumb means the list page itself: the heading is then plain text and there is no back
// link. With a crumb, the heading links back to the list, which is this program without an action.
void head(const char *title, const char *crumb, const char *help)
{
    std::string left = crumb[0] ? std::string("<A HREF=\"") + self + "\">ドメイン情報</A> &gt; " + crumb
                                : std::string("ドメイン情報");
    std::string right = crumb[0] ? std::string("<A HREF=\"") + self + "\">[戻る]</A> " : std::string();
    right += std::string("<A HREF=\"") + help + "\" TARGET=\"help\">[ヘルプ]</A>";
    mg_named_head(title, left, right);
}

/* The domains as the console walks them: every settings entry, with its
 * status and the first page of its storage servers. */
struct listed {
    std::string name, stsvr;
    // Either a set of bits or the marker ZAD_DOMAIN_NOSTATUS. default_domain() and page_list()
    // rule the marker out, since a bit test on it would say nothing about the domain.
    unsigned long status;
};

// Appends to out. ZAD_LDAPERR is the one result reported as failure, and what was found before it
// stays in out; another code that is not ZAD_OK, or an empty name, simply ends the walk.
bool walk_domains(std::vector<listed> &out)
{
    char dom[256], last[256], stsvr[1024];
    unsigned long status = 0, more = 0;
    unsigned long rc = zad_domain_stsvr_first_mng(dom, nullptr, stsvr, &status, &more);
    if (rc == ZAD_LDAPERR)
        return false;
    while (rc == ZAD_OK && dom[0]) {
        out.push_back({dom, stsvr, status});
        // The walk has no cursor: the next call finds its place by the name just handled. That
        // name must be copied first, because dom is also the buffer the call writes the next name
        // to.
        snprintf(last, sizeof last, "%s", dom);
        rc = zad_domain_stsvr_next_mng(last, dom, nullptr, stsvr, &status, &more);
    }
    return rc != ZAD_LDAPERR;
}

/* The default domain of the console: the first one with the default bit
 * that is not being deleted ("" when there is none). */
bool default_domain(std::string &out)
{
    // Two results must be kept apart: false means the directory could not be read, while true with
    // an empty out means that no domain qualifies. do_add() and do_change() make their domain the
    // default in the second case, so a failure must not look like it.
    std::vector<listed> all;
    out.clear();
    if (!walk_domains(all))
        return false;
    for (const auto &d : all)
        if ((d.status & ZAD_DOMAIN_DEFAULT) && !(d.status & ZAD_DOMAIN_DELETING) &&
            d.status != ZAD_DOMAIN_NOSTATUS) {
            out = d.name;
            break;
        }
    return true;
}

/* Starts domain-purge for the domain: nice 19, its own session, no shell,
 * not waited for.  false (errno set) when it could not be started. */
bool start_job(const std::string &domain)
{
    std::string prog = vm_path("/opt/valmora/mail/mgcon/bin/domain-purge");
    int pfd[2];
    // This pipe reports whether the exec worked. Its ends are close-on-exec, so a successful
    // execve closes the job's write end and the reader sees end of file; a failed one leaves the
    // job able to send its errno.
    if (pipe2(pfd, O_CLOEXEC) != 0)
        return false;
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        // close() may change errno, and the caller logs it with %m, so the value from fork() is
        // kept over the two calls.
        int e = errno;
        close(pfd[0]);
        close(pfd[1]);
        errno = e;
        return false;
    }
    if (pid == 0) {
        close(pfd[0]);
        // The middle process leaves at once, so the request can reap it without waiting for the
        // job. The job itself is then no longer a child of the request and leaves no zombie to it.
        if (fork() != 0)
            _exit(0);
        setsid();
        // A failure to lower the priority is tolerated: the job then runs at the priority it
        // inherited.
        if (nice(19) == -1 && errno != 0) {
        }
        int null = open("/dev/null", O_RDWR);
        // The job must let go of the request's output. Otherwise its messages would land in the
        // page, and the web side could wait for the end of the output for as long as the job runs.
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        // The domain is one argument of its own and no shell reads it, so it needs no quoting.
        const char *argv[] = {prog.c_str(), domain.c_str(), nullptr};
        // The job gets a fresh environment of two entries instead of the request's CGI variables.
        // VALMORA_ROOT hands on the root in use here, so that both processes work on the same
        // tree.
        std::string root = std::string("VALMORA_ROOT=") + vm_root();
        const char *envp[] = {"PATH=/usr/bin:/bin", root.c_str(), nullptr};
        execve(prog.c_str(), const_cast<char **>(argv), const_cast<char **>(envp));
        // Reached only when execve failed, as a successful one does not return. The errno goes
        // through the pipe and becomes the errno of start_job() in the request.
        int e = errno;
        if (write(pfd[1], &e, sizeof e) < 0) {
        }
        _exit(127);
    }
    // The parent has to drop its own write end before it reads. While that end is open, the read
    // below would never see end of file, and a successful start would hang the request.
    close(pfd[1]);
    int st;
    // Reaps the middle process, not the job. A signal may interrupt the wait, which is then
    // repeated.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    // Blocks until the exec is decided. A return of 0 is end of file, so no error was sent; a
    // positive count means that e now holds the job's errno.
    while ((n = read(pfd[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(pfd[0]);
    if (n > 0) {
        errno = e;
        return false;
    }
    return true;
}

/* ---- pages ---- */

/* The receivers and deliverers read the domains at their start: a new
 * domain takes mail once they are started again, and the add says so. */
const char *const text_added = "ドメイン <b>%s</b> を追加しました。<BR>"
                               "ドメイン追加はSMTPサーバの再起動で有効となります。";

/* The list; added, when given, names the domain just added. */
bool page_list(const std::string &added = {})
{
    // Without an added name this is the plain list. do_add() passes the new domain to get the
    // notice above the table, while do_change() and do_delete() end in the plain form.
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(812);
    std::vector<listed> all;
    head("ドメイン情報", "", "domain_help.html");
    if (!added.empty())
        mg_result_panel(text_added, added);
    // The buttons of the table lie outside the forms and work through these functions. func1 asks
    // for confirmation and posts F1; func2 fills F2 and posts it; func3 posts F2 as it stands,
    // with an empty action, which shows the list again and so refreshes the state of a deletion.
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
           "function func1(action, domain) {\n"
           "  if (confirm(\"ドメイン名(\" + domain + \")を本当に削除してもよろしいでしょうか？\\n配下のユーザ、エイリアス、"
           "メーリングリストの情報は全て削除されます。\\nご注意ください。また、ドメイン削除はSMTPサーバの再起動で有効となります。\")) {\n"
           "    document.F1.action.value = action; document.F1.domain.value = domain; document.F1.submit();\n  }\n}\n"
           "function func2(action, domain) {\n"
           "  document.F2.action.value = action; document.F2.domain.value = domain; document.F2.submit();\n}\n"
           "function func3() { document.F2.submit(); }\n//-->\n</SCRIPT>\n");
    printf("<TABLE BGCOLOR=\"#CCCCCC\" BORDER=1 CELLSPACING=1 CELLPADDING=2>\n"
           "<TR BGCOLOR=\"#000080\"><TD COLSPAN=5><FONT COLOR=\"#FFFFFF\">■ <B>ドメイン一覧</B></FONT></TD></TR>\n"
           "<TR><TH COLSPAN=2>操作</TH><TH>状態</TH><TH>ドメイン名</TH><TH>格納サーバ</TH></TR>\n"
           "<TR><TD COLSPAN=5><INPUT TYPE=\"button\" VALUE=\"追加\" onClick=\"func2('d_new', '')\"></TD></TR>\n");
    walk_domains(all);
    bool first = true;
    for (const auto &d : all) {
        // The log numbers tell the first domain (813, with 814 for its servers) from the later
        // ones (815 and 816).
        DOM_LOG(41, first ? 813 : 815, "find domain=%s", d.name.c_str());
        bool deleting = d.status != ZAD_DOMAIN_NOSTATUS && (d.status & ZAD_DOMAIN_DELETING);
        printf("<TR>");
        if (deleting) {
            printf("<TD COLSPAN=2><INPUT TYPE=\"button\" VALUE=\"更新\" onClick=\"func3()\"></TD>");
            // Every showing restarts the job of a marked domain; a second
            // job ends at the lock.
            if (!start_job(d.name))
                DOM_LOG(5, 999, "system(%s): %m", "domain-purge");
        } else {
            printf("<TD><INPUT TYPE=\"button\" VALUE=\"編集\" onClick=\"func2('d_edit', '%s')\"></TD>"
                   "<TD><INPUT TYPE=\"button\" VALUE=\"削除\" onClick=\"func1('delete', '%s')\"></TD>",
                   h(js(d.name)).c_str(), h(js(d.name)).c_str());
        }
        const char *label, *colour;
        // The order of the tests decides when several bits are set: deletion wins over
        // maintenance, and maintenance over the default bit. A status of 0 is an ordinary domain
        // in service; whatever fits none of the tests is shown as unknown.
        if (deleting) {
            label = "削除中", colour = "#ffaa77";
        } else if (d.status != ZAD_DOMAIN_NOSTATUS && (d.status & ZAD_DOMAIN_MAINT)) {
            label = "保守中", colour = first ? "#aa00ff" : "#aaccff";
        } else if (d.status == 0 || (d.status != ZAD_DOMAIN_NOSTATUS && (d.status & ZAD_DOMAIN_DEFAULT))) {
            label = "運用中", colour = "#99ffaa";
        } else {
            label = "不明", colour = "#ff7777";
        }
        printf("<TD BGCOLOR=\"%s\">%s</TD><TD>", colour, label);
        // A domain being deleted is shown as plain text, without the link to its own console. In
        // the link, the name is encoded for the URL first and for the HTML attribute second.
        if (deleting)
            printf("%s", h(d.name).c_str());
        else
            printf("<A HREF=\"domain/console-home.cgi?action=main&domain_name=%s\" TARGET=\"_blank\">%s</A>",
                   h(mg_url(d.name)).c_str(), h(d.name).c_str());
        printf("</TD><TD>");
        // Splits the stored text at its newlines. For "a\nb", the first pass finds the newline at
        // 1, prints "a" and moves pos to 2; the second finds none, prints "b" and sets pos to the
        // size 3, which ends the loop. An empty text prints nothing.
        size_t pos = 0;
        while (pos < d.stsvr.size()) {
            size_t lf = d.stsvr.find('\n', pos);
            std::string s = d.stsvr.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
            DOM_LOG(41, first ? 814 : 816, "  find stsvr=%s", s.c_str());
            printf("%s<br>", h(s).c_str());
            pos = lf == std::string::npos ? d.stsvr.size() : lf + 1;
        }
        printf("</TD></TR>\n");
        first = false;
    }
    printf("</TABLE>\n");
    // The two hidden forms the script functions fill. They are needed even when the table is
    // empty, because the add button posts through F2. Both carry the token, without which
    // token_ok() would refuse the deletion that F1 posts.
    for (const char *form : {"F1", "F2"}) {
        printf("<FORM NAME=\"%s\" METHOD=\"POST\" ACTION=\"%s\">\n", form, self);
        mg_hidden("action", "");
        mg_hidden("domain", "");
        printf("%s\n</FORM>\n", mg_token_field().c_str());
    }
    return true;
}

// The selection is only a help for typing: its button copies a name to the text area. What the
// checks and changes read is the text area, stsvr; stsvrlist is merely logged.
void stsvr_rows(const std::string &stored)
{
    std::vector<std::string> all;
    mg_all_stsvrs(all);   // a failed search leaves the list empty
    printf("<TR><TD>格納サーバ</TD><TD><SELECT NAME=\"stsvrlist\">\n");
    for (const auto &s : all)
        printf("<OPTION VALUE=\"%s\">%s\n", h(s).c_str(), h(s).c_str());
    printf("</SELECT>\n<INPUT TYPE=\"button\" VALUE=\"↓追加\" onClick=\"stsvradd()\">\n"
           "<INPUT TYPE=\"reset\" VALUE=\"リセット\"><BR>\n"
           "<TEXTAREA NAME=\"stsvr\" COLS=40 ROWS=4>%s</TEXTAREA></TD></TR>\n",
           h(stored).c_str());
}

// The script addresses document.F1 and its fields stsvrlist and stsvr by name, so a page that uses
// it must name its form F1 and include stsvr_rows(). A name is refused as a duplicate only when a
// whole line equals it.
void form_script()
{
    printf("<SCRIPT LANGUAGE=\"JavaScript\">\n<!--\n"
           "function stsvradd() {\n"
           "  var f = document.F1; var name = f.stsvrlist.value;\n"
           "  if (name == '') return;\n"
           "  var lines = f.stsvr.value.split(/\\r?\\n/);\n"
           "  for (var i = 0; i < lines.length; i++)\n"
           "    if (lines[i] == name) { alert(name + \" は既に追加されています\"); return; }\n"
           "  f.stsvr.value = f.stsvr.value == '' ? name : f.stsvr.value + \"\\n\" + name;\n}\n"
           "//-->\n</SCRIPT>\n");
}

// What link_rows() shows of an external directory. The defaults give the blank form: not in use,
// the usual LDAP port 389, no SSL. The password has no field here; has_pw says only that one is
// stored.
struct link_values {
    std::string ip, binddn, basedn;
    int port = 389, ssl = 0;
    bool has_pw = false, present = false;
};

// A stored password is not sent to the browser: the field holds eight asterisks in its place.
// do_change() compares with exactly this text to recognise an untouched field, so the two must be
// changed together.
void link_rows(const link_values &l)
{
    printf("<TR><TD>外部LDAPサーバ</TD><TD><INPUT TYPE=\"checkbox\" NAME=\"ldapcon\" VALUE=\"use\"%s>"
           "使用（以下の設定が必須になります）</TD></TR>\n",
           l.present ? " CHECKED" : "");
    printf("<TR><TD>　IPアドレス</TD><TD><INPUT TYPE=\"text\" NAME=\"ldap_ip\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>　LDAPポート</TD><TD><INPUT TYPE=\"text\" NAME=\"ldap_port\" SIZE=10 VALUE=\"%d\"></TD></TR>\n"
           "<TR><TD>　SSL使用の有無</TD><TD><SELECT NAME=\"ldap_ssl\"><OPTION VALUE=\"0\"%s>未使用"
           "<OPTION VALUE=\"1\"%s>使用</SELECT></TD></TR>\n"
           "<TR><TD>　bindDN</TD><TD><INPUT TYPE=\"text\" NAME=\"ldap_binddn\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>　bindパスワード</TD><TD><INPUT TYPE=\"password\" NAME=\"ldap_bindpw\" SIZE=50 VALUE=\"%s\"></TD></TR>\n"
           "<TR><TD>　baseDN</TD><TD><INPUT TYPE=\"text\" NAME=\"ldap_basedn\" SIZE=50 VALUE=\"%s\"></TD></TR>\n",
           h(l.ip).c_str(), l.port, l.ssl == 1 ? "" : " SELECTED", l.ssl == 1 ? " SELECTED" : "",
           h(l.binddn).c_str(), l.has_pw ? "********" : "", h(l.basedn).c_str());
    printf("<TR><TD COLSPAN=2>※ 複数指定の場合『<FONT COLOR=\"#FF0000\">改行</FONT>』して登録して下さい。</TD></TR>\n");
}

bool page_add()
{
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(818);
    head("追加", "追加", "domainadd_help.html");
    form_script();
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">\n", self);
    mg_hidden("action", "radd");
    // The name is posted as add_rdomain here and as domain by the edit page; domains_main() stores
    // both in f.domain, so the same checks serve both.
    printf("%s\n<TABLE BGCOLOR=\"#CCCCCC\" BORDER=1 CELLSPACING=1 CELLPADDING=2>\n"
           "<TR BGCOLOR=\"#000080\"><TD COLSPAN=2><FONT COLOR=\"#FFFFFF\">■ <B>ドメイン追加</B></FONT></TD></TR>\n"
           "<TR><TD>ドメイン名</TD><TD><INPUT TYPE=\"text\" NAME=\"add_rdomain\" SIZE=50></TD></TR>\n"
           "<TR><TD>対応ドメイン名</TD><TD><TEXTAREA NAME=\"recvdn\" COLS=40 ROWS=4></TEXTAREA></TD></TR>\n",
           mg_token_field().c_str());
    stsvr_rows("");
    link_rows({});
    printf("</TABLE>\n<INPUT TYPE=\"submit\" NAME=\"add\" VALUE=\"設定\">\n</FORM>\n");
    return true;
}

/* Reads the domain's storage servers page by page. */
bool stored_stsvrs(std::string &out, bool &deleting)
{
    // last holds the whole previous page, which is the key for the next one. It needs a buffer of
    // its own because page is written anew by each call.
    char page[1024], last[1024];
    unsigned long status = 0, more = 0;
    out.clear();
    deleting = false;
    bool firstpage = true;
    for (;;) {
        unsigned long rc = zad_domain_stsvr_search_mng(f.domain.data(), firstpage ? nullptr : last,
                                                       page, &status, &more);
        // An error on a later page also refuses, so a caller never goes on with a partial list.
        // The panel is already printed when this function returns false; the caller just passes
        // the false on.
        if (rc != ZAD_OK) {
            DOM_LOG(5, firstpage ? 859 : 860, "domain stsvr search error");
            return refuse("ドメイン（格納サーバ）検索に失敗しました。");
        }
        if (status != ZAD_DOMAIN_NOSTATUS && (status & ZAD_DOMAIN_DELETING)) {
            deleting = true;
            return refuse("ドメインは削除中です。");
        }
        // Pages are joined by a newline, so the result reads as one list: pages "a\nb" and "c"
        // give "a\nb\nc".
        if (page[0]) {
            if (!out.empty())
                out += '\n';
            out += page;
        }
        // An empty page ends the loop even if more is set, since it could not serve as the key for
        // a next page.
        if (!more || !page[0])
            return true;
        snprintf(last, sizeof last, "%s", page);
        firstpage = false;
    }
}

/* The stored link of the domain; false when there is none. */
bool stored_link(link_values &l)
{
    char ip[256] = "", binddn[256] = "", bindpw[256] = "", basedn[256] = "";
    int port = 389, ssl = 0;
    // An entry without an address counts as no link. Unlike the other readers here, this function
    // prints nothing on false: a missing link is an ordinary case, and l keeps its defaults.
    if (zad_ldapconf_search(f.domain.data(), ip, &port, binddn, bindpw, &ssl, basedn) != 0 ||
        ip[0] == '\0') {
        explicit_bzero(bindpw, sizeof bindpw);
        return false;
    }
    l.present = true;
    l.ip = ip, l.binddn = binddn, l.basedn = basedn, l.port = port, l.ssl = ssl;
    l.has_pw = bindpw[0] != '\0';
    // Only the fact that a password exists is kept. The buffer is wiped on both ways out, with
    // explicit_bzero because the compiler may drop a plain memset on a variable that is not read
    // again.
    explicit_bzero(bindpw, sizeof bindpw);
    return true;
}

bool page_edit()
{
    if (zad_conf_init(nullptr) == nullptr) {
        DOM_LOG(5, 857, "zad_conf_init failed");
        return refuse((std::string(mg_text_ldap_down) + "\n").c_str());
    }
    char recvdn[1024], synctime[16];
    unsigned long status = 0, more = 0;
    // This search does two jobs: it proves that the domain exists and fetches the first page of
    // its receiving names.
    if (zad_domain_search_mng(f.domain.data(), nullptr, recvdn, synctime, &status, &more) != ZAD_OK) {
        DOM_LOG(5, 858, "domain_modify: invalid domain (%s)", f.domain.c_str());
        return refuse("ドメインは存在しません。");
    }
    if (status & ZAD_DOMAIN_DELETING)
        return refuse("ドメインは削除中です。");
    std::string recv_all = recvdn;
    // recvdn holds the page read last and is the key for the next one. Each new page is appended
    // to recv_all and then takes the place of the key.
    while (more) {
        char next[1024];
        if (zad_domain_search_mng(f.domain.data(), recvdn, next, synctime, &status, &more) != ZAD_OK || !next[0])
            break;
        recv_all += "\n";
        recv_all += next;
        snprintf(recvdn, sizeof recvdn, "%s", next);
    }
    std::string stsvr;
    bool deleting;
    // The checks that can refuse come before head(), so that an error panel does not land in the
    // middle of a half-printed form.
    if (!stored_stsvrs(stsvr, deleting))
        return false;
    link_values l;
    // The result is not needed: without a stored link, l still has the defaults and the form shows
    // the external directory as unused.
    stored_link(l);
    head("編集", "編集", "domainedit_help.html");
    form_script();
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\">\n", self);
    mg_hidden("action", "d_change");
    printf("%s\n<TABLE BGCOLOR=\"#CCCCCC\" BORDER=1 CELLSPACING=1 CELLPADDING=2>\n"
           "<TR BGCOLOR=\"#000080\"><TD COLSPAN=2><FONT COLOR=\"#FFFFFF\">■ <B>ドメイン編集</B></FONT></TD></TR>\n"
           "<TR><TD>ドメイン名</TD><TD>%s",
           mg_token_field().c_str(), h(f.domain).c_str());
    // The domain name is shown as text and travels in a hidden field, so the form offers no way to
    // rename it. do_change() still checks it like any other input.
    mg_hidden("domain", f.domain);
    printf("</TD></TR>\n<TR><TD>対応ドメイン名</TD><TD><TEXTAREA NAME=\"recvdn\" COLS=40 ROWS=4>%s"
           "</TEXTAREA></TD></TR>\n",
           h(recv_all).c_str());
    stsvr_rows(stsvr);
    link_rows(l);
    printf("</TABLE>\n<INPUT TYPE=\"submit\" NAME=\"edit\" VALUE=\"設定\">\n</FORM>\n");
    return true;
}

/* ---- checks and changes ---- */

bool invalid_char(std::string_view s)
{
    // Lets through the visible ASCII characters and, because the text areas hold one name per
    // line, carriage return and newline. Blanks, tabs and bytes above '~' make the value invalid.
    for (unsigned char c : s)
        if ((c < '!' || c > '~') && c != '\r' && c != '\n')
            return true;
    return false;
}

// atoi gives 0 for an empty or non-numeric text, so these two mean something only once
// link_check() has passed. An SSL field that was not sent passes there and counts as 0, not used.
int form_port() { return atoi(f.ldap_port.c_str()); }
int form_ssl() { return atoi(f.ldap_ssl.c_str()); }

/* The external directory's values.  The address goes into the URI the
 * servers connect to (a blank there would start a second URI), the others
 * are read back into 255-byte fields: what would not be used as typed is
 * refused, never stored. */
bool link_check()
{
    // Accepts a single line of at most 255 bytes, which with its terminator fills the 256-byte
    // buffers of stored_link(). Control characters are refused; bytes from 0x80 up pass.
    auto line = [](const std::string &v) {
        for (unsigned char c : v)
            if (c < 0x20 || c == 0x7f)
                return false;
        return v.size() <= 255;
    };
    if (f.ldap_ip.size() > 255 || !mg_host_name_ok(f.ldap_ip))
        return refuse("IPアドレスの入力エラーです");
    // The digits are checked before form_port() is used, and five of them cannot overflow an int.
    // "65536" passes here but fails the range test below; "+80" and "123456" already fail here.
    bool digits = !f.ldap_port.empty() && f.ldap_port.size() <= 5 &&
                  f.ldap_port.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || form_port() < 1 || form_port() > 65535)
        return refuse("LDAPポートの入力エラーです");
    if (!f.ldap_ssl.empty() && f.ldap_ssl != "0" && f.ldap_ssl != "1")
        return refuse("SSL使用の有無の入力エラーです");
    if (!line(f.ldap_binddn))
        return refuse("bindDNの入力エラーです");
    if (!line(f.ldap_bindpw))
        return refuse("bindパスワードの入力エラーです");
    if (!line(f.ldap_basedn))
        return refuse("baseDNの入力エラーです");
    return true;
}

// Looks only at the form and needs no directory, so the actions call it first. Presence is checked
// before content, which lets an empty field get its own message instead of a format error.
bool input_check()
{
    if (f.domain.empty())
        return refuse("ドメイン名が登録されていません。");
    // A text area left with just a line break counts as empty. Longer lists made only of blank
    // lines are left to normal_lists().
    if (f.recvdn.empty() || f.recvdn == "\r\n")
        return refuse("対応ドメイン名が登録されていません。");
    if (f.stsvr.empty())
        return refuse("格納サーバが登録されていません。");
    // The fields of the external directory matter only when its box is ticked. On an edit, the
    // asterisks of an untouched password field count as filled in.
    if (!f.ldapcon.empty()) {
        if (f.ldap_ip.empty())
            return refuse("IPアドレスが登録されていません。");
        if (f.ldap_port.empty())
            return refuse("LDAPポートが登録されていません。");
        if (f.ldap_binddn.empty())
            return refuse("bindDNが登録されていません。");
        if (f.ldap_bindpw.empty())
            return refuse("bindパスワードが登録されていません。");
        if (f.ldap_basedn.empty())
            return refuse("baseDNが登録されていません。");
    }
    // A domain or server name becomes a folder, a DN value and a script's
    // value: only host names pass.
    if (f.domain.size() > 256 || invalid_char(f.domain) || !mg_host_name_ok(f.domain))
        return refuse("ドメイン名の入力エラーです");
    if (f.recvdn.size() > 512 || invalid_char(f.recvdn))
        return refuse("対応ドメイン名の入力エラーです");
    if (f.stsvr.size() > 512 || invalid_char(f.stsvr))
        return refuse("格納サーバの入力エラーです");
    return f.ldapcon.empty() || link_check();
}

/* The two lists in their stored form, each within size bytes. */
bool normal_lists(size_t size, std::string &recvdn, std::string &stsvr)
{
    // Emptiness is tested before fits, so input that normalises to nothing is reported as missing
    // rather than malformed.
    bool fits = mg_fix_newline(f.recvdn, size, recvdn);
    if (recvdn.empty())
        return refuse("対応ドメイン名が登録されていません。");
    if (!fits || !mg_host_lines_ok(recvdn))
        return refuse("対応ドメイン名の入力エラーです");
    // size also selects the log numbers: do_add() passes 767 and logs 823 and 824, do_change()
    // passes 511 and logs 864 and 865. A changed limit must stay on its side of 511, or the log
    // would name the wrong action.
    DOM_LOG(41, size > 511 ? 823 : 864, "recvdn=%s", recvdn.c_str());
    fits = mg_fix_newline(f.stsvr, size, stsvr);
    if (stsvr.empty())
        return refuse("格納サーバが登録されていません。");
    if (!fits || !mg_host_lines_ok(stsvr))
        return refuse("格納サーバの入力エラーです");
    DOM_LOG(41, size > 511 ? 824 : 865, "stsvr=%s", stsvr.c_str());
    return true;
}

// "a\nb" gives "a" and "b", and an empty list gives no entry. A closing newline would add an empty
// last entry: for "a\n", pos becomes 2, equal to the size, and one more pass stores "". Callers
// therefore pass lists that have been through normal_lists().
std::vector<std::string> lines_of(const std::string &list)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= list.size() && !list.empty()) {
        size_t lf = list.find('\n', pos);
        out.push_back(list.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos));
        if (lf == std::string::npos)
            break;
        pos = lf + 1;
    }
    return out;
}

// Runs the script for one server after the other. An edit passes the complete new list, so servers
// that already held the domain are visited again. num keeps additions and edits apart in the log.
void make_folders(const std::string &stsvr, int num)
{
    for (const auto &s : lines_of(stsvr)) {
        mg_script_run("mgcon_ssh_mkdomain", {}, {"MGCON_DOMAIN=" + f.domain, "MGCON_HOST=" + s});
        DOM_LOG(5, num, "domain (%s) add -> stsvr (%s)", f.domain.c_str(), s.c_str());
    }
}


bool do_add()
{
    if (!input_check())
        return false;
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(819);
    char recvdn[1024], synctime[16];
    unsigned long status = 0, more = 0;
    // ZAD_OK here means that the name is taken. Other results go on to default_domain(), whose
    // walk over the same directory refuses the request if it meets ZAD_LDAPERR.
    if (zad_domain_search_mng(f.domain.data(), nullptr, recvdn, synctime, &status, &more) == ZAD_OK) {
        DOM_LOG(41, 820, "domain (%s) already exist", f.domain.c_str());
        return refuse("そのドメイン名はすでに登録されています。");
    }
    std::string def;
    if (!default_domain(def))
        return ldap_down(819);
    // The new domain becomes the default when there is none, which is so for the first domain and
    // also when the only default is being deleted, because default_domain() passes over that one.
    unsigned long new_status = def.empty() ? 1 : 0;
    if (def.empty())
        DOM_LOG(41, 822, "add default domain (%s)", f.domain.c_str());
    else
        DOM_LOG(41, 821, "add virtual domain (%s)", f.domain.c_str());
    std::string rl, sl;
    if (!normal_lists(767, rl, sl))
        return false;
    if (zad_domain_add2(f.domain.data(), rl.data(), sl.data(), new_status) != ZAD_OK) {
        DOM_LOG(5, 825, "zad_domain_add2(%s) failed", f.domain.c_str());
        return refuse("ドメイン登録に失敗しました。");
    }
    DOM_LOG(5, 826, "zad_domain_add2 ok");
    // The folders, the external link and the postmaster come after the domain's entry, so each of
    // these steps works on a domain that is already registered.
    make_folders(sl, 827);
    if (f.ldapcon == "use") {
        if (zad_ldapconf_add(f.domain.data(), f.ldap_ip.data(), form_port(), f.ldap_binddn.data(),
                             f.ldap_bindpw.data(), form_ssl(), f.ldap_basedn.data()) != 0) {
            DOM_LOG(5, 828, "zad_ldapconf_add(%s) failed", f.domain.c_str());
            return refuse("外部LDAPサーバ情報追加に失敗しました。");
        }
        DOM_LOG(5, 829, "ldapconf (%s) add", f.domain.c_str());
    }
    LDAP *ld = nullptr;
    char pm[] = "postmaster";
    // Removes a postmaster entry that may be left under this name, so that it does not stand in
    // the way of the new one. Usually there is none, so the result is not looked at;
    // zad_user_add() below decides.
    if (zad_getld(&ld) == 0 && ld) {
        zad_user_delete2(&ld, f.domain.data(), pm);
        zad_freeld(&ld);
    }
    // front() needs at least one entry, which normal_lists() guarantees by refusing an empty list.
    // The postmaster is placed on the server named first: for "a\nb" that is "a".
    std::string first = lines_of(sl).front();
    char empty[] = "";
    if (zad_user_add(f.domain.data(), pm, empty, pm, first.data(), 0, 30, 1, 127) != ZAD_OK) {
        DOM_LOG(5, 830, "user (postmaster@%s) add err", f.domain.c_str());
        return refuse("postmaster登録エラー");
    }
    mg_script_run("mgcon_ssh_mkuser", {},
                  {"MGCON_DOMAIN=" + f.domain, "MGCON_USER=postmaster", "MGCON_HOST=" + first});
    if (zad_syncho_user_put(f.domain.data(), pm) != 0) {
        DOM_LOG(5, 896, "ZADERR user (postmaster@%s) synchro error", f.domain.c_str());
        return refuse("同期エラー");
    }
    DOM_LOG(5, 831, "user (postmaster@%s) add", f.domain.c_str());
    return page_list(f.domain);
}

bool do_change()
{
    if (!input_check())
        return false;
    if (zad_conf_init(nullptr) == nullptr)
        return ldap_down(861);
    char recvdn[1024], synctime[16];
    unsigned long status = 0, more = 0;
    if (zad_domain_search_mng(f.domain.data(), nullptr, recvdn, synctime, &status, &more) != ZAD_OK) {
        DOM_LOG(5, 862, "domain (%s) not found", f.domain.c_str());
        return refuse("編集対象ドメインが見つかりません。");
    }
    if (status & ZAD_DOMAIN_DELETING)
        return refuse("ドメインは削除中です。");
    std::string def;
    if (!default_domain(def))
        return ldap_down(861);
    // The status is worked out anew from the current default. If "a" is the default, editing "a"
    // writes 1 and editing "b" writes 0; with no default at all, the edited domain takes the role.
    unsigned long new_status;
    if (def.empty()) {
        DOM_LOG(5, 863, "ZADERR default domain not found");
        new_status = 1;
    } else {
        new_status = def == f.domain ? 1 : 0;
    }
    std::string rl, sl;
    if (!normal_lists(511, rl, sl))
        return false;
    if (zad_domain_modify(f.domain.data(), rl.data(), sl.data(), new_status, 1) != ZAD_OK) {
        DOM_LOG(5, 866, "zad_domain_modify(%s) err", f.domain.c_str());
        return refuse("ドメイン編集に失敗しました。");
    }
    make_folders(sl, 867);
    DOM_LOG(5, 868, "domain (%s) modify", f.domain.c_str());
    link_values stored;
    // The stored state is compared with the ticked box. Only the box set means add, only the
    // stored link means delete, both mean modify, and neither leaves nothing to do.
    bool present = stored_link(stored);
    bool use = f.ldapcon == "use";
    if (!present && use) {
        if (zad_ldapconf_add(f.domain.data(), f.ldap_ip.data(), form_port(), f.ldap_binddn.data(),
                             f.ldap_bindpw.data(), form_ssl(), f.ldap_basedn.data()) != 0) {
            DOM_LOG(5, 873, "zad_ldapconf_add(%s) err", f.domain.c_str());
            return refuse("外部LDAPサーバ情報追加に失敗しました。");
        }
        DOM_LOG(5, 874, "ldapconf (%s) add", f.domain.c_str());
    } else if (present && !use) {
        if (zad_ldapconf_delete(f.domain.data()) != 0) {
            DOM_LOG(5, 871, "zad_ldapconf_delete (%s) err", f.domain.c_str());
            return refuse("外部LDAPサーバ情報削除に失敗しました。");
        }
        DOM_LOG(5, 872, "ldapconf (%s) delete", f.domain.c_str());
    } else if (present && use) {
        // The asterisks of link_rows() stand for a field the administrator did not touch. They are
        // replaced by an empty string, so that the mask itself is not stored as the password.
        std::string pw = f.ldap_bindpw == "********" ? std::string() : f.ldap_bindpw;
        if (zad_ldapconf_modify(f.domain.data(), f.ldap_ip.data(), form_port(), f.ldap_binddn.data(),
                                pw.data(), form_ssl(), f.ldap_basedn.data()) != 0) {
            DOM_LOG(5, 869, "zad_ldapconf_modify(%s) err", f.domain.c_str());
            return refuse("外部LDAPサーバ情報編集に失敗しました。");
        }
        DOM_LOG(5, 870, "ldapconf (%s) modify", f.domain.c_str());
    }
    return page_list();
}

bool do_delete()
{
    if (zad_conf_init(nullptr) == nullptr) {
        DOM_LOG(5, 832, "zad_conf_init failed");
        return refuse(mg_text_ldap_down);
    }
    // The default has to be read before the domain is marked. default_domain() skips marked
    // domains, so afterwards it could no longer name this one, and the handover of the default
    // below would not happen.
    std::string def;
    if (!default_domain(def)) {
        DOM_LOG(5, 832, "zad_conf_init failed");
        return refuse(mg_text_ldap_down);
    }
    domain_t *d = nullptr;
    u_order_t *cur = zad_domain_first(&d);
    if (cur) {
        // Only whether a second domain exists matters, so one step past the first is enough. The
        // cursor is closed before the result is used, which covers the refusal as well.
        bool second = zad_domain_next(cur) != nullptr;
        zad_domain_close(cur);
        if (!second) {
            DOM_LOG(5, 893, "err: There is only one domain");
            return refuse("ドメインが一つの場合は削除できません。");
        }
    }
    char recvdn[1024], synctime[16];
    unsigned long status = 0, more = 0;
    // A deletion does not pass through input_check(), so the name is checked here, before the
    // directory is asked. A malformed name and an unknown one get the same answer.
    if (!mg_host_name_ok(f.domain) ||
        zad_domain_search_mng(f.domain.data(), nullptr, recvdn, synctime, &status, &more) != ZAD_OK) {
        DOM_LOG(5, 833, "zad_domain_search_mng(%s) err", f.domain.c_str());
        return refuse("ドメインは存在しません。");
    }
    // A domain already marked is not marked again; the request goes on and starts the job once
    // more.
    if (!(status & ZAD_DOMAIN_DELETING) &&
        zad_domain_modify(f.domain.data(), nullptr, nullptr, status | ZAD_DOMAIN_DELETING, 1) != ZAD_OK) {
        DOM_LOG(5, 834, "domain modify (%s) err", f.domain.c_str());
        return refuse("ドメイン編集に失敗しました。");
    }
    // When the default domain goes, the first other domain the cursor meets takes over the role
    // with status 1. Its name is copied to other before the cursor is closed.
    if (def == f.domain) {
        cur = zad_domain_first(&d);
        std::string other;
        for (domain_t *p = d; cur && p; p = zad_domain_next(cur))
            if (f.domain != p->domain) {
                other = p->domain;
                break;
            }
        if (cur)
            zad_domain_close(cur);
        if (!other.empty()) {
            if (zad_domain_modify(other.data(), nullptr, nullptr, 1, 1) != ZAD_OK) {
                DOM_LOG(5, 894, "domain modify (%s) err", other.c_str());
                return refuse("ドメイン編集に失敗しました。");
            }
            DOM_LOG(5, 895, "domain (%s) is default domain", other.c_str());
        }
    }
    // Started only after the mark is in the directory. The list printed at the end finds the
    // domain marked and starts the job again, which the lock mentioned there takes care of.
    if (!start_job(f.domain)) {
        // %m prints errno, which start_job() sets on failure, so no other call may come between
        // the two.
        DOM_LOG(5, 999, "system(%s): %m", "/opt/valmora/mail/mgcon/bin/domain-purge");
        if (zad_domain_modify(f.domain.data(), nullptr, nullptr, status & ~ZAD_DOMAIN_DELETING, 1) != ZAD_OK)
            DOM_LOG(5, 835, "domain modify (%s) err", f.domain.c_str());
        return refuse("削除処理の開始に失敗しました。");
    }
    return page_list();
}

// Guards the three changing actions. In domains_main() it stands to the left of &&, so without a
// valid token the action does not begin.
bool token_ok()
{
    if (mg_token_ok(f.token))
        return true;
    DOM_LOG(5, 809, "refused (no valid token): %s", f.action.c_str());
    return refuse(mg_text_bad_token);
}

} // namespace

int domains_main(int argc, char **argv)
{
    (void)argc;
    svclog_init_nr(7, &g_svclogh, 0);
    // Output goes out as it is printed, so no part of the page waits in a buffer that the
    // processes forked by start_job() would inherit.
    setvbuf(stdout, nullptr, _IONBF, 0);
    const char *prog = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    DOM_LOG(41, 808, "%s start", prog);
    std::vector<FORM> items;
    bool ok = mg_getform_named(mg_named_domains, items, 16) == 0;
    if (ok) {
        mg_setform(items,
                   {{"action", &f.action},
                    {"domain", &f.domain},
                    {"add_rdomain", &f.domain},
                    {"recvdn", &f.recvdn},
                    {"stsvrlist", &f.stsvrlist},
                    {"stsvr", &f.stsvr},
                    {"ldapcon", &f.ldapcon},
                    {"ldap_ip", &f.ldap_ip},
                    {"ldap_port", &f.ldap_port},
                    {"ldap_ssl", &f.ldap_ssl},
                    {"ldap_binddn", &f.ldap_binddn},
                    {"ldap_bindpw", &f.ldap_bindpw},
                    {"ldap_basedn", &f.ldap_basedn},
                    {"mgtoken", &f.token}},
                   &f.domain);
        // Lowers the name in place, once for the whole run. The comparisons with directory names,
        // such as def == f.domain in do_change() and do_delete(), are case-sensitive and rely on
        // it.
        str_tolower(f.domain.data());
        // The fields written to the log, when not empty. The bind password and the token are left
        // out of the table, and a field added to it will appear in the log in plain text.
        const std::pair<const char *, const std::string *> shown[] = {
            {"g_action=%s", &f.action},       {"g_domain=%s", &f.domain},
            {"g_recvdn=%s", &f.recvdn},       {"g_stsvrlist=%s", &f.stsvrlist},
            {"g_stsvr=%s", &f.stsvr},         {"g_ldapcon=%s", &f.ldapcon},
            {"g_ldap_ip=%s", &f.ldap_ip},     {"g_ldap_port=%s", &f.ldap_port},
            {"g_ldap_ssl=%s", &f.ldap_ssl},   {"g_ldap_binddn=%s", &f.ldap_binddn},
            {"g_ldap_basedn=%s", &f.ldap_basedn}};
        for (const auto &s : shown)
            if (!s.second->empty())
                DOM_LOG(41, 883, s.first, s.second->c_str());
    }
    const std::string &a = f.action;
    if (!ok) {
    } else if (!mg_zad_domain().empty()) {
        // The domains are the system administrators' alone.
        DOM_LOG(5, 809, "invalid action: %s (domain administrator %s)", a.c_str(),
                mg_audit_name().c_str());
        // This test comes before the choice of action, so a domain administrator is refused
        // whatever the action is, the plain list included.
        ok = refuse("不正な操作指示パラメータです。");
    } else if (a.empty()) {
        ok = page_list();
    } else if (a == "d_new") {
        ok = page_add();
    } else if (a == "d_edit") {
        ok = page_edit();
    } else if (a == "radd") {
        ok = token_ok() && do_add();
    } else if (a == "d_change") {
        ok = token_ok() && do_change();
    } else if (a == "delete") {
        ok = token_ok() && do_delete();
    } else {
        DOM_LOG(5, 809, "invalid action: %s", a.c_str());
        print_err("不正な操作指示パラメータです。", true);
    }
    // Closes the page after a refusal as well as after a success. If the form could not be read,
    // no branch ran and ok is still false, so the run also ends here with status 255.
    foot();
    fflush(stdout);
    if (!ok) {
        DOM_LOG(5, 811, "console-list-domains.cgi ERR");
        return 255;
    }
    DOM_LOG(41, 810, "console-list-domains.cgi Success");
    return 0;
}
