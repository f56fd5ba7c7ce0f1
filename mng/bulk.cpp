/*
 * bulk.cpp - console-bulk: adds or deletes many users of one domain from a
 * text file uploaded by the two upload forms of console-users
 * (multipart/form-data).  Reads the body (CONTENT_LENGTH bytes) line by
 * line, takes the few form fields it needs and the lines of the file, calls
 * the directory library for every user (additions on one kept connection)
 * and answers a page that lists only the failures.  Needs the action token
 * of the administrator.  Logs on channel 7, numbers 510, 512, 513, 532.
 *
 * Kept as UTF-8; the build converts this file to EUC-JP.
 */
#include "mgframe.h"

#include "dirlink.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

const mg_err_style &ST = mg_style_bulk;
constexpr size_t line_max = 1023;

#define LOG5(num, ...) svclog_nr(&g_svclogh, 5, num, __VA_ARGS__)

/* What the body holds. */
struct upload {
    std::string action, domain, server, spool, expire, token;
    bool has_domain = false;
    std::vector<std::string> lines;   /* file lines; "" stands for one too long */
};

/* Cuts the body into lines (LF, a CR before it dropped) and picks the
 * parts.  A part ends at a line of the body's own boundary, its first
 * line. */
upload parse(const std::string &body)
{
    upload up;
    std::string boundary;
    enum { none, action, domain, server, spool, expire, token, file } pending = none;
    size_t pos = 0;
    bool first = true;
    while (pos < body.size()) {
        size_t lf = body.find('\n', pos);
        size_t end = lf == std::string::npos ? body.size() : lf;
        std::string line = body.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (first) {
            first = false;
            if (line.rfind("--", 0) == 0 && line.size() > 2 && line.size() <= 72) {
                boundary = line;
                continue;
            }
        }
        if (!boundary.empty() && (line == boundary || line == boundary + "--")) {
            pending = none;
            continue;
        }
        if (pending == file) {
            if (line.empty() || line.rfind("Content-Type:", 0) == 0)
                continue;
            up.lines.push_back(line.size() > line_max ? std::string() : line);
            continue;
        }
        if (line.empty() || line[0] == '\r' || line.rfind("Content-Type:", 0) == 0)
            continue;
        static const std::string cd = "Content-Disposition: form-data; name=\"";
        if (line.rfind(cd, 0) == 0) {
            std::string rest = line.substr(cd.size());
            auto is = [&](const char *n) { return rest.rfind(std::string(n) + "\"", 0) == 0; };
            pending = none;
            if (rest == "action\"")
                pending = action;
            else if (is("domain_name"))
                pending = domain;
            else if (is("stsvrname"))
                pending = server;
            else if (is("spool_max"))
                pending = spool;
            else if (is("expire_max"))
                pending = expire;
            else if (is("mgtoken"))
                pending = token;
            else if (is("add_file") || is("del_file"))
                pending = file;
            continue;
        }
        if (line.size() > line_max) {
            pending = none;   // a value that long is no value
            continue;
        }
        switch (pending) {
        case action: up.action = line; break;
        case domain: up.domain = line; up.has_domain = true; break;
        case server: up.server = line; break;
        case spool: up.spool = line; break;
        case expire: up.expire = line; break;
        case token: up.token = line; break;
        default: break;
        }
        pending = none;
    }
    return up;
}

std::string h(std::string_view s) { return mg_html(s); }

/* A user name that may be added or deleted: the lengths and the rule of
 * the single add. */
bool name_ok(const std::string &user) { return user.size() >= 3 && user.size() <= 64 && mg_user_name_rule(user) == 0; }

void result_head(bool adding, const std::string &domain)
{
    std::string home = "console-users.cgi?action=console-users&domain_name=" + mg_url(domain);
    const char *title = adding ? "一括登録" : "一括削除";
    mg_page_head(title, title, "ユーザ管理", h(home), title,
                 adding ? "useralladd_help.html" : "useralldel_help.html");
    if (adding)
        printf("<TABLE BORDER=1>\n<TR><TH COLSPAN=3>ユーザ一括登録結果（失敗のみ表示）</TH></TR>\n"
               "<TR><TH>ユーザ名</TH><TH>パスワード</TH><TH>氏名</TH></TR>\n");
    else
        printf("<TABLE BORDER=1>\n<TR><TH>ユーザ一括削除結果（失敗のみ表示）</TH></TR>\n"
               "<TR><TH>ユーザ名</TH></TR>\n");
    fflush(stdout);
}

/* One line of the add file cut into its fields; ok when it may be added. */
struct entry {
    std::string user, pass, full;
    bool ok = false;
};

entry cut(const std::string &line)
{
    std::string f[3];
    size_t pos = 0;
    for (int i = 0; i < 3 && pos <= line.size(); i++) {
        size_t comma = line.find(',', pos);
        f[i] = line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? line.size() + 1 : comma + 1;
    }
    entry e{f[0], f[1], f[2]};
    if (e.full.empty())
        e.full = e.user;
    e.ok = !e.user.empty() && !e.pass.empty() && name_ok(e.user) && e.pass.size() <= 32 &&
           e.full.size() <= 256 && mg_euc_whole(e.full);
    return e;
}

/* The stored password forms of the entries, made in order on a few worker
 * threads while the adds go on: hashing a password is most of the CPU a
 * user costs here, and an add is mostly a wait for the directory.  Without
 * a worker (none could be started) each form is made when asked for. */
class pw_ahead {
public:
    pw_ahead(const std::string &domain, const std::vector<entry> &entries)
        : domain_(domain), entries_(entries), slots_(entries.size())
    {
        unsigned n = std::min(std::max(1u, std::thread::hardware_concurrency()), 4u);
        workers_.reserve(n);
        try {
            for (unsigned i = 0; i < n; i++)
                workers_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            // the ones started carry on; with none, get makes each form
        }
    }
    ~pw_ahead()
    {
        next_ = slots_.size();
        for (auto &t : workers_)
            t.join();
    }
    pw_ahead(const pw_ahead &) = delete;
    pw_ahead &operator=(const pw_ahead &) = delete;

    /* The stored form of entry i (an entry that may be added), moved out;
     * false when it could not be made. */
    bool get(size_t i, std::string &stored)
    {
        slot &s = slots_[i];
        if (workers_.empty()) {
            make(i);
        } else {
            std::unique_lock<std::mutex> lk(mu_);
            done_.wait(lk, [&] { return s.ready; });
        }
        stored = std::move(s.stored);
        return s.made;
    }

private:
    struct slot {
        std::string stored;
        bool made = false;
        bool ready = false;   // guarded by mu_ while workers run
    };

    void make(size_t i)
    {
        if (entries_[i].ok)
            slots_[i].made = zad_user_pw_stored(domain_.c_str(), entries_[i].pass.c_str(),
                                                slots_[i].stored);
    }

    void work()
    {
        for (size_t i; (i = next_++) < slots_.size();) {
            make(i);
            {
                std::lock_guard<std::mutex> g(mu_);
                slots_[i].ready = true;
            }
            done_.notify_one();
        }
    }

    const std::string &domain_;
    const std::vector<entry> &entries_;
    std::vector<slot> slots_;
    std::atomic<size_t> next_{0};
    std::mutex mu_;
    std::condition_variable done_;
    std::vector<std::thread> workers_;
};

void register_users(const upload &up, const std::string &domain, const std::string &audit)
{
    unsigned long quota = strtoul(up.spool.c_str(), nullptr, 10);
    unsigned long expire = strtoul(up.expire.c_str(), nullptr, 10);
    if (up.spool == "-1")
        quota = (unsigned long)-1;
    if (up.expire == "-1")
        expire = (unsigned long)-1;
    std::vector<entry> entries;
    entries.reserve(up.lines.size());
    for (const std::string &line : up.lines)
        entries.push_back(cut(line));
    pw_ahead ahead(domain, entries);
    LDAP *ld = nullptr;
    int mode = 1;
    bool open = false;
    int count = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        count++;
        const entry &e = entries[i];
        if (!e.ok) {
            LOG5(532, "ZADERR user (format bad) add error : %s", audit.c_str());
            printf("<TR><td nowrap colspan=3>%d 件目、フォーマット不正</td></TR>\n", count);
            continue;
        }
        char *dom = const_cast<char *>(domain.c_str()), *user = const_cast<char *>(e.user.c_str()),
             *pass = const_cast<char *>(e.pass.c_str()), *full = const_cast<char *>(e.full.c_str()),
             *server = const_cast<char *>(up.server.c_str());
        // A form that could not be made ahead is left to the add, which
        // refuses the user as it would have anyway.
        std::string stored;
        unsigned long rc =
            ahead.get(i, stored)
                ? zad_user_add_pack_stored(dom, user, pass, stored, full, server, quota, expire,
                                           0, 255, &ld, mode)
                : zad_user_add_pack(dom, user, pass, full, server, quota, expire, 0, 255, &ld,
                                    mode);
        if (rc == ZAD_OK) {
            mode = 2;
            open = true;
            continue;
        }
        LOG5(510, "ZADERR user (%s@%s) add error : %s", e.user.c_str(), domain.c_str(),
             audit.c_str());
        printf("<TR><td nowrap>%s</td><td nowrap>********</td><td nowrap>%s</td></TR>\n",
               h(e.user).c_str(), h(e.full).c_str());
        mode = 1;
        open = false;
    }
    if (open)
        zad_user_add_pack(nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, &ld, 0);
}

void delete_users(const upload &up, const std::string &domain, const std::string &audit)
{
    for (const std::string &line : up.lines) {
        std::string user = line.substr(0, line.find(','));
        if (!name_ok(user)) {
            LOG5(512, "ZADERR user (%s@%s) delete error : %s", user.c_str(), domain.c_str(),
                 audit.c_str());
            printf("<TR><td nowrap>%s</td></TR>\n", h(user).c_str());
            continue;
        }
        zad_ldap_init_mng();
        char passwd[ZAD_PASSWD_SIZE], full[256], stsvr[256] = "";
        unsigned long q, e, st, a, s;
        if (zad_user_search(const_cast<char *>(domain.c_str()), user.data(), passwd, full, stsvr,
                            &q, &e, &st, &a, &s) != ZAD_OK) {
            LOG5(513, "ZADERR user (%s@%s) search error : %s", user.c_str(), domain.c_str(),
                 audit.c_str());
            stsvr[0] = '\0';
        }
        if (zad_user_delete(const_cast<char *>(domain.c_str()), user.data(), 0, stsvr) == ZAD_LDAPERR) {
            LOG5(512, "ZADERR user (%s@%s) delete error : %s", user.c_str(), domain.c_str(),
                 audit.c_str());
            printf("<TR><td nowrap>%s</td></TR>\n", h(user).c_str());
        }
    }
}

} // namespace

int main()
{
    std::string body;
    if (mg_read_request(body, 0) != mg_read_ok) {
        mg_err(true);
        return 0;
    }
    upload up = parse(body);
    body.clear();
    svclog_init_nr(7, &g_svclogh, 0);
    std::string audit = mg_audit_name();
    std::string domain = up.domain;
    if (!mg_zad_domain().empty()) {
        domain = mg_zad_domain();
        up.has_domain = true;
    }
    bool adding = up.action.compare(0, 8, "user_add") == 0;
    if (!adding && up.action.compare(0, 8, "user_del") != 0) {
        mg_error_output(ST, "処理動作が指示されていません。");
        return 0;
    }
    if (!mg_token_ok(up.token)) {
        mg_error_output(ST, mg_text_bad_token);
        LOG5(532, "ZADERR bulk request refused (no valid token) : %s", audit.c_str());
        return 0;
    }
    if (zad_conf_init(nullptr) == nullptr) {
        mg_error_output(ST, mg_text_ldap_down);
        LOG5(0, "ZADERR ldap server connection failed : %s", audit.c_str());
        return 0;
    }
    if (adding) {
        std::vector<std::string> servers;
        bool known = false;
        if (mg_domain_stsvrs(domain, servers))
            for (const auto &s : servers)
                known = known || s == up.server;
        if (!known) {
            mg_error_output(ST, "格納サーバ名が登録されていません。");
            return 0;
        }
        if ((!up.spool.empty() && up.spool != "-1" &&
             !input_check_limit(ST, 0, 10485760, up.spool, "スプールサイズ")) ||
            (!up.expire.empty() && up.expire != "-1" &&
             !input_check_limit(ST, 0, 365, up.expire, "EXPIRE日数")))
            return 0;
    }
    if (up.has_domain)
        result_head(adding, domain);
    if (adding)
        register_users(up, domain, audit);
    else
        delete_users(up, domain, audit);
    printf("</TABLE>\n");
    mg_page_foot();
    return 0;
}
