/*
 * run.cpp - commands a console program runs: `cmdgate` for a command on a
 * mail server (one run, two joined by a pipe, or several side by side) and
 * the console scripts of /opt/valmora/mail/mgcon/bin/.  Every value is an
 * argument of its own or an environment variable, never a shell word.  A
 * gate run's output lands in a work file of /home/mail/#tmp (O_EXCL, 0600,
 * named with the process id) that is read and removed at once; the
 * client's own messages never reach the page.
 */
#include "fdio.h"
#include "mgframe.h"
#include "vmpath.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs child processes and reduces each run to one number: the exit code, 128 plus the signal for
// a killed child, or -1 when the run could not be made or its output not read. Each path builds an
// argument list, passes it to start and collects the child with wait_for. Gate runs inherit this
// process's environment and write to work files, which are read only after the child has ended.
// Scripts get an environment built from scratch and write to the page or into a pipe.
extern char **environ;

namespace {

constexpr const char *gate_client = "/opt/valmora/mail/cmdgate";
constexpr const char *mcmd_dir = "/opt/valmora/mail/mcmd/";

/* The work file: made new, removed when the owner goes. */
struct work_file {
    // Set only once the file has been made, so the destructor never removes a file this object did
    // not create.
    std::string path;
    int fd = -1;
    work_file() = default;
    // A copy would close and remove the same file twice. Moving is ruled out as well, so a vector
    // of these must get its size when it is constructed.
    work_file(const work_file &) = delete;
    work_file &operator=(const work_file &) = delete;
    ~work_file()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty())
            unlink(path.c_str());
    }
    bool make()
    {
        // Shared by all work files of the process, so names do not repeat: .0, then .1. A name
        // left over from an earlier process with the same id gives EEXIST and the next number is
        // tried; any other error ends the search.
        static unsigned seq;
        for (int i = 0; i < 100; i++) {
            std::string p = vm_path("/home/mail/#tmp/mgcon" + std::to_string(getpid()) + "." +
                                    std::to_string(seq++));
            fd = open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                path = p;
                return true;
            }
            if (errno != EEXIST)
                return false;
        }
        return false;
    }
};

// Only the client's path goes through vm_path. For host h and args x, y the list is the client, h,
// /opt/valmora/mail/mcmd/x, y.
std::vector<std::string> gate_argv(const mg_gate_cmd &c)
{
    std::vector<std::string> a{vm_path(gate_client), c.host};
    for (size_t i = 0; i < c.args.size(); i++)
        a.push_back(i == 0 ? mcmd_dir + c.args[0] : c.args[i]);
    return a;
}

/* fork and exec argv with the given descriptors as 0, 1 and 2 (-1: /dev/null). */
pid_t start(const std::vector<std::string> &argv, int in, int out, int err,
            char **envp = environ)
{
    // The child writes straight to the descriptor, so page text still buffered here has to go out
    // first to keep its place before a script's output.
    fflush(stdout);
    pid_t pid = fork();
    // Returns in the parent, and also with -1 when fork failed; wait_for accepts both.
    if (pid != 0)
        return pid;
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    // dup2 clears close-on-exec on the new copy, so 0, 1 and 2 survive the exec while the work
    // files and pipe ends behind them are closed.
    dup2(in >= 0 ? in : null, 0);
    dup2(out >= 0 ? out : null, 1);
    dup2(err >= 0 ? err : null, 2);
    // An ignored signal stays ignored across exec, and the parent may be holding a sigpipe_ignored
    // guard at this point.
    signal(SIGPIPE, SIG_DFL);
    std::vector<char *> a;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
    execve(a[0], a.data(), envp);
    // _exit skips the exit handlers and stdio buffers copied from the parent. The caller sees a
    // failed exec as status 127.
    _exit(127);
}

// Interrupted waits are repeated. A child killed by signal 9 gives 137.
int wait_for(pid_t pid)
{
    if (pid < 0)
        return -1;
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

/* The whole of a work file, from its start. */
bool read_back(int fd, std::string &text)
{
    char buf[8192];
    ssize_t n;
    // The child shares this file offset and its writes moved it to the end. Text is appended, so
    // callers pass an empty string.
    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        text.append(buf, (size_t)n);
    }
    return true;
}

// While this lives, writing to a child that has already quit fails with an error instead of
// killing this process. The destructor restores the old handling on every return path.
struct sigpipe_ignored {
    struct sigaction old;
    sigpipe_ignored()
    {
        struct sigaction sa {};
        sa.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &sa, &old);
    }
    ~sigpipe_ignored() { sigaction(SIGPIPE, &old, nullptr); }
};

} // namespace

// Mirrors gate_argv and must be kept in step with it. The words are joined without quoting, so the
// result is for display, not for a shell.
std::string mg_gate_cmd::shown() const
{
    std::string s = std::string(gate_client) + " " + host;
    for (size_t i = 0; i < args.size(); i++)
        s += " " + (i == 0 ? mcmd_dir + args[0] : args[i]);
    return s;
}

int mg_gate_run(const mg_gate_cmd &cmd, const mg_gate_input &in, std::string *output)
{
    if (output)
        output->clear();
    if (cmd.host.empty() || cmd.args.empty())
        return -1;
    work_file out;
    if (!out.make())
        return -1;
    sigpipe_ignored guard;
    int in_fd = -1, feed = -1;
    // A file takes precedence over text; with neither, the child reads /dev/null.
    if (in.file) {
        in_fd = open(vm_path(in.file).c_str(), O_RDONLY | O_CLOEXEC);
        if (in_fd < 0)
            return -1;
    } else if (in.text) {
        int p[2];
        // Close-on-exec matters here: a child that kept the write end of its own input would never
        // see the end of it.
        if (pipe2(p, O_CLOEXEC) != 0)
            return -1;
        in_fd = p[0];
        feed = p[1];
    }
    pid_t pid = start(gate_argv(cmd), in_fd, out.fd, out.fd);
    if (in_fd >= 0)
        close(in_fd);
    if (feed >= 0) {
        // The child's output goes to a file, so it cannot block on output while this side is still
        // writing. Text ends at its first zero byte.
        if (pid > 0)
            fdio_write_all(feed, in.text, strlen(in.text));
        // Must come before the wait, because this is what ends the child's input.
        close(feed);
    }
    int status = wait_for(pid);
    if (status < 0)
        return -1;
    if (output && !read_back(out.fd, *output))
        return -1;
    return status;
}

int mg_gate_pipe(const mg_gate_cmd &from, const mg_gate_cmd &to)
{
    if (from.host.empty() || from.args.empty() || to.host.empty() || to.args.empty())
        return -1;
    work_file out;
    if (!out.make())
        return -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    pid_t a = start(gate_argv(from), -1, p[1], -1);
    // While this end stays open here, the second command cannot see the end of its input.
    close(p[1]);
    pid_t b = a > 0 ? start(gate_argv(to), p[0], out.fd, out.fd) : -1;
    // Now only the second command holds the read end; if it quits early or never started, the
    // first gets SIGPIPE rather than blocking on a full pipe.
    close(p[0]);
    // Both are collected before a result is chosen. The first command's failure takes priority: 2
    // and 3 give 2, while 0 and 3 give 3.
    int sa = wait_for(a), sb = wait_for(b);
    if (sa != 0)
        return sa;
    return sb;
}

std::vector<int> mg_gate_runs(const std::vector<mg_gate_cmd> &cmds,
                              const std::vector<std::string> &inputs,
                              std::vector<std::string> *outputs)
{
    std::vector<int> status(cmds.size(), -1);
    if (outputs)
        outputs->assign(cmds.size(), std::string());
    // Results keep the positions of cmds. If the width were 4, ten commands would run as 0-3, 4-7
    // and 8-9, each batch ending before the next starts.
    for (size_t first = 0; first < cmds.size(); first += mg_gate_width) {
        size_t end = std::min(cmds.size(), first + mg_gate_width);
        std::vector<pid_t> pids;
        std::vector<work_file> outs(end - first);
        for (size_t i = first; i < end; i++) {
            // The input from a work file, so that no run waits on another's pipe.
            work_file in;
            const std::string *text = i < inputs.size() ? &inputs[i] : nullptr;
            // No input leaves in.fd at -1, hence /dev/null. Otherwise the offset goes back to the
            // start, since the child shares it. The file is removed at the end of this pass, but
            // the child's own descriptor keeps the data readable.
            bool fed = !text || text->empty() ||
                       (in.make() && fdio_write_all(in.fd, text->data(), text->size()) &&
                        lseek(in.fd, 0, SEEK_SET) == 0);
            work_file &out = outs[i - first];
            bool good = fed && (!outputs || out.make()) && !cmds[i].host.empty() &&
                        !cmds[i].args.empty();
            // A run that cannot start still takes a slot, so pids stays aligned with the commands.
            pids.push_back(good ? start(gate_argv(cmds[i]), in.fd, out.fd, out.fd) : -1);
        }
        for (size_t i = first; i < end; i++) {
            status[i] = wait_for(pids[i - first]);
            if (outputs && status[i] >= 0 && !read_back(outs[i - first].fd, (*outputs)[i]))
                status[i] = -1;
        }
    }
    return status;
}

namespace {

/* The script's path and its environment: PATH, VALMORA_ROOT and the
 * caller's MGCON_ pairs only. */
bool script_setup(const char *name, const std::vector<std::string> &args,
                  const std::vector<std::string> &env, std::vector<std::string> &argv,
                  std::vector<std::string> &e)
{
    // The name must be a bare file name; a slash could lead out of the script directory.
    if (name == nullptr || *name == '\0' || strchr(name, '/'))
        return false;
    argv = {vm_path(std::string("/opt/valmora/mail/mgcon/bin/") + name)};
    argv.insert(argv.end(), args.begin(), args.end());
    e = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (const char *root = getenv("VALMORA_ROOT"))
        e.push_back(std::string("VALMORA_ROOT=") + root);
    // MGCON_X=1 is passed on, while PATH=/tmp or a bare MGCON_X is dropped without notice, so a
    // caller cannot replace the fixed PATH.
    for (const auto &kv : env)
        if (kv.rfind("MGCON_", 0) == 0 && kv.find('=') != std::string::npos)
            e.push_back(kv);
    return true;
}

// The pointers lead into the strings of e, which must stay alive and unchanged until start has
// returned.
std::vector<char *> env_pointers(std::vector<std::string> &e)
{
    std::vector<char *> envp;
    for (auto &s : e)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    return envp;
}

} // namespace

int mg_script_run(const char *name, const std::vector<std::string> &args,
                  const std::vector<std::string> &env)
{
    std::vector<std::string> argv, e;
    if (!script_setup(name, args, env, argv, e))
        return -1;
    std::vector<char *> envp = env_pointers(e);
    // Both the script's output and its error messages go directly into the page.
    pid_t pid = start(argv, -1, 1, 1, envp.data());
    return wait_for(pid);
}

int mg_script_output(const char *name, const std::vector<std::string> &args,
                     const std::vector<std::string> &env, std::string &output, size_t limit)
{
    output.clear();
    std::vector<std::string> argv, e;
    if (!script_setup(name, args, env, argv, e))
        return -1;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    std::vector<char *> envp = env_pointers(e);
    pid_t pid = start(argv, -1, p[1], -1, envp.data());
    // Without this close the read below would never report the end of the output.
    close(p[1]);
    char buf[4096];
    // With a limit of 5000 and two reads of 4096 bytes, 4096 and then 904 bytes are kept. The
    // script's status is returned even if output was cut.
    for (;;) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // Read to the end so the script never blocks; keep only the limit.
        if (output.size() < limit)
            output.append(buf, std::min((size_t)n, limit - output.size()));
    }
    close(p[0]);
    return wait_for(pid);
}
