/*
 * list-status - prints (-l) or sets (-e) the number the next posting to a
 * list will get: the next message number of its archive
 * /home/mail/#listbox/<domain>/<list>/INBOX.  A lower number also removes
 * the archived messages from that number upwards.
 *
 *     list-status -l domain list
 *     list-status -e domain list number
 *
 * -e holds the list lock (<control folder>/lock) shared with the engine.
 */
#include "mlcmd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

const char usage[] = "Usage: list-status [-le domain mlname idxno]\n";

int listmem(const char *inbox)
{
    char detail[2048];
    folder_handle *h = mbx_lockidx(inbox);
    if (h == nullptr) {
        int e = errno;
        snprintf(detail, sizeof detail, "mbx_openidx not found %s path %s", inbox, strerror(e));
        fprintf(stderr, "list-status: %s  err=%s\n", strerror(e), detail);
        return -1;
    }
    mbx_index *idx = mbx_readidx(h);
    if (idx == nullptr) {
        int e = errno;
        mbx_closeidx(h);
        snprintf(detail, sizeof detail, "mbx_readidx not found %s path %s", inbox, strerror(e));
        fprintf(stderr, "list-status: %s  err=%s\n", strerror(e), detail);
        return -1;
    }
    uint32_t next = idx[0].uid;
    free(idx);
    mbx_closeidx(h);
    printf("%d", static_cast<int>(next));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        mlcmd_usage_exit("list-status", usage, "arg count err");
    bool set = strcasecmp(argv[1], "-e") == 0;
    if (set && argc != 5) {
        fputs("list-status: invalid option\n", stderr);
        return -1;
    }
    if (!set && strcasecmp(argv[1], "-l") != 0)
        mlcmd_usage_exit("list-status", usage, "invalid option");
    char list[512], domain[512], ctl[MLCMD_PATHMAX], box[MLCMD_PATHMAX];
    if (mlcmd_name(argv[3], list, sizeof list) != 0 || mlcmd_name(argv[2], domain, sizeof domain) != 0 ||
        mlcmd_list_paths(domain, list, ctl, box) != 0)
        mlcmd_usage_exit("list-status", usage, "invalid name");
    mlcmd_become_owner("list-status", 255, "groupid=");
    char inbox[MLCMD_PATHMAX], lock[MLCMD_PATHMAX];
    mlcmd_join(inbox, box, "INBOX");
    mlcmd_join(lock, ctl, "lock");
    if (!set)
        return listmem(inbox);

    mct m{0, -1};
    if (file_lock(&m, lock) != 0) {
        lock_failed(&m, list, 0);
        return -1;
    }
    int rc = 0;
    if (do_expire_marked(inbox, mlcmd_number(argv[4])) != 0) {
        int e = errno;
        char detail[512];
        snprintf(detail, sizeof detail, "mbx_update error %s", strerror(e));
        fprintf(stderr, "list-status: add_status %s %s\n", strerror(e), detail);
        rc = -1;
    }
    file_unlock(&m);
    return rc;
}
