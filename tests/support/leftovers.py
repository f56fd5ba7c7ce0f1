"""The last test of a run: no process that a test of this tree started is
still running.

    leftovers.py BUILD_DIR SOURCE_DIR

A process counts when it runs a program of BUILD_DIR or carries the mark
VALMORA_TEST_TREE=SOURCE_DIR that the fixtures put into their environment
(testproc.py); processes of other trees, of other users' runs, of a local
suite started by scripts/run-local.sh and of another ctest run of this tree
still under way (its own last check counts them) do not.  A process that is
still on its way out gets a few seconds.  Whatever is left is listed,
killed (it is ours by the rules above) and fails the test.
"""
import os
import signal
import sys
import time


def ancestors(pid=None):
    pids, pid = [], pid or os.getpid()
    while pid > 1:
        pids.append(pid)
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
        except OSError:
            break
        pid = int(stat[stat.rindex(")") + 2:].split()[1])
    return pids


def under_other_ctest(pid, own):
    """True when pid still runs below a ctest other than this test's own: a
    test of another run in this tree, whose own last check counts it."""
    for p in ancestors(pid)[1:]:
        if p in own:
            return False
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == "ctest":
                    return True
        except OSError:
            pass
    return False


def ours(pid, build, mark):
    try:
        with open("/proc/%d/stat" % pid) as f:
            if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                return False
        exe = os.readlink("/proc/%d/exe" % pid)
        if exe.startswith(build + "/"):
            return True
        with open("/proc/%d/environ" % pid, "rb") as f:
            return mark in f.read().split(b"\0")
    except (OSError, IndexError):
        return False


def describe(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


def leftovers(build, mark):
    skip = set(ancestors())
    return [int(p) for p in os.listdir("/proc")
            if p.isdigit() and int(p) not in skip and ours(int(p), build, mark)
            and not under_other_ctest(int(p), skip)]


def main():
    build = os.path.realpath(sys.argv[1])
    mark = ("VALMORA_TEST_TREE=" + os.path.realpath(sys.argv[2])).encode()
    left = leftovers(build, mark)
    deadline = time.monotonic() + 10
    while left and time.monotonic() < deadline:
        time.sleep(0.2)
        left = leftovers(build, mark)
    for pid in left:
        print("left running: %d %s" % (pid, describe(pid)))
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    print("%d process(es) of the tests left" % len(left))
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
