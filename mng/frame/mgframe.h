/*
 * mgframe.h - the frame every console program stands on (libmgframe):
 * reading the request cgi-runnerd hands over (environment, standard input),
 * the positional form reader, URL decoding, the audit name, the log handle
 * of channel 7, the error pages, HTML and JavaScript escaping of shown
 * values, the input checks, the token of actions that change something,
 * commands on the mail servers through the `cmdgate` client and the
 * console scripts of /opt/valmora/mail/mgcon/bin/.
 *
 * Console programs are single-threaded, one request a process; they print
 * EUC-JP pages.  The frame's fixed texts are EUC-JP from the build on.
 */
#ifndef MGFRAME_H
#define MGFRAME_H

#include "svclog.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

extern svclog_hdl_t g_svclogh;

/* ---- request and positional form ---- */

/* One form pair.  The widths of the program's records (name W, value V,
 * NUL included) are enforced by the reader; std::string only holds them. */
struct DATA {
    std::string name;
    std::string value;
};

/* How one program reads its form. */
struct mg_form_spec {
    size_t buffer;          /* request text limit with its NUL; 0: as long as it is */
    size_t records;         /* N */
    size_t name_width;      /* W */
    size_t value_width;     /* V */
    bool domain_forced;     /* ZAD_DOMAIN replaces data[1].value */
};

enum mg_read_result {
    mg_read_ok = 0,
    mg_read_no_method,      /* no REQUEST_METHOD, or one that is neither GET nor POST */
    mg_read_no_query,       /* GET without QUERY_STRING */
    mg_read_short_body,     /* POST body shorter than CONTENT_LENGTH, or no length */
    mg_read_too_long,       /* over the program's buffer */
    mg_read_over_width,     /* a name or a value over its record's width */
};

/* The request text: the query of a GET, the body of a POST read until
 * CONTENT_LENGTH bytes or the end of the input.  limit is the program's
 * buffer with its NUL (0: no limit beyond the length itself). */
mg_read_result mg_read_request(std::string &text, size_t limit);

/* "+" a blank, "%" and two hexadecimal digits their byte; any other byte,
 * a "%" without two digits included, stays. */
void mg_decode(std::string &s);

/* The positional reader (getform): splits text into data (cleared first,
 * then at most spec.records pairs).  A pair named "mgtoken" is the action
 * token: it is taken out into *token and fills no record. */
mg_read_result mg_split_form(const mg_form_spec &spec, std::string text, std::vector<DATA> &data,
                             std::string *token);

/* The whole reading: request, split, ZAD_DOMAIN over data[1].  data has
 * spec.records records afterwards (empty ones past the pairs read). */
mg_read_result mg_getform(const mg_form_spec &spec, std::vector<DATA> &data, std::string *token);

/* ---- named form family (console-domains, console-lists, console-aliases) ---- */

/* One named pair; a pair without anything after "=" has no value. */
struct FORM {
    std::string name;
    std::string value;
    bool has_value = false;
};

/* Message numbers of a program's reader and the look of its error block. */
struct mg_named_msgs {
    int no_method, no_body_memory, short_body, no_query, no_query_memory, no_name_memory,
        no_value_memory, max_over;
    bool audit_suffix;   /* ": <audit name>" after the text (console-lists) */
    bool in_form;        /* the error panel inside <FORM TARGET="main"> */
};
extern const mg_named_msgs mg_named_domains;   /* console-domains, console-aliases */
extern const mg_named_msgs mg_named_lists;     /* console-lists */

/* getform of the named family: at most max items, pieces up to the first
 * empty one; 0, or -1 after the error block was printed (and logged). */
int mg_getform_named(const mg_named_msgs &m, std::vector<FORM> &items, unsigned max);

/* setform: each item with a name and a value sets the field of the same
 * name (without regard to case), a later one overwriting; then ZAD_DOMAIN,
 * when set, replaces *domain. */
struct mg_named_field {
    const char *name;
    std::string *target;
};
int mg_setform(const std::vector<FORM> &items, const std::vector<mg_named_field> &fields,
               std::string *domain);

/* The error block of the named family: head once, panel, and the foot once. */
extern bool g_head_ok;
extern bool g_foot_ok;
void err_head();
void print_err(std::string_view msg, bool in_form);
void foot();
/* The head of a page of the named family, printed after the header line
 * "content-type: text/html; charset=euc-jp" unless a page or an error
 * block printed one already: title and heading, the breadcrumb (left) and
 * the links (right), both HTML as given, then "<CENTER>". */
void mg_named_head(std::string_view title, std::string_view crumb, std::string_view links);

/* String helpers of the named family (str_tolower is the directory
 * library's). */
size_t xstrlen(const char *s);
void sncpy(char *dst, const char *src, size_t size);
void sncat(char *buf, const char *src, size_t size);

/* ---- audit name and log ---- */

/* ZAD_USER ("unknown" when missing or empty), "@" and ZAD_DOMAIN when that
 * is not empty; at most 511 bytes. */
std::string mg_audit_name();
/* ZAD_DOMAIN, empty for a system administrator. */
std::string mg_zad_domain();

/* ---- pages ---- */

/* The look of a program's error pages. */
struct mg_err_style {
    bool charset;           /* "content-type: text/html; charset=euc-jp" or without charset */
    const char *title;      /* EUC-JP */
    const char *bgcolor;
    int font_size;
};
extern const mg_err_style mg_style_users;   /* console-users */
extern const mg_err_style mg_style_bulk;    /* console-bulk */
extern const mg_err_style mg_style_submenu; /* the other positional programs */

/* error_output: the error page with "エラー：" and msg (EUC-JP). */
void mg_error_output(const mg_err_style &st, std::string_view msg);
/* error_checkout: label and reason, body colour #FFFFFF, font size 5. */
void mg_error_checkout(const mg_err_style &st, std::string_view label, std::string_view reason);
/* A page in the error layout whose bold text is msg as it stands, with
 * the charset and the title "サブメニュー". */
void mg_error_plain(std::string_view msg);
/* err: the last-resort page for a request that cannot be read. */
void mg_err(bool charset);

/* The head of a page of the user console family: the header with the
 * charset, title, centred H4 heading, the row with the breadcrumb (crumb
 * linking to home, " > ", page) on the left and "[戻る]" (home) and
 * "[ヘルプ]" (help, window "help") on the right, then "<CENTER>".  All
 * arguments are EUC-JP and already escaped where they come from outside. */
void mg_page_head(std::string_view title, std::string_view heading, std::string_view crumb,
                  std::string_view home, std::string_view page, std::string_view help);
/* "</CENTER>", "<HR>", the product line, "</BODY>", "</HTML>". */
void mg_page_foot();
/* A panel: grey table, its title row in white on dark blue after "■". */
void mg_panel_open(std::string_view title);
void mg_panel_close();
/* The panel "操作結果通知" with text, a fixed text of the caller whose one
 * "%s" gets name escaped, and a line break after it. */
void mg_result_panel(const char *text, std::string_view name);

/* <INPUT TYPE="hidden"> with the name as given and the value escaped. */
void mg_hidden(const char *name, std::string_view value);

/* Fixed texts of the frame, EUC-JP. */
extern const char *const mg_text_ldap_down;    /* LDAPサーバとの通信に失敗しました。... */
extern const char *const mg_text_bad_token;    /* the page of a missing or wrong token */

/* Escapes for HTML text and attribute values: & < > " ' become entities.
 * Valid EUC-JP characters pass as they are; a byte that starts no complete
 * character (a lone lead byte, a bad trail byte, a control byte other
 * than TAB, LF and CR) becomes "?", so it can never take a quote with it. */
std::string mg_html(std::string_view s);
/* The same for the inside of a JavaScript string literal in an HTML
 * attribute or script: \ ' " < > & and control bytes are written as
 * \xNN escapes, EUC-JP characters pass whole, broken bytes become "?". */
std::string mg_js(std::string_view s);
/* The same for a URL query value: every byte but letters, digits and
 * "-._" as %XX. */
std::string mg_url(std::string_view s);
/* Every byte as %XX: the search values carried in the page links. */
std::string convhex(std::string_view s);

/* true when s is whole EUC-JP (ASCII included) and converts to UTF-8
 * without a fault. */
bool mg_euc_whole(std::string_view s);

/* ---- input checks ---- */

/* console-users form: min <= length <= max, else the "が短すぎます。" or
 * "が長すぎます。" page; false after the page (the caller ends, status 0). */
bool input_string_length_users(const mg_err_style &st, size_t min, size_t max,
                               std::string_view value, std::string_view label);
/* Only decimal digits, min <= value <= max (empty counts as 0); else the
 * "の入力エラーです。" page and false. */
bool input_check_limit(const mg_err_style &st, long min, long max, std::string_view value,
                       std::string_view label);
/* Every byte LF, CR or 0x20..0x7E; else the "の入力文字エラーです。" page. */
bool input_ascii_check(const mg_err_style &st, std::string_view value, std::string_view label);

/* error_ip_check: the error page naming the failing line (HTML-escaped). */
void error_ip_check(std::string_view label, std::string_view reason, std::string_view line);
/* input_ip_check, general form: CRs removed, empty lines ignored, every
 * line an address "a.b.c.d" or "a.b.c.d/m.m.m.m" (each part 0..255, the
 * first three of a group may be empty); the list at most list_max bytes
 * (204799 or 8191) and a line at most line_max (511 or 8191).  false after
 * the error page. */
bool input_ip_check(std::string_view list, std::string_view label, size_t list_max,
                    size_t line_max);
/* The resolver form: lines split at CR (an LF after it skipped), no masks,
 * no empty line (so no final line break), at most 511 bytes. */
bool input_ip_check_resolver(std::string_view list, std::string_view label);
/* mail_adress_check: "@" and at most 255 bytes (511 in the filter form of
 * console-smtp-filter); else its page and false. */
bool mail_adress_check(std::string_view address, bool filter_form);

/* fix_newline: leading CRs and LFs skipped, every run of them one LF, at
 * most size - 1 bytes written and terminated, one trailing LF dropped; a
 * missing text leaves out untouched. */
void fix_newline(const char *text, char *out, size_t size);
/* The same into out with room for size bytes (NUL not counted); false
 * when the normal form of text does not fit (out then holds it cut). */
bool mg_fix_newline(std::string_view text, size_t size, std::string &out);
/* The host-name rule of domains, receiving domains and storage servers:
 * letters, digits and "-" in non-empty labels joined by ".", at most 255
 * bytes.  Such a name is safe as a path component, a DN value and a
 * script's value. */
bool mg_host_name_ok(std::string_view name);
/* Every line of an LF-separated list passes mg_host_name_ok. */
bool mg_host_lines_ok(std::string_view list);
/* The name rule of aliases and lists: 1 to 31 bytes of letters, digits
 * and "-._", with none of "-._" first or last. */
bool mg_alias_name_ok(std::string_view name);

/* ---- the directory ---- */

/* The storage servers of a domain (pwkStsvr of its settings entry, in
 * directory order); false when the directory cannot be read.  Needs
 * zad_conf_init first. */
bool mg_domain_stsvrs(const std::string &domain, std::vector<std::string> &out);
/* The names (cn) of every storage-server entry below ou=Stsvr Config;
 * false when the directory cannot be read. */
bool mg_all_stsvrs(std::vector<std::string> &out);
/* The uids of the domain's users whose pwkAuthority is authority. */
bool mg_users_of_authority(const std::string &domain, int authority, std::vector<std::string> &out);
/* The user-name rule: 0 letters, digits and "-._" with no "-._" first or
 * last; 1 such a character first or last; 2 any other character (or no
 * name). */
int mg_user_name_rule(std::string_view name);

/* ---- the action token ---- */

/* The token of the authenticated administrator (ZAD_USER, ZAD_DOMAIN) for
 * today: hex of an HMAC-SHA256 under the console's key file
 * /opt/valmora/mail/mgcon/token.key (32 random bytes, 0600, made on
 * first use).  Empty when the key cannot be had. */
std::string mg_token();
/* true when tok is the administrator's token of today or yesterday. */
bool mg_token_ok(std::string_view tok);
/* The hidden field carrying the token, for forms that change something. */
std::string mg_token_field();

/* ---- commands on the mail servers ---- */

/* One command for `cmdgate`: the server and the words after
 * /opt/valmora/mail/mcmd/ (the first is the command's name). */
struct mg_gate_cmd {
    std::string host;
    std::vector<std::string> args;
    std::string shown() const;   /* "cmdgate host /opt/.../name arg ..." */
};

/* Where a command's input comes from. */
struct mg_gate_input {
    const char *text = nullptr;  /* a text, or */
    const char *file = nullptr;  /* a suite path */
};

/* Runs `cmdgate` (no shell); its output goes to a work file made new
 * (O_EXCL, 0600) in /home/mail/#tmp, named with the process id, read into
 * *output when that is not NULL and removed at once.  Returns the exit
 * status (0 success), or -1 when the client could not be started or the
 * output could not be kept. */
int mg_gate_run(const mg_gate_cmd &cmd, const mg_gate_input &in, std::string *output);
/* The output of from as the input of to (two `cmdgate` runs joined by a
 * pipe): 0 when both ended with status 0, else the first failing status
 * (-1 for a run that could not be started). */
int mg_gate_pipe(const mg_gate_cmd &from, const mg_gate_cmd &to);
/* Runs the commands side by side, at most mg_gate_width at once, the i-th
 * with inputs[i] as its input (none where inputs is shorter or the text is
 * empty); its output goes into (*outputs)[i] when outputs is not NULL, else
 * nowhere.  Returns each run's exit status, in the order of cmds (-1 for a
 * run that could not be started or whose output could not be kept). */
constexpr size_t mg_gate_width = 16;
std::vector<int> mg_gate_runs(const std::vector<mg_gate_cmd> &cmds,
                              const std::vector<std::string> &inputs = {},
                              std::vector<std::string> *outputs = nullptr);

/* Runs /opt/valmora/mail/mgcon/bin/<name> with the arguments args and an
 * environment of PATH and the given MGCON_ pairs ("MGCON_X=value") only;
 * its standard output is the program's own (flushed before).  Returns its
 * exit status, -1 when it could not be started. */
int mg_script_run(const char *name, const std::vector<std::string> &args,
                  const std::vector<std::string> &env);
/* The same with its standard output read through a pipe into output (at
 * most limit bytes kept; the rest is read and dropped) and its standard
 * error discarded. */
int mg_script_output(const char *name, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, std::string &output, size_t limit);

/* ---- service and system settings (subsystem 13 programs) ---- */

/* Error pages titled "エラー" (console-servers, console-smtp-schedule). */
extern const mg_err_style mg_style_service;
/* true for a system administrator (empty ZAD_DOMAIN); else the error page
 * and a log line, false. */
bool mg_sysadm_only(const mg_err_style &st);
/* The reader's failure through error_output: "method取得失敗",
 * "GETデータ取得失敗" or "POSTデータ取得失敗" (also for a request over the
 * program's limits). */
void mg_read_fail_output(const mg_err_style &st, mg_read_result r);
/* Reads the positional form into data (spec.records records) and the
 * token; on failure the reader's page (error_output with the reader's
 * texts, or err) and false. */
bool mg_service_form(const mg_form_spec &spec, const mg_err_style &st, bool output_on_failure,
                     std::vector<DATA> &data, std::string &token);
/* An access list of the services (zad_access_*_search, one value a call)
 * as lines; false when it cannot be read (an absent list reads as empty). */
bool mg_access_list_read(unsigned long (*search)(char *, char *, long *), std::string &out);
/* The posted access list normalised as mg_lines_normalise; false when it
 * is longer than the 512 bytes the services hold. */
bool mg_access_list_clean(std::string_view posted, std::string &out);
/* input_string_length, general form: min <= length <= max, else the
 * "の入力エラーです。" page and false. */
bool input_string_length(const mg_err_style &st, size_t min, size_t max, std::string_view value,
                         std::string_view label);
/* A one-line name: no control byte (CR, LF, TAB included), else the
 * "の入力エラーです。" page and false. */
bool input_line_check(const mg_err_style &st, std::string_view value, std::string_view label);
/* The line normalisation of multi-line list fields: CRs removed, leading
 * and trailing line feeds removed, runs of line feeds made one. */
void mg_lines_normalise(std::string &text);
/* The acting administrator as these programs log it: ZAD_USER alone
 * ("unknown" when missing). */
std::string mg_service_admin();
/* zad_conf_init and zad_ldap_init_mng; on failure the page
 * "LDAPサーバとの通信に失敗しました。..." with log line 0, false. */
bool mg_service_dir_ok(const mg_err_style &st);
/* The action token of a change; missing or wrong: the refusal page and a
 * log line naming what, false. */
bool mg_service_token_ok(const mg_err_style &st, std::string_view token, const char *what);
/* One IPv4 address in dotted-quad form: four decimal parts 0..255 without
 * leading zeros, nothing else (at most 15 bytes). */
bool mg_ipv4_ok(std::string_view ip);

/* ---- the service pages of the web, POP and IMAP servers ---- */

/* The page head: header, title, and when prefix is not NULL the script
 * whose up(), reup(), down() and stat() go to
 * program?action=<prefix>_service_<op> (all but stat with the token),
 * followed by more_script; the heading and the head line with "[ヘルプ]". */
void mg_service_page_head(const char *program, const char *prefix, std::string_view title,
                          const char *help, std::string_view more_script);
/* The panel box of the four service buttons in a form without action,
 * more (HTML) after them. */
void mg_service_buttons(std::string_view box, std::string_view more);
/* The form of a client access list: the box with the text area client
 * holding clients, the submit button named submit, the token. */
void mg_access_list_form(const char *program, const char *action, std::string_view box,
                         std::string_view clients, const char *submit);
/* A posted access list checked (general input_ip_check) and normalised
 * into list; a list that does not fit the services' 512 bytes gives
 * "ネットワーク情報の入力エラーです。".  false after the page. */
bool mg_access_list_posted(const mg_err_style &st, std::string_view posted, std::string &list);
/* "up", "reup", "down" or "stat" for the action <prefix>_service_<op>,
 * else empty. */
std::string mg_service_op(std::string_view action, std::string_view prefix);
/* mgcon_ssh_service for service and op; the script writes the answer. */
void mg_service_script(const char *service, const std::string &op);

#endif
