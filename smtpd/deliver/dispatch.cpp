/*
 * dispatch.cpp - the delivery dispatcher: deliver starts one delivery
 * thread per envelope file of qsnd/<q>/ (thr_start, on its own control
 * block from the delivery pool) and joins them all; deliver_cleanup is the
 * common end of those threads.  Also the helpers the route threads share:
 * the lock files in /home/mail/#tmp, path-safe names and the rewrite of an
 * envelope file without its finished recipients (qfile_procx).
 */
#include "deliver.h"
#include "routes.h"
#include "threadstack.h"
#include "vmpath.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct route_kind {
    const char *tag;            /* envelope file name prefix */
    void *(*body)(void *);
    int start_msgno;
    const char *start_text;     /* "<this>: qname=%s" */
    int wait_msgno;
    const char *wait_text;      /* while the delivery pool is full */
    const char *log_text;       /* dispatcher's level-41 line "%s: <this>=%s" */
};

/* Indexed by the thr_start type. */
const route_kind kinds[] = {
    {"@L", deliver_local, 449, "thr_local", 446, "thr_local: thread no create", "deliver_local group"},
    {"@S", deliver_static, 450, "thr_static", 447, "thr_stat: thread no create", "deliver_static h"},
    {"@D", deliver_dns, 451, "thr_dns", 448, "thr_dns: thread no create", "deliver_dns d"},
    {"@C", deliver_clone, 451, "thr_clone", 448, "thr_clone: thread no create", "deliver_clone d"},
};

char *arena_dup(const char *s, LPTCB tp)
{
    return s != nullptr ? HeapStrdup(s, tp->heap) : nullptr;
}

} // namespace

extern "C" {

char g_svcname[32];
int g_proc_number;
char g_hname[512];
uint32_t g_hname_ip;
char *g_fqdn;
int g_shallow_forward;
pthread_mutex_t g_csDll = PTHREAD_MUTEX_INITIALIZER;

int thr_start(const char *path, char *hname, const char *qname, const char *e_from, int type,
              pthread_t *thread)
{
    const route_kind &k = kinds[type >= 0 && type <= THR_CLONE ? type : 0];
    pthread_mutex_lock(&g_deliver_n_mut);
    bool full = g_max_deliver > 0 && g_deliver_n >= g_max_deliver;
    pthread_mutex_unlock(&g_deliver_n_mut);
    if (full)
        trace(&g_svclogh, 3, k.wait_msgno, "%s", k.wait_text);
    LPTCB cur = thr_tcb();
    LPTCB tp = get_tcb2();   // waits while the delivery pool is full
    if (cur != nullptr) {
        tp->smtp_client_ip = cur->smtp_client_ip;
        tp->smtp_server_ip = cur->smtp_server_ip;
        tp->receivetime = cur->receivetime;
        tp->posterr = cur->posterr;
        tp->queue_fd = cur->queue_fd;
        tp->queue_fp = cur->queue_fp;
        tp->size = cur->size;
        tp->hsize = cur->hsize;
        tp->rsize = cur->rsize;
        tp->filterend = cur->filterend;
        tp->oldqid = arena_dup(cur->oldqid, tp);
        tp->newqid = arena_dup(cur->newqid, tp);
    } else {
        tp->queue_fd = -1;
    }
    tp->user = arena_dup(qname, tp);
    tp->hname = arena_dup(hname, tp);
    if (cur != nullptr && hname != nullptr)
        ThrMemFree(hname);
    tp->e_from = arena_dup(e_from, tp);
    tp->path = arena_dup(path, tp);
    auto from = static_cast<envelope_from_t *>(HeapMemMalloc(sizeof(envelope_from_t), tp->heap));
    if (from != nullptr) {
        memset(from, 0, sizeof *from);
        if (cur != nullptr && cur->from != nullptr) {
            from->ret = arena_dup(cur->from->ret, tp);
            from->id = arena_dup(cur->from->id, tp);
            from->auth = arena_dup(cur->from->auth, tp);
        }
    }
    tp->from = from;

    trace(&g_svclogh, 11, k.start_msgno, "%s: qname=%s", k.start_text, qname);
    while (int e = pooled_thread(thread, k.body, tp, false)) {
        errno = e;
        trace_sys(&g_svclogh, 1, 452, "pthread_create: %m");
        sleep(1);
    }
    return 1;
}

int deliver(const char *qname, const char *e_from)
{
    std::string path = std::string(g_PathQueue) + "/qsnd/" + qname;
    DIR *d = opendir(path.c_str());
    if (d == nullptr)
        return 1;
    // The names are taken first: a thread that rewrites its envelope file
    // renames a new entry into the folder, which a running readdir could
    // return a second time.
    std::vector<std::pair<std::string, int>> files;
    while (struct dirent *e = readdir(d)) {
        for (int type = THR_LOCAL; type <= THR_CLONE; type++)
            if (strncmp(e->d_name, kinds[type].tag, 2) == 0)
                files.emplace_back(e->d_name, type);
    }
    closedir(d);
    std::vector<pthread_t> threads;
    for (auto &[name, type] : files) {
        trace(&g_svclogh, 41, 0, "%s: %s=%s", qname, kinds[type].log_text, name.c_str() + 2);
        char *hname = ThrStrdup(name.c_str());
        if (hname == nullptr)
            continue;
        pthread_t tid;
        thr_start(path.c_str(), hname, qname, e_from, type, &tid);
        threads.push_back(tid);
    }
    for (pthread_t tid : threads) {
        trace(&g_svclogh, 41, 0, "%s: joinin", qname);
        pooled_join(tid);
    }
    return 1;
}

void deliver_cleanup(LPTCB tp)
{
    // The prepared message and the folder stay until the queue thread has
    // removed the queue file: a folder without envelope files then tells a
    // later run that the entry was delivered, never to resolve it again.
    debug_init();
    if (tp != nullptr) {
        ThrMemFree(tp->path);
        ThrMemFree(tp->hname);
        ThrMemFree(tp->user);
        ThrMemFree(tp->e_from);
        tp->path = tp->hname = tp->user = tp->e_from = nullptr;
    }
    thr_fin2(nullptr);
}

const char *thr_qname(void)
{
    LPTCB tp = thr_tcb();
    return tp != nullptr && tp->user != nullptr ? tp->user : "";
}

void address_check(const char *src, char *dst)
{
    for (; *src != '\0'; src++, dst++) {
        unsigned char c = static_cast<unsigned char>(*src);
        if (c >= 'A' && c <= 'Z')
            *dst = static_cast<char>(c - 'A' + 'a');
        else if (c == '/' || c < 0x20 || c == 0x7f)
            *dst = ':';
        else
            *dst = static_cast<char>(c);
    }
    *dst = '\0';
}

int deliver_lockfile(const char *kind, const char *qname, char *buf, int size)
{
    std::string rel = std::string("/home/mail/#tmp/") + kind + qname;
    if (vm_pathbuf(rel.c_str(), buf, size) != 0)
        return -1;
    int fd = open(buf, O_WRONLY | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0)
        return -1;
    while (flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        int err = errno;
        close(fd);
        errno = err;
        return -2;
    }
    return fd;
}

}

std::string path_safe(const std::string &s)
{
    std::string out(s.size() + 1, '\0');
    address_check(s.c_str(), out.data());
    out.resize(strlen(out.c_str()));
    return out;
}
