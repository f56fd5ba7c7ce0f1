"""Helpers the console benchmarks share."""
import os
import subprocess
import sys


def rerun_in_namespaces(script, marker):
    """Runs script again in network and mount namespaces of its own, as the
    console tests run (their process keeper ends what they start), unless
    the environment variable marker says this is that run."""
    if os.environ.get(marker) == "1":
        return
    env = dict(os.environ, **{marker: "1"})
    sys.exit(subprocess.run(["unshare", "-n", "-m", "/usr/bin/python3", os.path.abspath(script)] +
                            sys.argv[1:], env=env).returncode)


def load():
    """The machine's load average over the last minute."""
    with open("/proc/loadavg") as f:
        return f.read().split()[0]
