/*
 * testdir.cpp - temporary suite roots, a throwaway slapd (through
 * slapd-start.sh) and running programs with captured output.
 */
#include "testdir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testdir {

// Gives tests a private environment: temporary root folders, a slapd started and stopped through a
// Directory object, and a helper that runs programs and captures their output. Directory::start()
// passes its arguments to the start script through run(), and started() reads the port and pid
// back from the script's output; the later ldapmodify, ldapsearch and zad.conf steps depend on
// those values. Roots and running servers are also kept in process-wide lists, which handlers work
// through at exit in the process that registered them.
const char *const default_domain_ldif = R"(dn: cn=example.test,ou=domainconfig,@BASEDN@
objectClass: organizationalRole
objectClass: postwickServerDomain
cn: example.test
pwkDomain: example.test
pwkDefaultDomainStatus: 1
)";

std::string source_dir() { return VALMORA_SOURCE_DIR; }

// A log file that does not exist gives an empty string, not an error. With VALMORA_ROOT unset the
// path starts at /opt.
std::string log_text()
{
    const char *root = getenv("VALMORA_ROOT");
    std::ifstream in(std::string(root ? root : "") + "/opt/valmora/mail/log/svclog.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* Work for the end of the process that set it up, last set up first; a
 * forked child that exits does none of it. */
static void at_owner_exit(std::function<void()> fn)
{
    // Fixed on the first call. A forked child inherits the value but has another pid, so the test
    // in the handler fails there and the parent's folders and servers are left alone.
    static pid_t owner = getpid();
    static std::vector<std::function<void()>> work;
    // The list never shrinks, so the handler is registered just once. It is registered after the
    // list is constructed, so it runs before the list is destroyed.
    if (work.empty())
        atexit([] {
            if (getpid() == owner)
                for (auto f = work.rbegin(); f != work.rend(); ++f)
                    (*f)();
        });
    work.push_back(std::move(fn));
}

/* The folders made by make_root, removed when the process that made them
 * ends. */
static std::vector<std::string> &made_roots()
{
    static std::vector<std::string> roots;
    static bool registered = false;
    if (!registered) {
        registered = true;
        at_owner_exit([] {
            for (const auto &r : roots) {
                // The error_code overload keeps a failed removal from throwing out of the exit
                // handler and skipping the remaining folders.
                std::error_code ec;
                std::filesystem::remove_all(r, ec);
            }
        });
    }
    return roots;
}

std::string make_root(const char *tag)
{
    std::string tmpl = std::string("/tmp/") + tag + ".XXXXXX";
    // mkdtemp overwrites the X characters in place, so it needs a writable, terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    std::string root(buf.data());
    made_roots().push_back(root);
    setenv("VALMORA_ROOT", root.c_str(), 1);
    return root;
}

static std::string slurp_fd(int fd)
{
    std::string out;
    // The child wrote through a duplicate of this descriptor and shares its offset, which now
    // stands at the end of the output.
    lseek(fd, 0, SEEK_SET);
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, n);
    return out;
}

static int temp_file()
{
    char name[] = "/tmp/testdir-io.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    // The name goes at once and the open descriptor keeps the file alive, so nothing is left in
    // /tmp even if the test crashes.
    unlink(name);
    return fd;
}

// Uses files instead of pipes, so large output cannot block the child, and a daemon that keeps the
// descriptors open cannot hold up the caller: only the direct child is waited for.
run_result run(const std::vector<std::string> &argv, const std::string &input)
{
    int in = temp_file(), out = temp_file(), err = temp_file();
    if (write(in, input.data(), input.size()) != (ssize_t)input.size())
        throw std::runtime_error("write failed");
    // Without this rewind the child would start at the end of the file and read no input.
    lseek(in, 0, SEEK_SET);
    // These pointers refer to the strings in argv; nothing is copied.
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execvp(args[0], args.data());
        // Reached only if execvp fails. _exit skips the exit handlers and does not flush stdio
        // buffers copied from the parent.
        _exit(127);
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
    run_result r{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), slurp_fd(out), slurp_fd(err)};
    close(in);
    close(out);
    close(err);
    return r;
}

static std::string random_password()
{
    std::random_device rd;
    static const char chars[] = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    std::string pw;
    // The modulus leaves out the terminating NUL of chars. The result is letters and digits only,
    // so it fits unquoted on a command line and in zad.conf.
    for (int i = 0; i < 20; i++)
        pw += chars[rd() % (sizeof chars - 1)];
    return pw;
}

/* The servers still running; killed when the process that started them
 * ends without stopping them (a fixture held in a pointer that a failed
 * test never deleted), so that no slapd outlives its test. */
static std::vector<pid_t> &running_servers()
{
    static std::vector<pid_t> pids;
    static bool registered = false;
    if (!registered) {
        registered = true;
        at_owner_exit([] {
            for (pid_t p : pids) {
                kill(p, SIGKILL);
                waitpid(p, nullptr, 0);
            }
        });
    }
    return pids;
}

// Expects the script's output to begin with port and pid, as in "3890 4242". The pid is listed for
// the exit handler only once both have been read.
static void started(Directory &d, const run_result &r)
{
    if (r.status != 0)
        throw std::runtime_error("slapd-start.sh failed: " + r.err);
    std::istringstream in(r.out);
    if (!(in >> d.port >> d.pid))
        throw std::runtime_error("slapd-start.sh printed: " + r.out);
    running_servers().push_back(d.pid);
}

void Directory::start(const std::string &folder, const std::vector<std::string> &ldif_texts)
{
    // slapd outlives the start script: adopt it so that stop() can reap it
    // (and ctest's kill of a timed-out test, which walks the test's
    // descendants, reaches it).  The mark lets the run's last test tell
    // this tree's processes from others' (tests/support/leftovers.py).
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Has to be set before run(), because the script and slapd inherit the environment.
    setenv("VALMORA_TEST_TREE", std::filesystem::canonical(source_dir()).c_str(), 1);
    dir = folder;
    rootpw = random_password();
    mkdir(dir.c_str(), 0700);
    std::vector<std::string> argv = {source_dir() + "/tests/support/slapd-start.sh", dir, basedn,
                                     rootpw};
    for (size_t i = 0; i < ldif_texts.size(); i++) {
        std::string path = dir + "/extra" + std::to_string(i) + ".ldif";
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the script runs. Files are named extra0.ldif, extra1.ldif and so on, and the text is
        // written unchanged.
        std::ofstream(path) << ldif_texts[i];
        argv.push_back(path);
    }
    started(*this, run(argv));
}

// Needs an earlier start(), which set dir. Call stop() first: pid is overwritten here, and stop()
// could no longer reach the old server.
void Directory::restart()
{
    started(*this, run({source_dir() + "/tests/support/slapd-start.sh", dir}));
}

void Directory::stop()
{
    // Makes a second stop(), or the destructor after one, harmless. A pid of 0 passed to kill
    // would signal the whole process group.
    if (pid <= 0)
        return;
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    auto &r = running_servers();
    // Once reaped, the pid may be reused by the system, so the exit handler must not find it in
    // the list.
    r.erase(std::remove(r.begin(), r.end(), pid), r.end());
    pid = 0;
}

std::string Directory::uri() const { return "ldap://127.0.0.1:" + std::to_string(port) + "/"; }

// Call it after make_root() and start(): the path comes from VALMORA_ROOT, and the port and
// password are those of the running server.
void Directory::write_zad_conf(const std::string &extra) const
{
    const char *root = getenv("VALMORA_ROOT");
    std::string etc = std::string(root ? root : "") + "/opt/valmora/mail";
    run({"mkdir", "-p", etc});
    std::ofstream f(etc + "/zad.conf");
    f << "uri=" << uri() << "\n"
      << "basedn=" << basedn << "\n"
      << "binddn=" << rootdn << "\n"
      << "bindpw=" << rootpw << "\n"
      << "timelimit=30\n"
      << "host=127.0.0.1\n"
      << "port=" << port << "\n"
      << "userid=root\n"
      << "groupid=root\n"
      << extra;
}

int Directory::modify(const std::string &ldif) const
{
    std::string text = ldif;
    // Replaces each marker, 8 characters long, so "cn=a,@BASEDN@" becomes
    // "cn=a,dc=valmora,dc=test". The search restarts from the beginning each time, so basedn must
    // not contain the marker itself.
    for (size_t p; (p = text.find("@BASEDN@")) != std::string::npos;)
        text.replace(p, 8, basedn);
    return run({"ldapmodify", "-a", "-x", "-H", uri(), "-D", rootdn, "-w", rootpw}, text).status;
}

std::string Directory::search(const std::string &base, const std::string &filter,
                              const std::vector<std::string> &attrs) const
{
    // Wrapping is off so that a long value stays on one line and can be matched as a whole. With
    // no attrs, ldapsearch returns all user attributes. The exit status is dropped, so callers see
    // only what was printed.
    std::vector<std::string> argv = {"ldapsearch", "-LLL", "-o", "ldif-wrap=no", "-x", "-H", uri(),
                                     "-D", rootdn, "-w", rootpw, "-b", base, filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    return run(argv).out;
}

} // namespace testdir
