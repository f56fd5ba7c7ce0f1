/*
 * users_move.cpp - the mailbox move of console-users: an edit that changes
 * a user's storage server moves /home/mail/<domain>/<user> from the old to
 * the new server through the command gate (`cmdgate` and the commands of
 * /opt/valmora/mail/mcmd/), with the account suspended meanwhile.  A step
 * counts only when its command reported success; a failed step after the
 * suspension returns the account to the old server, active, before the
 * switch is ever made.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "users.h"

#include "dirlink.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

const char *const fail_text = "ユーザ編集に失敗しました。";

std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

/* One remote step, logged before it runs (504) and when it fails (505). */
int step(const users_req &rq, const mg_gate_cmd &c, std::string *out = nullptr)
{
    USERS_LOG(504, "%s : %s", c.shown().c_str(), rq.zad_user.c_str());
    int st = mg_gate_run(c, {}, out);
    if (st != 0)
        USERS_LOG(505, "%d : %s", st, rq.zad_user.c_str());
    return st;
}

int pipe_step(const users_req &rq, const mg_gate_cmd &from, const mg_gate_cmd &to)
{
    USERS_LOG(504, "%s | %s : %s", from.shown().c_str(), to.shown().c_str(), rq.zad_user.c_str());
    int st = mg_gate_pipe(from, to);
    if (st != 0)
        USERS_LOG(505, "%d : %s", st, rq.zad_user.c_str());
    return st;
}

/* The decimal number at the start of du's last line. */
bool du_size(const std::string &out, long &kb)
{
    std::string last, line;
    std::istringstream in(out);
    while (std::getline(in, line))
        if (!line.empty())
            last = line;
    if (last.empty() || last[0] < '0' || last[0] > '9')
        return false;
    kb = strtol(last.c_str(), nullptr, 10);
    return true;
}

/* The fourth field (available KB) of df's last line that does not begin
 * with "Filesystem"; lines of fewer than four fields are skipped. */
bool df_space(const std::string &out, long &kb)
{
    bool found = false;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Filesystem", 0) == 0)
            continue;
        std::istringstream f(line);
        std::string w[4];
        if (!(f >> w[0] >> w[1] >> w[2] >> w[3]))
            continue;
        if (w[3].empty() || w[3].find_first_not_of("0123456789") != std::string::npos)
            continue;
        kb = strtol(w[3].c_str(), nullptr, 10);
        found = true;
    }
    return found;
}

} // namespace

bool users_move_mailbox(const users_req &rq, const users_move &mv)
{
    const std::string &S = mv.old_server, &T = mv.new_server;
    USERS_LOG(503, "user (%s@%s) stsvr %s -> %s start : %s", mv.user.c_str(), mv.domain.c_str(),
              S.c_str(), T.c_str(), rq.zad_user.c_str());
    // Paths use the names as the mail folders have them: in small letters.
    std::string d = lower(mv.domain), u = lower(mv.user);
    if (!zad_syncho_name_ok(d.c_str()) || !zad_syncho_name_ok(u.c_str()) ||
        !zad_syncho_name_ok(S.c_str()) || !zad_syncho_name_ok(T.c_str())) {
        mg_error_output(mg_style_users, fail_text);
        return false;
    }
    std::string dom_dir = "/home/mail/" + d, folder = dom_dir + "/" + u;
    // The archive's name is one no user folder can have.
    std::string archive = dom_dir + "/#" + u + ".tgz";

    std::string out;
    long size = 0, space_s = 0, space_t = 0;
    if (step(rq, {S, {"du", "-sk", folder}}, &out) != 0 || !du_size(out, size)) {
        mg_error_output(mg_style_users, fail_text);
        return false;
    }
    if (step(rq, {S, {"df", "-Pk", "/home/mail/"}}, &out) != 0 || !df_space(out, space_s))
        space_s = 0;
    if (step(rq, {T, {"df", "-Pk", "/home/mail/"}}, &out) != 0 || !df_space(out, space_t))
        space_t = 0;
    if (space_s < size) {
        USERS_LOG(503, "%s disk space %ld(KB) < user directory size %ld(KB)", S.c_str(), space_s, size);
        mg_error_output(mg_style_users, "ユーザ編集に失敗しました（移動元格納サーバの容量不足です）");
        return false;
    }
    if (space_t < size) {
        USERS_LOG(503, "%s disk space %ld(KB) < user directory size %ld(KB)", T.c_str(), space_t, size);
        mg_error_output(mg_style_users, "ユーザ編集に失敗しました（移動先格納サーバの容量不足です）");
        return false;
    }
    std::string owner = std::string(zad_userid[0] ? zad_userid : "mail") + ":" +
                        (zad_groupid[0] ? zad_groupid : "mail");
    if (step(rq, {T, {"mkdir", "-p", dom_dir}}) != 0 ||
        step(rq, {T, {"chown", owner, dom_dir}}) != 0) {
        mg_error_output(mg_style_users, fail_text);
        return false;
    }

    std::string dom = mv.domain, user = mv.user, pass = mv.passwd, full = mv.fullname;
    std::string s_srv = S, t_srv = T;
    auto modify = [&](std::string &server, unsigned long status) {
        return zad_user_modify(dom.data(), user.data(), mv.remove_passwd ? nullptr : pass.data(),
                               full.data(), server.data(), mv.quota, mv.expire, &status,
                               mv.authority, mv.allowsvc);
    };
    // The account on server with status, told to the component servers;
    // a failure leaves it as the directory has it (suspended at worst).
    auto set_account = [&](std::string &server, unsigned long status) {
        if (modify(server, status) != ZAD_OK) {
            mg_error_output(mg_style_users, fail_text);
            USERS_LOG(511, "ZADERR user (%s@%s) modify error : %s", user.c_str(), dom.c_str(),
                      rq.audit.c_str());
            return false;
        }
        if (zad_syncho_user_put(dom.data(), user.data()) != 0) {
            mg_error_output(mg_style_users, fail_text);
            USERS_LOG(515, "ZADERR synchro error : %s", rq.zad_user.c_str());
            return false;
        }
        return true;
    };
    if (!set_account(s_srv, 1))
        return false;
    auto roll_back = [&] {
        modify(s_srv, 0);
        zad_syncho_user_put(dom.data(), user.data());
        mg_error_output(mg_style_users, fail_text);
        return false;
    };
    if (step(rq, {S, {"tar", "zcvf", archive, folder}}) != 0)
        return roll_back();
    if (pipe_step(rq, {S, {"cat", archive}}, {T, {"mgcon_ssh_mkf", archive}}) != 0) {
        step(rq, {S, {"rm", "-rf", archive}});
        return roll_back();
    }
    if (step(rq, {S, {"rm", "-rf", archive}}) != 0)
        return roll_back();
    if (step(rq, {T, {"tar", "zxv", "-C", "/", "-f", archive}}) != 0)
        return roll_back();
    if (step(rq, {T, {"rm", "-rf", archive}}) != 0)
        return roll_back();
    if (!set_account(t_srv, 0))
        return false;
    step(rq, {S, {"rm", "-rf", folder}});
    USERS_LOG(501, "user (%s@%s) modify : %s", user.c_str(), dom.c_str(), rq.audit.c_str());
    return true;
}
