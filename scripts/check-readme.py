#!/usr/bin/python3
"""Runs README.md's shell blocks in order, as a new user pastes them, and compares each one's
output with the output the README states.

    /usr/bin/python3 scripts/check-readme.py [--build BUILD_DIR] [--keep] [--pass pipe|terminal]

The blocks run in a copy of the checkout (its sources, with build/ pointing at BUILD_DIR), so
the demo they work on is a fresh one and the checkout's own var/ is never touched. Each block
runs in a new shell in a clean environment, from the copy's root, and must end there; the only
variables it inherits are the three ports (ORGSHIFT_LISTEN, FILEDROP_FTP_PORT, DEMO_SMTP_PORT),
set to free ports as a user who changed them would have them set.

Every block runs twice, each pass in a copy and with a demo of its own: once with the block fed
to bash on a pipe, as a script runs it, and once typed into an interactive bash on a pseudo-
terminal, as a user pastes it into a terminal (job control on, so the shell's notices of
background jobs, "[1] <pid>" and "[1]+  Terminated", would show; input not echoed, empty
prompts). Both must give the stated output. --pass pipe or --pass terminal runs one pass alone.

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
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

from free_port import free_port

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


MARKER = "@@check-readme: the block ended in "


def run_piped(body, cwd, env):
    """The block fed to bash on a pipe, as a script runs: its output (standard output and error),
    the marker line with the folder it ended in last."""
    script = body + "\necho \"%s$PWD\"\n" % MARKER
    try:
        r = subprocess.run(["bash", "--noprofile", "--norc"], input=script.encode(),
                           cwd=cwd, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=BLOCK_TIMEOUT)
        return r.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return (e.stdout or b"").decode("utf-8", "replace") + "\n(timed out)\n"


def run_in_terminal(body, cwd, env):
    """The block typed into an interactive bash on a pseudo-terminal, as a user pastes it: job
    control is on, so the shell's notices of background jobs show as a terminal shows them. The
    terminal does not echo the input and the prompts are empty, so only output remains (the
    marker line last, as in run_piped)."""
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    # The output as the programs wrote it (no LF turned into CR LF), compared as the pipe's is.
    attrs[1] &= ~termios.ONLCR
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    # The shell's own session with the terminal as its controlling one, as a terminal gives.
    proc = subprocess.Popen(
        ["bash", "--noprofile", "--norc", "--noediting", "-i"], stdin=slave, stdout=slave,
        stderr=slave, cwd=cwd, env=dict(env, PS1="", PS2="", PS0="", PROMPT_COMMAND=""),
        start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
    os.close(slave)
    script = (body + "\necho \"%s$PWD\"\nexit\n" % MARKER).encode()

    def feed():
        # Line by line as the shell takes them: the terminal holds only a few KB of input.
        try:
            for line in script.splitlines(keepends=True):
                os.write(master, line)
        except OSError:
            pass

    threading.Thread(target=feed, daemon=True).start()
    out = b""
    deadline = time.monotonic() + BLOCK_TIMEOUT
    timed_out = False
    while True:
        if time.monotonic() > deadline:
            timed_out = True
            break
        # The shell's end, and no more output for a moment: anything the block left running
        # may still hold the terminal open, so its end of file is not waited for.
        if proc.poll() is not None and not select.select([master], [], [], 0.5)[0]:
            break
        if not select.select([master], [], [], 0.2)[0]:
            continue
        try:
            chunk = os.read(master, 65536)
        except OSError:  # every holder of the terminal closed it
            break
        if not chunk:
            break
        out += chunk
    if timed_out:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    proc.wait()
    os.close(master)
    text = out.decode("utf-8", "replace")
    return text + ("\n(timed out)\n" if timed_out else "")


def run_pass(blocks, build, runner, label, keep):
    """Runs every block in a copy of its own with its own demo and ports; the failures."""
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
    }
    server = None
    failures = 0
    try:
        for line, body, expected in blocks:
            where = "README.md:%d (%s)" % (line, label)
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
                        return failures + 1
                    time.sleep(0.1)
                print("%s: ./run.sh serves on %s" % (where, listen))
                continue
            # A server a block starts and stops itself gets a port picked right before the block:
            # one picked at the start could be taken by another program by the time the block
            # runs, and the block would then talk to that program.
            block_env = dict(env, DEMO_SMTP_PORT=str(free_port()))
            # A terminal shows a CR LF line end as a line end.
            out = runner(body, copy, block_env).replace("\r\n", "\n")
            ended = ""
            if MARKER in out:
                out, ended = out.rsplit(MARKER, 1)
                ended = ended.split("\n", 1)[0].strip()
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
        if keep:
            print("check-readme: kept " + copy)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--keep", action="store_true", help="keep the copies for a look")
    ap.add_argument("--pass", dest="only", choices=("pipe", "terminal"),
                    help="run only that pass")
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = runnable(parse_blocks(f.read()))
    if not blocks:
        print("check-readme: no shell blocks found")
        return 1

    passes = [("pipe", run_piped), ("terminal", run_in_terminal)]
    failures = runs = 0
    for label, runner in passes:
        if args.only and args.only != label:
            continue
        failures += run_pass(blocks, build, runner, label, args.keep)
        runs += len(blocks)
    print("check-readme: %d of %d block runs failed" % (failures, runs))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
