/*
 * service.cpp - what the console programs of the service and system
 * settings share: the refusal of domain administrators, the reader
 * failure pages shown through error_output, the general length check and
 * the check of one-line names, and the line normalisation of multi-line
 * list fields.  Writes to standard output and the console log only.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include "dirlink.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>

const mg_err_style mg_style_service = {true, "エラー", "#FFFFFF", 5};

bool mg_sysadm_only(const mg_err_style &st)
{
    if (mg_zad_domain().empty())
        return true;
    // Service settings reach every domain: only system administrators
    // change them.
    svclog_nr(&g_svclogh, 5, 0, "ZADERR not a system administrator : %s", mg_audit_name().c_str());
    mg_error_output(st, "この操作はシステム管理者のみ実行できます。");
    return false;
}

void mg_read_fail_output(const mg_err_style &st, mg_read_result r)
{
    switch (r) {
    case mg_read_no_method:
        mg_error_output(st, "method取得失敗");
        break;
    case mg_read_no_query:
        mg_error_output(st, "GETデータ取得失敗");
        break;
    default:
        mg_error_output(st, "POSTデータ取得失敗");
        break;
    }
}

bool input_string_length(const mg_err_style &st, size_t min, size_t max, std::string_view value,
                         std::string_view label)
{
    if (value.size() >= min && value.size() <= max)
        return true;
    mg_error_checkout(st, label, "の入力エラーです。");
    return false;
}

bool input_line_check(const mg_err_style &st, std::string_view value, std::string_view label)
{
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7F) {
            mg_error_checkout(st, label, "の入力エラーです。");
            return false;
        }
    return true;
}

void mg_lines_normalise(std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n' && (out.empty() || out.back() == '\n'))
            continue;
        out += c;
    }
    // Every trailing line feed goes: a list value holding only a line feed
    // would be stored for a text that ended in two of them.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    text.swap(out);
}

std::string mg_service_admin()
{
    const char *u = getenv("ZAD_USER");
    return u && *u ? u : "unknown";
}

bool mg_service_dir_ok(const mg_err_style &st)
{
    if (zad_conf_init(0) != nullptr) {
        zad_ldap_init_mng();
        return true;
    }
    svclog_nr(&g_svclogh, 5, 0, "ZADERR ldap server connection failed : %s",
              mg_service_admin().c_str());
    mg_error_output(st, mg_text_ldap_down);
    return false;
}

bool mg_service_token_ok(const mg_err_style &st, std::string_view token, const char *what)
{
    if (mg_token_ok(token))
        return true;
    svclog_nr(&g_svclogh, 5, 0, "ZADERR %s refused, no valid token : %s", what,
              mg_service_admin().c_str());
    mg_error_output(st, mg_text_bad_token);
    return false;
}

bool mg_service_form(const mg_form_spec &spec, const mg_err_style &st, bool output_on_failure,
                     std::vector<DATA> &data, std::string &token)
{
    mg_read_result r = mg_getform(spec, data, &token);
    if (r != mg_read_ok) {
        if (output_on_failure)
            mg_read_fail_output(st, r);
        else
            mg_err(true);
        return false;
    }
    data.resize(spec.records);
    return true;
}

bool mg_access_list_read(unsigned long (*search)(char *, char *, long *), std::string &out)
{
    out.clear();
    char last[512] = "", client[512] = "";
    long more = 0;
    unsigned long rc = search(nullptr, client, &more);
    if (rc == ZAD_NOTFOUND)
        return true;   // no list: every client admitted
    if (rc != ZAD_OK)
        return false;
    for (int n = 0; n < 100000; n++) {
        out += client;
        if (more != 1)
            return true;
        snprintf(last, sizeof last, "%s", client);
        more = 0;
        if (search(last, client, &more) != ZAD_OK)
            return false;
        out += '\n';
    }
    return false;
}

bool mg_access_list_clean(std::string_view posted, std::string &out)
{
    out.assign(posted);
    mg_lines_normalise(out);
    // The services hold the list in 512 bytes; a list that would be cut is
    // refused, never stored short (an empty list admits every client).
    return out.size() <= 512;
}

bool mg_ipv4_ok(std::string_view ip)
{
    if (ip.empty() || ip.size() > 15 || ip.find('\0') != std::string_view::npos)
        return false;
    std::string s(ip);
    in_addr a;
    // inet_pton takes exactly four decimal parts and refuses leading zeros.
    return inet_pton(AF_INET, s.c_str(), &a) == 1;
}
