"""Installs a build into a temporary DESTDIR and compares the tree with
layout.txt: every line's path is there with its kind, nothing else is, and
every installed ELF file finds the suite's shared libraries inside the tree.

    check_install.py BUILD_DIR LAYOUT
"""
import os
import shutil
import subprocess
import sys
import tempfile

SUITE_LIBS = ("libdirlink.so", "libdirlink_nr.so", "libsvclog.so", "libsvclog_nr.so")


def read_layout(path):
    want = {}
    with open(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            words = line.split()
            if len(words) == 3 and words[1] == "->":
                want[words[0]] = ("link", words[2])
            elif len(words) == 2 and words[1] in ("program", "library", "module", "file"):
                want[words[0]] = (words[1], None)
            else:
                raise SystemExit("%s:%d: cannot read %r" % (path, n, line))
    return want


def elf_type(path):
    with open(path, "rb") as f:
        head = f.read(18)
    if head[:4] != b"\x7fELF":
        return None
    return int.from_bytes(head[16:18], "little")    # 2 executable, 3 shared


def kind_problem(root, rel, kind, link):
    path = os.path.join(root, rel)
    if kind == "link":
        if not os.path.islink(path):
            return "not a link"
        if os.readlink(path) != link:
            return "links to %s, not %s" % (os.readlink(path), link)
        real = os.path.realpath(path)
        if not real.startswith(root + "/") or not os.path.exists(real):
            return "link does not resolve inside the tree"
        return None
    if os.path.islink(path) or not os.path.isfile(path):
        return "not a regular file"
    if kind == "file":
        return None
    t = elf_type(path)
    if kind == "program":
        # position-independent executables are ELF type 3 as well
        if t not in (2, 3) or not os.access(path, os.X_OK):
            return "not an executable program"
    elif t != 3:
        return "not a shared object"
    return None


def library_problems(root, rel):
    """The suite's libraries an ELF file needs, each resolved in the tree."""
    r = subprocess.run(["ldd", os.path.join(root, rel)], capture_output=True, text=True)
    problems = []
    for line in r.stdout.splitlines():
        name = line.strip().split(" ", 1)[0]
        if name in SUITE_LIBS:
            where = line.split("=>", 1)[1].strip().split(" ", 1)[0] if "=>" in line else ""
            if not os.path.realpath(where).startswith(root + "/opt/valmora/mail/lib/"):
                problems.append("%s resolves to %s" % (name, where or "nothing"))
    return problems


def main():
    build, layout = os.path.abspath(sys.argv[1]), sys.argv[2]
    want = read_layout(layout)
    root = os.path.realpath(tempfile.mkdtemp(prefix="valmora-install."))
    try:
        r = subprocess.run(["cmake", "--install", build, "--prefix", "/"],
                           env=dict(os.environ, DESTDIR=root), capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            return 1
        have = set()
        for d, dirs, files in os.walk(root):
            for name in files + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
                have.add(os.path.relpath(os.path.join(d, name), root))
        failures = []
        for rel in sorted(set(want) - have):
            failures.append("missing: " + rel)
        for rel in sorted(have - set(want)):
            failures.append("installed but not in the layout: " + rel)
        for rel in sorted(set(want) & have):
            kind, link = want[rel]
            p = kind_problem(root, rel, kind, link)
            if p is None and kind in ("program", "library", "module"):
                p = "; ".join(library_problems(root, rel)) or None
            if p:
                failures.append("%s: %s" % (rel, p))
        for f in failures:
            print(f)
        print("%d paths checked, %d problems" % (len(want), len(failures)))
        return 1 if failures else 0
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
