#!/usr/bin/python3
"""Runs README.md's shell blocks in order, as a new user pastes them, and compares each one's
output with the output the README states.

    /usr/bin/python3 scripts/check-readme.py [--build BUILD_DIR] [--keep]

The blocks run in a copy of the checkout (its sources, with build/ pointing at BUILD_DIR), so
the demo they work on is a fresh one and the checkout's own var/ is never touched. Each block
runs in a new shell in a clean environment, from the copy's root, and must end there; the only
variables it inherits are the three ports (ORGSHIFT_LISTEN, FILEDROP_FTP_PORT, DEMO_SMTP_PORT),
set to free ports as a user who changed them would have them set.

What the README holds, for this check:
- a block fenced "sh" is run; "sh desktop" (it opens a window), "sh system" (it changes the
  machine: packages, system services) and every other fence are not;
- a block whose only command is "./run.sh" starts the server: it runs in the background until
  the check ends (then it is stopped with SIGTERM, and nothing it started may remain);
- a block fenced "output" right after a block is the output (standard output and error) the
  block gives; a block without one must print nothing. In an output block "<today>" stands for
  today as YYYY/MM/DD, "<any>" for any text within a line, and a line "..." for any lines.
Exit status 0 when every block gave its output, 1 otherwise.
"""
import argparse
import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BLOCK_TIMEOUT = 300


def parse_blocks(text):
    """[(info, body, first line number)] of the fenced blocks."""
    blocks = []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(.*)$", lines[i])
        if not m:
            i += 1
            continue
        info, start, body = m.group(1).strip(), i + 1, []
        i += 1
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i])
            i += 1
        blocks.append((info, "\n".join(body) + "\n", start))
        i += 1
    return blocks


def runnable(blocks):
    """[(line, body, expected output or None)] of the blocks the check runs."""
    out = []
    for n, (info, body, line) in enumerate(blocks):
        if info != "sh":
            continue
        expected = None
        if n + 1 < len(blocks) and blocks[n + 1][0] == "output":
            expected = blocks[n + 1][1]
        out.append((line, body, expected))
    return out


def commands(body):
    return [l for l in (re.sub(r"#.*$", "", x).strip() for x in body.split("\n")) if l]


def pattern(expected):
    today = datetime.date.today().strftime("%Y/%m/%d")
    parts = []
    for line in expected.rstrip("\n").split("\n"):
        if line == "...":
            parts.append("(?:[^\n]*\n)*?")
            continue
        p = re.escape(line)
        p = p.replace(re.escape("<today>"), re.escape(today))
        p = p.replace(re.escape("<any>"), "[^\n]*")
        parts.append(p + "\n")
    return re.compile("".join(parts) + r"\Z")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def group_members(pgid):
    """The processes of the group that run. A zombie has ended: it only waits to be reaped,
    which for an orphan the system's init may do late."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        state, _ppid, pgrp = stat[stat.rfind(")") + 2:].split()[:3]
        if state != "Z" and int(pgrp) == pgid:
            yield name


def group_alive(pgid):
    return any(True for _ in group_members(pgid))


def group_listens(pgid, port):
    """True when a process of the group holds a socket listening on the TCP port. A port that
    merely answers may be another program's that took the same free port first."""
    sockets = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    sockets.add("socket:[%s]" % fields[9])
    for pid in group_members(pgid) if sockets else ():
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) in sockets:
                    return True
            except OSError:
                pass
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--keep", action="store_true", help="keep the copy for a look")
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = runnable(parse_blocks(f.read()))
    if not blocks:
        print("check-readme: no shell blocks found")
        return 1

    work = tempfile.mkdtemp(prefix="orgshift-readme-")
    copy = os.path.join(work, "orgshift")
    shutil.copytree(ROOT, copy, symlinks=True,
                    ignore=lambda d, names: [n for n in names if d == ROOT and (
                        n in ("var", ".git", "jar") or n.startswith("build"))])
    os.symlink(build, os.path.join(copy, "build"))
    home = os.path.join(work, "home")
    os.mkdir(home)

    port = free_port()
    listen = "127.0.0.1:%d" % port
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "HOME": home,
        "LANG": "C.UTF-8",
        "TERM": "dumb",
        "ORGSHIFT_LISTEN": listen,
        "FILEDROP_FTP_PORT": str(free_port()),
        "DEMO_SMTP_PORT": str(free_port()),
    }
    server = None
    failures = 0
    try:
        for line, body, expected in blocks:
            where = "README.md:%d" % line
            if commands(body) == ["./run.sh"]:
                # The build is there already; the server runs until the check ends.
                log = open(os.path.join(work, "run.log"), "wb")
                server = subprocess.Popen(["bash", "-c", "./run.sh"], cwd=copy,
                                          env=dict(env, ORGSHIFT_SKIP_BUILD="1"),
                                          stdout=log, stderr=subprocess.STDOUT,
                                          start_new_session=True)
                while not group_listens(server.pid, port):
                    if server.poll() is not None:
                        print("%s: ./run.sh ended (status %d):" % (where, server.returncode))
                        print(open(log.name, encoding="utf-8", errors="replace").read())
                        return 1
                    time.sleep(0.1)
                print("%s: ./run.sh serves on %s" % (where, listen))
                continue
            marker = "@@check-readme: the block ended in "
            script = body + "\necho \"%s$PWD\"\n" % marker
            try:
                r = subprocess.run(["bash", "--noprofile", "--norc"], input=script.encode(),
                                   cwd=copy, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, timeout=BLOCK_TIMEOUT)
                # A terminal shows a CR LF line end as a line end.
                out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
            except subprocess.TimeoutExpired as e:
                out = (e.stdout or b"").decode("utf-8", "replace") + "\n(timed out)\n"
            ended = ""
            if marker in out:
                out, ended = out.rsplit(marker, 1)
                ended = ended.strip()
            problems = []
            if ended != copy:
                problems.append("ends in %s, not at the repository root" % (ended or "?"))
            if expected is None:
                if out:
                    problems.append("prints output, and the README states none")
            elif not pattern(expected).match(out):
                problems.append("output differs from the README")
            if problems:
                failures += 1
                print("%s: FAILED: %s" % (where, "; ".join(problems)))
                print("--- block\n" + body + "--- output\n" + out +
                      ("--- stated\n" + expected if expected is not None else ""))
            else:
                print("%s: ok" % where)
    finally:
        if server is not None:
            pgid = server.pid
            if server.poll() is None:
                os.kill(server.pid, signal.SIGTERM)
                try:
                    server.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    pass
            deadline = time.monotonic() + 30
            while group_alive(pgid) and time.monotonic() < deadline:
                time.sleep(0.1)
            if group_alive(pgid):
                failures += 1
                print("check-readme: processes of ./run.sh remain after SIGTERM; killing them")
                os.killpg(pgid, signal.SIGKILL)
        if args.keep:
            print("check-readme: kept " + copy)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("check-readme: %d of %d blocks failed" % (failures, len(blocks)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
