// Daemon start-up and stop: the pid marker, the stop handlers (which only
// record the signal), closefd, the argument check, and the launcher
// starting a daemon built on the runtime and passing SIGHUP and SIGTERM on.
#include "rt_test.h"

#include <dirent.h>
#include <map>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace std::chrono;

// Tests the daemon runtime in two ways: runtime calls made inside a forked child, so that an exit
// or a raised signal ends only that child, and real programs started through run or Launch. The
// parent then judges the evidence left behind: exit statuses, captured output, pid markers in the
// run directory and log records fetched by number. Because the fixture empties the log and the run
// directory first, tests can compare complete sets. A typical launcher test reads the started
// lines, waits for the markers, sends a signal, drains the output to its end and reaps the
// launcher.
std::string run_dir()
{
    return vm_path("/var/run/mail");
}

// A run directory that cannot be opened yields the empty set, the same answer as a directory
// without markers. The result is a snapshot, so callers may unlink entries while looping over it.
std::set<std::string> markers()
{
    std::set<std::string> out;
    if (DIR *d = opendir(run_dir().c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] != '.')
                out.insert(e->d_name);
        }
        closedir(d);
    }
    return out;
}

// Polls every 20 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts. cond may run many times and must bear repetition.
template <class F>
bool eventually(F cond, milliseconds limit = milliseconds(5000))
{
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return cond();
}

// Runs fn in a child process and returns its exit status (or 128 + signal).
template <class F>
int in_child(F fn)
{
    // Text still buffered here would be copied into the child and printed a second time if fn
    // leaves through exit(), which flushes stdio.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        // Reached only when fn returns instead of ending the process. 100 lies outside the small
        // codes the tests use, so "came back" is not mistaken for a failed check.
        _exit(100);
    }
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        rt::clear_log();
        std::string dir = run_dir();
        // Creates each prefix of the path in turn: for "/a/b" the loop calls mkdir on "/a" at i =
        // 2 and on "/a/b" at i = 4. Starting at 1 skips the leading slash. Errors are ignored
        // because the directories usually exist already.
        for (size_t i = 1; i <= dir.size(); i++)
            if (i == dir.size() || dir[i] == '/')
                mkdir(dir.substr(0, i).c_str(), 0770);
        for (const auto &m : markers())
            unlink((dir + "/" + m).c_str());
    }
};

// Each _exit code tells which check failed. The expected 0 can only come from inside
// service_stop_check, since returning from it runs into _exit(5).
TEST_F(Daemon, SigtermIsRecordedByTheHandlerAndHandledInTheMainFlow)
{
    int st = in_child([] {
        // A mask of 017 clears no bit of 0660, so the mode check below does not depend on the
        // umask the test run inherited.
        umask(017);
        if (service_signals() != 0 || daemon_status(1) != 0)
            _exit(1);
        std::string marker = run_dir() + "/" + std::to_string(getpid());
        struct stat sb;
        if (stat(marker.c_str(), &sb) != 0 || (sb.st_mode & 07777) != 0660)
            _exit(2);
        // raise returns only after the handler has run in this thread, so the checks that follow
        // need no waiting.
        raise(SIGTERM);
        // The handler only recorded it: the marker is still there, nothing logged.
        if (stat(marker.c_str(), &sb) != 0 || !rt::log_texts(755).empty())
            _exit(3);
        if (g_daemon_stat != -1)
            _exit(4);
        service_stop_check();   // logs, removes the marker, exits 0
        _exit(5);
    });
    EXPECT_EQ(st, 0);
    EXPECT_TRUE(markers().empty());
    EXPECT_EQ(rt::log_texts(755), std::vector<std::string>{"terminate by signal: SIGTERM"});
}

TEST_F(Daemon, SighupRequestsAGracefulStopOnce)
{
    int st = in_child([] {
        umask(017);
        service_signals();
        daemon_status(1);
        // Before any signal the check must report 0, which shows that the 1 seen later comes from
        // SIGHUP.
        if (service_stop_check() != 0)
            _exit(1);
        raise(SIGHUP);
        struct pollfd p = {service_stop_fd(), POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)             // the main loop is woken
            _exit(2);
        // The request stays set: a second call still answers 1, while the parent finds a single
        // log line, so only the first call logs.
        if (service_stop_check() != 1 || service_stop_check() != 1)
            _exit(3);
        // Unlike SIGTERM, SIGHUP leaves the process running, but its marker must already be gone
        // by now.
        _exit(markers().empty() ? 0 : 4);
    });
    EXPECT_EQ(st, 0);
    EXPECT_EQ(rt::log_texts(753), std::vector<std::string>{"closing service by signal: SIGHUP"});
}

TEST_F(Daemon, UnnamedSignalsAreLoggedByNumber)
{
    // Calls the two handlers directly with numbers that have no name in the log text. The first
    // check has to return for the second pair to run, and the second has to exit with 0; if it
    // returned, in_child would report 100.
    EXPECT_EQ(in_child([] {
                  daemon_status(1);
                  close_service(31);
                  service_stop_check();
                  endof_service(64);
                  service_stop_check();
              }),
              0);
    EXPECT_EQ(rt::log_texts(754), std::vector<std::string>{"closing esrvice by signal: 31"});
    EXPECT_EQ(rt::log_texts(756), std::vector<std::string>{"terminate by signal: 64"});
    EXPECT_STREQ(signal2str[1], "SIGHUP");
    EXPECT_STREQ(signal2str[15], "SIGTERM");
    EXPECT_STREQ(signal2str[30], "SIGPWR");
}

TEST_F(Daemon, ExitServicePrintsAndRemovesTheMarker)
{
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int st = in_child([&] {
        dup2(out[1], 1);
        daemon_status(1);
        // The percent sign travels as an argument, not in the format, and has to come out
        // unchanged.
        exit_service("%s: no queue root %s\n", "smtp-inboundd", "100%");
    });
    // With the parent's write end closed, a child that printed nothing gives end of file here
    // instead of a read that blocks forever.
    close(out[1]);
    char buf[128] = {};
    // The child has already ended, so its short message sits complete in the pipe. Reading one
    // byte less than the zeroed buffer keeps the text terminated.
    [[maybe_unused]] ssize_t n = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    EXPECT_EQ(st, 0);
    EXPECT_STREQ(buf, "smtp-inboundd: no queue root 100%\n");
    EXPECT_TRUE(markers().empty());
}

TEST_F(Daemon, ClosefdPointsDescriptorsAtDevNull)
{
    int st = in_child([] {
        if (closefd(0) != 0 && fcntl(0, F_GETFD) < 0)
            _exit(1);
        if (closefd(2) < 0 || fcntl(2, F_GETFD) < 0)
            _exit(2);
        // The replaced descriptors must be open in the direction their number implies: 0 for
        // reading, 2 for writing.
        if ((fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY || (fcntl(2, F_GETFL) & O_ACCMODE) != O_WRONLY)
            _exit(3);
        char c;
        // /dev/null answers a read with end of file (0) and accepts every byte written, hence 0
        // and 1.
        if (read(0, &c, 1) != 0 || write(2, "x", 1) != 1)
            _exit(4);
        _exit(0);
    });
    EXPECT_EQ(st, 0);
}

// Runs a program, returns its exit status and standard output.
std::pair<int, std::string> run(std::vector<std::string> args)
{
    int out[2];
    if (pipe(out) != 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        // Standard error joins standard output, so usage and error messages appear in the returned
        // text too.
        dup2(out[1], 2);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The loop below ends only when no write end is left open, including the parent's own copy.
    close(out[1]);
    std::string text;
    char buf[512];
    // Reads to the end before waiting. In the opposite order, a child that fills the pipe would
    // block on its write while the parent blocks in waitpid.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, n);
    close(out[0]);
    int st;
    waitpid(pid, &st, 0);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, text};
}

TEST_F(Daemon, RefusesToRunFromTheShell)
{
    // A launched daemon gets three arguments, as the script in the restart test records
    // ("mq-retryd 0 0"). These rows pass none, two and four, so each one misses that count.
    for (auto args : {std::vector<std::string>{TESTD_PATH},
                      std::vector<std::string>{TESTD_PATH, "smtp-inboundd", "3"},
                      std::vector<std::string>{TESTD_PATH, "a", "3", "0", "extra"}}) {
        auto [status, out] = run(args);
        EXPECT_EQ(status, 255);
        EXPECT_EQ(out, "rt-testd: cannot execute from shell\n");
    }
    EXPECT_TRUE(markers().empty());
}

// --- the launcher ------------------------------------------------------

struct Launch {
    // -1 means nothing to reap: either the launcher was never started or wait_exit has already
    // collected it. The destructor relies on this to avoid signalling a number that may since
    // belong to another process.
    pid_t pid = -1;
    FILE *out = nullptr;
    // The destructor sends SIGKILL to every pid still listed here. Tests therefore clear the map
    // once the launcher has exited, as those numbers may be reused.
    std::map<std::string, pid_t> children;   // title -> pid
    std::map<std::string, int> ports;        // "service kind" -> port

    explicit Launch(const std::string &config)
    {
        std::string path = rt::root() + "/launcher.conf";
        // The temporary stream closes at the end of this statement, so the configuration is on
        // disk before the launcher is forked.
        std::ofstream(path) << config;
        int p[2];
        if (pipe(p) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            close(p[0]);
            execl(LAUNCHER_PATH, LAUNCHER_PATH, path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(p[1]);
        out = fdopen(p[0], "r");
    }

    // Reads the launcher's lines until `started` processes were reported.
    void read_started(size_t count)
    {
        // Also returns when the output ends early, so callers check children.size() afterwards.
        // Titles are counted rather than lines, so a daemon restarted under the same title does
        // not advance the count. A listening line is recorded only if it comes before the last
        // awaited started line.
        char line[256];
        while (children.size() < count && fgets(line, sizeof line, out) != nullptr) {
            char a[64], b[64], c[64];
            int n;
            if (sscanf(line, "listening %63s %63s %63[^:]:%d", a, b, c, &n) == 4)
                ports[std::string(a) + " " + b] = n;
            else if (sscanf(line, "started %63s pid %d", a, &n) == 2)
                children[a] = n;
        }
    }

    // Blocks until every holder of the pipe's write end has closed it, so call it only after the
    // launcher was told to stop.
    std::vector<std::string> rest()
    {
        std::vector<std::string> lines;
        char line[256];
        while (fgets(line, sizeof line, out) != nullptr)
            lines.push_back(chop(line));
        return lines;
    }

    int wait_exit()
    {
        int st;
        waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Matters when a failed ASSERT leaves a test early. A launcher ended by SIGKILL cannot stop
    // its daemons, so they are killed directly. Only the launcher is waited for, because the
    // daemons are not children of this process.
    ~Launch()
    {
        for (auto &[t, p] : children)
            kill(p, SIGKILL);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out != nullptr)
            fclose(out);
    }
};

// Three deliverers, the receiver and the retry daemon make the five processes the tests count.
// Port 0 lets the kernel choose free ports, which the tests learn from the listening lines.
std::string suite_config()
{
    return std::string("# test suite\naddress = 127.0.0.1\ndeliverers = 3\nstop_timeout = 10\n\n") +
           "[smtp-inboundd]\nprogram = " TESTD_PATH "\nport = 0\ntls_port = 0\n" +
           "[mq-deliverd]\nprogram = " TESTD_PATH "\n" +
           "[mq-retryd]\nprogram = " TESTD_PATH "\n";
}

// Takes one byte at a time so that nothing past the newline is consumed and the next call starts
// at the next reply. A closed connection yields whatever had arrived, possibly an empty string.
std::string read_reply(int fd)
{
    std::string s;
    char c;
    while (s.find('\n') == std::string::npos && recv(fd, &c, 1, 0) == 1)
        s += c;
    return s;
}

// The arguments in this file are separated by NUL bytes, so reading up to the first one gives
// argv[0]. A process that no longer exists gives an empty string.
std::string cmdline(pid_t pid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string s;
    std::getline(f, s, '\0');
    return s;
}

TEST_F(Daemon, LauncherStartsTheServicesAndPassesSighupOn)
{
    Launch l(suite_config());
    l.read_started(5);
    ASSERT_EQ(l.children.size(), 5u);
    for (const char *t : {"smtp-inboundd", "mq-deliverd[0]", "mq-deliverd[1]", "mq-deliverd[2]",
                          "mq-retryd"})
        EXPECT_EQ(l.children.count(t), 1u) << t;
    // A started line does not prove that the daemon has written its marker yet, so the count is
    // polled.
    ASSERT_TRUE(eventually([] { return markers().size() == 5; }));
    for (auto &[title, pid] : l.children) {
        struct stat sb;
        ASSERT_EQ(stat((run_dir() + "/" + std::to_string(pid)).c_str(), &sb), 0) << title;
        EXPECT_EQ(sb.st_mode & 07777, 0660u);
        EXPECT_EQ(sb.st_size, 0);
        EXPECT_EQ(cmdline(pid), title);              // the process title
    }

    int port = l.ports["smtp-inboundd plain"];
    ASSERT_GT(port, 0);
    ASSERT_GT(l.ports["smtp-inboundd tls"], 0);
    int conn = rt::connect_loopback(port);
    ASSERT_GE(conn, 0);
    std::string hello = read_reply(conn);
    char plain[16], tls[16];
    int procno, pid;
    ASSERT_EQ(sscanf(hello.c_str(), "220 smtp-inboundd %d pid=%d plain=%15s tls=%15s", &procno, &pid,
                     plain, tls),
              4)
        << hello;
    EXPECT_EQ(pid, l.children["smtp-inboundd"]);
    EXPECT_GT(atoi(plain), 2);
    EXPECT_GT(atoi(tls), 2);
    EXPECT_NE(std::string(plain), tls);
    // The %n and %s would be interpreted if the line were ever used as a format. Both the reply
    // and the log record at the end must show them verbatim.
    rt::send_all(conn, "MAIL FROM:<a%n%s@x.jp>\r\n");
    EXPECT_EQ(read_reply(conn), "250 MAIL FROM:<a%n%s@x.jp>\r\n");

    // Deliverers and the retry daemon are numbered and get no listeners.
    ASSERT_EQ(kill(l.pid, SIGHUP), 0);
    ASSERT_TRUE(eventually([] { return markers().empty(); }));
    // The receiver still serves the open connection but takes no new one.
    rt::send_all(conn, "NOOP\r\n");
    EXPECT_EQ(read_reply(conn), "250 NOOP\r\n");
    // The listener closes at some moment after the signal, so connecting is retried until it
    // fails. Attempts that still succeed are closed at once.
    EXPECT_TRUE(eventually([&] {
        int c = rt::connect_loopback(port);
        if (c >= 0)
            close(c);
        return c < 0;
    }));
    // Signal 0 delivers nothing and only tests that the process exists: the open session keeps the
    // receiver alive after its marker is gone.
    EXPECT_EQ(kill(l.children["smtp-inboundd"], 0), 0);
    rt::send_all(conn, "QUIT\r\n");
    EXPECT_EQ(read_reply(conn), "221 bye\r\n");
    close(conn);

    auto lines = l.rest();
    EXPECT_EQ(l.wait_exit(), 0);
    std::set<std::string> exited;
    for (const auto &line : lines) {
        char t[64];
        int p, s;
        if (sscanf(line.c_str(), "exited %63s pid %d status %d", t, &p, &s) == 3) {
            exited.insert(t);
            EXPECT_EQ(s, 0) << line;
        }
    }
    EXPECT_EQ(exited.size(), 5u);
    l.children.clear();
    EXPECT_EQ(rt::log_texts(753), std::vector<std::string>(5, "closing service by signal: SIGHUP"));
    EXPECT_EQ(rt::log_texts(1), std::vector<std::string>({">> MAIL FROM:<a%n%s@x.jp>", ">> NOOP",
                                                         ">> QUIT"}));
}

TEST_F(Daemon, LauncherPassesSigtermOnAndEveryDaemonStopsAtOnce)
{
    Launch l(suite_config());
    l.read_started(5);
    ASSERT_EQ(l.children.size(), 5u);
    ASSERT_TRUE(eventually([] { return markers().size() == 5; }));
    int conn = rt::connect_loopback(l.ports["smtp-inboundd plain"]);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(read_reply(conn).substr(0, 18), "220 smtp-inboundd ");
    auto t0 = steady_clock::now();
    ASSERT_EQ(kill(l.pid, SIGTERM), 0);
    auto lines = l.rest();
    EXPECT_EQ(l.wait_exit(), 0);
    // Three seconds is well below the configured stop_timeout of 10, so the daemons must have
    // ended by themselves and not been killed at the timeout.
    EXPECT_LT(steady_clock::now() - t0, seconds(3));   // the open connection does not hold it
    l.children.clear();
    EXPECT_TRUE(markers().empty());
    EXPECT_EQ(read_reply(conn), "");                   // connection closed
    close(conn);
    EXPECT_EQ(rt::log_texts(755), std::vector<std::string>(5, "terminate by signal: SIGTERM"));
    int exited = 0;
    // Adds 1 for each line that begins with "exited " and reports status 0; rfind with position 0
    // is a prefix test.
    for (const auto &line : lines)
        exited += line.rfind("exited ", 0) == 0 && line.find(" status 0") != std::string::npos;
    EXPECT_EQ(exited, 5);
}

TEST_F(Daemon, LauncherStartsTwoDeliverersByDefault)
{
    Launch l("[mq-deliverd]\nprogram = " TESTD_PATH "\n");
    l.read_started(2);
    EXPECT_EQ(l.children.count("mq-deliverd[0]") + l.children.count("mq-deliverd[1]"), 2u);
    ASSERT_TRUE(eventually([] { return markers().size() == 2; }));
    kill(l.pid, SIGTERM);
    l.rest();
    EXPECT_EQ(l.wait_exit(), 0);
    l.children.clear();
}

TEST_F(Daemon, LauncherKillsWhatOutlivesTheStopTimeout)
{
    // The launcher inherits the environment at fork, so the variable has to be set before Launch
    // is constructed. It is removed right after so that later launches do not see it.
    setenv("RT_TESTD_DEAF", "1", 1);
    Launch l("stop_timeout = 1\n[mq-retryd]\nprogram = " TESTD_PATH "\n");
    unsetenv("RT_TESTD_DEAF");
    l.read_started(1);
    ASSERT_TRUE(eventually([] { return markers().size() == 1; }));
    auto t0 = steady_clock::now();
    kill(l.pid, SIGTERM);
    auto lines = l.rest();
    EXPECT_EQ(l.wait_exit(), 0);
    // The lower bound sits a little under the one-second stop_timeout, and shows that the launcher
    // waited before killing.
    EXPECT_GE(steady_clock::now() - t0, milliseconds(900));
    EXPECT_LT(steady_clock::now() - t0, seconds(4));
    l.children.clear();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 15), "exited mq-retry");
    // 137 is 128 + 9: the daemon was ended by SIGKILL and not by the SIGTERM passed on first.
    EXPECT_NE(lines[0].find(" status 137"), std::string::npos) << lines[0];
    EXPECT_TRUE(markers().empty());   // the killed daemon's marker removed by the launcher
}

TEST_F(Daemon, LauncherRestartsADaemonKilledBySignalUntilAStop)
{
    // A stand-in retry daemon: logs its arguments, dies by SIGKILL on its
    // first run and waits on the next.
    std::string script = rt::root() + "/args.sh", seen = rt::root() + "/args";
    // The file ending in ".1" records that a first run took place. Run one creates it and kills
    // itself; run two finds it and goes on. exec keeps the pid, so a signal sent to the daemon
    // reaches sleep itself.
    std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> " << seen << "\n"
                          << "[ -e " << seen << ".1 ] || { : > " << seen << ".1; kill -9 $$; }\n"
                          << "exec sleep 30\n";
    chmod(script.c_str(), 0755);
    Launch l("[smtp-inboundd]\nprogram = " TESTD_PATH "\nport = 0\nrestart = signal\n"
             "[mq-retryd]\nprogram = " + script + "\nrestart = signal\nrestart_arg2 = -r\n");
    l.read_started(2);
    ASSERT_EQ(l.children.size(), 2u);
    int port = l.ports["smtp-inboundd plain"];
    pid_t first = l.children["smtp-inboundd"];
    ASSERT_EQ(kill(first, SIGKILL), 0);

    // The receiver comes back with its title and its listener; the retry
    // daemon once, with its reload argument.
    std::vector<std::string> lines;
    char line[256];
    int restarts = 0, started = 0;
    // Counts started lines instead of using read_started, whose map already holds both titles and
    // would end its loop at once.
    while (started < 2 && fgets(line, sizeof line, l.out) != nullptr) {
        lines.push_back(chop(line));
        restarts += lines.back().rfind("restarting ", 0) == 0;
        char t[64];
        int p;
        if (sscanf(line, "started %63s pid %d", t, &p) == 2) {
            started++;
            l.children[t] = p;
        }
    }
    EXPECT_EQ(restarts, 2);
    ASSERT_NE(l.children["smtp-inboundd"], first);
    // The port is the one reported at the first start. Although the configuration says 0, the
    // restarted receiver must be reachable on the same number.
    int conn = rt::connect_loopback(port);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(read_reply(conn).substr(0, 18), "220 smtp-inboundd ");
    close(conn);
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(seen);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // One line per run: restart_arg2 takes the place of the first 0 on the second start. The
        // script writes at its own pace, so the file is polled.
        return all == "mq-retryd 0 0\nmq-retryd -r 0\n";
    }));

    // A stop ends them for good, even those that die by the signal.
    kill(l.pid, SIGTERM);
    for (const auto &rest : l.rest())
        EXPECT_NE(rest.rfind("restarting ", 0), 0u) << rest;
    EXPECT_EQ(l.wait_exit(), 0);
    l.children.clear();
    for (const auto &m : markers())   // the killed receiver left its marker
        unlink((run_dir() + "/" + m).c_str());
}

TEST_F(Daemon, LauncherRejectsBadConfigurations)
{
    // Each row breaks one rule. The message is searched for as a substring because the launcher
    // may print more around it.
    struct {
        const char *config, *message;
    } rows[] = {
        {"", "no service configured"},
        {"[smtp-inboundd]\n", "service smtp-inboundd has no program"},
        {"[x]\nprogram = rt-testd\n", "program must be an absolute path"},
        {"[x]\nprogram = /bin/true\nport = 70000\n", "bad port"},
        {"[x]\nprogram = /bin/true\naddress = 127.0.0.1; rm\n", "bad address"},
        {"deliverers = 0\n[x]\nprogram = /bin/true\n", "bad deliverer count"},
        {"[x y]\n", "bad service name"},
        {"[x]\nprogram = /bin/true\nrestart = always\n", "restart takes signal or no"},
        {"[x]\nprogram = /bin/true\nrestart_arg2 = -r x\n", "bad restart_arg2"},
        {"[x]\nprogram = /bin/true\ncolour = red\n", "unknown setting \"colour\""},
    };
    std::string path = rt::root() + "/bad.conf";
    for (const auto &r : rows) {
        std::ofstream(path) << r.config;
        auto [status, out] = run({LAUNCHER_PATH, path});
        EXPECT_EQ(status, 1) << r.config;
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
    auto [status, out] = run({LAUNCHER_PATH});
    // Status 2 marks a wrong call, as opposed to 1 for a configuration that was read and rejected.
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out, "usage: svc-launcher CONFIG\n");
}

} // namespace
