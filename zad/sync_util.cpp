/*
 * sync_util.cpp - the pieces the bulk run and the per-change pushes share
 * (sync_internal.h): work files, the remote command runner, record lines,
 * the component server list and the deletions still owed to a server.
 *
 * Remote commands run as children `/opt/valmora/mail/cmdgate HOST CMD ...`
 * (posix_spawn, no shell).  Work files live in /home/mail/#cache and /tmp;
 * /home/mail/#cache/pending-del is changed under its flock.
 */
#include "sync_internal.h"
#include "vmpath.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Carries directory records to the component servers by running the client command as child
// processes. A record becomes one text line, the line goes into a work file, and the file is
// opened as the child's standard input. sync_remote and sync_remote_pipe build the argument lists
// and share one retry loop, which counts a run as good only when the child exits 0 and prints
// nothing. Deletions that could not be delivered wait in a locked file: sync_owe adds to it, and
// sync_pay_debts replays it and writes back what still fails. A work file has to be finished
// before its path is handed to a command, because until then data may still sit in the stream's
// buffer.
extern char **environ;

bool sync_file::make(const char *folder, const char *prefix)
{
    // The pid gives the name its first digits as long as the prefix has none; copy_and_load cuts
    // the name at its first digit, so "altmp123.Ab12Cd" yields "123.Ab12Cd" for the copy on the
    // server.
    std::string name = std::string(prefix) + std::to_string(getpid()) + ".XXXXXX";
    real = vm_path(std::string(folder) + "/" + name);
    int fd = mkstemp(real.data());   // O_EXCL, mode 0600
    if (fd < 0) {
        real.clear();
        return false;
    }
    // mkstemp has replaced the X's inside real, so the suite path must take its last part from
    // there and not from name, which still ends in "XXXXXX".
    suite = std::string(folder) + "/" + real.substr(real.rfind('/') + 1);
    fp = fdopen(fd, "w");
    if (fp == nullptr) {
        close(fd);
        // fp is null here, so this only unlinks the new file and clears real.
        remove();
        return false;
    }
    return true;
}

// Without an open stream there is nothing to write and the answer is true, so a second call does
// no harm. Both paths stay set, since the commands open the file by name afterwards.
bool sync_file::finish()
{
    if (fp == nullptr)
        return true;
    bool ok = fflush(fp) == 0 && fsync(fileno(fp)) == 0 && !ferror(fp);
    // fclose stands before "&& ok" so that the stream is closed even when flushing failed; the
    // other way round it would be skipped.
    ok = fclose(fp) == 0 && ok;
    fp = nullptr;
    return ok;
}

bool sync_file::remove()
{
    if (fp) {
        fclose(fp);
        fp = nullptr;
    }
    if (real.empty())
        return true;
    // A file that is already gone counts as removed. Clearing real next turns later calls, the
    // destructor's included, into no-ops, so a caller that wants the name for a message must copy
    // it first.
    bool ok = unlink(real.c_str()) == 0 || errno == ENOENT;
    real.clear();
    return ok;
}

namespace {

/* Starts a client command with in_fd (or /dev/null when -1) as its
 * standard input and out_fd as its standard output and error; its pid, or
 * -1. */
pid_t spawn_gate(const std::vector<std::string> &argv, int in_fd, int out_fd)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    // Errors share the pipe with normal output, so a complaint on standard error also makes the
    // output non-empty and fails the run.
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
    // The array holds pointers into argv's strings, which stay alive until posix_spawn returns.
    // The list must end with a null pointer.
    std::vector<char *> a;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    // Only the path to execute is mapped; the child still sees the unmapped path as its argv[0].
    std::string prog = vm_path(argv[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        // posix_spawn returns its error number instead of setting errno, so it is stored there by
        // hand.
        errno = rc;
        return -1;
    }
    return pid;
}

// Gives -1 for a child that never started. exited_ok reads that as a failure, because its low bits
// do not describe a normal exit.
int wait_status(pid_t pid)
{
    int status = -1;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    return status;
}

bool exited_ok(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

/* Reads a descriptor to its end, keeping at most 64 KiB. */
std::string drain(int fd)
{
    std::string output;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Past the limit the data is dropped but reading goes on; a child writing into a full pipe
        // would otherwise block and never exit.
        if (output.size() < 65536)
            output.append(buf, (size_t)n);
    }
    return output;
}

/* One run of the client command: true when it exited 0 and wrote nothing. */
bool run_once(const std::vector<std::string> &argv, const char *input, std::string &output,
              int &status)
{
    output.clear();
    // Set before the first early return, so a run that never started a child is logged with status
    // 0xffffffff.
    status = -1;
    int in = -1;
    if (input && (in = open(vm_path(input).c_str(), O_RDONLY | O_CLOEXEC)) < 0)
        return false;
    int pfd[2];
    if (pipe2(pfd, O_CLOEXEC) != 0) {
        if (in >= 0)
            close(in);
        return false;
    }
    pid_t pid = spawn_gate(argv, in, pfd[1]);
    // The parent's write end must go before drain: read reports the end only when no process holds
    // the pipe open for writing.
    close(pfd[1]);
    if (in >= 0)
        close(in);
    if (pid > 0)
        output = drain(pfd[0]);
    close(pfd[0]);
    // Waiting comes after draining. In the reverse order a child with more output than the pipe
    // holds would wait for a reader while the parent waited for its exit.
    status = wait_status(pid);
    return pid > 0 && exited_ok(status) && output.empty();
}

/* The output of one client command as the input of another: true when both
 * exited 0 and the second wrote nothing. */
bool run_pipe_once(const std::vector<std::string> &from, const std::vector<std::string> &to,
                   std::string &output, int &status)
{
    int data[2], out[2];
    if (pipe2(data, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(data[0]);
        close(data[1]);
        return false;
    }
    // The first command has no input and writes into data; the second reads data and writes into
    // out. Close-on-exec keeps the children from inheriting further pipe ends, which would hide
    // the end of input from the second command.
    pid_t a = spawn_gate(from, -1, data[1]);
    close(data[1]);
    pid_t b = spawn_gate(to, data[0], out[1]);
    // With the parent's read end closed, the first command gets a broken pipe instead of blocking
    // forever if the second one dies or never starts.
    close(data[0]);
    close(out[1]);
    output = b > 0 ? drain(out[0]) : std::string();
    close(out[0]);
    int sa = wait_status(a);
    status = wait_status(b);
    // A failure of the first command takes precedence in the logged status, as the second may well
    // exit 0 after reading cut-off input.
    if (!exited_ok(sa))
        status = sa;
    return a > 0 && b > 0 && exited_ok(sa) && exited_ok(status) && output.empty();
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v)
        s += (s.empty() ? "" : " ") + x;
    return s;
}

} // namespace

namespace {

/* Runs one step (a command, or two joined by a pipe) with the retries of
 * the propagation, logging each failure. */
template <class Run>
bool with_retries(const sync_log &log, const std::string &shown, bool retry, Run run)
{
    zad_log(5, log.run_msg, "%s : %s", log.tag, shown.c_str());
    // 11 runs have 10 pauses between them, so a host that keeps failing costs at least 10 seconds;
    // without retry the first failure returns at once.
    int runs = retry ? 11 : 1;
    for (int i = 1;; i++) {
        std::string out;
        int status = -1;
        if (run(out, status))
            return true;
        // Only the first line of the output, cut to 200 characters, goes into the message. An exit
        // status of 1 shows as 0x100; 0x0 with text after it means the command exited 0 but
        // printed something.
        std::string first = out.substr(0, out.find('\n')).substr(0, 200);
        zad_log(1, log.fail_msg, "%s : system(%s) = 0x%x%s%s", log.tag, shown.c_str(),
                (unsigned)status, first.empty() ? "" : ": ", first.c_str());
        if (i >= runs)
            return false;
        sleep(1);
    }
}

std::vector<std::string> gate_argv(const std::string &host, const std::vector<std::string> &args)
{
    std::vector<std::string> argv{"/opt/valmora/mail/cmdgate", host};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

} // namespace

bool sync_remote(const sync_log &log, const std::string &host, const std::vector<std::string> &args,
                 const char *input, bool retry)
{
    auto argv = gate_argv(host, args);
    // This text is for the log only. The arguments reach the child as separate strings, and
    // run_once opens the input anew for each try, so a retry reads it from the start.
    std::string shown = joined(argv) + (input ? std::string(" < ") + input : std::string());
    return with_retries(log, shown, retry, [&](std::string &out, int &status) {
        return run_once(argv, input, out, status);
    });
}

bool sync_remote_pipe(const sync_log &log, const std::string &from_host,
                      const std::vector<std::string> &from_args, const std::string &to_host,
                      const std::vector<std::string> &to_args)
{
    auto from = gate_argv(from_host, from_args), to = gate_argv(to_host, to_args);
    return with_retries(log, joined(from) + " | " + joined(to), true,
                        [&](std::string &out, int &status) {
                            return run_pipe_once(from, to, out, status);
                        });
}

// The value a"b becomes "a\"b", and an empty value becomes two quotes.
std::string sync_quote(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// The value it's becomes 'it'\''s': the quote is closed, an escaped one added, and the quoting
// opened again.
std::string sync_arg(std::string_view s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Lets a setting of several lines travel inside one record; the length does not change.
std::string sync_one_line(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c == '\n')
            c = '\r';
    return out;
}

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 letters, pass
// through.
std::string sync_lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return out;
}

// The finished line contains the password field, so callers wipe it after writing it out and log
// shown instead.
bool sync_user_line(const char *domain, const user_t &u, std::string &line, std::string &shown)
{
    if (!zad_syncho_name_ok(u.name) || !zad_syncho_name_ok(domain) ||
        !zad_syncho_name_ok(u.stsvr)) {
        zad_log(1, 12, "CACHE : user %.64s@%.255s (storage server %.255s) cannot be sent: bad name",
                u.name, domain, u.stsvr);
        return false;
    }
    std::string pw;
    // With these two digests the stored value is sent as it is; with others a non-empty password
    // is encoded first, and an empty one stays empty.
    if (system_digest == ZAD_DIGEST_CRYPT || system_digest == ZAD_DIGEST_MD5) {
        pw = u.passwd;
    } else if (u.passwd[0] != '\0') {
        char enc[ZAD_ENCODE_SIZE];
        if (zad_encode(u.passwd, enc) == 0)
            pw = enc;
    }
    // A line break in any field would be a record line of its own on the
    // servers: such a user is not sent at all.
    if (!zad_field_ok(u.fullname) || !zad_field_ok(pw)) {
        OPENSSL_cleanse(pw.data(), pw.size());
        zad_log(1, 12, "CACHE : user %.64s@%.255s cannot be sent: control character in a field",
                u.name, domain);
        return false;
    }
    std::string addr = std::string(u.name) + "@" + domain;
    // Both texts share this tail, so the log differs from the record only in the password field
    // and the closing line feed.
    std::string tail = "," + sync_quote(u.stsvr) + "," + sync_quote(u.fullname) + "," +
                       std::to_string((long)u.quota) + "," + std::to_string((long)u.expire) + "," +
                       std::to_string((long)u.status) + "," + std::to_string((long)u.allowsvc);
    line = sync_quote(addr) + "," + sync_quote(pw) + tail + "\n";
    shown = sync_quote(addr) + ",\"\"" + tail;
    OPENSSL_cleanse(pw.data(), pw.size());
    return true;
}

// The fields are not quoted here, unlike in the user line, so the checks must come first.
// read_kind takes an empty string as "do not send" and otherwise strips the final line feed for
// its log text.
std::string sync_alias_line(const char *domain, const alias_t &a)
{
    if (!zad_lines_ok(a.config) || !zad_mailhost_ok(a.mailhost))
        return std::string();
    return std::string(a.alias) + "@" + domain + "," + sync_one_line(a.config) + "," + a.mailhost +
           "," + std::to_string((long)a.type) + "\n";
}

std::string sync_aliasml_line(const char *domain, const alias_ml_t &a)
{
    if (!zad_lines_ok(a.config) || !zad_mailhost_ok(a.mailhost) || !zad_owner_ok(a.owner))
        return std::string();
    return std::string(a.alias) + "@" + domain + "," + sync_one_line(a.config) + "," + a.mailhost +
           "," + a.owner + "," + std::to_string((long)a.type) + "," +
           std::to_string((long)a.expire) + "\n";
}

// An empty list matters to callers: domain_put does not move the watermark then, and sync_put_user
// returns without making a file.
void sync_servers(std::vector<std::string> &out)
{
    out.clear();
    structsvr_t *s = nullptr;
    u_order_t *cur = zad_structsvr_first(&s);
    for (; s != nullptr; s = zad_structsvr_next(cur))
        out.emplace_back(s->server);
    if (cur)
        zad_structsvr_close(cur);
}

namespace {

constexpr const char *debt_file = "/home/mail/#cache/pending-del";

/* The owed lines, "host<TAB>arg<TAB>arg...", under the file's lock. */
struct debt_book {
    int fd = -1;
    std::string real = vm_path(debt_file);
    /* The lock holds only while the path still names the locked file: a
     * writer that renamed a new file over it meanwhile is followed. */
    bool open_locked()
    {
        // While one process waits for the lock, the holder may rename a new file into place. The
        // waiter then gets the lock on a file that no longer has the name, so device and inode
        // differ and it opens the path again.
        for (;;) {
            fd = open(real.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                return false;
            struct stat held, named;
            if (fstat(fd, &held) == 0 && stat(real.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino)
                return true;
            close(fd);
            fd = -1;
        }
    }
    std::vector<std::string> read_lines()
    {
        std::string text;
        char buf[4096];
        ssize_t n;
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buf, sizeof buf)) > 0)
            text.append(buf, (size_t)n);
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t eol = text.find('\n', pos);
            if (eol == std::string::npos)
                break;   // a line never finished is not a debt
            lines.push_back(text.substr(pos, eol - pos));
            pos = eol + 1;
        }
        return lines;
    }
    /* Replaces the file's content through a new file renamed over it. */
    bool write_lines(const std::vector<std::string> &lines)
    {
        // The new file lies in the same folder, so the rename stays within one file system and
        // readers see either the old list or the new one. After it, the lock is still on the
        // replaced file, so a book should be written only once per opening.
        std::string tmp = real + ".XXXXXX";
        int t = mkstemp(tmp.data());
        if (t < 0)
            return false;
        std::string text;
        for (const auto &l : lines)
            text += l + "\n";
        bool ok = write(t, text.data(), text.size()) == (ssize_t)text.size() && fsync(t) == 0;
        ok = close(t) == 0 && ok;
        if (ok && rename(tmp.c_str(), real.c_str()) == 0)
            return true;
        unlink(tmp.c_str());
        return false;
    }
    ~debt_book()
    {
        if (fd >= 0)
            close(fd);   // releases the lock
    }
};

// A line with n tabs gives n + 1 fields, empty ones included: "h<TAB>rm<TAB>x" gives three, and a
// line without a tab gives one.
std::vector<std::string> split_tabs(const std::string &l)
{
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t t = l.find('\t', pos);
        f.push_back(l.substr(pos, t == std::string::npos ? std::string::npos : t - pos));
        if (t == std::string::npos)
            return f;
        pos = t + 1;
    }
}

} // namespace

void sync_owe(const std::string &host, const std::vector<std::string> &args)
{
    std::string line = host;
    for (const auto &a : args) {
        // A tab separates fields and a line feed ends a debt, so an argument with either could not
        // be read back; nothing is recorded then.
        if (a.find_first_of("\t\n") != std::string::npos)
            return;
        line += "\t" + a;
    }
    debt_book book;
    if (!book.open_locked()) {
        zad_log_sys(1, 12, "CACHE : cannot keep the deletion for %s: %m", host.c_str());
        return;
    }
    auto lines = book.read_lines();
    // The same deletion is kept once however often it fails; the early return releases the lock
    // through the destructor.
    for (const auto &l : lines)
        if (l == line)
            return;
    lines.push_back(line);
    if (!book.write_lines(lines))
        zad_log_sys(1, 12, "CACHE : cannot keep the deletion for %s: %m", host.c_str());
    else
        zad_log(5, 101, "CACHE : deletion kept for the next run: %s", line.c_str());
}

void sync_pay_debts(const sync_log &log, const char *host)
{
    debt_book book;
    // The file is looked for first because open_locked would create it. The lock is then held
    // until the list is written back, so a debt added by another process cannot be lost in
    // between.
    if (access(book.real.c_str(), F_OK) != 0 || !book.open_locked())
        return;
    auto lines = book.read_lines();
    std::vector<std::string> left;
    for (const auto &l : lines) {
        auto f = split_tabs(l);
        // The order of the tests matters: a line without arguments or for another host is kept
        // without running anything, and only a line whose command succeeds drops out.
        if (f.size() < 2 || (host && f[0] != host) ||
            !sync_remote(log, f[0], std::vector<std::string>(f.begin() + 1, f.end()), nullptr))
            left.push_back(l);
    }
    // left is a subset of lines, so equal sizes mean that nothing was paid and the file can stay.
    // If the rewrite fails, the old list remains and the paid deletions are sent again.
    if (left.size() != lines.size())
        book.write_lines(left);
}

// Returns 0 also when there is no server or the user cannot be sent. A failing server does not
// stop the loop or change the result.
int sync_put_user(const char *domain, const user_t &u, const char *prefix)
{
    std::vector<std::string> servers;
    sync_servers(servers);
    std::string line, shown;
    if (servers.empty() || !sync_user_line(domain, u, line, shown))
        return 0;
    sync_file f;
    bool made = f.make("/home/mail/#cache", prefix);
    if (made)
        fputs(line.c_str(), f.fp);
    // The line is wiped whether or not the file was made, which is why made is tested only
    // afterwards.
    OPENSSL_cleanse(line.data(), line.size());
    if (!made || !f.finish()) {
        zad_log(1, 12, "CACHE : cannot make temporary file(tmp)");
        return 12;
    }
    zad_log(5, 101, "CACHE : %s", shown.c_str());
    for (const auto &s : servers)
        if (zad_syncho_name_ok(s.c_str()))
            sync_remote(sync_log{}, s, {std::string(sync_mcmd) + "mailusersadd", "-d", domain},
                        f.suite.c_str());
    return 0;
}
