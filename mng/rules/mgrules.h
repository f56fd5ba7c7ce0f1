/*
 * mgrules.h - the ordered rule lists of the SMTP console pages (libmgrules):
 * the list page with its add, edit, delete and swap buttons, the head and
 * foot of the add and edit pages, the start of a request (form, log,
 * system administrators only) and the swap of two rules by their
 * management numbers.  Used by console-smtp-delivery, -filter, -rewrite
 * and (without the order) console-smtp-resolver.
 */
#ifndef MGRULES_H
#define MGRULES_H

#include "mgframe.h"

#include "dirlink.h"

#include <cstring>
#include <string>
#include <vector>

/* What one program calls things; EUC-JP texts. */
struct mg_rules_texts {
    const char *program;       /* "console-smtp-delivery.cgi" */
    const char *list_action;   /* "deliver" */
    const char *list_title;    /* title and heading of the list page */
    const char *list_help;
    const char *add_box;       /* box title of the add page */
    const char *edit_box;
    const char *add_help;
    const char *edit_help;
    const char *name_label;    /* name column header and delete question */
    const char *edit_action;   /* action of the edit button: "edit_change" or "modify" */
    const char *edit_exec;     /* action of the edit page's form: "edit" or "modify_exec" */
    const char *name_field;    /* hidden item of the forms: "pattern" or "type" */
    bool ordered;              /* swap cells and form F3 */
};

/* One rule program: its texts, reader, log lines and rule calls.  The
 * dispatch (mg_rules_main) handles the list, delete and swap itself and
 * calls the program for the add and edit pages and their writes. */
struct mg_rules_program {
    const mg_rules_texts &t;
    const mg_err_style &st;
    mg_form_spec spec;
    bool output_on_read_failure;  /* error_output with the reader's texts, else err */
    const char *kind;             /* "deliver": log lines "smtp deliver ...", "smtp deliverconf ..." */
    int log_base;                 /* 120: +0 add ... +13 search error */
    const char *bad_name;         /* delete / edit page without a usable name */
    const char *bad_shift;        /* shift without both names (ordered lists) */
    const char *delete_error;
    const char *edit_error;       /* a failed swap */
    bool shift_logs_first;        /* a failed swap's line names the first rule, not the key */
    std::vector<std::string> (*names)();              /* rule names in list order */
    bool (*remove)(const std::string &name);
    int (*swap)(const std::string &a, const std::string &b, std::string &failed_key);
    void (*add_page)();
    void (*add)();
    void (*edit_page)(const std::string &name);
    void (*edit)();
};

/* One request of a rule program. */
struct mg_rules_request {
    std::vector<DATA> data;
    std::string token;
    std::string admin;         /* ZAD_USER, as the lines log it */
    const std::string &v(size_t i) const { return data[i].value; }
    const std::string &n(size_t i) const { return data[i].name; }
};

/* The request of the running program (filled by mg_rules_main). */
extern mg_rules_request mg_rq;

/* The whole run of a rule program: the form (the reader's failure page),
 * the console log, system administrators only, the dispatch on the
 * action.  Returns the exit status. */
int mg_rules_main(const mg_rules_program &p);

/* The list page after a change, or for the list action. */
void mg_rules_show_list(const mg_rules_program &p);

/* The program's log line at base + offset for name (the acting
 * administrator last): +0 add, +1 modify, +2 delete, +10 add error,
 * +11 modify error, +12 delete error, +13 search error. */
void mg_rules_log(const mg_rules_program &p, int offset, const std::string &name);

/* The token and the directory before a change; false after the page. */
bool mg_rules_change_ok(const mg_rules_program &p, const char *what);

/* The list page of the names in list order. */
void mg_rules_list_page(const mg_rules_texts &t, const std::vector<std::string> &names);

/* A settings form up to its first field: the page head of the SMTP menu
 * (title, heading, the breadcrumb after "SMTPサーバ >", help), the form
 * posted to program with the hidden action, the box and its table. */
void mg_smtp_form_open(const char *program, const char *title, const char *heading,
                       std::string_view crumb_page, const char *help, const char *action,
                       const char *box);
/* The add or edit page of a rule up to the first field. */
void mg_rules_form_open(const mg_rules_texts &t, bool edit, const char *action);
/* The note on multi-line fields ("※ 複数指定の場合『改行』..."). */
void mg_rules_form_note();
/* The submit button "設定" (named when name is not NULL), box and page end. */
void mg_rules_form_close(const char *submit_name);
/* The edit page of a rule that is not there: head and foot only. */
void mg_rules_head_only(const mg_rules_texts &t, bool edit);

/* A rule name the programs accept: 1..255 bytes without control bytes. */
bool mg_rules_name_ok(std::string_view name);

/* Swaps the places of rules a and b.  look(name, rec, number) reads a rule
 * with all its values and its management number (false when it cannot be
 * read); write(rec, key) rewrites it with every value it had under the key
 * "name\nnumber".  Both rules are read before anything is written: when
 * one cannot be read nothing changes (failed_key names it) and the result
 * is 1; a failed rewrite gives 2 with its key; 0 success. */
template <class R, class Look, class Write>
int mg_rules_swap(const std::string &a, const std::string &b, Look look, Write write,
                  std::string &failed_key)
{
    struct wiped {
        R r{};
        ~wiped() { explicit_bzero(&r, sizeof r); }   // records may hold secrets
    } ra, rb;
    std::string na, nb;
    if (!look(a, ra.r, na)) {
        failed_key = a;
        return 1;
    }
    if (!look(b, rb.r, nb)) {
        failed_key = b;
        return 1;
    }
    std::string ka = a + "\n" + nb, kb = b + "\n" + na;
    if (!write(ra.r, ka)) {
        failed_key = ka;
        return 2;
    }
    if (!write(rb.r, kb)) {
        failed_key = kb;
        return 2;
    }
    return 0;
}

/* The key fields of a library iteration (first/next/close), in its order. */
template <class R>
std::vector<std::string> mg_rules_names(u_order_t *(*first)(R **), R *(*next)(u_order_t *),
                                        int (*close)(u_order_t *))
{
    std::vector<std::string> out;
    R *r = nullptr;
    if (u_order_t *cur = first(&r)) {
        for (; r; r = next(cur))
            out.push_back(reinterpret_cast<const char *>(r));   // the key is the first field
        close(cur);
    }
    return out;
}

/* The stored key cut at its line feed (the name without its number). */
std::string mg_rules_plain(const char *key);

#endif
