/*
 * listproc.cpp - entry points of the mailing-list engine listproc.so.
 *
 * mq-deliverd calls ModuleInitialize once per process and ModuleMain once
 * per list recipient on a delivery thread.  A call checks its arguments
 * (list name, optional "/c" for commands), makes the list's control and
 * archive folders, takes the list lock (a blocking flock on
 * #mlcontrol/<domain>/<list>/lock, after the turn of any list command
 * waiting for it), runs the posting or the commands, and
 * ends with 0, 69 or 75 and a one-line reason in errbuf.  Its memory comes
 * from the calling thread's arena through the control block.
 *
 * Only ModuleInitialize and ModuleMain are exported; the engine's helpers
 * share C names with the host's and must bind here.
 */
#include "lpframe.h"
#include "mlctl.h"
#include "mlfile.h"
#include "mlpost.h"

#include "dirlink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define LISTPROC_EXPORT extern "C" __attribute__((visibility("default")))

pthread_key_t tlskey_listproc;
MLIT g_mlit;
int add_resent_header;
int force_remove_bracket;
int ml_maxmsgsize;

namespace {

void *tcb_alloc(size_t n)
{
    TCB *t = tcbget();
    return t != nullptr ? t->ecbp->MemAlloc(n) : nullptr;
}

void *tcb_realloc(void *p, size_t n)
{
    TCB *t = tcbget();
    return t != nullptr ? t->ecbp->MemReAlloc(p, n) : nullptr;
}

void tcb_free(void *p)
{
    TCB *t = tcbget();
    if (t != nullptr && p != nullptr)
        t->ecbp->MemFree(p);
}

char *tcb_strdup(const char *s)
{
    TCB *t = tcbget();
    return t != nullptr ? t->ecbp->Strdup(s) : nullptr;
}

char *tcb_errline()
{
    TCB *t = tcbget();
    return t != nullptr ? t->ecbp->errbuf : nullptr;
}

ml_mbxtls *tcb_mbxtls()
{
    return &tcbget()->mbx;
}

/* Makes a folder the engine needs when it cannot be opened; a failure
 * shows later, when the lock file cannot be made. */
void make_folder(const char *root, const char *domain, const char *list)
{
    char path[1024];
    int n = list != nullptr ? snprintf(path, sizeof path, "%s/%s/%s", root, domain, list)
                            : snprintf(path, sizeof path, "%s/%s", root, domain);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return;
    if (DIR *d = opendir(path)) {
        closedir(d);
        return;
    }
    mkdir(path, 0777);
}

bool passing_errno(int e)
{
    return e == ENOMEM || e == ENFILE || e == EMFILE || e == ENOLCK || e == EAGAIN;
}

int argument_error(MAILMOD_ECB *ecb, int ac, int pid)
{
    trace_sys(&g_logh, 1, 372, "argument error [ac=%d]", ac);
    snprintf(ecb->errbuf, SMAPI_ERRBUF_SIZE, "501 argument error [ac=%d] %03d\n", ac, pid);
    return SMAPI_FAIL;
}

/* The list's settings for this message: defaults, then its init file. */
void load_settings(MCT *m)
{
    m->loc_mlit = g_mlit;
    get_mlini(m, &m->loc_mlit);
    m->loc_mlit.command |= ML_CMD_PUSH;
    if (m->loc_mlit.replyto[0] == '\0')
        strncpy_(m->loc_mlit.replyto, m->mlname, sizeof m->loc_mlit.replyto);
}

/* The posting or the commands of one call, under the list lock.  0 when
 * done, -1 for the failure exit. */
int run_list(MCT *m)
{
    load_settings(m);
    return ml_run(m);
}

} // namespace

extern "C" {

TCB *tcbget(void)
{
    return static_cast<TCB *>(pthread_getspecific(tlskey_listproc));
}

TCB *tcbcreate(MAILMOD_ECB *ecb)
{
    auto *t = static_cast<TCB *>(ecb->MemAlloc(sizeof(TCB)));
    if (t == nullptr)
        return nullptr;
    memset(t, 0, sizeof *t);
    t->ecbp = ecb;
    pthread_setspecific(tlskey_listproc, t);
    return t;
}

void tcbfree(void)
{
    TCB *t = tcbget();
    if (t == nullptr)
        return;
    MAILMOD_ECB *ecb = t->ecbp;
    pthread_setspecific(tlskey_listproc, nullptr);
    ecb->MemFree(t);
}

void set_rcode(int code)
{
    trace_sys(&g_logh, 1, 1, "set code [%d]", code);
    if (TCB *t = tcbget())
        t->rcode = code;
}

void setrc_tempfail(void)
{
    set_rcode(SMAPI_TEMPFAIL);
}

int get_rcode(void)
{
    TCB *t = tcbget();
    int rc = t != nullptr ? t->rcode : 0;
    if (rc == 0) {
        trace_sys(&g_logh, 3, 1, "tls get value in get_rcode err=%d", errno);
        rc = SMAPI_FAIL;
    }
    trace_sys(&g_logh, 1, 1, "return code [%d]", rc);
    return rc;
}

void tmperr_put(const MCT *m)
{
    if (TCB *t = tcbget())
        snprintf(t->ecbp->errbuf, SMAPI_ERRBUF_SIZE, "480 fputs disk full [ml=%s]", m->mlname);
    setrc_tempfail();
}

int fileopen(const char *path, int flags)
{
    int budget = 6;
    // ENOMEM, ENFILE and EMFILE pass: wait and try again, six times in all
    // for the open and the lock together.
    auto again = [&budget](int e) {
        if (e != ENOMEM && e != ENFILE && e != EMFILE)
            return false;
        sleep(10);
        return budget-- > 0;
    };
    int fd;
    for (;;) {
        fd = open(path, flags | O_CLOEXEC, 0600);
        if (fd >= 0)
            break;
        int e = errno;
        if (!again(e)) {
            errno = e;
            return -1;
        }
    }
    for (;;) {
        // A list command that marked its turn goes before the next
        // posting: wait for it, and give back a lock taken meanwhile
        // (where turns cannot be waited for, the lock is kept).
        bool turns = ml_turn_wait(fd) == 0;
        if (flock(fd, LOCK_EX) == 0) {
            if (!turns || !ml_turn_marked(fd))
                return fd;
            flock(fd, LOCK_UN);
            continue;
        }
        int e = errno;
        if (e == EINTR)
            continue;
        if (!again(e)) {
            close(fd);
            errno = e;
            return -1;
        }
    }
}

int file_lock(MCT *m)
{
    char path[1024];
    if (ml_ctlpath(m, "lock", path, sizeof path) != 0) {
        m->lockfd = -1;
        trace_sys(&g_logh, 11, 351, "mlname=%s lock file error %d [fn=%s]", m->mlname, errno, path);
        return -1;
    }
    trace_sys(&g_logh, 11, 350, "mlname=%s lock file ... [fn=%s]", m->mlname, path);
    m->lockfd = fileopen(path, O_RDWR | O_CREAT);
    if (m->lockfd >= 0) {
        trace_sys(&g_logh, 11, 352, "mlname=%s ...done lock file [fn=%s]", m->mlname, path);
        return 0;
    }
    // A blocking flock never reports EAGAIN; what passes (no memory, no
    // descriptors, no lock records) is worth a retry of the message.
    if (passing_errno(errno))
        m->flag |= MCT_WOULDBLOCK;
    else
        trace_sys(&g_logh, 11, 351, "mlname=%s lock file error %d [fn=%s]", m->mlname, errno, path);
    return -1;
}

void file_unlock(MCT *m)
{
    if (m->lockfd < 0)
        return;
    char path[1024];
    ml_ctlpath(m, "lock", path, sizeof path);
    trace_sys(&g_logh, 11, 354, "unlock file [ml=%s,fn=%s,nn=%u]", m->mlname, path, m->newno);
    flock(m->lockfd, LOCK_UN);
    close(m->lockfd);
    m->lockfd = -1;
}

LISTPROC_EXPORT int ModuleInitialize(MAILMOD_VERSION_INFO *vi)
{
    svclog_init(8, &g_logh, 0);
    svclog_set_loglevel(&g_logh, 10);
    zad_conf_init(nullptr);
    vi->dwExtensionVersion = 0x00010000;
    pthread_key_create(&tlskey_listproc, nullptr);
    strncpy_(vi->lpszExtensionDesc, "listproc", sizeof vi->lpszExtensionDesc);
    u_long port, ts, tr, maxsize, rp, rt, sp, sq, sm, level;
    char auth[1024];
    // An unreadable directory keeps the built-in level.
    if (zad_smtp_servicesconf_search(&port, &ts, &tr, auth, &maxsize, &rp, &rt, &sp, &sq, &sm,
                                     &level) == 0)
        svclog_set_loglevel(&g_logh, static_cast<int>(level));
    get_path_listproc();
    ml_default_mlit(&g_mlit);
    local_conf lc;
    local_conf2(&lc);
    add_resent_header = lc.ml_resent_header;
    force_remove_bracket = lc.ml_remove_bracket;
    ml_maxmsgsize = lc.ml_maxmsgsize;
    g_mlhooks.alloc = tcb_alloc;
    g_mlhooks.realloc = tcb_realloc;
    g_mlhooks.free = tcb_free;
    g_mlhooks.strdup = tcb_strdup;
    g_mlhooks.tempfail = setrc_tempfail;
    g_mlhooks.errline = tcb_errline;
    g_mlhooks.mbxtls = tcb_mbxtls;
    return 1;
}

LISTPROC_EXPORT int ModuleMain(MAILMOD_ECB *ecb)
{
    umask(017);
    int pid = static_cast<int>(getpid());
    TCB *t = tcbcreate(ecb);
    auto *m = t != nullptr ? static_cast<MCT *>(ecb->MemAlloc(sizeof(MCT))) : nullptr;
    if (m == nullptr) {
        trace_sys(&g_logh, 1, 1, "%03d: no memory for the call's records", pid);
        snprintf(ecb->errbuf, SMAPI_ERRBUF_SIZE, "451 no memory %03d\n", pid);
        tcbfree();
        return SMAPI_TEMPFAIL;
    }
    memset(m, 0, sizeof *m);
    m->lockfd = -1;
    m->threadno = pid;
    m->contype = 1;
    t->mlqid = ecb->Strdup("EOF");

    // Names first: nothing is made on disk for a call with bad arguments.
    const char *dom = ecb->domain != nullptr ? ecb->domain : "";
    m->mailfile = ecb->mailfile;
    m->stdout = stdout;
    ecb->errbuf[0] = '\0';
    int ac = static_cast<int>(ecb->argc);
    if (ac != 1 && ac != 2)
        return argument_error(ecb, ac, pid);
    const char *list = ecb->argv != nullptr ? ecb->argv[1] : nullptr;
    if (list == nullptr || (ac == 2 && ecb->argv[2] == nullptr))
        return argument_error(ecb, ac, pid);
    if (ac == 2 && strcasecmp(ecb->argv[2], "/c") == 0)
        m->flag |= MCT_COMMAND;
    if (strlen(list) > 32) {
        if (ac == 2)
            trace_sys(&g_logh, 1, 371, "mailing list name too long (ctrl) [ml=%s]", list);
        else
            trace_sys(&g_logh, 1, 370, "mailing list name too long [ml=%s]", list);
        return argument_error(ecb, ac, pid);
    }
    if (strlen(dom) > 63)
        return argument_error(ecb, ac, pid);
    address_check(dom, m->domain);
    address_check(list, m->mlname);
    if (!ml_name_ok(m->domain, 63) || !ml_name_ok(m->mlname, 32))
        return argument_error(ecb, ac, pid);

    make_folder(g_ctlroot, m->domain, nullptr);
    make_folder(g_boxroot, m->domain, nullptr);
    trace_sys(&g_logh, 5, 660, "mailing-list receive [%s]", m->mlname);
    make_folder(g_ctlroot, m->domain, m->mlname);
    make_folder(g_boxroot, m->domain, m->mlname);

    if (file_lock(m) != 0) {
        if (m->flag & MCT_WOULDBLOCK) {
            trace_sys(&g_logh, 11, 373, "mlname=%s file lock time out (ex_tempfail)", m->mlname);
            snprintf(ecb->errbuf, SMAPI_ERRBUF_SIZE, "451 file lock time out [ml=%s %03d]\n",
                     m->mlname, pid);
            return SMAPI_TEMPFAIL;
        }
        trace_sys(&g_logh, 1, 374, "mlname=%s file lock fail %m", m->mlname);
        snprintf(ecb->errbuf, SMAPI_ERRBUF_SIZE, "502 file lock time out [ml=%s] %03d\n", m->mlname,
                 pid);
        return SMAPI_FAIL;
    }

    if (run_list(m) != 0) {
        if (m->jnlfp != nullptr) {
            fclose(m->jnlfp);
            m->jnlfp = nullptr;
        }
        file_unlock(m);
        trace_sys(&g_logh, 1, 1, "%03d: mailing-list unavailable  [%s] <<<", pid, m->mlname);
        int rc = get_rcode();
        ecb->MemFree(m);
        tcbfree();
        return rc;
    }
    file_unlock(m);
    if (t->mlqid != nullptr && strcmp(t->mlqid, "EOF") != 0)
        strncpy_(ecb->newqid, t->mlqid, SMAPI_QNAME_SIZE);
    trace_sys(&g_logh, 11, 661, "mailing-list end[%s]", m->mlname);
    ecb->MemFree(m);
    tcbfree();
    return SMAPI_DONE;
}

} // extern "C"
