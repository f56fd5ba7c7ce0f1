/*
 * ops.cpp - the request rows of filing, search, sorting rules, folders
 * and settings.  Every row that changes something checks the form token
 * of the session first; without the right one nothing changes.
 */
#include "mpops.h"
#include "mptexts.h"
#include "mptexts2.h"

#include "rtlog.h"
#include "rtutil.h"
#include "wmtoken.h"

namespace {

// Maps the type of a request and the names of its parameters to one operation and hands back that
// operation's result. mp_ops_dispatch picks the row by type; summary_row and mngfolder then choose
// by which parameter is present, the first match winning. changing() stands in front of an
// operation and runs it only when the token check passes. NOT_MINE tells the caller that no row
// matched, which differs from -1, the result of a failure.
constexpr int NOT_MINE = -2;

bool has(web_tcb *t, const char *name)
{
    return pblkfind(&t->params, name) != nullptr;
}

/* Runs a changing operation once the token is the session's. */
int changing(web_tcb *t, int (*op)(void))
{
    if (!wm_token_check(&t->params)) {
        webrt_log(5, 25, "form token missing or wrong");
        return mp_error(T_BAD_REQUEST);
    }
    return op();
}

int summary_row(web_tcb *t)
{
    // Tested before the other names, so a request that carries read together with dele is handed
    // back and deletes nothing here.
    if (has(t, "read"))
        return NOT_MINE;
    if (has(t, "move"))
        return copymail(1);
    if (has(t, "copy"))
        return copymail(0);
    if (has(t, "dele"))
        return changing(t, deletemail);
    if (has(t, "search"))
        return search();
    if (has(t, "searchexec"))
        return searchexec();
    if (has(t, "cexe"))
        return changing(t, cond_exec);
    return NOT_MINE;
}

int mngfolder(web_tcb *t)
{
    if (has(t, "create") || has(t, "default_cr"))
        return changing(t, createfolder2);
    if (has(t, "rename") || has(t, "default_rn"))
        return changing(t, renamefolder2);
    if (has(t, "delete") || has(t, "default_dl"))
        return changing(t, deletefolder2);
    // With cancel the folder page comes back silently; with no known name it comes back with a
    // message added.
    if (!has(t, "cancel") && !mp_add("msg", mp_sjis(T2_UNKNOWN_OP).c_str(), 0, 882))
        return -1;
    return readfolder();
}

int folder_choice_page(const char *tmpl)
{
    web_tcb *t = tcbget();
    // The rename and delete pages need the user's folders to choose from; the mngfolder_cr row
    // shows its page without this list.
    list_folder2(wrt_user_dir(t->domain, t->user).c_str(), nullptr);
    if (setskelton(tmpl) < 0)
        return -1;
    return mp_page();
}

} // namespace

int mp_ops_dispatch(web_tcb *t, const std::string &type)
{
    if (type == "summary")
        return summary_row(t);
    if (type == "copy") {
        // Two steps share this type: without exec the request gets the page that readsummary
        // fills, with exec the copy is made.
        if (has(t, "exec"))
            return changing(t, copymailexec);
        return readsummary(0) < 0 ? -1 : mp_page();
    }
    if (type == "dele")
        return changing(t, deletemail_imode);
    if (type == "readfolder")
        return readfolder();
    if (type == "managefolder") {
        if (has(t, "create"))
            return changing(t, createfolder);
        if (has(t, "rename"))
            return changing(t, renamefolder);
        if (has(t, "delete"))
            return changing(t, deletefolder);
        return managefolder();
    }
    if (type == "mngfolder")
        return mngfolder(t);
    if (type == "mngfolder_cr") {
        if (setskelton("createfolder.html") < 0)
            return -1;
        return mp_page();
    }
    if (type == "mngfolder_rn")
        return folder_choice_page("renamefolder.html");
    if (type == "mngfolder_dl")
        return folder_choice_page("deletefolder.html");
    if (type == "conf")
        return conf();
    if (type == "dconf")
        return cond_page();
    if (type == "cond") {
        // A request of this type without one of these four names changes nothing and gets the
        // settings page.
        if (has(t, "condadd") || has(t, "conddel") || has(t, "condupp") || has(t, "conddow"))
            return changing(t, cond);
        return conf();
    }
    if (type == "confset") {
        if (has(t, "cond"))
            return cond_page();
        return changing(t, confset);
    }
    return NOT_MINE;
}
