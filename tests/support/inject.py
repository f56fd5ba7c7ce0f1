"""strace attached to a running daemon, every thread and every thread it
starts later, injecting a fault into chosen calls: the way the end-to-end
crash tests kill a daemon at one step of its work (signal=KILL) or make a
step fail (error=EIO)."""
import os
import subprocess


def traced(pid):
    """Every thread of pid has a tracer."""
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                if "TracerPid:\t0\n" in f.read():
                    return False
    except OSError:
        return False
    return True


def attach(pid, syscall, paths, inject, wait, log="/dev/null"):
    """strace on pid tracing syscall (a comma-separated list) on paths
    (names, or descriptors open on them), with -e inject=<syscall>:<inject>
    ("signal=KILL:when=3" kills on entering the third such call of a
    thread, before it runs); its lines go to log.  Returns the strace
    process once every thread is traced; wait(pred, what=...) waits for a
    condition."""
    args = ["strace", "-qq", "-f", "-p", str(pid), "-o", log, "-e", "trace=" + syscall,
            "-e", "inject=%s:%s" % (syscall, inject)]
    for p in paths:
        args += ["-P", p]
    st = subprocess.Popen(args, stderr=subprocess.PIPE)
    try:
        wait(lambda: traced(pid) or st.poll() is not None, what="strace attached to %d" % pid)
        if st.poll() is not None:
            raise AssertionError("strace ended: %s" % st.stderr.read().decode(errors="replace"))
    except BaseException:
        if st.poll() is None:
            st.kill()
        st.wait()
        st.stderr.close()
        raise
    return st


def detach(st, timeout=60):
    """Ends strace (it lets the daemon go on) unless it has ended already."""
    if st.poll() is None:
        st.terminate()
    try:
        st.wait(timeout)
    except subprocess.TimeoutExpired:
        st.kill()
        st.wait()
    st.stderr.close()
