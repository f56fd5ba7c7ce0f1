/*
 * domain_remove.cpp - domain-remove: makes a mail server forget deleted
 * domains.  The console's deletion job runs it on every component server
 * through the command gate (as root) and feeds it "<domain>@" lines on
 * standard input.  For each domain it removes the users, aliases and list
 * aliases from the local account cache (mailuserdels, mailaliasdels,
 * mailaliasmldels of /opt/valmora/mail/mcmd, fed list files of
 * /home/mail/#tmp), the digest schedules of the lists kept here
 * (mltran_del), and the folders /home/mail/<d>, /home/mail/#alias/<d>,
 * /home/mail/#mlcontrol/<d>, /home/mail/#listbox/<d>.  On the directory
 * host (its name is the directory server's host of zad.conf) it also
 * deletes the directory entries of what the cache lists.
 *
 * Its only report is its output: nothing when every step succeeded, one or
 * more lines per problem.  The exit status is always 0.  One run at a
 * time: /opt/valmora/mail/mgcon/lock/domain-remove.lk.
 */
#include "dirlink.h"
#include "mgframe.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *lock_file = "/opt/valmora/mail/mgcon/lock/domain-remove.lk";
constexpr const char *mcmd = "/opt/valmora/mail/mcmd/";

std::string host;
bool dir_host = false;
LDAP *g_ld = nullptr;

/* Runs argv (no shell) at nice 19 with standard error joined to standard
 * output and stdin_path (or /dev/null) as input.  With echo, the command
 * line and then every line it printed are printed; false when it printed
 * anything or could not be started. */
bool execmd(const std::vector<std::string> &argv, const std::string &stdin_path, bool echo)
{
    std::string shown;
    for (const auto &a : argv)
        shown += (shown.empty() ? "" : " ") + a;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        printf("popen(%s) failed: %s\n", shown.c_str(), strerror(errno));
        return false;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        printf("popen(%s) failed: %s\n", shown.c_str(), strerror(errno));
        close(p[0]);
        close(p[1]);
        return false;
    }
    if (pid == 0) {
        int in = open(stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY);
        if (in < 0)
            _exit(126);
        dup2(in, 0);
        dup2(p[1], 1);
        dup2(p[1], 2);
        if (setpriority(PRIO_PROCESS, 0, 19) != 0) {
        }
        std::vector<char *> a;
        for (const auto &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        std::string path = a[0][0] == '/' && argv[0].rfind(mcmd, 0) == 0 ? vm_path(argv[0]) : argv[0];
        execv(path.c_str(), a.data());
        printf("%s: %s\n", argv[0].c_str(), strerror(errno));
        fflush(stdout);
        _exit(127);
    }
    close(p[1]);
    FILE *out = fdopen(p[0], "r");
    bool printed = false;
    char line[1024];
    while (out && fgets(line, sizeof line, out)) {
        if (!echo)
            continue;
        if (!printed)
            printf("%s\n", shown.c_str());
        printed = true;
        line[strcspn(line, "\r\n")] = '\0';
        printf("%s\n", line);
    }
    if (out)
        fclose(out);
    else
        close(p[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (!echo)
        return !(WIFEXITED(st) && WEXITSTATUS(st) == 127);
    return !printed;
}

/* The list file of one kind: made new (never following a link). */
struct list_file {
    std::string path;
    FILE *fp = nullptr;
    explicit list_file(const char *kind)
    {
        path = vm_path("/home/mail/#tmp/domain-remove.syncdata." + std::string(kind) + "." +
                       std::to_string(getpid()));
    }
    bool open()
    {
        unlink(path.c_str());
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            fp = fdopen(fd, "w+");
        if (fp == nullptr) {
            printf("fopen(%s): %s\n", path.c_str(), strerror(errno));
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        return true;
    }
    bool close()
    {
        bool ok = fp && fflush(fp) == 0 && fsync(fileno(fp)) == 0;
        if (fp)
            fclose(fp);
        fp = nullptr;
        return ok;
    }
    ~list_file()
    {
        if (fp)
            fclose(fp);
        unlink(path.c_str());
    }
};

/* One kind of account: walk the cache, note each name (and on the
 * directory host delete its entry), then let the command take them out. */
template <class Rec, class First, class Next, class Close, class Del, class Each>
bool remove_kind(const std::string &d, const char *cache, const char *dbname, const char *kind,
                 const char *command, First first, Next next, Close closefn, Del del, Each each)
{
    ZAD_DBH *h = zad_db_open(cache);
    if (h == nullptr) {
        printf("zad_db_open(%s) failed\n", dbname);
        return false;
    }
    list_file lf(kind);
    if (!lf.open()) {
        printf("syncdata_open failed\n");
        zad_db_close(h);
        return false;
    }
    bool ok = true;
    size_t n = 0;
    std::string dom = d;
    Rec *r = nullptr;
    u_order_t *cur = first(dom.data(), &r);
    for (; cur && r; r = next(cur)) {
        fprintf(lf.fp, "%s@%s\n", r->alias_or_name(), d.c_str());
        n++;
        if (dir_host && !del(r))
            ok = false;
        if (!each(r))
            ok = false;
    }
    if (cur)
        closefn(cur);
    if (!lf.close())
        ok = false;
    if (n > 0 && !execmd({std::string(mcmd) + command}, lf.path, true))
        ok = false;
    zad_db_close(h);
    return ok;
}

/* Adapters giving the three records one name accessor. */
struct user_rec : user_t {
    const char *alias_or_name() const { return name; }
};
struct alias_rec : alias_t {
    const char *alias_or_name() const { return alias; }
};
struct ml_rec : alias_ml_t {
    const char *alias_or_name() const { return alias; }
};

bool remove_domain(const std::string &d)
{
    char *dom = const_cast<char *>(d.c_str());
    bool users = remove_kind<user_rec>(
        d, "/home/mail/#cache/user", "user", "userdel", "mailuserdels",
        [](char *dm, user_rec **r) {
            user_t *u = nullptr;
            char star[] = "*";
            u_order_t *c = zad_user_first(dm, star, &u);
            *r = static_cast<user_rec *>(u);
            return c;
        },
        [dom](u_order_t *c) {
            char star[] = "*";
            return static_cast<user_rec *>(zad_user_next(dom, star, c));
        },
        [](u_order_t *c) { zad_user_close(c); },
        [dom](user_rec *r) {
            unsigned long rc = zad_user_delete2(&g_ld, dom, r->name);
            if (rc == ZAD_OK || rc == ZAD_NOTFOUND)
                return true;
            printf("LDAP del (%s@%s) err\n", r->name, dom);
            return false;
        },
        [](user_rec *) { return true; });
    if (!users)
        printf("user delete err\n");
    remove_kind<alias_rec>(
        d, "/home/mail/#cache/alias", "alias", "aliasdel", "mailaliasdels",
        [](char *dm, alias_rec **r) {
            alias_t *a = nullptr;
            u_order_t *c = zad_alias_first(dm, &a);
            *r = static_cast<alias_rec *>(a);
            return c;
        },
        [](u_order_t *c) { return static_cast<alias_rec *>(zad_alias_next(c)); },
        [](u_order_t *c) { zad_alias_close(c); },
        [dom](alias_rec *r) {
            unsigned long rc = zad_alias_delete2(&g_ld, dom, r->alias);
            if (rc == ZAD_OK || rc == ZAD_NOTFOUND)
                return true;
            printf("LDAP del (%s@%s) err\n", r->alias, dom);
            return false;
        },
        [](alias_rec *) { return true; });
    remove_kind<ml_rec>(
        d, "/home/mail/#cache/aliasml", "aliasml", "aliasmldel", "mailaliasmldels",
        [](char *dm, ml_rec **r) {
            alias_ml_t *a = nullptr;
            u_order_t *c = zad_alias_ml_first(dm, &a);
            *r = static_cast<ml_rec *>(a);
            return c;
        },
        [](u_order_t *c) { return static_cast<ml_rec *>(zad_alias_ml_next(c)); },
        [](u_order_t *c) { zad_alias_ml_close(c); },
        [dom](ml_rec *r) {
            unsigned long rc = zad_alias_ml_delete3(&g_ld, dom, r->alias);
            if (rc == ZAD_OK || rc == ZAD_NOTFOUND)
                return true;
            printf("LDAP del (%s@%s) err\n", r->alias, dom);
            return false;
        },
        [dom](ml_rec *r) {
            if (strchr(r->owner, '@') == nullptr)
                return true;   // not a list's main entry
            bool ok = true;
            if (host == r->mailhost)
                ok = execmd({std::string(mcmd) + "mltran_del", dom, r->alias}, "", false);
            if (dir_host) {
                unsigned long a = zad_ml_helpmsg_delete3(&g_ld, dom, r->alias);
                unsigned long b = zad_ml_welcomemsg_delete3(&g_ld, dom, r->alias);
                if ((a != ZAD_OK && a != ZAD_NOTFOUND) || (b != ZAD_OK && b != ZAD_NOTFOUND))
                    printf("LDAP helpmsg del (%s@%s) err\n", r->alias, dom);
            }
            return ok;
        });
    for (const char *top : {"/home/mail/", "/home/mail/#alias/", "/home/mail/#mlcontrol/",
                            "/home/mail/#listbox/"})
        execmd({"/bin/rm", "-rf", "--", vm_path(top + d)}, "", true);
    return true;
}

} // namespace

int main()
{
    if (getuid() != 0) {
        printf("invalid exec uid (%u)\n", (unsigned)getuid());
        return 0;
    }
    std::string hn = vm_path("/home/mail/#hostname");
    struct stat st;
    if (stat(hn.c_str(), &st) != 0) {
        printf("stat(%s) failed: %s\n", "/home/mail/#hostname", strerror(errno));
        return 0;
    }
    std::string lk = vm_path(lock_file);
    // The lock folder belongs to the console's tree, which a mail server
    // may not have: it is made here when missing.
    mkdir(vm_path("/opt/valmora/mail/mgcon").c_str(), 0755);
    mkdir(vm_path("/opt/valmora/mail/mgcon/lock").c_str(), 0755);
    int fd = open(lk.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        printf("open(%s): %s\n", lock_file, strerror(errno));
        printf("now processing\n");
        return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        printf("flock(%s): %s\n", lock_file, strerror(errno));
        printf("now processing\n");
        close(fd);
        return 0;
    }
    if (setpriority(PRIO_PROCESS, 0, getpriority(PRIO_PROCESS, 0) + 20) != 0) {
    }
    char name[256] = "";
    bool ready = true;
    if (zad_conf_init(nullptr) == nullptr) {
        printf("zad_conf_init failed\n");
        ready = false;
    } else if (zad_gethostname(name, sizeof name) != 0) {
        printf("zad_gethostname failed\n");
        ready = false;
    }
    host = name;
    dir_host = ready && strcasecmp(name, init_host) == 0;
    if (dir_host && (zad_getld(&g_ld) != 0 || g_ld == nullptr)) {
        printf("zad_getld failed\n");
        flock(fd, LOCK_UN);
        close(fd);
        return 0;
    }
    mkdir(vm_path("/home/mail/#tmp").c_str(), 0700);
    char line[1024];
    while (ready && fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        str_tolower(line);
        size_t n = strlen(line);
        if (n == 1 && line[0] == '@') {
            printf("invalid format: (null)\n");
            continue;
        }
        if (n == 0 || line[n - 1] != '@') {
            printf("invalid format: %s\n", line);
            continue;
        }
        std::string d(line, n - 1);
        // The domain becomes a folder name and a DN value: host names only.
        if (!mg_host_name_ok(d)) {
            printf("invalid format: %s\n", line);
            continue;
        }
        remove_domain(d);
    }
    if (dir_host)
        zad_freeld(&g_ld);
    fflush(stdout);
    if (flock(fd, LOCK_UN) != 0)
        printf("unlock(%s): %s\n", lock_file, strerror(errno));
    close(fd);
    return 0;
}
