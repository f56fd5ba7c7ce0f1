/*
 * mlcmd_mail.cpp - e-mail commands to <list>-control: the command lines of
 * a message body, each answered at once with its own reply; subscribe and
 * unsubscribe with confirmation; get and push in batches; the end of a
 * command message.
 *
 * Everything runs under the list lock of the call.  The author is the bare
 * address of the From header; push is taken only from the list's owner
 * address or a MAILER-DAEMON.
 */
#include "lpframe.h"
#include "mlctl.h"
#include "mlfile.h"
#include "mlmbx.h"
#include "mlpost.h"
#include "mlrange.h"
#include "mlreply.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Longest command line command_line accepts, without counting the ending NUL: 1024 characters
// pass, 1025 fail the message.
constexpr size_t command_line_max = 1024;

// Writes one log entry of three lines: list and author, the command after ">>>", then the outcome.
// Callers use it once the reply step has returned 0, so a failed build or hand-over leaves only
// its own error line.
void cmdlog(int msgno, const MCT *m, const std::string &what, const std::string &outcome)
{
    trace_sys(&g_logh, 5, msgno, "ML Command Log:  %s %s\r\n>>> %s\r\n%s", m->mlname, m->owner,
              what.c_str(), outcome.c_str());
}

/* Logs a line of the form "mlname=%s ..." with the list name. */
void log_named(int msgno, const char *msg, const char *name)
{
    std::string text = msg;
    // Only the first "%s" is replaced, and the result is logged as data through a fixed "%s"
    // format. A percent sign elsewhere in the message or in the name is therefore never read as a
    // conversion.
    size_t at = text.find("%s");
    if (at != std::string::npos)
        text.replace(at, 2, name);
    trace_sys(&g_logh, 1, msgno, "%s", text.c_str());
}

/* Hands the built reply to the author.  0 or -1. */
int send_reply(MCT *m, int mail_no, const char *mail_msg)
{
    char path[1024];
    ml_workpath(m, "cmdrpy", path, sizeof path);
    // A reply without an author address (or with one no header can carry)
    // would reach nobody: it is not sent.
    if (m->owner[0] != '\0' && strlen(m->owner) < 1024 &&
        ml_mailfile(m, path, m->owner, nullptr) == 0) {
        // ml_mailfile reports failure with 0, the reverse of most helpers here. This exit leaves
        // the reply file in place.
        log_named(mail_no, mail_msg, m->mlname);
        return -1;
    }
    // Reached after a hand-over and also when the author address is empty or has 1024 characters
    // or more. In the second case the reply is dropped and the result is still 0, so the command
    // counts as answered.
    unlink(path);
    return 0;
}

/* Builds a reply and hands it to the author.  create_no / mail_no: the log
 * lines of a failed build or hand-over.  0 or -1. */
int reply(MCT *m, int kind, const char *arg, int type, int create_no, const char *create_msg,
          int mail_no, const char *mail_msg)
{
    // Any result but 0 is a failure here. cmd_summary calls create_cmdrpy itself for its normal
    // reply because it must tell a negative result from a positive one.
    if (create_cmdrpy(m, kind, arg, type) != 0) {
        log_named(create_no, create_msg, m->mlname);
        return -1;
    }
    return send_reply(m, mail_no, mail_msg);
}

// Runs the commands that need no argument and change nothing themselves: the reply is the whole
// work. kind also indexes g_str_cmd for the word in the log.
int cmd_simple(MCT *m, int kind, int create_no, const char *create_msg, int mail_no,
               const char *mail_msg, int ok_no)
{
    if (reply(m, kind, "", ML_RPY_OK, create_no, create_msg, mail_no, mail_msg) != 0)
        return -1;
    cmdlog(ok_no, m, g_str_cmd[kind], "Succeeded");
    return 0;
}

// Log numbers for each step of cmd_subscribe, so that subscribe and unsubscribe can share one
// body. The two tables below fill it by position: a field added or moved here must be added or
// moved in both.
struct sub_logs {
    int get_member_confirm, get_cnfrm, add_cnfrm, get_member, change;
    const char *change_msg;
    int create_error, create_normal, create_confirm, mail, failed, succeeded, confirm;
};

const sub_logs subscribe_logs = {10, 11, 12, 8, 9, "mlname=%s add mlmbr error at subscribe",
                                 13, 14, 15, 16, 17, 18, 19};
const sub_logs unsubscribe_logs = {22, 23, 24, 20, 21, "mlname=%s del mlmbr error at unsubscribe",
                                   25, 26, 27, 28, 29, 30, 31};

// Handles subscribe and unsubscribe as mirror images. type selects the reply and rc the result:
// after an internal error the author still gets a Failed reply, and the command then returns -1.
// If the author is already in the wanted state, nothing is changed and the normal reply goes out.
int cmd_subscribe(MCT *m, int kind, const char *arg)
{
    const bool sub = kind == ML_C_SUBSCRIBE;
    const sub_logs &lg = sub ? subscribe_logs : unsubscribe_logs;
    const char *word = g_str_cmd[kind];
    char line[4096], id[32] = "";
    int type = ML_RPY_OK, rc = 0;

    // Applies the change to the member list. Only a negative result counts as an error; anything
    // else keeps type at ML_RPY_OK.
    auto change = [&]() {
        int r = sub ? add_mlmbr(m, m->owner) : del_mlmbr(m, m->owner);
        if (r < 0) {
            log_named(lg.change, lg.change_msg, m->mlname);
            type = ML_RPY_FAILED;
            rc = -1;
        }
    };
    auto fail = [&](int no, const char *msg) {
        log_named(no, msg, m->mlname);
        type = ML_RPY_FAILED;
        rc = -1;
    };
    // With confirm at 0 the change is made at once. Otherwise the first mail only stores an id and
    // sends it back, and a later mail carrying that id makes the change.
    if (m->loc_mlit.confirm == 0) {
        if (get_member(m, m->owner, line) != 0)
            fail(lg.get_member, sub ? "mlname=%s get_member fail at subscribe"
                                    : "mlname=%s get_member fail at unsubscribe");
        else if ((line[0] == '\0') == sub)
            change();
    } else if (get_member(m, m->owner, line) != 0) {
        fail(lg.get_member_confirm, sub ? "mlname=%s get_member fail at subscribe confirm"
                                        : "mlname=%s get_member fail at unsubscribe");
    } else if ((line[0] == '\0') == sub) {
        // A result of 1 means an id is already waiting for this author and is now in id; a
        // negative one is an error; 0 leads to a new id. This is asked only when the command would
        // change something: an empty member line for subscribe, a filled one for unsubscribe.
        int r = get_cnfrmdb(m, m->owner, id);
        if (r < 0) {
            fail(lg.get_cnfrm, sub ? "mlname=%s get cnfrmdb error at subscribe"
                                   : "mlname=%s get cnfrmdb error at unsubscribe");
        } else if (r == 1 && strncmp(arg, id, strlen(id)) == 0) {
            // The comparison covers just the length of the stored id, so text after the id in the
            // argument does no harm.
            change();
        } else if (r == 1) {
            // The argument is missing or wrong: the id already waiting is sent again instead of a
            // new one, so an earlier confirmation mail stays usable.
            type = ML_RPY_CONFIRM;
        } else {
            // The id is stored before it is mailed. If storing fails, the author gets the Failed
            // reply and never sees an id that no later mail could match.
            mkcnfrm(id);
            if (add_cnfrmdb(m, m->owner, id) != 0)
                fail(lg.add_cnfrm, sub ? "mlname=%s add cnfrmdb error at subscribe"
                                       : "mlname=%s add cnfrmdb error at unsubscribe");
            else
                type = ML_RPY_CONFIRM;
        }
    }

    // The log text and number for a failed build depend on the final type, so they are chosen only
    // after the steps above. For example, a subscribe awaiting confirmation logs 15 with
    // "-confirm- at subscribe" if g_str_cmd holds that word.
    std::string create_msg = std::string("mlname=%s create cmdrpy fail ") +
                             (type == ML_RPY_FAILED    ? "-error- at "
                              : type == ML_RPY_CONFIRM ? "-confirm- at "
                              : sub                    ? "-normal- "
                                                       : "-normal- at ") +
                             word;
    int create_no = type == ML_RPY_FAILED    ? lg.create_error
                    : type == ML_RPY_CONFIRM ? lg.create_confirm
                                             : lg.create_normal;
    std::string mail_msg = std::string("mlname=%s mailfile fail at ") + word;
    if (reply(m, kind, type == ML_RPY_CONFIRM ? id : arg, type, create_no, create_msg.c_str(),
              lg.mail, mail_msg.c_str()) != 0)
        return -1;
    if (type == ML_RPY_CONFIRM)
        cmdlog(lg.confirm, m, word, std::string("ConfirmId ") + id);
    else
        cmdlog(type == ML_RPY_FAILED ? lg.failed : lg.succeeded, m, word,
               type == ML_RPY_FAILED ? "Failed" : "Succeeded");
    // Still -1 after an internal error, although the Failed reply has been handed over.
    return rc;
}

// Sets the author's delivery status for on, off and digest. The values 1, 2 and 3 are those of
// MLIT.defstatus.
int cmd_status(MCT *m, int kind)
{
    // Each command owns six log numbers from base: +0 change error, +1 and +2 failed build of the
    // error or normal reply, +3 failed hand-over, +4 Failed, +5 Succeeded. For off these are 41 to
    // 46, for on 35 to 40, for digest 47 to 52.
    const int base = kind == ML_C_OFF ? 41 : kind == ML_C_ON ? 35 : 47;
    const int status = kind == ML_C_OFF ? 2 : kind == ML_C_ON ? 1 : 3;
    const std::string word = g_str_cmd[kind];
    int r = chg_mlmbr(m, m->owner, status);
    int rc = 0, type = ML_RPY_OK;
    if (r < 0) {
        trace_sys(&g_logh, 1, base, "%s", ("mlname=" + std::string(m->mlname) +
                                           " chg mlmbr error at " + word).c_str());
        type = ML_RPY_FAILED;
        rc = -1;
    } else if (r == 0) {
        // A result of 0 tells the author Failed but leaves rc at 0, so the command itself does not
        // fail the message.
        type = ML_RPY_FAILED;
    }
    std::string create_msg = "mlname=%s create cmdrpy fail " +
                             std::string(type == ML_RPY_FAILED ? "-error(1)- at " : "-normal- at ") +
                             word;
    std::string mail_msg = "mlname=%s mailfile fail at " + word;
    if (reply(m, kind, "", type, type == ML_RPY_FAILED ? base + 1 : base + 2, create_msg.c_str(),
              base + 3, mail_msg.c_str()) != 0)
        return -1;
    cmdlog(type == ML_RPY_FAILED ? base + 4 : base + 5, m, word,
           type == ML_RPY_FAILED ? "Failed" : "Succeeded");
    return rc;
}

// Keeps the archive open in m->folp for one command and closes it on every way out. m->folp must
// be null beforehand, since open() overwrites it without closing.
struct archive {
    MCT *m;
    explicit archive(MCT *mm) : m(mm) {}
    bool open()
    {
        char path[1024];
        if (ml_boxpath(m, path, sizeof path) != 0)
            return false;
        m->folp = list_mbx_open(path, MLMBX_RDONLY);
        return m->folp != nullptr;
    }
    ~archive()
    {
        // The null test lets a command close the folder early, as cmd_push does, provided it also
        // clears m->folp.
        if (m->folp != nullptr) {
            list_mbx_close(m->folp);
            m->folp = nullptr;
        }
    }
};

// The archive path for log lines; empty when it would be too long, as ml_boxpath then clears the
// buffer.
std::string box_name(const MCT *m)
{
    char path[1024] = "";
    ml_boxpath(m, path, sizeof path);
    return path;
}

int cmd_summary(MCT *m, const char *arg)
{
    char a[4096];
    // An argument that begins with a line end counts as none. The copy is needed because
    // correct_argstr edits its text in place.
    strncpy_(a, arg[0] == '\r' || arg[0] == '\n' ? "" : arg, sizeof a);
    correct_argstr(a);
    archive ar(m);
    if (!ar.open()) {
        trace_sys(&g_logh, 1, 56, "mlname=%s cmd_summary():mbxopen failure[fn=%s]", m->mlname,
                  box_name(m).c_str());
        return -1;
    }
    // Three outcomes: negative fails the command, 0 means the summary is ready to send, and a
    // positive one means the author gets a Failed reply while the command itself still returns 0.
    int r = create_cmdrpy(m, ML_C_SUMMARY, a, ML_RPY_OK);
    if (r < 0) {
        trace_sys(&g_logh, 1, 57, "mlname=%s create cmdrpy fail at summary", m->mlname);
        return -1;
    }
    if (r == 0) {
        if (send_reply(m, 58, "mlname=%s mailfile fail at summary") != 0)
            return -1;
        cmdlog(59, m, "summary", "Succeeded");
        return 0;
    }
    if (reply(m, ML_C_SUMMARY, a, ML_RPY_FAILED, 60,
              "mlname=%s create cmdrpy fail -error- at summary", 61,
              "mlname=%s mailfile fail at summary") != 0)
        return -1;
    cmdlog(62, m, std::string("summary ") + a, "Failed");
    return 0;
}

// Owns the map from conv_argstr so that the early returns free it too. It goes back through
// g_mlhooks because the module's memory belongs to the call's control block, not to malloc.
struct map_holder {
    unsigned char *map = nullptr;
    ~map_holder()
    {
        if (map != nullptr)
            g_mlhooks.free(map);
    }
};

// Called by ml_batches with the numbers of one batch; each batch becomes a separate reply to the
// author.
int get_batch(MCT *m, const char *numbers, void *)
{
    if (reply(m, ML_C_GET, numbers, ML_RPY_OK, 65, "mlname=%s create cmdrpy fail -normal- at get",
              66, "mlname=%s mailfile fail at get") != 0)
        return -1;
    char sh[4096];
    cmdlog(67, m, std::string("get ") + short_argstr(numbers, sh, sizeof sh), "Succeeded");
    return 0;
}

int cmd_get(MCT *m, const char *arg)
{
    archive ar(m);
    if (!ar.open()) {
        trace_sys(&g_logh, 1, 63, "mlname=%s cmd_get():mbxopen failure[fn=%s]", m->mlname,
                  box_name(m).c_str());
        return -1;
    }
    char a[4096], buf[4096];
    strncpy_(a, arg, sizeof a);
    correct_argstr(a);
    // Go on with the returned pointer, not with buf: the text may lie in either array, so both
    // must live until conv_argstr has read it.
    const char *text = expand_argstr(m->folp, a, buf, sizeof buf);
    map_holder mh;
    size_t len = 0;
    if (conv_argstr(m, text, &mh.map, &len) != 0) {
        trace_sys(&g_logh, 1, 64, "mlname=%s conv_argstr fail at get", m->mlname);
        return -1;
    }
    int found = 0;
    if (ml_batches(m, mh.map, len, &found, get_batch, nullptr) != 0)
        return -1;
    // Each batch has already been answered and logged by get_batch. Only when found stays 0 does
    // the author get a single Failed reply, which carries the corrected argument.
    if (found)
        return 0;
    if (reply(m, ML_C_GET, a, ML_RPY_FAILED, 68, "mlname=%s create cmdrpy fail -error- at get", 69,
              "mlname=%s mailfile fail at get") != 0)
        return -1;
    cmdlog(70, m, std::string("get ") + a, "Failed");
    return 0;
}

// Called by ml_batches for one digest. Unlike send_reply it leaves the built file behind; cmd_push
// removes it after the last batch.
int push_batch(MCT *m, const char *numbers, void *)
{
    if (create_cmdrpy(m, ML_C_PUSH, numbers, ML_RPY_OK) != 0) {
        trace_sys(&g_logh, 1, 74, "mlname=%s create cmdrpy fail -normal- at push", m->mlname);
        return -1;
    }
    // The mail is sent only on a result of 0. Otherwise the batch is built but not mailed, and it
    // still counts as done.
    if (notexist_digest(m) == 0) {
        char path[1024], digest[1024];
        ml_workpath(m, "cmdrpy", path, sizeof path);
        ml_ctlpath(m, "digest", digest, sizeof digest);
        // The digest mail goes out with the digest members as its
        // recipient file.
        if (ml_mailfile(m, path, nullptr, digest) == 0) {
            trace_sys(&g_logh, 1, 75, "mlname=%s mailfile fail at push", m->mlname);
            return -1;
        }
    }
    char sh[4096];
    trace_sys(&g_logh, 5, 76, "Digest Mails Log:  %s %s\r\nSucceeded", m->mlname,
              short_argstr(numbers, sh, sizeof sh));
    return 0;
}

// Sends the digests due, then resets the digest state and cleans the confirmations. The order
// matters: a failed batch returns before reset_dstfile, so the state is not reset for mail that
// did not go out.
int cmd_push(MCT *m)
{
    archive ar(m);
    if (!ar.open()) {
        trace_sys(&g_logh, 1, 71, "mlname=%s cmd_push():mbxopen failure[fn=%s]", m->mlname,
                  box_name(m).c_str());
        return -1;
    }
    char dgtstat[1024];
    ml_ctlpath(m, "dgtstat", dgtstat, sizeof dgtstat);
    std::string nums(8192, '\0');
    if (get_dstfile(m, dgtstat, nums.data(), static_cast<int>(nums.size())) != 0) {
        trace_sys(&g_logh, 1, 72, "mlname=%s get_dstfile fail at push", m->mlname);
        return -1;
    }
    int found = 0;
    // No numbers means no digest is due. The steps after the batches still run, so every push that
    // gets this far also resets the state and cleans the confirmations.
    if (nums[0] != '\0') {
        map_holder mh;
        size_t len = 0;
        if (conv_argstr(m, nums.c_str(), &mh.map, &len) != 0) {
            trace_sys(&g_logh, 1, 73, "mlname=%s conv_argstr fail at push", m->mlname);
            return -1;
        }
        if (ml_batches(m, mh.map, len, &found, push_batch, nullptr) != 0)
            return -1;
    }
    if (!found)
        trace_sys(&g_logh, 5, 77, "Digest Mails Log:  %s (nothing)\r\nSucceeded", m->mlname);
    char path[1024];
    ml_workpath(m, "cmdrpy", path, sizeof path);
    unlink(path);
    list_mbx_close(m->folp);
    // Cleared so that the destructor of ar does not close the folder a second time.
    m->folp = nullptr;
    if (reset_dstfile(m, dgtstat) != 0) {
        trace_sys(&g_logh, 1, 78, "mlname=%s reset_dstfile fail at push", m->mlname);
        return -1;
    }
    if (cln_cnfrmdb(m) != 0) {
        trace_sys(&g_logh, 1, 79, "mlname=%s cln cnfrmdb error at push", m->mlname);
        return -1;
    }
    return 0;
}

// Returns 0 when the command was answered, even with a refusal such as an empty get, and -1 when
// the message must fail. command_proc has already checked that the command is switched on and open
// to this sender.
int run_command(MCT *m, int n, const char *arg)
{
    switch (n) {
    case ML_C_HELP:
        return cmd_simple(m, n, 5, "mlname=%s create cmdrpy fail at help", 6,
                          "mlname=%s mailfile fail at help", 7);
    case ML_C_MEMBER:
        return cmd_simple(m, n, 32, "mlname=%s create cmdrpy fail at member", 33,
                          "mlname=%s mailfile failed at member", 34);
    case ML_C_STAT:
        return cmd_simple(m, n, 53, "mlname=%s create cmdrpy fail at stat", 54,
                          "mlname=%s mailfile fail at stat", 55);
    case ML_C_SUBSCRIBE:
    case ML_C_UNSUBSCRIBE:
        return cmd_subscribe(m, n, arg);
    case ML_C_OFF:
    case ML_C_ON:
    case ML_C_DIGEST:
        return cmd_status(m, n);
    case ML_C_SUMMARY:
        return cmd_summary(m, arg);
    case ML_C_GET:
        return cmd_get(m, arg);
    case ML_C_PUSH:
        return cmd_push(m);
    default:
        return 0;
    }
}

// Indexed by the command number, so the order must follow the ML_CMD_ bits: Get is entry 7, as 1
// << 7 is 0x80.
const char *const fail_names[ML_C_COUNT] = {"Help", "Subscribe", "Unsubscribe", "Member", "Off",
                                            "On",   "Summary",   "Get",         "Stat",   "Digest",
                                            "Push"};

/* The end of the text without blanks, tabs and line ends. */
std::string trimmed(const char *s)
{
    std::string t = s;
    // Text of blanks alone gives npos and becomes an empty string. Leading blanks are kept.
    size_t e = t.find_last_not_of(" \t\r\n");
    return e == std::string::npos ? "" : t.substr(0, e + 1);
}

} // namespace

extern "C" {

// Makes a confirmation id of 16 upper-case hex digits. buf needs at least 17 bytes.
void mkcnfrm(char *buf)
{
    static const char hex[] = "0123456789ABCDEF";
    unsigned char r[16];
    size_t got = 0;
    while (got < sizeof r) {
        ssize_t n = getrandom(r + got, sizeof r - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (errno != EINTR)
            break;
    }
    // One digit per random byte, from its low four bits: 0xA7 gives '7'.
    for (size_t i = 0; i < 16; i++)
        buf[i] = hex[r[i] & 0xf];
    buf[16] = '\0';
}

// Answers one line. The checks run from general to specific: known word, switched on for the list,
// open to this sender, and for subscribe a permission lookup. Returns 1 for a line that is no
// command and for a refusal that was answered, so the message goes on; -1 only when a step failed.
int command_proc(char *line, MCT *m)
{
    char *p;
    int n = command_keyword(m, line, &p);
    if (n == ML_NOT_COMMAND)
        return 1;
    // Set for invalid and refused commands too, since they get their own reply; command_end then
    // does not add the one for a message without commands.
    m->flag |= MCT_CMDSEEN;
    if (n == ML_INVALID_COMMAND) {
        std::string text = trimmed(p);
        if (reply(m, ML_KIND_INVALID, text.c_str(), ML_RPY_FAILED, 93,
                  "mlname=%s Invalid Command Fail", 93, "mlname=%s Invalid Command Fail") != 0)
            return -1;
        cmdlog(88, m, text, "Invalid Command");
        return 1;
    }
    const char *word = g_str_cmd[n];
    std::string a = trimmed(p);
    // Command n owns bit n of the mask. load_settings always sets the push bit, so push is never
    // inactive in a ModuleMain call.
    if (!(m->loc_mlit.command & (1 << n))) {
        if (reply(m, n, a.c_str(), ML_RPY_INACTIVE, 94, "mlname=%s Inactive Command Fail", 94,
                  "mlname=%s Inactive Command Fail") != 0)
            return -1;
        cmdlog(82, m, word, "Inactive Command");
        return 1;
    }
    // A sender value of 0 needs the command's visitor bit; any other value skips this test. With
    // visitor at ML_VISITOR_PART (0x737) the bits 0x8, 0x40 and 0x80 are missing, so member,
    // summary and get are denied.
    if (!(m->loc_mlit.visitor & (1 << n)) && m->sender == 0) {
        if (reply(m, n, a.c_str(), ML_RPY_DENIED, 96, "mlname=%s Denied Command Fail", 96,
                  "mlname=%s Denied Command Fail") != 0)
            return -1;
        cmdlog(85, m, word, "Denied Command");
        return 1;
    }
    if (n == ML_C_SUBSCRIBE) {
        char line2[4096];
        int r = get_subscribe(m, m->owner, line2);
        if (r < 0) {
            trace_sys(&g_logh, 1, 1, "mlname=%s get_subscribe fail at subscribe", m->mlname);
            trace_sys(&g_logh, 1, 98, "mlname=%s Command Subscribe Fail", m->mlname);
            return -1;
        }
        // An empty line from get_subscribe means this author may not subscribe, even if the
        // visitor bit allows the command.
        if (line2[0] == '\0') {
            if (reply(m, n, a.c_str(), ML_RPY_DENIED, 99, "mlname=%s Denied Command Fail", 99,
                      "mlname=%s Denied Command Fail") != 0)
                return -1;
            cmdlog(85, m, word, "Denied Command");
            return 1;
        }
    }
    if (run_command(m, n, a.c_str()) != 0) {
        // The log number follows the command: help is 97, subscribe 98, push 107.
        trace_sys(&g_logh, 1, 97 + n, "mlname=%s Command %s Fail", m->mlname, fail_names[n]);
        return -1;
    }
    return 1;
}

// Entry for each line of a command message. Returns 1 to go on and -1 to fail the message, with
// the reason already in the error line.
int command_line(MCT *m, char *line, size_t len)
{
    // Must come before command_proc, which reads m->sender for its visitor check. It is looked up
    // again for every line.
    m->sender = mail_access2(m);
    if (m->sender < 0) {
        trace_sys(&g_logh, 1, 395, "mlname=%s mail_access2 fail", m->mlname);
        ml_err(1, "521  mail_access2 fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    trace_sys(&g_logh, 11, 396, "mlname=%s mail access status %d %s", m->mlname, m->sender,
              m->owner);
    if (len > command_line_max) {
        trace_sys(&g_logh, 1, 397, "mlname=%s char/line too long (command) [sl=%d]", m->mlname,
                  static_cast<int>(len));
        ml_err(0, "522 char/line too long (command) [ml=%s] strlen=%d %03d\n", m->mlname,
               static_cast<int>(len), m->threadno);
        return -1;
    }
    if (command_proc(line, m) < 0) {
        trace_sys(&g_logh, 1, 398, "mlname=%s command procedure fail", m->mlname);
        ml_err(1, "523 command procedure fail [ml=%s] %03d\n", m->mlname, m->threadno);
        return -1;
    }
    return 1;
}

// Closes a command message. Commands were answered as their lines came in, so normally only the
// journal file is left to delete; if none was seen, the author is told so.
int command_end(MCT *m)
{
    if (m->status == ML_ST_COMMAND && (m->flag & MCT_CMDSEEN)) {
        char jnl[1024], rel[32];
        snprintf(rel, sizeof rel, "jnl/j.%d", static_cast<int>(getpid()));
        // A journal file that cannot be deleted is only logged: the replies are already out, and
        // failing now could have the commands run again.
        if (ml_ctlpath(m, rel, jnl, sizeof jnl) == 0 && unlink(jnl) != 0)
            trace_sys(&g_logh, 3, 403, "mlname=%s can't delete %m [%s]", m->mlname, jnl);
        return 0;
    }
    if (reply(m, ML_KIND_NOTHING, "", ML_RPY_FAILED, 402, "mlname=%s nothing command fail", 402,
              "mlname=%s nothing command fail") == 0) {
        cmdlog(91, m, "(nothing)", "Not Found");
        return 0;
    }
    // Even the "nothing" reply failed. The status decides between the two error codes, and the
    // extra log line belongs to a message that never reached the command state.
    if (m->status == ML_ST_COMMAND) {
        ml_err(0, "527 nothing command fail [ml=%s] %03d\n", m->mlname, m->threadno);
    } else {
        trace_sys(&g_logh, 1, 405, "mlname=%s nothing command fail", m->mlname);
        ml_err(1, "529 nothing command fail [ml=%s] %03d\n", m->mlname, m->threadno);
    }
    return -1;
}

} // extern "C"
