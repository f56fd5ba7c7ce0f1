/*
 * smtp_schedule.cpp - console-smtp-schedule: the daily time of the spool
 * cleaning (kept by the console script mgcon_ssh_expireadd, outside the
 * directory) and the control of the SMTP services through the script
 * mgcon_ssh_service ("maild": up, reup, down, stat), whose output is the
 * whole answer.  System administrators only; setting the time and
 * starting, restarting or stopping the services need the action token.
 * Logs on channel 7, number 0.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include "dirlink.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const mg_err_style &ST = mg_style_service;
const mg_form_spec spec = {1036, 16, 16, 8192, false};

std::vector<DATA> data;
std::string token;

#define LOG5(...) svclog_nr(&g_svclogh, 5, 0, __VA_ARGS__)

/* Reads the time back from the script: "hh:mm" on its first line. */
void expireget(int &hour, int &min)
{
    hour = 12;
    min = 0;
    std::string out;
    mg_script_output("mgcon_ssh_expireadd", {"99:99"}, {}, out, 64);
    std::string line = out.substr(0, out.find('\n'));
    auto d = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    if (line.size() != 5 || !d(0) || !d(1) || line[2] != ':' || !d(3) || !d(4)) {
        LOG5("expireget: out of range");
        return;
    }
    int h = (line[0] - '0') * 10 + (line[1] - '0'), m = (line[3] - '0') * 10 + (line[4] - '0');
    if (h > 23 || m > 59) {
        LOG5("expireget: out of range");
        return;
    }
    hour = h;
    min = m;
}

void schedule_manage()
{
    if (!mg_service_dir_ok(ST))
        return;
    int hour, min;
    expireget(hour, min);
    printf("Content-type: text/html; charset=euc-jp\n\n");
    printf("<HTML><HEAD><TITLE>定時処理</TITLE></HEAD>\n<BODY BGCOLOR=\"#FFFFFF\">\n"
           "<H4 ALIGN=\"center\">定時処理</H4>\n<HR>\n<TABLE WIDTH=\"100%%\"><TR><TD ALIGN=\"left\">"
           "<A HREF=\"../03smtp/smtp_detail.html\">SMTPサーバ</A> &gt;定時処理</TD>\n"
           "<TD ALIGN=\"right\"><A HREF=\"../03smtp/smtp_detail.html\">[戻る]</A> "
           "<A HREF=\"../03smtp/smtp_schedule_help.html\" TARGET=\"help\">[ヘルプ]</A></TD></TR></TABLE>\n"
           "<CENTER>\n");
    mg_panel_open("定時処理");
    printf("<FORM METHOD=\"POST\" ACTION=\"console-smtp-schedule.cgi\">\n"
           "<INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"expire\">\n"
           "<TABLE><TR><TD>スプール清掃の時刻</TD><TD>"
           "<INPUT TYPE=\"text\" NAME=\"expire_hour\" SIZE=2 MAXLENGTH=2 VALUE=\"%02d\">：" 
           "<INPUT TYPE=\"text\" NAME=\"expire_min\" SIZE=2 MAXLENGTH=2 VALUE=\"%02d\"> "
           "<INPUT TYPE=\"submit\" VALUE=\"設定\"></TD></TR></TABLE>\n%s\n</FORM>\n",
           hour, min, mg_token_field().c_str());
    mg_panel_close();
    mg_page_foot();
}

/* One or two decimal digits; the value, or -1. */
int small_number(const std::string &s)
{
    if (s.empty() || s.size() > 2)
        return -1;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return -1;
        v = v * 10 + (c - '0');
    }
    return v;
}

void schedule_expire()
{
    std::string hs = data[1].value.empty() ? "12" : data[1].value;
    std::string ms = data[2].value.empty() ? "00" : data[2].value;
    int hour = small_number(hs), min = small_number(ms);
    if (hour < 0 || hour >= 24) {
        mg_error_output(ST, "時間の指定は”０〜２３”の範囲で指定して下さい");
        return;
    }
    if (min < 0 || min >= 60) {
        mg_error_output(ST, "分の指定は”０〜５９”の範囲で指定して下さい");
        return;
    }
    char arg[8];
    snprintf(arg, sizeof arg, "%02d:%02d", hour, min);
    mg_script_run("mgcon_ssh_expireadd", {arg}, {});
    schedule_manage();
}

void service(const char *op)
{
    mg_script_run("mgcon_ssh_service", {},
                  {"MGCON_SERVICE_NAME=maild", std::string("MGCON_SERVICE_UPDOWN=") + op});
}

} // namespace

int main()
{
    if (!mg_service_form(spec, ST, true, data, token)) {
        fflush(stdout);
        return 0;
    }
    svclog_init_nr(7, &g_svclogh, 0);
    if (!mg_sysadm_only(ST)) {
        fflush(stdout);
        return 0;
    }
    const std::string &action = data[0].value;
    const char *op = action == "smtp_service_up"     ? "up"
                     : action == "smtp_service_reup" ? "reup"
                     : action == "smtp_service_down" ? "down"
                     : action == "smtp_service_stat" ? "stat"
                                                     : nullptr;
    bool change = action == "expire" || (op && action != "smtp_service_stat");
    if (change && !mg_service_token_ok(ST, token, action.c_str())) {
        fflush(stdout);
        return 0;
    }
    if (op)
        service(op);
    else if (action == "expire")
        schedule_expire();
    else
        schedule_manage();
    fflush(stdout);
    return 0;
}
