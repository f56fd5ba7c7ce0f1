"""Helpers the console benchmarks share."""
import os
import subprocess
import sys

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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


def console_host(build, cgis):
    """adminhostd's surroundings (tests/web/web_env.py: slapd, the launcher,
    cgi-runnerd) with a certificate and the console programs of cgis (name:
    path of the .cgi) in /adm/domain, not started yet."""
    sys.path.insert(0, os.path.join(SRC, "tests/web"))
    from web_env import WebEnv
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    e = WebEnv(build + "/webhostd/webhostd", build + "/platform/launcher/svc-launcher",
               build + "/webhostd/cgi-runnerd")
    try:
        e.make_certificate()
        dom = e.admroot + "/adm/domain"
        os.makedirs(dom, exist_ok=True)
        for name, path in cgis.items():
            subprocess.run(["cp", path, "%s/%s.cgi" % (dom, name)], check=True)
    except BaseException:
        e.close()
        raise
    return e
