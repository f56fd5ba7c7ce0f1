/*
 * listctx.h - what the list console programs share (listctx.cpp): the list
 * a request is about and its storage server as the directory stores it,
 * the list's settings text read and written whole through the gate, and
 * the head of their pages.
 */
#ifndef LISTCTX_H
#define LISTCTX_H

#include "mgframe.h"

#include <string>
#include <utility>
#include <vector>

/* A list's main alias as the directory holds it. */
struct ml_stored {
    std::string owner, config, mailhost;
    long type = 0, expire = 0, logread = 0;
};

/* The list-name rule: 1 to 31 letters, digits, "-", "." and "_", none of
 * the last three first or last. */
bool ml_name_ok(std::string_view name);

/* Reads alias name of domain (zad_conf_init done); false when missing. */
bool ml_read_alias(const std::string &domain, const std::string &name, ml_stored &out);

/* A command on the list's storage server: true only on exit status 0. */
bool ml_gate(const std::string &host, std::vector<std::string> args, const char *input,
             std::string *output = nullptr);

/* The settings text (initadm -l): false when the command fails or gives
 * nothing, so that nothing is ever written back from a part, and when a
 * line of choices (cmd=, subject=, vstrml=, vstrc=, precedence=,
 * replyedit=, defstatus=, confirm=) holds a word no page offers. */
bool ml_init_read(const std::string &host, const std::string &domain, const std::string &list,
                  std::string &text);
/* The value of key ("journal=") in the text, whole; "" when missing. */
std::string ml_init_value(const std::string &text, std::string_view key);
/* The text with the lines of the given keys replaced, every other line
 * kept; every line ends with a line feed; a key the text lacks is added
 * after its last non-empty line. */
std::string ml_init_replace(const std::string &text,
                            const std::vector<std::pair<std::string, std::string>> &lines);

/* true when s holds no control byte (a value for a line of its own). */
bool ml_one_line(std::string_view s);

/* The checks of the positional list programs before anything runs: domain
 * (field 1) and list (field 2) given, the list-name rule, the directory,
 * the list's main alias; *host becomes its stored server.  false after the
 * error page (texts of the program: no domain, no list). */
bool ml_target(const std::vector<DATA> &data, const char *no_domain, const char *no_list,
               std::string *host);

/* The start of a positional list program: reads the form (the failure
 * page when it cannot), opens the log, takes the action (field 0), which
 * must be one of pages or changes, checks the token of a change (log line
 * number log_num) and the list (ml_target).  false after the page. */
struct ml_actions {
    std::vector<const char *> pages, changes;
};
bool ml_begin(const mg_form_spec &spec, const ml_actions &actions, const char *no_domain,
              const char *no_list, int log_num, std::vector<DATA> &data, std::string *host,
              bool *change);

/* The page head of the list programs: title and heading, the links of the
 * left (escaped HTML), "[戻る]" to back and "[ヘルプ]" to help. */
void ml_page_head(const char *title, const std::string &left, const std::string &back,
                  const char *help);
/* The links "メーリングリスト管理" and "メーリングリスト編集" of a list. */
std::string ml_crumbs(const std::string &domain, const std::string &list);
std::string ml_edit_url(const std::string &domain, const std::string &list);

/* The value of the record named name, or nullptr. */
const std::string *ml_field(const std::vector<DATA> &data, std::string_view name);

#endif
