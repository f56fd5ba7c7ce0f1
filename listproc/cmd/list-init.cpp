/*
 * list-init - creates (-c) or removes (-d) the empty files of a mailing
 * list: its control folder /home/mail/#mlcontrol/<domain>/<list>/ with the
 * nine control files and the msg and jnl folders, and its archive mailbox
 * /home/mail/#listbox/<domain>/<list>/INBOX.
 *
 *     list-init -c|-d domain list
 *
 * Run as root; works as the mail folder owner.  Takes no lock: the list is
 * not in use yet, or no more.
 */
#include "mlcmd.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Creates one list's folder tree or takes it down again, as the mail folder owner. main switches
// user, maps the two names to paths and hands the same four paths to crfile or delfile. crfile
// works from the outer folders inwards, because each needs its parent; delfile goes the other way,
// because rmdir takes only empty folders. Both loop over control_files, so a name added there is
// created and removed alike.
const char *const control_files[] = {"active", "confirm", "dgtstat", "digest", "member",
                                     "status", "grant", "subscribe", "init"};

// Being able to open the folder is the test that it exists. A failed mkdir is only reported, and
// crfile goes on; if the control folder is missing, its first open then fails and ends the run
// with -1.
void make_folder(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d != nullptr) {
        closedir(d);
        return;
    }
    if (mkdir(dir.c_str(), 0777) != 0)
        fprintf(stderr, "list-init: mkdir (%s) dir=%s", strerror(errno), dir.c_str());
}

int crfile(const std::string &domain_ctl, const std::string &ctl, const std::string &domain_box,
           const std::string &box)
{
    make_folder(vm_path("/home/mail/#mlcontrol"));
    make_folder(domain_ctl);
    make_folder(ctl);
    for (const char *name : control_files) {
        std::string f = ctl + "/" + name;
        // O_TRUNC means that -c on an existing list empties its control files, where list-ctl
        // would refuse.
        int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            fprintf(stderr, "list-init: creat (%s) dir=%s", strerror(errno), f.c_str());
            return -1;
        }
        close(fd);
    }
    make_folder(ctl + "/msg");
    make_folder(ctl + "/jnl");
    make_folder(vm_path("/home/mail/#listbox"));
    make_folder(domain_box);
    make_folder(box);
    mlcmd_mkbox((box + "/INBOX").c_str());
    return 0;
}

bool can_open(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d != nullptr)
        closedir(d);
    return d != nullptr;
}

// Each half runs only when its folder opens, so a repeated run picks up what an earlier one left.
// Failures are not reported.
void delfile(const std::string &domain_ctl, const std::string &ctl, const std::string &domain_box,
             const std::string &box)
{
    if (can_open(ctl)) {
        mlcmd_rmdir_all((ctl + "/msg").c_str());
        mlcmd_rmdir_all((ctl + "/jnl").c_str());
        for (const char *name : control_files)
            unlink((ctl + "/" + name).c_str());
        unlink((ctl + "/confirm.lock").c_str());
        unlink((ctl + "/lock").c_str());
        rmdir(ctl.c_str());
        rmdir(domain_ctl.c_str());   // only when no other list is left
    }
    if (can_open(box)) {
        std::string inbox = box + "/INBOX";
        if (DIR *d = opendir(inbox.c_str())) {
            while (dirent *e = readdir(d)) {
                // "#msg" is a folder, which the call below empties and removes. Names beginning
                // with '.' are passed over.
                if (e->d_name[0] != '.' && strcmp(e->d_name, "#msg") != 0)
                    unlink((inbox + "/" + e->d_name).c_str());
            }
            closedir(d);
        }
        mlcmd_rmdir_all((inbox + "/#msg").c_str());
        // An entry left in INBOX makes this rmdir fail, and the ones for its parents too.
        rmdir(inbox.c_str());
        rmdir(box.c_str());
        rmdir(domain_box.c_str());
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char usage[] = "Usage: list-init -cd domain mlname\n";
    if (argc < 4)
        mlcmd_usage_exit("list-init", usage, "arg count err");
    ldap_geteuid(255, "groupid");
    if (get_mail_euid() != 0) {
        fprintf(stderr, "list-init: getpwnam_r (%s)\n", strerror(errno));
        return -1;
    }
    // Comes before any folder is made, so that the new tree belongs to the mail owner.
    if (switch_mail_owner(1) != 0) {
        fprintf(stderr, "list-init: setuid (%s)\n", strerror(errno));
        return -1;
    }
    char domain[512], list[512], ctl[MLCMD_PATHMAX], box[MLCMD_PATHMAX];
    if (mlcmd_name(argv[3], list, sizeof list) != 0 || mlcmd_name(argv[2], domain, sizeof domain) != 0 ||
        mlcmd_list_paths(domain, list, ctl, box) != 0)
        mlcmd_usage_exit("list-init", usage, "invalid name");
    std::string domain_ctl = vm_path("/home/mail/#mlcontrol") + "/" + domain;
    std::string domain_box = vm_path("/home/mail/#listbox") + "/" + domain;
    // Only the first two characters count, so "-create" works like "-c".
    if (strncmp(argv[1], "-c", 2) == 0)
        return crfile(domain_ctl, ctl, domain_box, box);
    if (strncmp(argv[1], "-d", 2) == 0)
        delfile(domain_ctl, ctl, domain_box, box);
    return 0;
}
