/*
 * sync_internal.h - what the bulk run (sync_engine.cpp) and the per-change
 * pushes (syncho.cpp) share: work files, the remote command runner with its
 * retries, the record lines and the list of deletions still owed to a
 * server.
 */
#ifndef SYNC_INTERNAL_H
#define SYNC_INTERNAL_H

#include "zad_internal.h"

#include <openssl/crypto.h>

#include <string>
#include <vector>

constexpr const char *sync_mcmd = "/opt/valmora/mail/mcmd/";

/* A work file made new for one call (mode 0600, O_EXCL through mkstemp)
 * under a suite folder; removed when the owner goes unless kept. */
struct sync_file {
    std::string suite;   /* its suite path, e.g. "/home/mail/#cache/tmp123.Ab12Cd" */
    std::string real;    /* where it really is */
    FILE *fp = nullptr;
    sync_file() = default;
    sync_file(const sync_file &) = delete;
    sync_file &operator=(const sync_file &) = delete;
    ~sync_file() { remove(); }
    /* Creates "<folder>/<prefix><pid>.XXXXXX" open for writing. */
    bool make(const char *folder, const char *prefix);
    /* Closes the stream after flushing it to disk; false on a write error. */
    bool finish();
    /* Closes and removes; true when the file is gone. */
    bool remove();
};

/* How a command run is logged. */
struct sync_log {
    const char *tag = "CACHE";
    int run_msg = 101;
    int fail_msg = 4;
};

/* Runs `cmdgate host args...` with the suite file input (NULL: none) as its
 * standard input; success is exit status 0 with no output at all.  With
 * retry, a failing run is repeated once a second, 11 runs in all. */
bool sync_remote(const sync_log &log, const std::string &host, const std::vector<std::string> &args,
                 const char *input, bool retry = true);

/* The output of a command on one host as the input of a command on
 * another (two `cmdgate` children joined by a pipe), with the retries. */
bool sync_remote_pipe(const sync_log &log, const std::string &from_host,
                      const std::vector<std::string> &from_args, const std::string &to_host,
                      const std::vector<std::string> &to_args);

/* "\"..\"" with '"' and '\' escaped. */
std::string sync_quote(std::string_view s);
/* A value as one item of an argument line read by xargs: in single quotes,
 * a "'" written as '\''. */
std::string sync_arg(std::string_view s);
/* The text with every LF made CR. */
std::string sync_one_line(std::string_view s);
std::string sync_lower(std::string_view s);

/* The user line of a record, and the same with the password field empty
 * (for the log).  false when a name cannot be sent (logged). */
bool sync_user_line(const char *domain, const user_t &u, std::string &line, std::string &shown);
/* The alias and list lines; empty when the setting, mail host or owner
 * would not stay one line or one field. */
std::string sync_alias_line(const char *domain, const alias_t &a);
std::string sync_aliasml_line(const char *domain, const alias_ml_t &a);

/* Sends one user's line to mailusersadd on every component server (work
 * file "<prefix><pid>..." in /home/mail/#cache).  0, or 12 when the work
 * file cannot be made; a server that fails is logged. */
int sync_put_user(const char *domain, const user_t &u, const char *prefix);

/* The component servers of the directory, in its order (none when they
 * cannot be read). */
void sync_servers(std::vector<std::string> &out);

/* A deletion a server did not take: kept in /home/mail/#cache/pending-del
 * and sent again by the next bulk run. */
void sync_owe(const std::string &host, const std::vector<std::string> &args);
/* Sends what is owed (to host only, when given); what fails stays. */
void sync_pay_debts(const sync_log &log, const char *host);

/* The users of an external directory (oxt.cpp): as zad_user_search_filter
 * of the domain's link, failed set when the link or the directory could not
 * be read (an empty result is not a failure). */
u_order_t *zad_user_search_filter_oxt2(char *domain, char *ufilter, user_t **uinfo, bool *failed);

#endif
