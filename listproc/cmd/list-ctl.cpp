/*
 * list-ctl - creates (-a), changes (-m) or removes (-r) one mailing list in
 * a single transaction, for operators and provisioning tools.
 *
 *     list-ctl -a|-m|-r -d domain -n list [-s number]
 *
 * Standard input (add, modify): settings lines (key=value of init), then
 * ">address" member lines, then "<address" grant lines, then "|c" where
 * c - '0' is the send-control value.  The answer is one result line
 * "code,text" on standard output.  A failed add removes the list; a failed
 * modify restores what it changed from the backups it took.  Add and modify
 * hold the list lock that the engine takes for every posting and command.
 */
#include "mlcmd.h"
#include "mlctl.h"
#include "vmpath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Splits standard input into work files, applies them to one list's control folder and archive as
// the mail folder owner, and answers with one code and text. main switches user, parses the
// options and lets read_stdin fill the work files; ml_add or ml_mod then turns these into init,
// member, active and grant, and calls do_expire when a number was given. The steps share g_result,
// g_work and g_list, so main must set the file names and list paths before the first step runs.
// The first step to fail stops those after it and starts the undoing. Removal reads no input and
// makes no work files.
struct Result {
    int code = -1;
    std::string text;
} g_result;

/* Records the run's first failure (or its success). */
int result(int code, const std::string &text)
{
    // -1 means that nothing is recorded yet. After result(1036, ...) a later result(1049, ...)
    // leaves 1036 in place but still returns 1049, so a caller can pass the value on as its own
    // return code.
    if (g_result.code < 0) {
        g_result.code = code;
        g_result.text = text;
    }
    return code;
}

/* The text followed by the number of the system error. */
int result_errno(int code, const char *text)
{
    return result(code, text + std::to_string(errno));
}

void result_out()
{
    // The flush sends the line out at once, even into a pipe. ml_add and ml_mod undo a failed
    // change only after this, so the line can arrive before the undoing has ended.
    printf("%d,%s\n", g_result.code, g_result.text.c_str());
    fflush(stdout);
}

/* The seven work files of this run. */
struct Work {
    std::string conf, memb, grnt, conf_orig, memb_orig, actv_orig, grnt_orig;
    void name(pid_t pid)
    {
        // The process id keeps runs at the same time apart: process 4711 gets names ending in
        // list-ctl4711.conf, list-ctl4711.memb and so on.
        std::string base = vm_path("/tmp/list-ctl") + std::to_string(pid);
        conf = base + ".conf";
        memb = base + ".memb";
        grnt = base + ".grnt";
        conf_orig = base + ".conf.orig";
        memb_orig = base + ".memb.orig";
        actv_orig = base + ".actv.orig";
        grnt_orig = base + ".grnt.orig";
    }
    void remove() const
    {
        // Not every run makes all seven: an add takes no backups, and input without members makes
        // no .memb file. A failing unlink is therefore ignored.
        for (const auto *f : {&conf, &memb, &grnt, &conf_orig, &memb_orig, &actv_orig, &grnt_orig})
            unlink(f->c_str());
    }
} g_work;

/* A work file in the shared /tmp: always a new file of ours, never one
 * reached through a name or link someone else left there. */
FILE *create_work(const std::string &path)
{
    unlink(path.c_str());
    // O_EXCL makes the open fail if the name has come back since the unlink. The settings may
    // include webpasswd, so mode 0600 leaves the file to its owner alone.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    // Once fdopen succeeds, the stream owns fd and fclose closes it; only after a failure does fd
    // have to be closed separately.
    FILE *f = fdopen(fd, "w");
    if (f == nullptr)
        close(fd);
    return f;
}

/* The backup of a control file into a new work file. */
int backup(const std::string &from, const std::string &to)
{
    // The target is first made by create_work, so that it is a new file of mode 0600 before
    // cpyfile fills it by name.
    FILE *f = create_work(to);
    if (f == nullptr)
        return -1;
    fclose(f);
    return cpyfile(from.c_str(), to.c_str());
}

struct Input {
    bool members = false;   // a member section came
    bool grants = false;    // a grant section came
    int send = -1;          // send-control value, -1 without an end line
};

// Clears the caller's pointer along with the close, so a second call on the same variable does
// nothing and returns 0.
int close_work(FILE *&f)
{
    int rc = 0;
    if (f != nullptr) {
        rc = fclose(f);
        f = nullptr;
    }
    return rc;
}

// Sections only move forward, from settings to members to grants, and either of the last two may
// be left out. The marker line that opens a section is also its first entry and goes on to the
// write below: ">joe" opens the member file and puts "joe" in it. The conf file is made even
// without settings, since add and modify both read it. A failure is recorded here but printed by
// main.
int read_stdin(Input &in)
{
    enum { SETTINGS, MEMBERS, GRANT } state = SETTINGS;
    FILE *f = create_work(g_work.conf);
    if (f == nullptr)
        return result(1005, "Temporary conf file write err");
    // fgets hands over at most 1023 characters at a time. The rest of a longer member or grant
    // line comes as a line of its own and, lacking the marker, is refused as bad input.
    char line[1024];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        if (line[0] == '|') {
            // "|2" gives 50 - 48 = 2. Another character gives a value outside 0 to 2, such as 72
            // for "|x", which the later steps treat like a missing end line. Input after this line
            // is not read.
            in.send = static_cast<unsigned char>(line[1]) - '0';
            break;
        }
        if (state == SETTINGS && line[0] == '>') {
            close_work(f);
            if ((f = create_work(g_work.memb)) == nullptr)
                return result(1006, "Temporary member file open err");
            in.members = true;
            state = MEMBERS;
        } else if (state != GRANT && line[0] == '<') {
            close_work(f);
            // state still names the section before this one, which is how the error tells 1007
            // (straight after the settings) from 1008 (after members).
            if ((f = create_work(g_work.grnt)) == nullptr)
                return state == SETTINGS ? result(1007, "Temprary grant file open err")
                                         : result(1008, "Temporary grant file open err");
            in.grants = true;
            state = GRANT;
        }
        if (state == SETTINGS) {
            fputs(line, f);
        } else if (state == MEMBERS) {
            if (line[0] != '>') {
                close_work(f);
                return result(1009, "Internal error; bad input");
            }
            fputs(line + 1, f);
        } else {
            if (line[0] != '<') {
                close_work(f);
                return line[0] == '>' ? result(1010, "Internal error; bad input 2")
                                      : result(1011, "Internal error; bad input 3");
            }
            fputs(line + 1, f);
        }
    }
    close_work(f);
    return 0;
}

// Paths of the one list, set by main from the mapped names. ctl and box belong to this list alone;
// domain_ctl and domain_box are their parents, shared with the domain's other lists.
struct List {
    std::string ctl, box, domain_ctl, domain_box;
    std::string at(const char *name) const { return ctl + "/" + name; }
} g_list;

const char *const control_files[] = {"active", "confirm", "dgtstat", "digest", "member",
                                     "status", "grant", "subscribe", "init"};

bool make_dir(const std::string &dir)
{
    // A folder that exists counts as made, which the shared parents need. The list's own control
    // folder must not go through here, because there EEXIST has to be a refusal.
    return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

/* Folders and empty control files of a new list.  An existing list is
 * refused (1016) before anything is touched: creating over it would empty
 * its live files. */
int ml_create(bool *existed)
{
    *existed = false;
    if (!make_dir(vm_path("/home/mail/#mlcontrol")))
        return result(1014, "#mlcontrol create error");
    if (!make_dir(g_list.domain_ctl))
        return result(1015, "#mlcontrol/domain create error");
    // The mkdir is itself the test for an existing list: of two adds of the same name at once,
    // only one can make the folder. existed tells ml_add that the folder belongs to another list's
    // life and must not be cleaned up.
    if (mkdir(g_list.ctl.c_str(), 0777) != 0) {
        *existed = errno == EEXIST;
        return result(1016, "#mlcontrol/domain/ml create error");
    }
    for (const char *name : control_files) {
        int fd = open(g_list.at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return result(1017, "#mlcontrol/domain/ml/file create error");
        close(fd);
    }
    if (!make_dir(g_list.at("msg")))
        return result(1018, "#mlcontrol/domain/ml/msg create error");
    if (!make_dir(g_list.at("jnl")))
        return result(1019, "#mlcontrol/domain/ml/jnl create error");
    if (!make_dir(vm_path("/home/mail/#listbox")) || !make_dir(g_list.domain_box))
        return result(1020, "#listbox/domain create error");
    if (!make_dir(g_list.box))
        return result(1021, "#listbox/domain/ml create error");
    mlcmd_mkbox((g_list.box + "/INBOX").c_str());
    return 0;
}

// Undoes ml_create and also serves as the whole removal. Inner folders go before outer ones, since
// a folder can be removed only when empty. Failures are ignored, so it also works on a half-made
// list. The domain folders stay.
void ml_create_r()
{
    mlcmd_rmdir_all(g_list.at("msg").c_str());
    mlcmd_rmdir_all(g_list.at("jnl").c_str());
    mlcmd_rmdir_all(g_list.ctl.c_str());
    mlcmd_rmdir_all((g_list.box + "/INBOX/#msg").c_str());
    mlcmd_rmdir_all((g_list.box + "/INBOX").c_str());
    mlcmd_rmdir_all(g_list.box.c_str());
}

/* member and active (written directly, or as their .new copies) from the
 * member work file: "<address> ON" and "<address>", each with CR LF. */
int write_members(const std::string &member, const std::string &active, int open_err,
                  const char *open_text, int member_err, const char *member_text, int active_err,
                  const char *active_text, bool with_errno)
{
    // Add passes with_errno and gets the system error number after the text; modify reports the
    // text alone.
    auto fail = [&](int code, const char *text) {
        return with_errno ? result_errno(code, text) : result(code, text);
    };
    FILE *in = fopen(g_work.memb.c_str(), "re");
    if (in == nullptr)
        return fail(open_err, open_text);
    FILE *m = fopen(member.c_str(), "we");
    if (m == nullptr) {
        fclose(in);
        return fail(member_err, member_text);
    }
    FILE *a = fopen(active.c_str(), "we");
    if (a == nullptr) {
        fclose(in);
        fclose(m);
        return fail(active_err, active_text);
    }
    char line[1025];
    while (fgets(line, sizeof line, in) != nullptr) {
        // The line end has to be gone before the new endings are added: "joe" becomes "joe ON" in
        // member and "joe" in active. Writing both in one pass keeps them in the same order.
        chop(line);
        fprintf(m, "%s ON\r\n", line);
        fprintf(a, "%s\r\n", line);
    }
    fclose(in);
    // Buffered writes may fail only when flushed, so the outcome is decided here and not at each
    // fprintf. fsync puts the data on disk before modify renews the live files from it.
    bool m_ok = fflush(m) == 0 && fsync(fileno(m)) == 0;
    bool a_ok = fflush(a) == 0 && fsync(fileno(a)) == 0;
    // fclose stands before the && so that the stream is closed even when its flush has already
    // failed.
    m_ok = fclose(m) == 0 && m_ok;
    a_ok = fclose(a) == 0 && a_ok;
    if (!m_ok)
        return fail(member_err, member_text);
    if (!a_ok)
        return fail(active_err, active_text);
    return 0;
}

// The lock file lies in the control folder, so the lock can be taken only after ml_create. From
// then on any failure prints the result and removes the whole list again; no backups are needed,
// as nothing was there before.
int ml_add(const Input &in, uint32_t number)
{
    bool existed = false;
    int rc = ml_create(&existed);
    int lockfd = -1;
    if (rc == 0 && (lockfd = blocking_lock(g_list.at("lock").c_str())) < 0)
        rc = result(1013, "file lock error");
    if (rc != 0) {
        result_out();
        // After 1016 for an existing list this must be skipped, or the refused add would delete
        // that list.
        if (!existed)
            ml_create_r();
        return rc;
    }
    // An add takes the settings over as they came; the selection and order of ml_config apply to
    // modify only.
    if (cpyfile(g_work.conf.c_str(), g_list.at("init").c_str()) != 0)
        rc = result(1022, "conf write error");
    if (rc == 0 && in.members)
        rc = write_members(g_list.at("member"), g_list.at("active"), 1030,
                           "member temporary file read err: ", 1031,
                           "member update file write error: ", 1032,
                           "active update file write error): ", true);
    // With a send value of 0 or 1, grant stays as ml_create left it, empty.
    if (rc == 0 && in.send != 0 && in.send != 1 &&
        cpyfile(g_work.grnt.c_str(), g_list.at("grant").c_str()) != 0)
        rc = result_errno(1040, "grant update error: ");
    if (rc == 0 && number > 0 && do_expire((g_list.box + "/INBOX").c_str(), number) != 0)
        rc = result(1049, "do_expire error");
    close(lockfd);
    if (rc != 0) {
        result_out();
        ml_create_r();
        return rc;
    }
    result(0, "Success");
    result_out();
    return 0;
}

/* The known settings of init, in the order modify writes them. */
const char *const ml_config[] = {"cmd", "subject", "subjectf", "vstrml", "vstrc",
                                 "precedence", "journal", "time", "replyedit", "replyto",
                                 "defstatus", "confirm", "maxsummary", "maxmsgsize", "webpasswd"};
constexpr int ml_config_count = sizeof ml_config / sizeof ml_config[0];

// Fills slots, one per entry of ml_config, from the settings lines of a file. Lines with other
// keys are dropped, and a key seen again replaces the earlier value. ml_conf relies on this by
// calling it twice on the same slots.
bool keep_settings(const std::string &path, std::vector<std::string> &slots)
{
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char line[1023];
    while (fgets(line, sizeof line, f) != nullptr) {
        for (int k = 0; k < ml_config_count; k++) {
            size_t l = strlen(ml_config[k]);
            // The '=' check tells keys with a common beginning apart: "subjectf=x" matches
            // "subject" for 7 characters, but line[7] is 'f', so it goes on to the slot of
            // "subjectf".
            if (strncmp(line, ml_config[k], l) == 0 && line[l] == '=') {
                slots[k] = line;
                // Each setting stays on a line of its own.
                if (slots[k].back() != '\n')
                    slots[k] += '\n';
                break;
            }
        }
    }
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

// Merges the new settings into the current ones: slots are loaded from init first and the input
// second, so a setting missing from the input keeps its old value. An interrupted replacement is
// recovered first, as init is both backed up and read here.
int ml_conf()
{
    std::string init = g_list.at("init");
    if (frecover(init.c_str()) != 0)
        return result(1023, "conf recover error");
    std::vector<std::string> slots(ml_config_count);
    if (backup(init, g_work.conf_orig) != 0 || !keep_settings(init, slots))
        return result(1024, "Cannot get original init configuration");
    if (!keep_settings(g_work.conf, slots))
        return result(1025, "Cannot get new configuration");
    std::string work = init + ".new";
    FILE *f = fopen(work.c_str(), "we");
    if (f == nullptr)
        return result(1026, "Cannot write new configuration");
    // A setting found in neither file has an empty slot and writes nothing.
    for (const auto &s : slots)
        fputs(s.c_str(), f);
    // The working copy must be complete on disk before frenew makes it the live init.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    if (fclose(f) != 0 || !ok)
        return result(1026, "Cannot write new configuration");
    if (frenew(init.c_str()) != 0)
        return result(1027, "conf update error");
    return 0;
}

// Replaces the whole member list, not single entries. Both files are recovered and backed up
// before either changes, because they are renewed one after the other: if active fails after
// member was renewed, ml_mod needs both backups to make them agree again.
int ml_member()
{
    std::string member = g_list.at("member"), active = g_list.at("active");
    if (frecover(member.c_str()) != 0 || backup(member, g_work.memb_orig) != 0)
        return result(1033, "member recover error");
    if (frecover(active.c_str()) != 0 || backup(active, g_work.actv_orig) != 0)
        return result(1034, "active recover error");
    int rc = write_members(member + ".new", active + ".new", 1035, "member tempfile read error",
                           1036, "member write error", 1037, "active write error", false);
    if (rc != 0)
        return rc;
    if (frenew(member.c_str()) != 0)
        return result(1038, "member update error");
    if (frenew(active.c_str()) != 0)
        return result(1039, "active update error");
    return 0;
}

// A missing file counts as empty, so ml_grant treats a list without a grant file like one whose
// grant file has no entries.
off_t size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Decides from three things: new grant lines, the send value and whether grant is empty now. New
// lines are refused with 0 or 1, and otherwise replace the file if the value is 2 or grant already
// has entries. Without new lines, 0 or 1 clears the file, and 2 is refused while it is empty. So
// "|2" without grant lines changes nothing on a list that has grants.
int ml_grant(const Input &in)
{
    std::string grant = g_list.at("grant");
    if (frecover(grant.c_str()) != 0)
        return result(1041, "grant recover error");
    bool g = in.grants && size_of(g_work.grnt) > 0;
    bool empty = size_of(grant) == 0;
    int s = in.send;
    bool replace = false, clear = false;
    if (g) {
        if (s == 0 || s == 1)
            return result(1043, "send-control: must be change send-control to 2");
        if (s == 2 || !empty)
            replace = true;
        else
            return result(1044, "send-control: needs status changes to 2");
    } else if (s == 0 || s == 1) {
        clear = true;
    } else if (s == 2 && empty) {
        return result(1042, "send-control: needs ml.admin file");
    }
    if (!replace && !clear)
        return 0;
    // A grant file that does not exist yet is no error; the new one is made from the working copy.
    if (backup(grant, g_work.grnt_orig) != 0 && errno != ENOENT)
        return result(1045, "grant create error");
    std::string work = grant + ".new";
    if (clear) {
        int fd = open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return result(1045, "grant create error");
        close(fd);
    } else if (cpyfile(g_work.grnt.c_str(), work.c_str()) != 0) {
        return result(1046, "grant write error");
    }
    if (frenew(grant.c_str()) != 0)
        return result(1047, "grant update error");
    return 0;
}

/* Puts a control file back from its backup and drops any working copy
 * and backup of its own, so that no later recovery rolls the change
 * forward again. */
void restore(const char *name, const std::string &orig)
{
    std::string f = g_list.at(name);
    // No backup means the run stopped before changing this file, so there is nothing to put back.
    if (!extfile(orig.c_str()))
        return;
    cpyfile(orig.c_str(), f.c_str());
    unlink((f + ".new").c_str());
    unlink((f + ".old").c_str());
}

// Puts init back through a working copy and frenew, as ml_conf changed it. frecover first settles
// a replacement that was cut short.
void restore_init()
{
    std::string init = g_list.at("init");
    frecover(init.c_str());
    if (cpyfile(g_work.conf_orig.c_str(), (init + ".new").c_str()) == 0)
        frenew(init.c_str());
}

int ml_mod(const Input &in, uint32_t number)
{
    int lockfd = blocking_lock(g_list.at("lock").c_str());
    if (lockfd < 0) {
        result(1013, "file lock error");
        result_out();
        return 1013;
    }
    // The order of these values is the order of the steps, and the >= tests below depend on it. A
    // step added between them needs its value in the same place.
    enum { NONE, SETTINGS, MEMBERS, GRANT, NUMBER } failed = NONE;
    if (ml_conf() != 0)
        failed = SETTINGS;
    else if (in.members && ml_member() != 0)
        failed = MEMBERS;
    else if (ml_grant(in) != 0)
        failed = GRANT;
    else if (number > 0 && do_expire((g_list.box + "/INBOX").c_str(), number) != 0)
        failed = (result(1049, "do_expire error"), NUMBER);
    if (failed == NONE)
        result(0, "Success");
    result_out();
    if (failed >= GRANT)
        restore("grant", g_work.grnt_orig);
    // A failure at GRANT or NUMBER also undoes the earlier steps, since settings and members were
    // already live. One at MEMBERS leaves grant alone.
    if (failed >= MEMBERS) {
        restore("active", g_work.actv_orig);
        restore("member", g_work.memb_orig);
        restore_init();
    }
    // The lock is held until the restores are done, so the next holder does not find a
    // half-restored list.
    close(lockfd);
    return failed == NONE ? 0 : 1;
}

// Takes no lock and does not look whether the list exists: removing an absent one also answers
// "0,Success".
void ml_del()
{
    ml_create_r();
    result(0, "Success");
    result_out();
}

[[noreturn]] void bad_argument()
{
    result(1000, "Bad argument");
    result_out();
    exit(-1);
}

} // namespace

int main(int argc, char **argv)
{
    ldap_geteuid(1023, "groupid");
    if (get_mail_euid() != 0) {
        result(1002, "getpwnam/getgwnam error");
        result_out();
        return -1;
    }
    if (g_mail_uid != 0) {
        // The group has to change first, since after setuid the process may no longer be allowed
        // to. Both come before any file is made, so the files belong to the mail owner.
        if (setgid(g_mail_gid) != 0) {
            result(1003, "setgid error");
            result_out();
            return -1;
        }
        if (setuid(g_mail_uid) != 0) {
            result(1004, "setuid error");
            result_out();
            return -1;
        }
    }
    g_work.name(getpid());

    char mode = 0;
    const char *domain = nullptr, *list = nullptr, *number = nullptr;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Each option is its own argument of exactly two characters, so "-am" is refused. The
        // tests run left to right and do not read past the end of a short argument.
        if (a[0] != '-' || a[1] == '\0' || a[2] != '\0')
            bad_argument();
        // Setting bit 0x20 turns a capital into its small letter: 'A' is 0x41 and becomes 0x61, so
        // "-A" works like "-a".
        char o = static_cast<char>(a[1] | 0x20);
        if (o == 'a' || o == 'm' || o == 'r') {
            if (mode != 0)
                bad_argument();
            mode = o;
        } else if (o == 'd' || o == 'n' || o == 's') {
            if (i + 1 >= argc)
                bad_argument();
            (o == 'd' ? domain : o == 'n' ? list : number) = argv[++i];
        } else {
            bad_argument();
        }
    }
    char d[512], l[512], ctl[MLCMD_PATHMAX], box[MLCMD_PATHMAX];
    // mlcmd_name makes each name a single path component, so "Sales/EU" becomes "sales:eu" and
    // stays one folder. No work file exists yet, so bad_argument can exit without cleaning up.
    if (mode == 0 || domain == nullptr || list == nullptr || mlcmd_name(domain, d, sizeof d) != 0 ||
        mlcmd_name(list, l, sizeof l) != 0 || mlcmd_list_paths(d, l, ctl, box) != 0)
        bad_argument();
    g_list.ctl = ctl;
    g_list.box = box;
    g_list.domain_ctl = vm_path("/home/mail/#mlcontrol") + "/" + d;
    g_list.domain_box = vm_path("/home/mail/#listbox") + "/" + d;
    // 0 stands for no number as well as for text that is not a number; add and modify then leave
    // the archive's next number alone.
    uint32_t n = number != nullptr ? mlcmd_number(number) : 0;

    if (mode == 'r') {
        ml_del();
        return 0;
    }
    Input in;
    // read_stdin leaves its failure unprinted, while ml_add and ml_mod print their own, which
    // keeps the answer to one line. The exit status is 0 either way, so callers must read the code
    // from that line.
    if (read_stdin(in) != 0) {
        result_out();
    } else if (mode == 'a') {
        ml_add(in, n);
    } else {
        ml_mod(in, n);
    }
    g_work.remove();
    return 0;
}
