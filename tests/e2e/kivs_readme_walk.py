#!/usr/bin/env python3
"""Runs README.md's walk as a newcomer runs it, and fails where the README and the node disagree.

The README tells one story in marked blocks:

    <!-- walk:NAME terminal=N [background | ctrl-c] -->
    ```sh
    the commands, pasted into terminal N as they stand
    ```
    ```text
    what they print
    ```
    <!-- walk:end -->

Every block is run in README order, exactly as written, in a copy of the source tree whose build/
is the build directory under test (in a folder whose name holds "[", "*", "?" and "&", beside one
that name matches as a pattern); nothing in it is replaced. Its lines are typed into the shell
as a paste types them (history expansion of "!" included), grouped in braces whose output goes to
a file of the block. The blocks of one terminal share one shell (what a block defines stays for
the next block of that terminal); the first block of a terminal gets a fresh shell whose
environment holds only PATH, a HOME of its own, USER, LANG and TERM, so a block for another
terminal has only what the README itself sets there. The terminals, and the copy of the tree (as a
clone makes it), have the umask 002 of an account with a group of its own, the least private
default a newcomer may have. A shell example outside a marked block is refused: every command the
README shows is run.

  - A block prints what its text block shows: its standard output and error together, line by
    line, where "…" in a shown line stands for one or more characters other than white space (an
    id, a token, a time, a path) and every other character stands for itself. A block without a
    text block prints nothing. Its last command ends with status 0.
  - A "background" block stays in the foreground of its terminal, as a started node does; the walk
    goes on with the next block at once. The lines it shows must have appeared in its console, in
    that order among the others (colour codes removed), by the time its terminal is interrupted.
  - A "ctrl-c" block has no commands: it is Ctrl-C pressed in its terminal. The foreground job of
    that terminal gets SIGINT; it and every process of its process group must end within two
    minutes, and the lines the block shows must appear in that console after the interrupt.
  - Every block that waits for something waits a bounded time of its own; this program stops a
    block that has not ended after 20 minutes. The walk must leave no terminal running.
  - The walk ends where it began: what its blocks made in the checkout (looked at after every
    block) is covered by .gitignore, so `git status` stays clean while a newcomer walks, and its
    last blocks delete it all again, so the README's way to start over is complete.

Only one walk runs at a time on a machine (its nodes use the README's fixed ports); a second waits
for the first. Arguments: the source tree and the build directory. Environment: KIVS_WALK_KEEP=1
keeps the working folder (the tree, every block's commands and output); KIVS_WALK_GO_ON=1 goes on
past a block that printed something else (and still fails at the end), to see every difference
of a README being written.
"""
import fcntl
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The ports the README's nodes take: this node's nginx and server, node B's, and the two
# node-facing TLS servers.
FIXED_PORTS = (18080, 18081, 18090, 18091, 18443, 18444)
BLOCK_LIMIT = 1200
STOP_LIMIT = 120
LOCK_WAIT = 1500
# The umask of the walk's terminals and of the checkout it copies: 002, the default of an account
# with a group of its own on many Debian-family systems, under which a checkout's folders are
# writable by that group.
WALK_UMASK = 0o002

MARK = re.compile(r"^<!-- walk:(?P<name>[a-z0-9][a-z0-9-]*) terminal=(?P<terminal>[1-9][0-9]*)"
                  r"(?: (?P<kind>background|ctrl-c))? -->$")
END = "<!-- walk:end -->"
ANSI = re.compile(r"\x1b\[[0-9;]*[A-Za-z]")


class WalkError(Exception):
    pass


class Block:
    def __init__(self, name, terminal, kind, line):
        self.name, self.terminal, self.kind, self.line = name, terminal, kind, line
        self.code = None
        self.shown = None


def parse(readme):
    """The README's blocks in order; a malformed or unrun example is an error."""
    blocks, names = [], set()
    lines = open(readme, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("<!-- walk"):
            m = MARK.match(line)
            if not m:
                raise WalkError(f"README line {i + 1}: not a walk marker: {line}")
            block = Block(m["name"], int(m["terminal"]), m["kind"] or "", i + 1)
            if block.name in names:
                raise WalkError(f"README line {i + 1}: a second block named {block.name}")
            names.add(block.name)
            i += 1
            while i < len(lines) and lines[i] != END:
                if not lines[i].strip():
                    i += 1
                    continue
                fence = lines[i]
                if fence not in ("```sh", "```text"):
                    raise WalkError(f"README line {i + 1}: block {block.name} holds more than a sh and a "
                                    f"text block: {fence}")
                body = []
                i += 1
                while i < len(lines) and lines[i] != "```":
                    if lines[i].startswith("<!-- walk"):
                        raise WalkError(f"README line {i + 1}: a fence of block {block.name} is not closed")
                    body.append(lines[i])
                    i += 1
                if i == len(lines):
                    raise WalkError(f"README: a fence of block {block.name} is not closed")
                i += 1
                if fence == "```sh" and block.code is None and block.shown is None:
                    block.code = "\n".join(body) + "\n"
                elif fence == "```text" and block.shown is None:
                    block.shown = body
                else:
                    raise WalkError(f"README: block {block.name} holds its fences in the wrong order")
            if i == len(lines):
                raise WalkError(f"README: block {block.name} has no end marker")
            if block.kind == "ctrl-c" and block.code is not None:
                raise WalkError(f"README: the ctrl-c block {block.name} has commands")
            if block.kind != "ctrl-c" and block.code is None:
                raise WalkError(f"README: block {block.name} has no commands")
            blocks.append(block)
        elif line == "```sh":
            raise WalkError(f"README line {i + 1}: a shell example outside the walk (mark it or make it "
                            "reference text)")
        i += 1
    if not blocks:
        raise WalkError("README: no walk blocks")
    return blocks


def line_matches(shown, actual):
    pattern = "".join(r"\S+" if part == "…" else re.escape(part) for part in re.split("(…)", shown))
    return re.fullmatch(pattern, actual) is not None


def in_order(shown, lines):
    """Whether the shown lines appear in `lines` in their order; the first missing one."""
    at = 0
    for want in shown:
        while at < len(lines) and not line_matches(want, lines[at]):
            at += 1
        if at == len(lines):
            return want
        at += 1
    return None


def read_lines(path, offset=0, plain=False):
    with open(path, "rb") as f:
        f.seek(offset)
        text = f.read().decode("utf-8", errors="replace")
    if plain:
        text = ANSI.sub("", text)
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def processes_of(pgid, field=2):
    """The live processes of a process group (field 2 of /proc/PID/stat) or of a session (3)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read().decode(errors="replace")
            fields = stat[stat.rindex(")") + 2:].split()
            if int(fields[field]) == pgid and fields[0] != "Z":
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                found.append(f"{entry} {command}")
        except (OSError, ValueError, IndexError):
            continue
    return found


def start_watchdog(work):
    """A process of its own that, should this program be killed, stops what the terminals started."""
    parent = os.getpid()
    pid = os.fork()
    if pid:
        return pid
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    while True:
        try:
            os.kill(parent, 0)
        except ProcessLookupError:
            break
        time.sleep(1)
    try:
        sessions = [int(s) for s in open(os.path.join(work, "sessions")).read().split()]
    except OSError:
        sessions = []
    for sig in (signal.SIGINT, signal.SIGKILL):
        for session in sessions:
            for entry in processes_of(session, field=3):
                try:
                    os.kill(int(entry.split()[0]), sig)
                except OSError:
                    pass
        time.sleep(30 if sig == signal.SIGINT else 0)
    shutil.rmtree(work, ignore_errors=True)
    os._exit(0)


class Terminal:
    """One shell with job control, fed a block at a time, as a terminal a person types into."""

    def __init__(self, number, tree, env, work):
        self.number, self.work = number, work
        self.running = None  # the background block in its foreground, with its console and job
        self.shell = subprocess.Popen(["bash", "--noprofile", "--norc"], stdin=subprocess.PIPE, cwd=tree, env=env,
                                      stdout=open(os.path.join(work, f"terminal-{number}.log"), "wb"),
                                      stderr=subprocess.STDOUT, start_new_session=True)
        with open(os.path.join(work, "sessions"), "a") as f:
            f.write(f"{self.shell.pid}\n")
        # As in a terminal: job control gives each foreground job its own process group, which
        # Ctrl-C interrupts, and each line typed is subject to history expansion ("!" in double
        # quotes), which a script run from a file would not show.
        self.send(f"set -m -o history -o histexpand; umask {WALK_UMASK:03o}")

    def send(self, text):
        self.shell.stdin.write((text + "\n").encode())
        self.shell.stdin.flush()

    def start(self, block, index):
        """Types the block's lines into the shell, as a paste does, with its output to a file."""
        base = os.path.join(self.work, f"{index:02d}-{block.name}")
        with open(base + ".sh", "w", encoding="utf-8") as f:
            f.write(block.code)
        status = base + ".status"
        q = shlex.quote
        self.send("{\n" + block.code.rstrip("\n") + f"\n}} >{q(base + '.out')} 2>&1 </dev/null\n"
                  f"echo $? >{q(status + '.tmp')}; mv {q(status + '.tmp')} {q(status)}")
        return base + ".out", status

    def jobs(self):
        """The process groups of the shell's foreground job."""
        try:
            with open(f"/proc/{self.shell.pid}/task/{self.shell.pid}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            return []
        groups = set()
        for child in children:
            try:
                groups.add(os.getpgid(child))
            except OSError:
                pass
        groups.discard(self.shell.pid)
        return sorted(groups)

    def close(self):
        for pgid in self.jobs():
            stop_group(pgid)
        try:
            self.shell.stdin.close()
        except OSError:
            pass
        try:
            self.shell.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.shell.kill()


def stop_group(pgid):
    for sig, wait in ((signal.SIGINT, 60), (signal.SIGTERM, 20), (signal.SIGKILL, 10)):
        try:
            os.killpg(pgid, sig)
        except ProcessLookupError:
            return
        deadline = time.time() + wait
        while time.time() < deadline and processes_of(pgid):
            time.sleep(0.2)
        if not processes_of(pgid):
            return


def wait_for_file(path, limit, shell=None):
    """Whether `path` appeared within `limit` seconds; false at once when `shell` has ended (the
    shell reading a block ends on a syntax error in it)."""
    deadline = time.time() + limit
    while time.time() < deadline:
        if os.path.exists(path):
            return True
        if shell is not None and shell.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def take_lock():
    path = os.path.join(tempfile.gettempdir(), f"kivs-readme-walk-{os.geteuid()}.lock")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
    deadline = time.time() + LOCK_WAIT
    while True:
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return fd
        except OSError:
            if time.time() > deadline:
                raise WalkError(f"another README walk has held {path} for {LOCK_WAIT} s")
            time.sleep(1)


def check_ports():
    for port in FIXED_PORTS:
        for host in ("127.0.0.1", "127.0.0.2"):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((host, port))
            except OSError as e:
                raise WalkError(f"port {host}:{port}, which the README's nodes use, is taken ({e}); stop what "
                                "listens there")
            finally:
                s.close()


def copy_tree(src, dst, build):
    """The source tree as a fresh clone has it (tracked and new files, nothing ignored)."""
    listed = subprocess.run(["git", "-C", src, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    if listed.returncode != 0:
        raise WalkError(f"cannot list the source tree's files: {listed.stderr.decode(errors='replace')}")
    for rel in listed.stdout.decode().split("\0"):
        if not rel or not os.path.lexists(os.path.join(src, rel)):
            continue
        target = os.path.join(dst, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        source = os.path.join(src, rel)
        shutil.copyfile(source, target, follow_symlinks=False)
        # Modes as git gives a checkout: only the executable bit is taken from the source, the
        # rest is the umask's.
        if not os.path.islink(target):
            os.chmod(target, (0o777 if os.access(source, os.X_OK) else 0o666) & ~WALK_UMASK)
    os.symlink(os.path.abspath(build), os.path.join(dst, "build"))


def tree_paths(tree):
    """Every file, link and folder below `tree` (folders with a trailing "/"), but the build link
    this program made."""
    found = set()
    for top, dirs, files in os.walk(tree, onerror=lambda e: None):
        rel = os.path.relpath(top, tree)
        if rel == ".":
            dirs[:] = [d for d in dirs if d != "build"]
            files = [f for f in files if f != "build"]
        for name in dirs + files:
            path = name if rel == "." else os.path.join(rel, name)
            real_dir = os.path.isdir(os.path.join(tree, path)) and not os.path.islink(os.path.join(tree, path))
            found.add(path + "/" if real_dir else path)
    return found


def not_ignored(tree, fresh, paths, work):
    """The paths that the tree's .gitignore files leave visible to `git status`, asked of a fresh
    repository holding only those files, with no user or system configuration."""
    check = os.path.join(work, "ignore-check")
    os.makedirs(check)
    for rel in fresh:
        if os.path.basename(rel) == ".gitignore":
            os.makedirs(os.path.join(check, os.path.dirname(rel)), exist_ok=True)
            shutil.copy2(os.path.join(tree, rel), os.path.join(check, rel))
    env = dict(os.environ, GIT_CONFIG_GLOBAL=os.devnull, GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(["git", "-c", "init.defaultBranch=main", "init", "-q", check], env=env, check=True)
    # Without --no-index nothing counts as tracked; the paths need not exist any more.
    asked = subprocess.run(["git", "-C", check, "check-ignore", "--stdin", "-z"], input="\0".join(sorted(paths)).encode(),
                           capture_output=True, env=env)
    if asked.returncode not in (0, 1):
        raise WalkError(f"git check-ignore failed: {asked.stderr.decode(errors='replace')}")
    ignored = set(asked.stdout.decode().split("\0"))
    return sorted(p for p in paths if p not in ignored)


def shortest(paths):
    """The paths without those below another of them: run/ instead of everything in it."""
    return [p for p in paths if not any(p != q and q.endswith("/") and p.startswith(q) for q in paths)]


def show(title, lines, limit=60):
    print(f"---- {title}", file=sys.stderr)
    for line in lines[-limit:]:
        print(f"    {ANSI.sub('', line)}", file=sys.stderr)


def compare(block, lines):
    shown = block.shown or []
    for n in range(max(len(shown), len(lines))):
        want = shown[n] if n < len(shown) else None
        got = lines[n] if n < len(lines) else None
        if want is None or got is None or not line_matches(want, got):
            return n, want, got
    return None


def walk(src, build, work):
    blocks = parse(os.path.join(src, "README.md"))
    # A checkout's path may hold what nginx would read as a file pattern in an include: the tree
    # lies in one, beside a folder that pattern matches, which holds fragments at the names of the
    # nodes' nginx configurations that nginx refuses. The walk's nodes include none of them.
    tree = os.path.join(work, "kiv[1]&*?")
    home = os.path.join(work, "home")
    os.umask(WALK_UMASK)
    os.makedirs(tree)
    os.makedirs(home)
    for run in ("run", "run-b", "restored/run"):
        decoy = os.path.join(work, "kiv1&xy", run, "nginx", "conf")
        os.makedirs(decoy)
        for fragment in os.listdir(os.path.join(src, "deploy", "nginx")):
            if fragment.startswith("kivs_") and fragment.endswith(".conf"):
                with open(os.path.join(decoy, fragment), "w", encoding="utf-8") as f:
                    f.write("kivs_decoy_included;\n")
    copy_tree(src, tree, build)
    fresh = tree_paths(tree)
    made = set()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LANG": "C.UTF-8", "TERM": "dumb",
           "USER": os.environ.get("USER", "root"), "LOGNAME": os.environ.get("LOGNAME", "root")}
    terminals = {}
    consoles = []
    # While the README is being written: every differing block at once, instead of the first.
    go_on = os.environ.get("KIVS_WALK_GO_ON") == "1"
    failures = []
    try:
        for index, block in enumerate(blocks, 1):
            where = f"block {block.name} (README line {block.line}, terminal {block.terminal})"
            print(f"walk: {where}", flush=True)
            term = terminals.get(block.terminal)
            if term is None:
                term = terminals[block.terminal] = Terminal(block.terminal, tree, env, work)
            if block.kind == "ctrl-c":
                interrupt(term, block, where)
                made |= tree_paths(tree) - fresh
                continue
            if term.running:
                raise WalkError(f"{where}: terminal {block.terminal} is still running block "
                                f"{term.running[0].name}; the README must stop it first")
            out, status = term.start(block, index)
            if block.kind == "background":
                term.running = (block, out, status)
                consoles.append((block, out))
                made |= tree_paths(tree) - fresh
                continue
            if not wait_for_file(status, BLOCK_LIMIT, term.shell):
                why = (f"its shell ended while reading it (a syntax error?)" if term.shell.poll() is not None
                       else f"did not end within {BLOCK_LIMIT} s")
                fail_block(where, block, read_lines(out) if os.path.exists(out) else [], why, consoles, tree)
            made |= tree_paths(tree) - fresh
            lines = read_lines(out)
            code = int(open(status).read().strip() or "1")
            diff = compare(block, lines)
            try:
                if diff:
                    n, want, got = diff
                    fail_block(where, block, lines, f"line {n + 1} differs: README shows {want!r}, the block "
                                                    f"printed {got!r}", consoles, tree)
                if code != 0:
                    fail_block(where, block, lines, f"its last command ended with status {code}", consoles, tree)
            except WalkError as e:
                if not go_on:
                    raise
                failures.append(str(e))
                print(f"FAIL: {e}", file=sys.stderr)
        left = [f"terminal {t.number} (block {t.running[0].name})" for t in terminals.values() if t.running]
        if left:
            raise WalkError("the README leaves running: " + ", ".join(left))
        problems = []
        visible = shortest(not_ignored(tree, fresh, made, work))
        if visible:
            problems.append("the walk makes what .gitignore does not cover, so `git status` shows it: "
                            + " ".join(visible))
        remaining = shortest(sorted(tree_paths(tree) - fresh))
        if remaining:
            problems.append("the walk leaves in the checkout what its blocks that start over do not delete: "
                            + " ".join(remaining))
        if failures:
            for problem in problems:
                print(f"FAIL: {problem}", file=sys.stderr)
            raise WalkError(f"{len(failures)} blocks printed something else than the README shows")
        if problems:
            raise WalkError("; ".join(problems))
    finally:
        for term in terminals.values():
            term.close()


def interrupt(term, block, where):
    if not term.running:
        raise WalkError(f"{where}: Ctrl-C in terminal {block.terminal}, where nothing runs")
    started, out, status = term.running
    before = read_lines(out, plain=True)
    missing = in_order(started.shown or [], before)
    if missing is not None:
        show(f"console of {started.name}", before)
        raise WalkError(f"{where}: before Ctrl-C the console of {started.name} never showed {missing!r}")
    offset = os.path.getsize(out)
    groups = term.jobs()
    if not groups:
        raise WalkError(f"{where}: the job of {started.name} has ended already")
    for pgid in groups:
        os.killpg(pgid, signal.SIGINT)
    deadline = time.time() + STOP_LIMIT
    while time.time() < deadline and (not os.path.exists(status) or any(processes_of(g) for g in groups)):
        time.sleep(0.2)
    left = [p for g in groups for p in processes_of(g)]
    after = read_lines(out, offset, plain=True)
    if not os.path.exists(status) or left:
        show(f"console of {started.name} after Ctrl-C", after)
        raise WalkError(f"{where}: {STOP_LIMIT} s after Ctrl-C still running: {left or started.name}")
    missing = in_order(block.shown or [], after)
    if missing is not None:
        show(f"console of {started.name} after Ctrl-C", after)
        raise WalkError(f"{where}: after Ctrl-C the console never showed {missing!r}")
    term.running = None


def fail_block(where, block, lines, why, consoles, tree):
    show("its commands", block.code.rstrip("\n").split("\n"), limit=200)
    show("the README shows", block.shown or ["(nothing)"], limit=200)
    show("it printed", lines or ["(nothing)"], limit=200)
    # What the shell itself said while reading the block: "event not found", a syntax error.
    shell_log = os.path.join(os.path.dirname(tree), f"terminal-{block.terminal}.log")
    if os.path.exists(shell_log) and os.path.getsize(shell_log):
        show(f"terminal {block.terminal}'s shell (last lines)", read_lines(shell_log), limit=20)
    for started, out in consoles:
        if os.path.exists(out):
            show(f"console of {started.name} (last lines)", read_lines(out), limit=25)
    for log in ("run/log/j5kivs-drogon.log", "run-b/log/j5kivs-drogon.log"):
        path = os.path.join(tree, log)
        if os.path.exists(path):
            show(f"{log} (last lines)", read_lines(path), limit=25)
    raise WalkError(f"{where}: {why}")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: kivs_readme_walk.py SOURCE_DIR BUILD_DIR")
    src, build = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    # A stop from outside (the test's time-out) still stops the nodes the walk started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("walk: stopped from outside"))
    work = None
    ok = False
    try:
        parse(os.path.join(src, "README.md"))
        lock = take_lock()
        check_ports()
        # Short, since clamd's socket path below it must stay under 100 characters.
        work = tempfile.mkdtemp(prefix="kivs-walk.")
        watchdog = start_watchdog(work)
        try:
            walk(src, build, work)
        finally:
            os.kill(watchdog, signal.SIGKILL)
            os.waitpid(watchdog, 0)
        ok = True
        os.close(lock)
    except WalkError as e:
        print(f"FAIL: {e}", file=sys.stderr)
    finally:
        if work and os.environ.get("KIVS_WALK_KEEP") != "1":
            shutil.rmtree(work, ignore_errors=True)
        elif work:
            print(f"walk: kept {work}", file=sys.stderr)
    if ok:
        print("walk: every README block printed what the README shows")
    sys.exit(0 if ok else 1)


main()
