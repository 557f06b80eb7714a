#!/usr/bin/env python3
"""What a user gets from `make install` and `make package`, checked from the
outside: the installed files, the manual pages as man renders them, the
completion scripts as the shells find and use them, the Debian packages
(lintian, an install and a removal in a scratch root) and a build that has
only the client's own libraries.

    packaging_test.py CHECK --build DIR --source DIR --version V

CHECK is one of: install, man, completion, package, client-only-build.
"""

import argparse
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
    native = run(["dpkg", "--print-architecture"]).stdout.strip()
    for alternative_group in depends.split(","):
        ok = False
        for dep in alternative_group.split("|"):
            m = re.match(r"\s*([a-z0-9.+-]+)(?::\w+)?\s*(?:\((\S+)\s+([^)]+)\))?", dep)
            r = run(["dpkg-query", "-W", "-f=${Status}\t${Architecture}\t${Version}\n",
                     m.group(1)])
            versions = [line.split("\t")[2] for line in r.stdout.splitlines()
                        if line.startswith("install ok installed\t") and
                        line.split("\t")[1] in (native, "all")]
            if r.returncode != 0 or not versions:
                continue
            if m.group(2) is None or run(["dpkg", "--compare-versions", versions[0],
                                          m.group(2), m.group(3)]).returncode == 0:
                ok = True
        if not ok:
            fail(f"dependency {alternative_group.strip()} is not installed here")


def check_package():
    dist, root, home = scratch("dist"), scratch("root"), scratch("home")
    try:
        r = run(["cpack", "--config", os.path.join(ARGS.build, "CPackConfig.cmake"), "-B", dist])
        if r.returncode != 0:
            fail(f"cpack failed:\n{r.stdout}{r.stderr}")
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        v = ARGS.version
        client = f"skyvane_{v}_{arch}.deb"
        emulator = f"skyvane-emulator_{v}_{arch}.deb"
        tarball = f"skyvane-{v}-linux-{arch}.tar.gz"
        made = {f for f in os.listdir(dist) if not f.startswith("_")}
        if made != {client, emulator, tarball, "SHA256SUMS"}:
            fail(f"cpack made {sorted(made)}")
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


CHECKS = {
    "install": check_install,
    "man": check_man,
    "completion": check_completion,
    "package": check_package,
    "client-only-build": check_client_only_build,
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
    print(f"ok {ARGS.check}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
