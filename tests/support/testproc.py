"""Keeps the processes an end-to-end test starts below the test, and ends
them with it.

guard(), called once by every fixture module before it starts anything,
splits the test in two: the process that ctest started becomes the keeper,
and the test goes on in a child.  The keeper

- is the child subreaper of everything the test starts, so that a daemon
  that forks itself away (slapd, the launcher's daemons) stays below it:
  ctest, which kills a timed-out test together with all its descendants,
  then ends those too; the keeper reaps them when they end, so the test
  sees a stopped daemon gone as before;
- passes SIGTERM, SIGINT and SIGHUP on to the test (which then runs its
  clean-up), and once the test has ended in any way, terminates whatever is
  still running below it, kills what does not stop within a few seconds,
  and exits with the test's status.

The test's environment carries the mark VALMORA_TEST_TREE=<source tree>, so
that the last test of a run (leftovers.py) recognises anything of this
tree's tests that escaped all the same.
"""
import ctypes
import glob
import os
import signal
import subprocess
import sys
import time

MARK = "VALMORA_TEST_TREE"
SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PR_SET_CHILD_SUBREAPER = 36

_guarded = False


def _parent_and_state(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None, None
    # The command name is in parentheses and may hold blanks.
    fields = stat[stat.rindex(")") + 2:].split()
    return int(fields[1]), fields[0]


def descendants(root):
    """Every live process below root, parents before their children."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            ppid, state = _parent_and_state(int(name))
            if ppid is not None and state != "Z":
                children.setdefault(ppid, []).append(int(name))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def stop_all(grace=5.0):
    """Terminates every process below this one and reaps it."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = descendants(os.getpid())
        for pid in pids:
            for s in (sig, signal.SIGCONT):
                try:
                    os.kill(pid, s)
                except OSError:
                    pass
        deadline = time.monotonic() + grace
        while pids and time.monotonic() < deadline:
            _reap()
            pids = descendants(os.getpid())
            if pids:
                time.sleep(0.05)
        if not pids:
            break
    _reap()


def _exit_on_signal(signum, frame):
    raise SystemExit(128 + signum)


def _keep(test_pid):
    """The keeper's life: reap, pass signals on, end what is left."""
    def forward(signum, frame):
        try:
            os.kill(test_pid, signum)
        except OSError:
            pass
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, forward)
    status = 1
    while True:
        try:
            pid, st = os.waitpid(-1, 0)
        except InterruptedError:
            continue
        except ChildProcessError:
            break
        if pid == test_pid:
            status = os.waitstatus_to_exitcode(st)
            status = 128 - status if status < 0 else status
            break
    stop_all()
    os._exit(status)


def guard():
    global _guarded
    if _guarded:
        return
    _guarded = True
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    os.environ[MARK] = SOURCE_TREE
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid != 0:
        _keep(pid)
    # The test: its clean-up runs on SIGTERM and SIGHUP too.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, _exit_on_signal)


# The clock-faking library that tests preload themselves (FAKETIME in the
# environment; never the faketime wrapper, whose pid-named semaphore a
# killed wrapper leaves behind); "" when it is not installed.
FAKETIME_LIB = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + [""])[0]


def run_clean(argv, env, **kw):
    """subprocess.run of argv under exactly the variables env (NAME=value
    strings), as `env -i NAME=value... argv` runs it, without the process
    of env itself."""
    return subprocess.run(argv, env=dict(v.split("=", 1) for v in env), **kw)


def each_at_once(fn, items, workers=8):
    """fn(item) for every item, up to workers calls at a time (for calls that
    mostly wait on the programs they run, and that change nothing another
    call reads); their results in the order of items.  An exception of any
    call is raised here."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(workers) as pool:
        return list(pool.map(fn, items))


def output_file(path):
    """A new file for a started program's output, read by the test while the
    program goes on writing it.  The program's descriptor and the test's file
    share one offset: opened for appending, a read's seek to the start never
    moves where the program's next line goes (else it overwrites the lines
    the test is looking for)."""
    open(path, "w").close()
    return open(path, "a+")


def flocks(path):
    """The flock requests on the file at path as /proc/locks shows them:
    (waiting, pid) for the holder and for each request that waits, the pid
    being the process's (all its threads share it)."""
    st = os.stat(path)
    where = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    found = []
    with open("/proc/locks") as f:
        for line in f:
            w = line.split()[1:]
            waiting = w[:1] == ["->"]
            w = w[1:] if waiting else w
            if len(w) > 4 and w[0] == "FLOCK" and w[4] == where:
                found.append((waiting, int(w[3])))
    return found
