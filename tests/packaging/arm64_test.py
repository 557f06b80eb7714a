#!/usr/bin/env python3
"""The arm64 packages on this (amd64) machine, for real: both are installed
through dpkg's multiarch support with apt, their programs run under qemu-user
(directly when the kernel has an aarch64 handler registered, else through
qemu-aarch64), the demo's whole deployment cycle runs with the installed arm64
client against the installed arm64 emulator, and the packages are removed
again. Needs root (it installs into the machine's own dpkg database) and
`scripts/install-deps arm64`.

    arm64_test.py --dist DIR --source DIR --version V

It refuses to run while a skyvane or skyvane-emulator package of any
architecture is installed: the arm64 ones would replace it.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from packaging_test import fail, run, scratch  # noqa: E402

ARCH = "arm64"
PACKAGES = ("skyvane", "skyvane-emulator")
ELF_MACHINE_AARCH64 = 183
APT = ["apt-get", "-o", "DPkg::Lock::Timeout=600", "-y", "-q"]


def installed(package):
    """The architecture of `package` when it is installed, else None."""
    r = run(["dpkg-query", "-W", "-f=${Status}\t${Architecture}\n", package])
    for line in r.stdout.splitlines():
        status, arch = line.split("\t")
        if status == "install ok installed":
            return arch
    return None


def elf_machine(path):
    with open(path, "rb") as f:
        head = f.read(20)
    if head[:4] != b"\x7fELF":
        fail(f"{path} is not an ELF file")
    return int.from_bytes(head[18:20], "little")


def binfmt_registered():
    try:
        with open("/proc/sys/fs/binfmt_misc/qemu-aarch64") as f:
            return f.readline().strip() == "enabled"
    except OSError:
        return False


def launchers(directory, qemu):
    """DIR/skyvane and DIR/skyvane-emulator that run the installed arm64
    programs: the programs themselves when the kernel runs arm64 programs,
    else scripts that run them through qemu-aarch64."""
    os.makedirs(directory)
    for program in PACKAGES:
        path = os.path.join(directory, program)
        if binfmt_registered():
            os.symlink(f"/usr/bin/{program}", path)
        else:
            with open(path, "w") as f:
                f.write(f'#!/bin/sh\nexec {qemu} /usr/bin/{program} "$@"\n')
            os.chmod(path, 0o755)
    return directory


def check(args, work):
    # apt takes a file for a package when its name is a path (absolute here).
    debs = [os.path.abspath(os.path.join(args.dist, f"{p}_{args.version}_{ARCH}.deb"))
            for p in PACKAGES]
    for deb in debs:
        if not os.path.isfile(deb):
            fail(f"{deb} is missing (make package-arm64)")
    # lintian: no errors, as for the amd64 packages.
    r = run(["lintian", "--fail-on", "error", "--display-level", ">=warning", *debs])
    print(f"lintian (status {r.returncode}):\n{r.stdout}", end="")
    if r.returncode != 0:
        fail(f"lintian reports errors:\n{r.stdout}{r.stderr}")
    r = run(APT + ["install", "--no-install-recommends", *debs], timeout=1200)
    print(r.stdout, end="")
    if r.returncode != 0:
        fail(f"apt-get install of the arm64 packages failed:\n{r.stdout}{r.stderr}")
    for p in PACKAGES:
        if installed(p) != ARCH:
            fail(f"{p} is not installed as {ARCH}: {installed(p)}")
        if elf_machine(f"/usr/bin/{p}") != ELF_MACHINE_AARCH64:
            fail(f"/usr/bin/{p} is not an aarch64 program")
    for path in ("/usr/share/man/man1/skyvane.1.gz",
                 "/usr/share/bash-completion/completions/skyvane",
                 "/usr/share/man/man1/skyvane-emulator.1.gz"):
        if not os.path.isfile(path):
            fail(f"{path} was not installed")
    # libcurl is loaded at run time: its arm64 package must have come with
    # the client's (its Depends).
    r = run(["dpkg-query", "-W", "-f=${Status}", f"libcurl4:{ARCH}"])
    if r.stdout != "install ok installed":
        fail(f"libcurl4:{ARCH} is not installed with the client: {r.stdout!r}")

    bin_dir = launchers(os.path.join(work, "bin"), args.qemu)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home)
    r = run([os.path.join(bin_dir, "skyvane"), "version"], env=env, stdin=subprocess.DEVNULL)
    if r.returncode != 0 or r.stdout != args.version + "\n":
        fail(f"arm64 skyvane version: {r.returncode} {r.stdout!r} {r.stderr!r}")

    # The client loads the arm64 libcurl when its first request needs it, and
    # a library there that is not libcurl fails the request with the loader's
    # reason (arm64's own zlib, standing in for a broken libcurl).
    lib = os.path.join(work, "lib")
    os.makedirs(lib)
    shutil.copy("/usr/lib/aarch64-linux-gnu/libz.so.1", os.path.join(lib, "libcurl.so.4"))
    r = run([os.path.join(bin_dir, "skyvane"), "status", "--task-id", "t1"],
            env=dict(env, LD_LIBRARY_PATH=lib, SKYVANE_API_KEY="k",
                     SKYVANE_API_ENDPOINT="http://127.0.0.1:9"), input="")
    want = f"load libcurl: {lib}/libcurl.so.4: "
    if r.returncode != 1 or want not in r.stderr or "curl_global_init" not in r.stderr:
        fail(f"arm64 skyvane with a broken libcurl: status {r.returncode}\n{r.stderr}")

    # The demo's deployment cycle, with the installed arm64 programs.
    r = run([os.path.join(args.source, "scripts/demo"), bin_dir], env=env, timeout=1200)
    print(r.stdout, end="")
    if r.returncode != 0:
        fail(f"the demo with the arm64 programs failed (status {r.returncode}):\n{r.stderr}")
    for wanted in ("Hello from Skyvane", "Service URL: ", "Image URL: "):
        if wanted not in r.stdout:
            fail(f"the demo's output lacks {wanted!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dist", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--qemu", default="qemu-aarch64")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("FAIL arm64-install: needs root (it installs the packages for real)",
              file=sys.stderr)
        return 1
    for p in PACKAGES:
        arch = installed(p)
        if arch is not None:
            print(f"FAIL arm64-install: {p} ({arch}) is installed here; installing the "
                  f"arm64 package would replace it (remove it first)", file=sys.stderr)
            return 1
    work = scratch("arm64")
    os.chmod(work, 0o711)  # the emulator's PostgreSQL user passes through it
    try:
        check(args, work)
    except AssertionError as e:
        print(f"FAIL arm64-install: {e}", file=sys.stderr)
        return 1
    finally:
        # Only what this test installed; the libraries they brought stay,
        # others may need them.
        present = [p for p in PACKAGES if installed(p) == ARCH]
        if present:
            r = run(APT + ["purge", *[f"{p}:{ARCH}" for p in present]], timeout=1200)
            if r.returncode != 0:
                print(f"apt-get purge failed:\n{r.stdout}{r.stderr}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
        for p in PACKAGES:
            if installed(p) is not None:
                print(f"FAIL arm64-install: {p} is still installed", file=sys.stderr)
                return 1
    print("ok arm64-install")
    return 0


if __name__ == "__main__":
    sys.exit(main())
