/*
 * list_grants.cpp - console-list-grants: the sender restriction of one
 * mailing list.  Whether anybody may post ("grant") or only restricted
 * senders ("deny") is the vstrml line of the list's settings text (init)
 * on its storage server, read and replaced whole with initadm through the
 * gate; the designated senders are counted with mlgrant -l there and
 * emptied by the console script mgcon_ssh_mlgrant.  The action list shows
 * the directory's designated sender container over a connection of the
 * program's own.
 *
 * The server is the list's stored one; changes need the administrator's
 * action token and count only when every command reports success.  Logs on
 * channel 7, number 730.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "listctx.h"

#include "dirlink.h"
#include "zad_escape.h"

#include <cstdio>
#include <cstring>
#include <ldap.h>

namespace {

const mg_err_style &ST = mg_style_submenu;
const mg_form_spec spec{1036, 16, 16, 8192, true};
const char *const prog = "console-list-grants.cgi";

std::vector<DATA> data;
std::string host;

// These refer to records 1 and 2, which ml_begin must have filled before either is called.
const std::string &dom() { return data[1].value; }
const std::string &list() { return data[2].value; }

std::string h(std::string_view s) { return mg_html(s); }

// Values are URL-escaped but the result is not HTML-escaped; page_list passes it through h()
// before putting it into an attribute.
std::string self_url(const char *action)
{
    return std::string(prog) + "?action=" + action + "&domain_name=" + mg_url(dom()) +
           "&ml_name=" + mg_url(list());
}

void page_grant()
{
    std::string init, grant;
    // Both the settings and the sender list are fetched before any output, so a failure of either
    // gives one clean error page.
    if (!ml_init_read(host, dom(), list(), init) ||
        !ml_gate(host, {"mlgrant", "-l", dom(), list()}, nullptr, &grant)) {
        mg_error_output(ST, "メーリングリストの設定を読めません。格納サーバの状態を確認して下さい。");
        return;
    }
    size_t senders = 0;
    // Counts lines, including a last one without a newline: "a\nb" and "a\nb\n" both give 2, and
    // empty output gives 0.
    for (size_t pos = 0; pos < grant.size(); senders++) {
        size_t nl = grant.find('\n', pos);
        pos = nl == std::string::npos ? grant.size() : nl + 1;
    }
    std::string vstrml = ml_init_value(init, "vstrml=");
    // While anybody may post, both member choices are disabled and the member list is plain text
    // instead of a link. Browsers don't send disabled fields, so the form then arrives without
    // vstrml2, a case grant_edit has to accept.
    bool open = vstrml == "grant";
    ml_page_head("発信者の制限編集", ml_crumbs(dom(), list()), ml_edit_url(dom(), list()),
                 "mlgrantedit1_help.html");
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"edit\">"
           "<INPUT TYPE=\"hidden\" NAME=\"domain_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"ml_name\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"host_name\" VALUE=\"%s\">%s\n",
           prog, h(dom()).c_str(), h(list()).c_str(), h(host).c_str(),
           mg_token_field().c_str());
    mg_panel_open("発信者の制限編集");
    std::string members = "console-list-grant-members.cgi?action=member&domain_name=" +
                          mg_url(dom()) + "&ml_name=" + mg_url(list()) + "&host_name=" +
                          mg_url(host);
    // The stored settings have no separate mark for the member choice, so it is derived from the
    // count: no designated senders selects the list's members, one or more selects the designated
    // ones.
    printf("<INPUT TYPE=\"checkbox\" NAME=\"vstrml\" VALUE=\"deny\"%s>発信者を制限する<BR>\n"
           "<BR>\nメンバの指定<BR>\n"
           "<INPUT TYPE=\"radio\" NAME=\"vstrml2\" VALUE=\"member\"%s%s>メーリングリストのメンバ<BR>\n"
           "<INPUT TYPE=\"radio\" NAME=\"vstrml2\" VALUE=\"deny\"%s%s>指定のメンバ　→　%s<BR>\n"
           "<INPUT TYPE=\"submit\" VALUE=\"設定\">\n",
           vstrml == "deny" ? " CHECKED" : "", open || senders == 0 ? " CHECKED" : "",
           open ? " DISABLED" : "", !open && senders > 0 ? " CHECKED" : "",
           open ? " DISABLED" : "",
           open ? "メンバ一覧" : ("<A HREF=\"" + h(members) + "\">メンバ一覧</A>").c_str());
    mg_panel_close();
    printf("</FORM>\n");
    mg_page_foot();
}

bool grant_edit()
{
    // A null pointer means the field was not sent, which is normal for the unticked box and the
    // disabled radio buttons. Any value that is sent must be one of the words the form offers.
    const std::string *box = ml_field(data, "vstrml");
    const std::string *who = ml_field(data, "vstrml2");
    if ((box && *box != "deny") || (who && *who != "member" && *who != "deny")) {
        mg_error_output(ST, "発信者の制限の入力エラーです。");
        return false;
    }
    std::string value = box ? "deny" : "grant";
    // Without the box the list becomes grant and its senders are emptied. With the box and member
    // it becomes deny and they are emptied too. With the box and deny, or with no vstrml2 at all,
    // it becomes deny and the senders stay.
    bool empty_senders = !box || (who && *who == "member");
    std::string init;
    // Reading comes before the senders are emptied, so unreadable settings stop the change while
    // nothing has been touched.
    if (!ml_init_read(host, dom(), list(), init)) {
        mg_error_output(ST, "メーリングリストの設定を読めません。格納サーバの状態を確認して下さい。");
        return false;
    }
    // The order is deliberate in effect: the senders are emptied first, and if the script fails,
    // the || skips initadm and the vstrml line keeps its old value. The script gets domain, list
    // and host through its environment, with no arguments.
    if ((empty_senders &&
         mg_script_run("mgcon_ssh_mlgrant", {},
                       {"MGCON_MLGRANT_DOMAIN=" + dom(), "MGCON_MLGRANT_MLNAME=" + list(),
                        "MGCON_MLGRANT_HOST=" + host}) != 0) ||
        !ml_gate(host, {"initadm", "-a", dom(), list()},
                 ml_init_replace(init, {{"vstrml=", value}}).c_str())) {
        mg_error_output(ST, "メーリングリストの設定に失敗しました。格納サーバの状態を確認して下さい。");
        return false;
    }
    svclog_nr(&g_svclogh, 5, 730, "ml (%s@%s) grant config modify : %s", list().c_str(),
              dom().c_str(), mg_audit_name().c_str());
    return true;
}

/* The designated senders the directory holds for the list. */
void page_list()
{
    // The page starts before the directory is asked, so a failed connection, bind or search can't
    // become an error page any more and shows as an empty member list.
    printf("content-type: text/html; charset=euc-jp\n\n<HTML><HEAD><TITLE>メンバ管理</TITLE>\n"
           "<SCRIPT LANGUAGE=\"JavaScript\"><!--\nfunction func(action, domain, mlname, member) {\n"
           "  if (confirm('メンバ(' + member + ')を本当に削除してもよろしいですか？')) {\n"
           "    document.F1.action.value = action; document.F1.domain.value = domain;\n"
           "    document.F1.mlname.value = mlname; document.F1.member.value = member;\n"
           "    document.F1.submit();\n  }\n}\n//--></SCRIPT></HEAD>\n"
           "<BODY BGCOLOR=\"#FFFFFF\">\n<H4 ALIGN=\"center\">メンバ管理</H4>\n<HR>\n"
           "<TABLE WIDTH=\"100%%\"><TR><TD ALIGN=\"left\">%s &gt; <A HREF=\"%s\">発信者の制限編集</A>"
           " &gt; メンバ管理</TD>\n<TD ALIGN=\"right\"><A HREF=\"%s\">[戻る]</A> "
           "<A HREF=\"mlgrantedit2_help.html\" TARGET=\"help\">[ヘルプ]</A></TD></TR></TABLE>\n"
           "<CENTER>\n",
           ml_crumbs(dom(), list()).c_str(), h(self_url("grant")).c_str(),
           h(self_url("grant")).c_str());
    printf("<FORM METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" NAME=\"action\" "
           "VALUE=\"add\"><INPUT TYPE=\"hidden\" NAME=\"domain\" VALUE=\"%s\">"
           "<INPUT TYPE=\"hidden\" NAME=\"mlname\" VALUE=\"%s\">\n",
           prog, h(dom()).c_str(), h(list()).c_str());
    mg_panel_open("発信者の制限／メンバ登録");
    printf("メンバ名<INPUT TYPE=\"text\" NAME=\"member\" SIZE=45>"
           "<INPUT TYPE=\"submit\" VALUE=\"登録\"><INPUT TYPE=\"reset\" VALUE=\"クリア\">\n");
    mg_panel_close();
    printf("</FORM>\n");
    mg_panel_open("発信者の制限／メンバ一覧");
    std::vector<std::string> values;
    LDAP *ld = nullptr;
    // The connection is opened, used and closed within this block. The values are copied into
    // strings, so printing them below does not depend on it.
    if (ldap_initialize(&ld, init_uri) == LDAP_SUCCESS) {
        // libldap speaks version 2 unless told otherwise, so version 3 has to be set before the
        // bind.
        int v3 = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
        // The structure points at bind_pw without copying it and carries its length without the
        // terminating null.
        berval cred{strlen(bind_pw), bind_pw};
        LDAPMessage *res = nullptr;
        // Outside text goes into the base and the filter escaped.
        std::string base = "ou=grant for ml, ou=" + zad_dn_escape(dom()) + ", " + base_dn;
        std::string filter = "cn=" + zad_filter_escape(list());
        // The search runs only if the bind succeeded, and the entries are walked only if the
        // search did; any failure leaves values as it is.
        if (ldap_sasl_bind_s(ld, bind_dn, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr) ==
                LDAP_SUCCESS &&
            ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0,
                              nullptr, nullptr, nullptr, 0, &res) == LDAP_SUCCESS) {
            for (LDAPMessage *e = ldap_first_entry(ld, res); e; e = ldap_next_entry(ld, e)) {
                // An entry without the attribute gives a null array, hence the test of vals in the
                // loop. Values are copied by their length because they are counted bytes, not C
                // strings.
                berval **vals = ldap_get_values_len(ld, e, "pwkmlmember");
                for (int i = 0; vals && vals[i]; i++)
                    values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
                ldap_value_free_len(vals);
            }
        }
        // A failed search can still return a result message, so res is released whenever it is
        // set, and before the connection that it came from.
        if (res)
            ldap_msgfree(res);
        // Unbinding also frees the handle, and it is needed after a failed bind as well.
        ldap_unbind_ext_s(ld, nullptr, nullptr);
    }
    if (values.empty())
        printf("<BR>\n<BR>\n");
    // In the onClick attribute each value is a JavaScript string within HTML, so it needs mg_js
    // first and h() around it: a quote in a member name would otherwise end the string. The
    // visible copy is plain HTML and takes h() alone.
    for (const auto &v : values)
        printf("<INPUT TYPE=\"button\" VALUE=\"削除\" onClick=\"func('member_delete', '%s', "
               "'%s', '%s')\"> %s<BR>\n",
               h(mg_js(dom())).c_str(), h(mg_js(list())).c_str(), h(mg_js(v)).c_str(),
               h(v).c_str());
    mg_panel_close();
    mg_page_foot();
    // The script's func() fills these four empty fields by name and submits the form, so the form
    // name F1 and the field names must match those used there.
    printf("<FORM NAME=\"F1\" METHOD=\"POST\" ACTION=\"%s\"><INPUT TYPE=\"hidden\" "
           "NAME=\"action\"><INPUT TYPE=\"hidden\" NAME=\"domain\"><INPUT TYPE=\"hidden\" "
           "NAME=\"mlname\"><INPUT TYPE=\"hidden\" NAME=\"member\"></FORM>\n",
           prog);
}

} // namespace

int main()
{
    bool change;
    // The first group only shows pages; edit stands in the second because it changes the list.
    if (!ml_begin(spec, {{"grant", "list"}, {"edit"}}, "ドメイン名が設定されていません。",
                  "メーリングリスト名が設定されていません。", 730, data, &host, &change))
        return 0;
    const std::string action = data[0].value;
    if (action == "list")
        page_list();
    else if (action == "grant" || grant_edit())
        page_grant();
    return 0;
}
