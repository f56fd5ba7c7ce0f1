/*
 * handoff.cpp - the writer side of the hand-off control files in
 * /home/mail/#notify (folder mode 0700, l<k> 0600, s<k> appended).
 * The receiver, the retry daemon and the deliverer share the rotation and
 * the append; each opens and locks l<k> in its own way.
 */
#include "handoff.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {

int g_select_deliver_idx = 0;
pthread_mutex_t g_notify_lock = PTHREAD_MUTEX_INITIALIZER;
int g_notify_count = 2;

int handoff_path(char *buf, int size, char kind, int k)
{
    char rel[64];
    snprintf(rel, sizeof rel, "/home/mail/#notify/%c%d", kind, k);
    return vm_pathbuf(rel, buf, size);
}

int handoff_init(int procno, int count, int *failed_k)
{
    if (count <= 0)
        count = 2;
    if (count > NOTIFY_MAX)
        count = NOTIFY_MAX;
    pthread_mutex_lock(&g_notify_lock);
    g_notify_count = count;
    g_select_deliver_idx = procno;
    pthread_mutex_unlock(&g_notify_lock);

    char dir[4096];
    if (vm_pathbuf("/home/mail/#notify", dir, sizeof dir) != 0)
        return -1;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST)
        return -1;
    for (int k = 0; k < count; k++) {
        char path[4096];
        int fd = handoff_path(path, sizeof path, 'l', k) == 0
                     ? open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600)
                     : -1;
        if (fd < 0) {
            if (failed_k != nullptr)
                *failed_k = k;
            return -1;
        }
        close(fd);
    }
    return 0;
}

int select_deliverd(void)
{
    pthread_mutex_lock(&g_notify_lock);
    int k = g_select_deliver_idx + 1;
    if (k >= g_notify_count || k < 0)
        k = 0;
    g_select_deliver_idx = k;
    pthread_mutex_unlock(&g_notify_lock);
    return k;
}

int handoff_append(int k, const char *qname)
{
    char path[4096];
    if (handoff_path(path, sizeof path, 's', k) != 0)
        return -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
    if (fd < 0)
        return -1;
    char line[64];
    int len = snprintf(line, sizeof line, "%s\n", qname);
    if (len <= 1 || len >= static_cast<int>(sizeof line)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
    ssize_t n = write(fd, line, len);
    int err = errno;
    if (n != len) {
        // Undo a partial line so the next writer does not glue onto it.
        if (n > 0 && before >= 0)
            if (ftruncate(fd, before) != 0) {
            }
        close(fd);
        errno = n < 0 ? err : EIO;
        return -1;
    }
    return close(fd);
}

}
