/*
 * rows.cpp - the dispatch of the writing rows of the webmail: new draft,
 * reply, reply to all, forward, sender registration, address book, the
 * send form's operations and the address picker's.  Called by the frame
 * (mailpane.cpp) with a resumed session; every operation that changes a
 * draft, a group or sends mail checks the form token first.
 */
#include "mpwrite.h"
#include "mptexts.h"
#include "mpwtexts.h"

#include "rtlog.h"
#include "wmtoken.h"
#include "wmutil.h"

#include <cstring>

int mp_ldapsrch(void);

namespace {

bool has(PBLK *pb, const char *name)
{
    return pblkfind(pb, name) != nullptr;
}

/* The form token, when the request changes something: always, or when it
 * carries compose fields that would be saved into the draft. */
bool token_ok(PBLK *pb, bool always)
{
    bool saves = false;
    for (const char *f : {"to", "cc", "bcc", "replyto", "sub", "body"})
        saves = saves || has(pb, f);
    return !(always || saves) || wm_token_check(pb);
}

/* A fresh draft folder as the request's editid. */
bool new_draft(PBLK *pb)
{
    int id = get_editid();
    return id != 0 && set_editid(pb, id) == 0;
}

int newmail(web_tcb *t)
{
    if (!new_draft(&t->params))
        return mp_error(T_INTERNAL);
    if (!(t->device & DEV_IMODE))
        return editmail(1);
    struct {
        const char *flag, *text, *file;
    } const rows[] = {{"bcc", "bccstr", "#bcc"}, {"rlyto", "rlytostr", "#replyto"}, {"signi", "signtexti", "#body"}};
    for (auto &r : rows)
        if (confget_num(r.flag) > 0) {
            char *v = confget_str(r.text);
            if (v)
                memory2file(v, mp_draft_file(r.file).c_str());
            wrt_free(v);
        }
    return editaddr_i(1);
}

int send_row(web_tcb *t)
{
    PBLK *pb = &t->params;
    bool phone = t->device & DEV_IMODE;
    if (has(pb, "smtp")) {
        if (!token_ok(pb, true))
            return mp_error(T_BAD_REQUEST);
        if (phone)
            editmail_load_imode();
        if (mailsend() == 0)
            return 0;
        return phone ? editaddr_i(1) : editmail(0);
    }
    if (has(pb, "save"))
        return mp_error(T_NOT_BUILT);
    if (has(pb, "attc"))
        return token_ok(pb, false) ? attch_manage() : mp_error(T_BAD_REQUEST);
    if (has(pb, "addattc")) {
        if (!token_ok(pb, true))
            return mp_error(T_BAD_REQUEST);
        attch_add();
        return attch_manage();
    }
    if (has(pb, "delattc")) {
        if (!token_ok(pb, true))
            return mp_error(T_BAD_REQUEST);
        if (attch_del() < 0)
            return -1;
        return attch_manage();
    }
    if (has(pb, "retattc"))
        return token_ok(pb, false) ? editmail(0) : mp_error(T_BAD_REQUEST);
    if (has(pb, "addr")) {
        if (!token_ok(pb, false))
            return mp_error(T_BAD_REQUEST);
        return phone ? editaddr_i(0) : editaddr(0);
    }
    return mp_error(T_NOT_BUILT);
}

int editaddr_row(web_tcb *t)
{
    PBLK *pb = &t->params;
    if (has(pb, "comit"))
        return token_ok(pb, true) ? editaddr_comit() : mp_error(T_BAD_REQUEST);
    if (has(pb, "ldapsrch"))
        return token_ok(pb, true) ? mp_ldapsrch() : mp_error(T_BAD_REQUEST);
    if (!token_ok(pb, false))
        return mp_error(T_BAD_REQUEST);
    editmail_save();
    return editmail(0);
}

} // namespace

int mp_write_row(web_tcb *t, const std::string &type)
{
    PBLK *pb = &t->params;
    if (type == "newmail")
        return newmail(t);
    if (type == "reply" || type == "replyall" || type == "forw") {
        if (!new_draft(pb))
            return mp_error(T_INTERNAL);
        int r = type == "forw" ? forw() : reply(type == "replyall");
        if (r < 0)
            webrt_log(5, 0, "<< %s() in extproc", type == "forw" ? "forw" : "reply");
        return r;
    }
    if (type == "regist")
        return regist_abook() < 0 ? mp_error(T_NO_MAIL) : 0;
    if (type == "adrs")
        return adrs_member();
    if (type == "send")
        return send_row(t);
    if (type == "editaddr")
        return editaddr_row(t);
    return -2;
}
