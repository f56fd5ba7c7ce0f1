/*
 * alias-admin - writes (-a, from standard input), removes (-d) or prints
 * (-l) the include-alias file /home/mail/#alias/<domain>/<alias> that the
 * deliverer reads when it expands an alias of the include type.
 *
 *     alias-admin -a|-d|-l domain alias
 *
 * Runs on one alias serialise on <alias>.lock beside the file, which stays
 * in place (removing it would let a waiting run and a new one both hold
 * "the lock").  The deliverer reads without the lock, so a new content is
 * written to <alias>.new, synced and renamed into place: a reader sees the
 * old file or the new one, whole.
 */
#include "mlcmd.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

const char usage[] = "Usage: alias-admin [-adl ] domain alname\n";

/* -a: the standard input into the working copy, then into place. */
int add_alconfig(const std::string &file, char *detail, size_t size)
{
    std::string work = file + ".new";
    if (frecover_atomic(file.c_str()) != 0) {
        snprintf(detail, size, "frecover error %s f=%s", strerror(errno), file.c_str());
        return -1;
    }
    int fd = open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        snprintf(detail, size, "fopen error %s f=%s", strerror(errno), work.c_str());
        if (fd >= 0)
            close(fd);
        return -1;
    }
    char line[1024];
    size_t n;
    while ((n = fread(line, 1, sizeof line, stdin)) > 0)
        fwrite(line, 1, n, out);
    if (fflush(out) != 0 || ferror(out) || fsync(fileno(out)) != 0) {
        int e = errno != 0 ? errno : EIO;
        fclose(out);
        snprintf(detail, size, "fclose %s f=%s", strerror(e), work.c_str());
        unlink(work.c_str());
        return -1;
    }
    if (fclose(out) != 0) {
        snprintf(detail, size, "fclose %s f=%s", strerror(errno), work.c_str());
        unlink(work.c_str());
        return -1;
    }
    if (frenew_atomic(file.c_str()) != 0) {
        snprintf(detail, size, "frenew %s f=%s", strerror(errno), file.c_str());
        return -1;
    }
    return 0;
}

/* -l: the file as stored; a missing file prints nothing. */
int listban(const std::string &file)
{
    FILE *in = nullptr;
    if (frecover_atomic(file.c_str()) == 0)
        in = fopen(file.c_str(), "re");
    if (in == nullptr) {
        if (errno == ENOENT)
            return 0;
        fprintf(stderr, "alias-admin: fopen %s f=%s\n", strerror(errno), file.c_str());
        return -1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        fwrite(buf, 1, n, stdout);
    fclose(in);
    return 0;
}

/* The names of this tool's own files beside an alias (its lock, working
 * copy and backup): an alias so named would destroy another's. */
bool own_file_name(const char *alias)
{
    size_t len = strlen(alias);
    for (const char *suffix : {".lock", ".new", ".old"}) {
        size_t n = strlen(suffix);
        if (len >= n && strcmp(alias + len - n, suffix) == 0)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4)
        mlcmd_usage_exit("alias-admin", usage, "arg count err");
    const char *opt = argv[1];
    if (strcasecmp(opt, "-a") != 0 && strcasecmp(opt, "-l") != 0 && strcasecmp(opt, "-d") != 0)
        mlcmd_usage_exit("alias-admin", usage, "invalid option");
    char alias[512], domain[512];
    std::string dir, file;
    if (mlcmd_name(argv[3], alias, sizeof alias) == 0 &&
        mlcmd_name(argv[2], domain, sizeof domain) == 0) {
        dir = vm_path("/home/mail/#alias") + "/" + domain;
        file = dir + "/" + alias;
    }
    if (file.empty() || file.size() + 8 >= MLCMD_PATHMAX || own_file_name(alias))
        mlcmd_usage_exit("alias-admin", usage, "invalid name");
    mlcmd_become_owner("alias-admin", 255, "groupid");
    mkdir(vm_path("/home/mail/#alias").c_str(), 0777);
    mkdir(dir.c_str(), 0777);

    mct m{0, -1};
    if (file_lock(&m, (file + ".lock").c_str()) != 0) {
        lock_failed(&m, alias, 1);
        return -1;
    }
    int rc = 0;
    char detail[2048] = "";
    switch (opt[1] | 0x20) {
    case 'a':
        if (add_alconfig(file, detail, sizeof detail) != 0) {
            fprintf(stderr, "alias-admin: add_alconfig %s\n", detail);
            rc = -1;
        }
        break;
    case 'd':
        if (unlink(file.c_str()) != 0) {
            fprintf(stderr, "alias-admin: del_alconfig %s\n", detail);
            rc = -1;
        } else {
            mlcmd_syncdir(file.c_str());
        }
        break;
    default:
        rc = listban(file);
        break;
    }
    fflush(stdout);
    file_unlock(&m);
    return rc;
}
