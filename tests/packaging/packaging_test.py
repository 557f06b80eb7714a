#!/usr/bin/env python3
"""What a user gets from `make install` and `make package`, checked from the
outside: the installed files, the manual pages as man renders them, the
completion scripts as the shells find and use them, the Debian packages
(lintian, an install and a removal in a scratch root, what the client asks
of a system), a build that has only the client's own libraries, two builds
of one commit that make the same bytes, and the signed apt repository of
the packages, installed from and upgraded through with the real apt-get.

    packaging_test.py CHECK --build DIR --source DIR --version V

CHECK is one of: install, man, completion, package, client-only-build,
reproducible, apt-repo.
"""

import argparse
import base64
import gzip
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ARGS = None
SKIPPED = 77  # the tests' SKIP_RETURN_CODE


def fail(message):
    raise AssertionError(message)


def run(args, **kw):
    """Runs a program to its end; a hang is a failure, not a wait."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 600)
    return subprocess.run(args, **kw)


def scratch(name):
    return tempfile.mkdtemp(prefix=f"skyvane-{name}-", dir=os.environ.get("TMPDIR"))


def install(prefix):
    r = run(["cmake", "--install", ARGS.build, "--prefix", prefix])
    if r.returncode != 0:
        fail(f"cmake --install failed:\n{r.stdout}{r.stderr}")


def files_under(root):
    found = set()
    for dirpath, _, filenames in os.walk(root):
        for f in filenames:
            found.add(os.path.relpath(os.path.join(dirpath, f), root))
    return found


def help_of(skyvane, path, home):
    """`skyvane PATH --help`, run as a user would, with a home of its own."""
    env = dict(os.environ, HOME=home)
    r = run([skyvane, *path, "--help"], env=env, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        fail(f"skyvane {' '.join(path)} --help: status {r.returncode}\n{r.stderr}")
    return r.stdout


def section(text, title):
    """The lines of a help section ("Flags:") up to the next empty line."""
    lines = text.split("\n")
    if title not in lines:
        return []
    out = []
    for line in lines[lines.index(title) + 1:]:
        if not line.strip():
            break
        out.append(line)
    return out


def command_paths(skyvane, home):
    """Every command the help texts list, from the root down, as word lists."""
    paths, todo = [], [[]]
    while todo:
        path = todo.pop()
        paths.append(path)
        for line in section(help_of(skyvane, path, home), "Available Commands:"):
            todo.append(path + [line.split()[0]])
    return sorted(paths)


def page_name(path):
    return "-".join(["skyvane", *path])


def expected_files(skyvane, home):
    """The installed file list: what the README and the packages promise."""
    pages = {f"share/man/man1/{page_name(p)}.1.gz" for p in command_paths(skyvane, home)}
    return pages | {
        "bin/skyvane",
        "bin/skyvane-emulator",
        "share/man/man1/skyvane-emulator.1.gz",
        "share/bash-completion/completions/skyvane",
        "share/zsh/vendor-completions/_skyvane",
        "share/fish/vendor_completions.d/skyvane.fish",
        "share/doc/skyvane/README.md",
        "share/doc/skyvane/copyright",
        "share/doc/skyvane/changelog.gz",
        "share/doc/skyvane-emulator/copyright",
        "share/doc/skyvane-emulator/changelog.gz",
        "share/lintian/overrides/skyvane",
    }


# ---------------------------------------------------------------------------


def check_install():
    prefix, home = scratch("prefix"), scratch("home")
    try:
        install(prefix)
        got = files_under(prefix)
        want = expected_files(os.path.join(ARGS.build, "skyvane"), home)
        if got != want:
            fail(f"installed files differ\n  missing: {sorted(want - got)}\n"
                 f"  unexpected: {sorted(got - want)}")
        for rel in sorted(got):
            mode = os.stat(os.path.join(prefix, rel)).st_mode & 0o777
            want_mode = 0o755 if rel.startswith("bin/") else 0o644
            if mode != want_mode:
                fail(f"{rel}: mode {mode:o}, want {want_mode:o}")
        for rel in sorted(r for r in got if r.endswith(".gz")):
            with gzip.open(os.path.join(prefix, rel)) as f:
                if not f.read():
                    fail(f"{rel} is empty")
        # The installed program runs from there, and knows its version.
        r = run([os.path.join(prefix, "bin/skyvane"), "version"],
                env=dict(os.environ, HOME=home), stdin=subprocess.DEVNULL)
        if r.returncode != 0 or r.stdout != ARGS.version + "\n":
            fail(f"installed skyvane version: {r.returncode} {r.stdout!r}, want {ARGS.version}")
        r = run([os.path.join(prefix, "bin/skyvane-emulator")])
        if r.returncode != 2 or "usage: skyvane-emulator" not in r.stderr:
            fail(f"installed skyvane-emulator without arguments: {r.returncode} {r.stderr!r}")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


# ---------------------------------------------------------------------------


def render(page):
    """The page as man shows it, and groff's warnings."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    env.pop("MANPAGER", None)
    env.pop("PAGER", None)
    r = run(["man", "--warnings", "-l", page], env=env)
    if r.returncode != 0:
        fail(f"man -l {page}: status {r.returncode}\n{r.stderr}")
    return r.stdout, r.stderr


def man_section(text, title):
    m = re.search(rf"^{title}\n(.*?)(?=^\S|\Z)", text, re.M | re.S)
    return m.group(1) if m else None


def check_man():
    prefix, home = scratch("prefix"), scratch("home")
    try:
        install(prefix)
        man1 = os.path.join(prefix, "share/man/man1")
        skyvane = os.path.join(prefix, "bin/skyvane")
        paths = command_paths(skyvane, home)
        pages = sorted(os.listdir(man1))
        if sorted([f"{page_name(p)}.1.gz" for p in paths] + ["skyvane-emulator.1.gz"]) != pages:
            fail(f"pages {pages} are not one per command of {paths} and the emulator's")
        for path in paths:
            page = os.path.join(man1, page_name(path) + ".1.gz")
            text, warnings = render(page)
            if warnings:
                fail(f"{page}: groff warns:\n{warnings}")
            help_text = help_of(skyvane, path, home)
            names = [line.split()[0] for line in section(help_text, "Available Commands:")]
            flags = re.findall(r"(?<![\w-])(--[a-z][a-z-]*|-h)\b",
                               "\n".join(section(help_text, "Flags:")))
            if not flags:
                fail(f"no flags found in the help of {path}")
            for word in names + flags:
                if not re.search(rf"(?<![\w-]){re.escape(word)}(?![\w-])", text):
                    fail(f"{page} does not name {word}, which --help shows:\n{text}")
            # The first help line (long or short help) is the description.
            first = help_text.split("\n")[0]
            if " ".join(first.split()[:4]) not in " ".join(text.split()):
                fail(f"{page} lacks the help text {first!r}")
            status = man_section(text, "EXIT STATUS")
            if status is None or not re.search(r"^\s+0\s", status, re.M) or \
                    not re.search(r"^\s+1\s", status, re.M):
                fail(f"{page} does not state the exit statuses 0 and 1:\n{text}")
            for title in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SEE ALSO"):
                if man_section(text, title) is None:
                    fail(f"{page} has no {title} section")

        # The emulator's page names every option of its usage line.
        page = os.path.join(man1, "skyvane-emulator.1.gz")
        text, warnings = render(page)
        if warnings:
            fail(f"{page}: groff warns:\n{warnings}")
        usage = run([os.path.join(prefix, "bin/skyvane-emulator")]).stderr
        options = re.findall(r"--[a-z][a-z-]*", usage)
        if not options:
            fail(f"no options in the emulator's usage: {usage!r}")
        for option in options:
            if not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", text):
                fail(f"{page} does not name {option}")
        if man_section(text, "EXIT STATUS") is None:
            fail(f"{page} has no EXIT STATUS section")

        # man finds the pages by name under the prefix.
        env = dict(os.environ, MANPATH=os.path.join(prefix, "share/man"))
        r = run(["man", "-w", "skyvane-deploy-frontend"], env=env)
        if r.stdout.strip() != os.path.join(man1, "skyvane-deploy-frontend.1.gz"):
            fail(f"man -w skyvane-deploy-frontend: {r.stdout!r} {r.stderr!r}")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)


# ---------------------------------------------------------------------------


class Emulator:
    """The installed emulator on a free loopback port, without PostgreSQL."""

    def __init__(self, program, data_dir):
        self.proc = subprocess.Popen(
            [program, "--data-dir", data_dir, "--listen", "127.0.0.1:0",
             "--account", "dev@example.test:pw", "--no-postgres"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 30)
        line = self.proc.stdout.readline().strip() if ready else ""
        if not line.startswith("http://"):
            self.stop()
            fail(f"the emulator did not print its endpoint: {line!r}")
        self.endpoint = line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def terminal_session(args, env, cwd, steps, limit=30):
    """Runs `args` on a new pseudo-terminal (its standard input, output and
    error, and its controlling terminal). Each step is (text to type, text to
    wait for on the terminal after typing it); returns what the terminal
    showed, or fails naming the step whose text did not appear in time."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.chdir(cwd)
            os.execvpe(args[0], args, env)
        finally:
            os._exit(127)
    shown = b""
    try:
        os.set_blocking(fd, False)
        for typed, wanted in steps:
            start = len(shown)
            if typed:
                os.write(fd, typed.encode())
            deadline = time.monotonic() + limit
            while wanted.encode() not in shown[start:]:
                left = deadline - time.monotonic()
                if left <= 0:
                    fail(f"{args[0]}: after typing {typed!r}, {wanted!r} did not appear; "
                         f"the terminal showed:\n{shown.decode(errors='replace')}")
                ready, _, _ = select.select([fd], [], [], min(left, 1))
                if ready:
                    try:
                        chunk = os.read(fd, 65536)
                    except OSError:
                        chunk = b""
                    if not chunk:
                        fail(f"{args[0]} ended early; the terminal showed:\n"
                             f"{shown.decode(errors='replace')}")
                    shown += chunk
        return shown.decode(errors="replace")
    finally:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(pid, 0)
        os.close(fd)


def check_completion():
    prefix, work = scratch("prefix"), scratch("completion")
    emulator = None
    try:
        install(prefix)
        home = os.path.join(work, "home")
        empty = os.path.join(work, "empty")  # the shells' working directory
        os.makedirs(home)
        os.makedirs(empty)
        emulator = Emulator(os.path.join(prefix, "bin/skyvane-emulator"),
                            os.path.join(work, "emulator"))
        # Candidates come from the program, which asks for a valid stored key.
        skyvane = os.path.join(prefix, "bin/skyvane")
        user_env = dict(os.environ, HOME=home, SKYVANE_API_ENDPOINT="",
                        HTTPS_PROXY="", HTTP_PROXY="", https_proxy="", http_proxy="")
        r = run([skyvane, "login", "--endpoint", emulator.endpoint],
                input="dev@example.test\npw\n", env=user_env)
        if r.returncode != 0:
            fail(f"skyvane login: {r.returncode}\n{r.stderr}")

        share = os.path.join(prefix, "share")
        installed = {
            "bash": "bash-completion/completions/skyvane",
            "zsh": "zsh/vendor-completions/_skyvane",
            "fish": "fish/vendor_completions.d/skyvane.fish",
        }
        for shell, rel in installed.items():
            r = run([skyvane, "completion", shell], env=user_env, stdin=subprocess.DEVNULL)
            with open(os.path.join(share, rel)) as f:
                if r.returncode != 0 or f.read() != r.stdout:
                    fail(f"{rel} is not what `skyvane completion {shell}` prints")

        base_env = dict(user_env, PATH=os.path.join(prefix, "bin") + ":/usr/bin:/bin",
                        TERM="xterm", XDG_CONFIG_HOME=os.path.join(work, "config"),
                        XDG_DATA_HOME=os.path.join(work, "data"),
                        XDG_CACHE_HOME=os.path.join(work, "cache"))
        for var in ("BASH_ENV", "ENV", "ZDOTDIR", "XDG_DATA_DIRS"):
            base_env.pop(var, None)
        zsh_dir = os.path.join(share, "zsh/vendor-completions")
        sessions = {
            # bash-completion loads a command's completion on first use from
            # the directories of XDG_DATA_DIRS.
            "bash": (["bash", "--norc", "--noprofile", "-i"],
                     "source /usr/share/bash-completion/bash_completion; echo READ''Y\n"),
            # zsh autoloads _skyvane from fpath when compinit runs.
            "zsh": (["zsh", "-f", "-i"],
                    f"fpath=({zsh_dir} $fpath); autoload -U compinit; compinit -u -D; "
                    "echo READ''Y\n"),
            # fish reads vendor_completions.d of the XDG_DATA_DIRS directories.
            "fish": (["fish", "-i"], "echo READ''Y\n"),
        }
        for shell, (args, setup) in sessions.items():
            env = dict(base_env, XDG_DATA_DIRS=share + ":/usr/share")
            shown = terminal_session(args, env, empty, [
                # The marker is quoted so that the echo of the typed line
                # does not hold it.
                (setup, "READY\r\n"),
                # Two candidates: their common part is inserted.
                ("skyvane dep\t", "loy-"),
                ("b\t", "ackend"),
                # Print the words of the completed line, one per line in
                # angle brackets, which the echo of the line does not show.
                ("\x01printf '<%s>\\n' \r", "<deploy-backend>"),
            ])
            if "<skyvane>\r\n<deploy-backend>\r\n" not in shown:
                fail(f"{shell}: the completed line is not `skyvane deploy-backend`:\n{shown}")
    finally:
        if emulator:
            emulator.stop()
        shutil.rmtree(prefix, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------


def satisfied_here(depends):
    """Each "name (op version)" of a Depends field is installed here, for
    this machine's architecture (multiarch may have other architectures'
    packages of the same name installed too)."""
    for alternative_group in depends.split(","):
        ok = False
        for dep in alternative_group.split("|"):
            m = re.match(r"\s*([a-z0-9.+-]+)(?::\w+)?\s*(?:\((\S+)\s+([^)]+)\))?", dep)
            # A line per installed architecture (multiarch): this machine's
            # own, or "all", is the one the package would use.
            r = run(["dpkg-query", "-W", "-f=${Architecture}\t${Status}\t${Version}\n",
                     m.group(1)])
            native = run(["dpkg", "--print-architecture"]).stdout.strip()
            for arch, status, version in (line.split("\t") for line in r.stdout.splitlines()):
                if arch not in (native, "all") or status != "install ok installed":
                    continue
                if m.group(2) is None or run(["dpkg", "--compare-versions", version,
                                              m.group(2), m.group(3)]).returncode == 0:
                    ok = True
        if not ok:
            fail(f"dependency {alternative_group.strip()} is not installed here")


def make_packages(build, dist, **kw):
    r = run([os.path.join(ARGS.source, "packaging/make-packages"), build, dist], **kw)
    if r.returncode != 0:
        fail(f"make-packages {build} failed:\n{r.stdout}{r.stderr}")
    return r


def glibc_floor(binary):
    """The newest C library version the program's dynamic symbols and
    version references name, as (major, minor): what its loader demands."""
    versions = set()
    for option in ("-T", "-p"):
        r = run(["objdump", option, binary])
        if r.returncode != 0:
            fail(f"objdump {option} {binary}: {r.stderr}")
        versions |= {(int(a), int(b)) for a, b in re.findall(r"\bGLIBC_(\d+)\.(\d+)", r.stdout)}
        # Packed relative relocations: only loaders from 2.36 on read them.
        if "GLIBC_ABI_DT_RELR" in r.stdout:
            versions.add((2, 36))
    if not versions:
        fail(f"{binary} names no C library version")
    return max(versions)


def check_package():
    dist, root, home = scratch("dist"), scratch("root"), scratch("home")
    try:
        make_packages(ARGS.build, dist)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        v = ARGS.version
        client = f"skyvane_{v}_{arch}.deb"
        emulator = f"skyvane-emulator_{v}_{arch}.deb"
        tarball = f"skyvane-{v}-linux-{arch}.tar.gz"
        made = set(os.listdir(dist))
        if made != {client, emulator, tarball, "SHA256SUMS"}:
            fail(f"make-packages made {sorted(made)}")
        r = run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=dist)
        if r.returncode != 0 or r.stdout.count(": OK") != 3:
            fail(f"SHA256SUMS does not check:\n{r.stdout}{r.stderr}")
        for f in sorted(made):
            print(f"{f}: {os.path.getsize(os.path.join(dist, f))} bytes")

        # The tarball holds what an install holds, under one directory.
        listing = run(["tar", "-tzf", os.path.join(dist, tarball)]).stdout.split()
        top = tarball[:-len(".tar.gz")] + "/"
        files = {p[len(top):] for p in listing if p.startswith(top) and not p.endswith("/")}
        if len(files) != len([p for p in listing if not p.endswith("/")]):
            fail(f"{tarball} has entries outside {top}")
        want = expected_files(os.path.join(ARGS.build, "skyvane"), home)
        if files != want:
            fail(f"{tarball} differs from the install: missing {sorted(want - files)}, "
                 f"unexpected {sorted(files - want)}")

        # Control data: computed dependencies, the ones no scan can see.
        fields = {}
        for deb in (client, emulator):
            r = run(["dpkg-deb", "-f", os.path.join(dist, deb), "Package", "Version",
                     "Architecture", "Depends", "Recommends"])
            fields[deb] = dict(re.findall(r"^(\S+): (.*)$", r.stdout, re.M))
            print(f"{deb}:\n{r.stdout}")
        c, e = fields[client], fields[emulator]
        if (c.get("Package"), c.get("Version"), c.get("Architecture")) != ("skyvane", v, arch):
            fail(f"{client} control: {c}")
        if e.get("Package") != "skyvane-emulator" or e.get("Version") != v:
            fail(f"{emulator} control: {e}")
        if not re.search(r"(^|, )libcurl4(,|$| )", c.get("Depends", "")) or \
                "libc6" not in c.get("Depends", ""):
            fail(f"{client} Depends lacks libcurl4 or libc6: {c.get('Depends')}")
        if "libc6" not in e.get("Depends", "") or \
                "postgresql" not in e.get("Recommends", ""):
            fail(f"{emulator}: Depends {e.get('Depends')}, Recommends {e.get('Recommends')}")
        satisfied_here(c["Depends"])
        check_floors(os.path.join(dist, client), c["Depends"])
        satisfied_here(e["Depends"])

        # lintian: no errors (warnings are printed for the record).
        r = run(["lintian", "--fail-on", "error", "--display-level", ">=warning",
                 os.path.join(dist, client), os.path.join(dist, emulator)])
        print(f"lintian (status {r.returncode}):\n{r.stdout}", end="")
        if r.returncode != 0 or re.search(r"^E: ", r.stdout, re.M):
            fail(f"lintian reports errors:\n{r.stdout}{r.stderr}")

        # Install and remove for real, into a scratch root with a dpkg
        # database of its own: the machine's own stays as it was. Its
        # dependencies are those of this machine (checked above).
        admin = os.path.join(root, "var/lib/dpkg")
        for d in ("info", "updates", "triggers"):
            os.makedirs(os.path.join(admin, d))
        for f in ("status", "available"):
            open(os.path.join(admin, f), "w").close()
        dpkg = ["dpkg", f"--root={root}", f"--log={os.path.join(root, 'dpkg.log')}",
                "--force-not-root", "--force-depends", "--force-script-chrootless"]
        before = files_under(root)
        r = run(dpkg + ["-i", os.path.join(dist, client), os.path.join(dist, emulator)])
        if r.returncode != 0:
            fail(f"dpkg -i failed:\n{r.stdout}{r.stderr}")
        env = dict(os.environ, HOME=home, PATH=os.path.join(root, "usr/bin") + ":/usr/bin:/bin",
                   MANPATH=os.path.join(root, "usr/share/man"))
        r = run(["skyvane", "version"], env=env, stdin=subprocess.DEVNULL)
        if r.returncode != 0 or r.stdout != v + "\n":
            fail(f"skyvane version from PATH after install: {r.returncode} {r.stdout!r}")
        r = run(["man", "-w", "skyvane"], env=env)
        if r.stdout.strip() != os.path.join(root, "usr/share/man/man1/skyvane.1.gz"):
            fail(f"man -w skyvane after install: {r.stdout!r} {r.stderr!r}")
        r = run(dpkg + ["--purge", "skyvane", "skyvane-emulator"])
        if r.returncode != 0:
            fail(f"dpkg --purge failed:\n{r.stdout}{r.stderr}")
        left = {f for f in files_under(root) - before
                if not f.startswith("var/lib/dpkg/") and f != "dpkg.log"}
        dirs = [d for d in ("usr", "var/lib/dpkg/info/skyvane.list")
                if os.path.exists(os.path.join(root, d))]
        if left or dirs:
            fail(f"left after removal: {sorted(left)} {dirs}")
        for package in ("skyvane", "skyvane-emulator"):
            r = run(["dpkg-query", f"--admindir={admin}", "-W", "-f=${Status}", package])
            if r.returncode == 0 and "not-installed" not in r.stdout:
                fail(f"dpkg still has {package}: {r.stdout!r}")
    finally:
        for d in (dist, root, home):
            shutil.rmtree(d, ignore_errors=True)


# The oldest C library the client may need: that of the previous releases of
# the Debian family.
GLIBC_CEILING = (2, 34)


def check_floors(deb, depends):
    """The client's package states what the packaged program needs: the C
    library of its symbols (never newer than GLIBC_CEILING), and libcurl,
    which it loads by name at run time, where no scan sees it."""
    extracted = scratch("floors")
    try:
        r = run(["dpkg-deb", "-x", deb, extracted])
        if r.returncode != 0:
            fail(f"dpkg-deb -x {deb}: {r.stderr}")
        binary = os.path.join(extracted, "usr/bin/skyvane")
        floor = glibc_floor(binary)
        text = f"{floor[0]}.{floor[1]}"
        print(f"C library floor of the client: {text}")
        if floor > GLIBC_CEILING:
            lines = (run(["objdump", "-T", binary]).stdout + run(["objdump", "-p", binary]).stdout)
            newer = [line.strip() for line in lines.splitlines() if "GLIBC_ABI_DT_RELR" in line or
                     any((int(a), int(b)) > GLIBC_CEILING
                         for a, b in re.findall(r"GLIBC_(\d+)\.(\d+)", line))]
            fail(f"the client needs C library {text}, newer than "
                 f"{GLIBC_CEILING[0]}.{GLIBC_CEILING[1]}, for:\n" + "\n".join(newer))
        if not re.search(rf"(^|, )libc6 \(>= {re.escape(text)}\)(,|$)", depends):
            fail(f"Depends does not state libc6 (>= {text}): {depends}")

        # The library it opens, and the package of this machine that has it.
        with open(binary, "rb") as f:
            names = set(re.findall(rb"libcurl\.so\.\d+", f.read()))
        if names != {b"libcurl.so.4"}:
            fail(f"the client opens {names}, not libcurl.so.4 alone")
        r = run(["dpkg", "-S", "*/libcurl.so.4"])
        owners = {line.split(":")[0] for line in r.stdout.splitlines()}
        if "libcurl4" not in owners:
            fail(f"libcurl.so.4 here is not from libcurl4: {r.stdout!r}")
        m = re.search(r"(^|, )libcurl4 \(>= ([0-9.]+)\)(,|$)", depends)
        if not m:
            fail(f"Depends does not state libcurl4 with a version: {depends}")
    finally:
        shutil.rmtree(extracted, ignore_errors=True)


# ---------------------------------------------------------------------------


def configure(build_dir, *options):
    args = ["cmake", "-S", ARGS.source, "-B", build_dir, "-G", "Ninja",
            "-DCMAKE_BUILD_TYPE=Release", *options]
    if shutil.which("ccache"):
        args.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    r = run(args)
    if r.returncode != 0:
        fail(f"configure {' '.join(options)} failed:\n{r.stdout}{r.stderr}")
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        return f.read()


def check_client_only_build():
    work = scratch("client-only")
    try:
        # The client alone: neither the tests' libraries nor the emulator's.
        client = os.path.join(work, "client")
        cache = configure(client, "-DBUILD_TESTING=OFF", "-DSKYVANE_BUILD_EMULATOR=OFF")
        for pattern in (r"^GTest_DIR", r"^GTEST_", r"^HTTPLIB_", r"^OPENSSL_", r"^OpenSSL"):
            entry = re.search(pattern + r".*$", cache, re.M)
            if entry:
                fail(f"the client-only build looked for a library it must not need: "
                     f"{entry.group(0)}")
        r = run(["cmake", "--build", client, "--parallel", "2"], timeout=1800)
        if r.returncode != 0:
            fail(f"the client-only build failed:\n{r.stdout[-4000:]}{r.stderr[-4000:]}")
        r = run([os.path.join(client, "skyvane"), "version"],
                env=dict(os.environ, HOME=work), stdin=subprocess.DEVNULL)
        if r.stdout != ARGS.version + "\n":
            fail(f"client-only skyvane version: {r.stdout!r}")
        for target in ("skyvane_tests", "skyvane-emulator"):
            if os.path.exists(os.path.join(client, target)):
                fail(f"the client-only build made {target}")

        # With the emulator: cpp-httplib (its server) and OpenSSL, still no
        # GoogleTest.
        both = os.path.join(work, "both")
        cache = configure(both, "-DBUILD_TESTING=OFF")
        if re.search(r"^GTest_DIR|^GTEST_", cache, re.M):
            fail("a build with the tests off looked for GoogleTest")
        if not re.search(r"^HTTPLIB_", cache, re.M):
            fail("the emulator's build did not look for cpp-httplib")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def source_copy(dest, mtime):
    """The source's files (tracked and new, as git lists them) copied to
    dest, every one dated mtime, and committed there at the time of the
    source's own last commit: the same commit, in another place."""
    listed = run(["git", "-C", ARGS.source, "ls-files", "-z", "--cached", "--others",
                  "--exclude-standard"])
    if listed.returncode != 0:
        fail(f"git ls-files in {ARGS.source}: {listed.stderr}")
    for rel in sorted(set(listed.stdout.split("\0")) - {""}):
        src = os.path.join(ARGS.source, rel)
        if not os.path.isfile(src):
            continue  # deleted but not yet committed
        os.makedirs(os.path.dirname(os.path.join(dest, rel)), exist_ok=True)
        shutil.copy(src, os.path.join(dest, rel))
        os.utime(os.path.join(dest, rel), (mtime, mtime))
    when = run(["git", "-C", ARGS.source, "log", "-1", "--format=%ct"]).stdout.strip()
    env = dict(os.environ, GIT_AUTHOR_DATE=f"@{when} +0000", GIT_COMMITTER_DATE=f"@{when} +0000")
    git = ["git", "-C", dest, "-c", "user.name=builder", "-c", "user.email=builder@example.test"]
    for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "build"]):
        r = run(git + args, env=env)
        if r.returncode != 0:
            fail(f"git {args[0]} in {dest}: {r.stderr}")


def check_reproducible():
    """Two builds of one commit, in different directories, at different
    times, under different umasks, time zones and locales, make the same
    bytes."""
    work = scratch("reproducible")
    try:
        setups = [
            ("one", 0o022, "UTC", "C", time.time()),
            ("second-build-elsewhere", 0o077, "Pacific/Auckland", "C.UTF-8",
             time.time() - 86400 * 400),
        ]
        sums = []
        for name, umask, tz, locale, mtime in setups:
            started = time.monotonic()
            source = os.path.join(work, name, "source")
            build = os.path.join(work, name, "build")
            source_copy(source, mtime)
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith("LC_") and k not in ("SOURCE_DATE_EPOCH", "LANG")}
            env.update(TZ=tz, LC_ALL=locale, LANG=locale)
            old = os.umask(umask)
            try:
                r = run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                         "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"], env=env)
                if r.returncode != 0:
                    fail(f"configure {name}: {r.stdout}{r.stderr}")
                r = run(["cmake", "--build", build, "--parallel", str(min(4, os.cpu_count())),
                         "--target", "skyvane", "skyvane-emulator", "docs"],
                        env=env, timeout=1800)
                if r.returncode != 0:
                    fail(f"build {name}: {r.stdout[-4000:]}{r.stderr[-4000:]}")
                dist = os.path.join(work, name, "dist")
                make_packages(build, dist, env=env)
            finally:
                os.umask(old)
            with open(os.path.join(dist, "SHA256SUMS")) as f:
                sums.append(f.read())
            # The build's own directories are nowhere in the programs.
            for program in ("skyvane", "skyvane-emulator"):
                with open(os.path.join(build, program), "rb") as f:
                    data = f.read()
                for d in (source, build, work):
                    if d.encode() in data:
                        fail(f"{program} of build {name} holds its path {d}")
            print(f"build {name} (umask {umask:03o}, TZ={tz}, LC_ALL={locale}): "
                  f"{time.monotonic() - started:.0f} s\n{sums[-1]}", end="")
            time.sleep(2)  # another wall clock for the second
        if sums[0] != sums[1]:
            one, two = (os.path.join(work, n, "dist") for n, *_ in setups)
            diffs = []
            for f in sorted(os.listdir(one)):
                r = run(["cmp", os.path.join(one, f), os.path.join(two, f)])
                if r.returncode != 0:
                    diffs.append(f"{f}: {r.stdout.strip()}")
            fail("the two builds differ:\n" + "\n".join(diffs) +
                 f"\n{sums[0]}\nand\n{sums[1]}")
        if len(sums[0].splitlines()) != 3:
            fail(f"SHA256SUMS lists not three files:\n{sums[0]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


# ---------------------------------------------------------------------------


class Skip(Exception):
    pass


def gpg(home, *args, **kw):
    """gpg in a GnuPG home of the test's own, never the user's."""
    return run(["gpg", "--batch", "--no-tty", *args], env=dict(os.environ, GNUPGHOME=home), **kw)


def make_signing_key(work, name, passphrase=""):
    """A throwaway signing key (without a passphrase unless one is given),
    exported as a release job's secret store holds it: NAME.asc, an armoured
    secret key file, and NAME.pub.asc, its public half alone. The GnuPG home
    that made them is removed. Returns the two files and the fingerprint."""
    home = os.path.join(work, f"keygen-{name}")
    os.mkdir(home, 0o700)
    loopback = ["--pinentry-mode", "loopback", "--passphrase", passphrase]
    try:
        r = gpg(home, *loopback, "--quick-gen-key",
                f"skyvane test archive <{name}@skyvane.test>", "ed25519", "sign", "never")
        if r.returncode != 0:
            fail(f"gpg --quick-gen-key failed:\n{r.stderr}")
        fpr = re.search(r"^fpr:+([0-9A-F]{40}):", gpg(home, "--with-colons", "--list-secret-keys")
                        .stdout, re.M).group(1)
        files = []
        for suffix, what in ((".asc", "--export-secret-keys"), (".pub.asc", "--export")):
            r = gpg(home, *loopback, "--armor", what, fpr)
            if r.returncode != 0 or "-----BEGIN PGP" not in r.stdout:
                fail(f"gpg {what} failed:\n{r.stderr}")
            files.append(os.path.join(work, name + suffix))
            fd = os.open(files[-1], os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(r.stdout)
        return files[0], files[1], fpr
    finally:
        run(["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=home))
        shutil.rmtree(home, ignore_errors=True)


def armour_body(text):
    """The base64 lines of an ASCII-armoured block (no headers, no checksum)."""
    lines = text.strip().split("\n")
    body = lines[lines.index("") + 1:-1]
    return [line for line in body if not line.startswith("=")]


def make_apt_repo(build, key):
    """`make apt-repo` on the packages in BUILD/dist, with the key file KEY
    (None: the variable unset)."""
    env = dict(os.environ)
    env.pop("SKYVANE_REPO_SIGNING_KEY", None)
    if key is not None:
        env["SKYVANE_REPO_SIGNING_KEY"] = key
    return run(["make", "--no-print-directory", "-C", ARGS.source, "apt-repo", f"BUILD={build}"],
               env=env)


def repack(deb, out, edit):
    """DEB again as OUT, with its control file passed through EDIT."""
    unpacked = tempfile.mkdtemp(prefix="skyvane-repack-", dir=os.path.dirname(out))
    try:
        r = run(["dpkg-deb", "-R", deb, unpacked])
        if r.returncode != 0:
            fail(f"dpkg-deb -R {deb} failed:\n{r.stderr}")
        control = os.path.join(unpacked, "DEBIAN/control")
        with open(control) as f:
            text = edit(f.read())
        with open(control, "w") as f:
            f.write(text)
        r = run(["dpkg-deb", "--root-owner-group", "-b", unpacked, out])
        if r.returncode != 0:
            fail(f"dpkg-deb -b {out} failed:\n{r.stderr}")
    finally:
        shutil.rmtree(unpacked, ignore_errors=True)


def package_fields(deb, *names):
    r = run(["dpkg-deb", "-f", deb, *names])
    return dict(re.findall(r"^(\S+): (.*)$", r.stdout, re.M))


def index_entries(path):
    """(Package, Version, Architecture, Filename) of each stanza of a Packages file."""
    with open(path) as f:
        stanzas = [dict(re.findall(r"^(\S+): (.*)$", s, re.M)) for s in f.read().split("\n\n")]
    return sorted((s["Package"], s["Version"], s["Architecture"], s["Filename"])
                  for s in stanzas if s)


def installed_version(package):
    """The version of PACKAGE on this machine (installed, or only in part,
    or its configuration files left), or None."""
    r = run(["dpkg-query", "-W", "-f=${Status}\t${Version}\n", package])
    for line in r.stdout.splitlines():
        status, version = line.split("\t")
        if not status.endswith("not-installed"):
            return version
    return None


def bumped(version):
    parts = version.split(".")
    return ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])


def build_bumped_client(work, version):
    """The client's package built from a copy of the source whose project
    version (the one place it is set) is VERSION; returns its .deb."""
    src = os.path.join(work, "source")
    shutil.copytree(ARGS.source, src, symlinks=True,
                    ignore=lambda d, names: [n for n in names if d == ARGS.source and
                                             (n.startswith("build") or n == ".git")])
    cmakelists = os.path.join(src, "CMakeLists.txt")
    with open(cmakelists) as f:
        text = f.read()
    text, n = re.subn(r"^(project\(skyvane VERSION )[0-9.]+", rf"\g<1>{version}", text,
                      flags=re.M)
    if n != 1:
        fail("CMakeLists.txt has no `project(skyvane VERSION ...)` line")
    with open(cmakelists, "w") as f:
        f.write(text)
    build = os.path.join(work, "bumped")
    args = ["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
            "-DBUILD_TESTING=OFF", "-DSKYVANE_BUILD_EMULATOR=OFF"]
    if shutil.which("ccache"):
        args.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
    for step in (args, ["cmake", "--build", build, "--parallel", "2"],
                 [os.path.join(ARGS.source, "packaging/make-packages"), build]):
        r = run(step, timeout=1800)
        if r.returncode != 0:
            fail(f"{' '.join(step[:2])} of version {version} failed:\n"
                 f"{r.stdout[-4000:]}{r.stderr[-4000:]}")
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    deb = os.path.join(build, "dist", f"skyvane_{version}_{arch}.deb")
    if not os.path.exists(deb):
        fail(f"the build of version {version} made {sorted(os.listdir(os.path.dirname(deb)))}")
    return deb


class Apt:
    """apt-get and apt-cache on this machine's own dpkg database, with a
    configuration of their own: the sources, package lists, caches, logs and
    marks live under DIR, so that the machine's apt sources and state stay as
    they are."""

    def __init__(self, directory, sources_line, sudo):
        self.dir = directory
        for d in ("lists/partial", "cache/archives/partial", "state", "log"):
            os.makedirs(os.path.join(directory, d))
        sources = os.path.join(directory, "sources.list")
        with open(sources, "w") as f:
            f.write(sources_line + "\n")
        # Hooks that refresh other programs' caches from the machine's lists.
        conf = os.path.join(directory, "apt.conf")
        with open(conf, "w") as f:
            f.write("#clear APT::Update::Post-Invoke-Success;\n")
        self.options = [
            "-c", conf,
            "-o", f"Dir::Etc::sourcelist={sources}", "-o", "Dir::Etc::sourceparts=-",
            "-o", f"Dir::State={directory}/state",
            "-o", f"Dir::State::Lists={directory}/lists",
            "-o", f"Dir::Cache={directory}/cache",
            "-o", f"Dir::Log={directory}/log",
            "-o", f"DPkg::Options::=--log={directory}/dpkg.log",
            "-o", "DPkg::Lock::Timeout=600", "-o", "Dpkg::Use-Pty=0",
        ]
        self.sudo = sudo
        self.env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")

    def __call__(self, *args, tool="apt-get"):
        line = f"{tool} {' '.join(args)}"
        r = run([*self.sudo, tool, *self.options, *args], env=self.env)
        print(f"$ {line}   (status {r.returncode})\n{r.stdout}{r.stderr}", end="")
        return r


def check_apt_repo():
    sudo = []
    if os.geteuid() != 0:
        if run(["sudo", "-n", "true"]).returncode != 0:
            raise Skip("installs a package on this machine: needs root or sudo without a password")
        sudo = ["sudo", "-n"]
    for package in ("skyvane", "skyvane-emulator"):
        if installed_version(package) is not None:
            fail(f"{package} is installed on this machine already: this check installs and "
                 "removes it for real, and leaves the machine as it found it")
    work = scratch("apt")
    os.chmod(work, 0o755)  # apt's downloads run as the user _apt
    apt = None
    try:
        key, public_key, fpr = make_signing_key(work, "archive")
        protected_key, _, _ = make_signing_key(work, "protected", passphrase="let me in")
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        other = "arm64" if arch != "arm64" else "amd64"
        v, v2 = ARGS.version, bumped(ARGS.version)

        # The packages as `make package` leaves them in BUILD/dist, and the
        # client of the other architecture: the real one when `make
        # package-arm64` has made it, else this one relabelled (the repository
        # reads only control data; it is never installed here).
        build = os.path.join(work, "build")
        dist = os.path.join(build, "dist")
        make_packages(ARGS.build, dist)
        foreign = f"skyvane_{v}_{other}.deb"
        if os.path.exists(os.path.join(ARGS.build, "dist", foreign)):
            shutil.copy(os.path.join(ARGS.build, "dist", foreign), dist)
        else:
            repack(os.path.join(dist, f"skyvane_{v}_{arch}.deb"), os.path.join(dist, foreign),
                   lambda c: c.replace(f"Architecture: {arch}\n", f"Architecture: {other}\n"))
        tree = os.path.join(dist, "apt")

        # Without a usable key: a message naming the variable, and no tree.
        garbage = os.path.join(work, "garbage.asc")
        with open(garbage, "w") as f:
            f.write("-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nbm90IGEga2V5\n"
                    "-----END PGP PRIVATE KEY BLOCK-----\n")
        for given, message in ((None, "SKYVANE_REPO_SIGNING_KEY is not set"),
                               ("", "SKYVANE_REPO_SIGNING_KEY is not set"),
                               (os.path.join(work, "missing.asc"), "cannot read the key file"),
                               (work, "cannot read the key file"),
                               (garbage, "is not an OpenPGP key"),
                               (public_key, "holds no secret key"),
                               (protected_key, "cannot sign (it must have no passphrase)")):
            r = make_apt_repo(build, given)
            if r.returncode == 0 or f"apt-repo: SKYVANE_REPO_SIGNING_KEY" not in r.stderr or \
                    message not in r.stderr:
                fail(f"make apt-repo with the key {given!r}: status {r.returncode}, want a "
                     f"failure saying {message!r}:\n{r.stdout}{r.stderr}")
            if os.path.exists(tree):
                fail(f"make apt-repo with the key {given!r} failed but made {tree}")

        with open(key) as f:
            secret = armour_body(f.read())
        def made_with_key():
            r = make_apt_repo(build, key)
            print(f"$ SKYVANE_REPO_SIGNING_KEY={key} make apt-repo BUILD={build}\n"
                  f"{r.stdout}{r.stderr}", end="")
            if r.returncode != 0:
                fail(f"make apt-repo failed: {r.returncode}")
            for line in secret:
                if line in r.stdout + r.stderr:
                    fail("make apt-repo printed the secret key")
            return r

        made_with_key()
        # The tree: no trace of the secret key; the public key, armoured and
        # not, is the signer's.
        for rel in files_under(tree):
            with open(os.path.join(tree, rel), "rb") as f:
                data = f.read()
            if b"PRIVATE KEY" in data or any(line.encode() in data for line in secret):
                fail(f"{rel} in the tree holds the secret key")
        with open(os.path.join(tree, "skyvane-archive-keyring.asc")) as f:
            armoured = f.read()
        with open(os.path.join(tree, "skyvane-archive-keyring.gpg"), "rb") as f:
            binary = f.read()
        if base64.b64decode("".join(armour_body(armoured))) != binary:
            fail("skyvane-archive-keyring.asc and .gpg are not the same key")
        home = os.path.join(work, "inspect")
        os.mkdir(home, 0o700)
        shown = gpg(home, "--with-colons", "--show-keys",
                    os.path.join(tree, "skyvane-archive-keyring.gpg")).stdout
        run(["gpgconf", "--kill", "all"], env=dict(os.environ, GNUPGHOME=home))
        if f":{fpr}:" not in shown or re.search(r"^(sec|ssb):", shown, re.M):
            fail(f"the keyring is not the signer's public key alone:\n{shown}")
        with open(os.path.join(tree, "dists/stable/Release")) as f:
            release = f.read()
        if not re.search(rf"^Architectures: {' '.join(sorted([arch, other]))}$", release, re.M) \
                or not re.search(r"^Suite: stable$", release, re.M) or \
                not re.search(r"^Components: main$", release, re.M):
            fail(f"Release:\n{release}")
        index = os.path.join(tree, "dists/stable/main/binary-{}/Packages")
        if index_entries(index.format(other)) != [
                ("skyvane", v, other, f"pool/main/s/skyvane/{foreign}")]:
            fail(f"{other} index: {index_entries(index.format(other))}")

        # A published version is never replaced by other bytes; the tree is
        # left as it was.
        rebuilt = os.path.join(dist, "rebuilt.deb")
        repack(os.path.join(dist, f"skyvane_{v}_{arch}.deb"), rebuilt,
               lambda c: c.rstrip("\n") + "\nX-Rebuilt: yes\n")
        r = make_apt_repo(build, key)
        if r.returncode == 0 or "already published with other bytes" not in r.stderr:
            fail(f"make apt-repo replaced a published version: {r.returncode}\n{r.stderr}")
        with open(os.path.join(tree, "dists/stable/Release")) as f:
            if f.read() != release:
                fail("a refused make apt-repo changed the Release file")
        os.remove(rebuilt)

        # The repository served from its directory, as a user adds it.
        keyring = os.path.join(tree, "skyvane-archive-keyring.gpg")
        apt = Apt(os.path.join(work, "apt"),
                  f"deb [signed-by={keyring}] file:{tree} stable main", sudo)
        r = apt("update")
        if r.returncode != 0 or re.search(r"^(W|E):", r.stdout + r.stderr, re.M):
            fail("apt-get update of the repository did not pass cleanly")
        names = ["skyvane"]
        if other in run(["dpkg", "--print-foreign-architectures"]).stdout.split():
            names.append(f"skyvane:{other}")  # its index is fetched too
        for name in names:
            r = apt("policy", name, tool="apt-cache")
            if not re.search(rf"Candidate: {re.escape(v)}$", r.stdout, re.M) or \
                    f"file:{tree} stable/main" not in r.stdout:
                fail(f"apt-cache policy {name}: not the repository's version")

        # A tampered Release fails apt's signature check.
        forged = os.path.join(work, "forged")
        shutil.copytree(os.path.join(tree, "dists"), os.path.join(forged, "dists"))
        inrelease = os.path.join(forged, "dists/stable/InRelease")
        with open(inrelease) as f:
            text = f.read()
        with open(inrelease, "w") as f:
            f.write(text.replace("Label: skyvane", "Label: skyvanf"))
        os.remove(os.path.join(forged, "dists/stable/Release.gpg"))
        r = Apt(os.path.join(work, "apt-forged"),
                f"deb [signed-by={keyring}] file:{forged} stable main", sudo)("update")
        if r.returncode == 0 or "BADSIG" not in r.stdout + r.stderr:
            fail("apt-get update took a Release whose signature does not match")

        r = apt("install", "-y", "skyvane")
        if r.returncode != 0 or installed_version("skyvane") != v:
            fail(f"apt-get install skyvane: installed {installed_version('skyvane')}")
        user_env = dict(os.environ, HOME=work, PATH="/usr/bin:/bin")
        r = run(["skyvane", "version"], env=user_env, stdin=subprocess.DEVNULL)
        print(f"$ skyvane version\n{r.stdout}", end="")
        if r.returncode != 0 or r.stdout != v + "\n" or shutil.which("skyvane", path="/usr/bin") \
                is None:
            fail(f"skyvane version after the install: {r.returncode} {r.stdout!r}")

        # A newer release, built with the version bumped, added to the tree.
        deb2 = build_bumped_client(work, v2)
        f2 = package_fields(deb2, "Package", "Version", "Architecture")
        if f2 != {"Package": "skyvane", "Version": v2, "Architecture": arch}:
            fail(f"the bumped package's control: {f2}")
        shutil.copy(deb2, dist)
        made_with_key()
        want = sorted([("skyvane", v, arch, f"pool/main/s/skyvane/skyvane_{v}_{arch}.deb"),
                       ("skyvane", v2, arch, f"pool/main/s/skyvane/skyvane_{v2}_{arch}.deb"),
                       ("skyvane-emulator", v, arch,
                        f"pool/main/s/skyvane-emulator/skyvane-emulator_{v}_{arch}.deb")])
        if index_entries(index.format(arch)) != want:
            fail(f"{arch} index after adding {v2}: {index_entries(index.format(arch))}")
        r = apt("update")
        if r.returncode != 0 or re.search(r"^(W|E):", r.stdout + r.stderr, re.M):
            fail("apt-get update after adding the new version did not pass cleanly")
        r = apt("install", "-y", "--only-upgrade", "skyvane")
        if r.returncode != 0 or installed_version("skyvane") != v2:
            fail(f"apt-get install --only-upgrade skyvane: installed "
                 f"{installed_version('skyvane')}")
        r = run(["skyvane", "version"], env=user_env, stdin=subprocess.DEVNULL)
        print(f"$ skyvane version\n{r.stdout}", end="")
        if r.returncode != 0 or r.stdout != v2 + "\n":
            fail(f"skyvane version after the upgrade: {r.returncode} {r.stdout!r}")

        r = apt("remove", "-y", "skyvane")
        if r.returncode != 0 or installed_version("skyvane") is not None or \
                os.path.exists("/usr/bin/skyvane") or os.path.exists("/usr/share/doc/skyvane"):
            fail("apt-get remove skyvane left it installed")
    finally:
        if apt is not None and installed_version("skyvane") is not None:
            apt("purge", "-y", "skyvane")
        # The tree and the apt state are the test's; a root-owned leftover
        # of apt's (lists/partial) goes with them.
        if sudo:
            run([*sudo, "rm", "-rf", work])
        shutil.rmtree(work, ignore_errors=True)


CHECKS = {
    "install": check_install,
    "man": check_man,
    "completion": check_completion,
    "package": check_package,
    "client-only-build": check_client_only_build,
    "reproducible": check_reproducible,
    "apt-repo": check_apt_repo,
}


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=sorted(CHECKS))
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    ARGS = parser.parse_args()
    try:
        CHECKS[ARGS.check]()
    except AssertionError as e:
        print(f"FAIL {ARGS.check}: {e}", file=sys.stderr)
        return 1
    except Skip as e:
        print(f"skipped {ARGS.check}: {e}")
        return SKIPPED
    print(f"ok {ARGS.check}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
