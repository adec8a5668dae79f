"""scripts/lib/common.sh and what it loads: the version and the cache root
read in one place, GoogleTest entries shared by every checkout, and the
check of a new thread's default stack."""

from __future__ import annotations

import ast
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def bash(script: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    return subprocess.run(["bash", "-c", "set -euo pipefail\n" + script], capture_output=True, text=True,
                          timeout=120, env={"PATH": os.environ["PATH"], "HOME": "/home/someone", **(env or {})})


def checkout(base: Path, version_line: str) -> Path:
    """A checkout of the scripts with a package of its own."""
    shutil.copytree(ROOT / "scripts" / "lib", base / "scripts" / "lib")
    (base / "python" / "rowmerge").mkdir(parents=True)
    (base / "python" / "rowmerge" / "__init__.py").write_text(f'"""The package."""\n\n{version_line}\n')
    return base


def test_the_version_is_the_packages_own():
    tree = ast.parse((ROOT / "python" / "rowmerge" / "__init__.py").read_text())
    version = next(node.value.value for node in tree.body if isinstance(node, ast.Assign)
                   and [t.id for t in node.targets] == ["__version__"])
    proc = bash(f'. {ROOT}/scripts/lib/common.sh; echo "$VERSION"')
    assert proc.stdout.strip() == version, proc.stderr


def test_a_package_without_a_version_line_stops_every_script(tmp_path):
    fake = checkout(tmp_path, '__version__ = "7.0.1"  # the one place')
    assert bash(f'. {fake}/scripts/lib/common.sh; echo "$VERSION $ROOT"').stdout.split() == ["7.0.1", str(fake)]
    (fake / "python" / "rowmerge" / "__init__.py").write_text("from ._version import __version__\n")
    proc = bash(f". {fake}/scripts/lib/common.sh; echo reached")
    assert proc.returncode != 0 and "reached" not in proc.stdout
    assert "no __version__ line" in proc.stderr


@pytest.mark.parametrize(("env", "expected"), [
    ({}, "/home/someone/.cache/rowmerge"),
    ({"XDG_CACHE_HOME": "/var/xdg"}, "/var/xdg/rowmerge"),
    ({"XDG_CACHE_HOME": "/var/xdg", "ROWMERGE_CACHE": "/srv/cache"}, "/srv/cache"),
])
def test_every_download_and_build_goes_under_one_cache_root(env, expected):
    proc = bash(f'. {ROOT}/scripts/lib/common.sh; echo "$CACHE $APT_ROOT $TARGET_DEBS $ZIG_CACHE"; '
                'target_arch arm64; echo "$APT_ROOT $TARGET_DEBS $TRIPLET $QEMU_NAME ${TARGET_APT_OPTS[*]}"', env)
    armhf, arm64 = proc.stdout.splitlines()
    assert armhf.split() == [expected, f"{expected}/apt-armhf", f"{expected}/debs-armhf",
                             f"{expected}/zig-cache"], proc.stderr
    # Each architecture keeps its own lists and .debs, and apt resolves for it alone.
    assert arm64.split()[:4] == [f"{expected}/apt-arm64", f"{expected}/debs-arm64", "aarch64-linux-gnu",
                                 "qemu-aarch64"]
    assert "APT::Architectures::=arm64" in arm64 and "armhf" not in arm64


def test_an_unknown_target_architecture_stops_the_script():
    proc = bash(f". {ROOT}/scripts/lib/common.sh; target_arch riscv64; echo reached")
    assert proc.returncode != 0 and "reached" not in proc.stdout
    assert "unknown target architecture 'riscv64'" in proc.stderr


# GoogleTest's build replaced by one that counts its runs; CMake by a
# stand-in that only knows its version.
GTEST = """
. "$CHECKOUT/scripts/lib/common.sh"
CMAKE=$FAKE_CMAKE
_build_googletest() {
  echo "$GTEST_KIND ${GTEST_CMAKE_ARGS[*]}" >>"$ROWMERGE_CACHE/runs"
}
cross_googletest armhf "$CHECKOUT/cmake/toolchain.cmake" -DROWMERGE_TARGET_SYSROOT=/cache/sysroot-1
echo "$GTEST_PREFIX"
"""


def test_googletest_is_built_once_for_every_checkout_and_again_for_a_new_toolchain(tmp_path):
    cache = tmp_path / "cache"
    fake_cmake = tmp_path / "cmake"
    fake_cmake.write_text("#!/bin/sh\necho 'cmake version 3.99.1'\n")
    fake_cmake.chmod(0o755)
    checkouts = [checkout(tmp_path / name, '__version__ = "1.0"') for name in ("one", "two")]
    for fake in checkouts:
        (fake / "cmake").mkdir()
        (fake / "cmake" / "toolchain.cmake").write_text(
            'set(CMAKE_SYSTEM_NAME Linux)\ninclude("${CMAKE_CURRENT_LIST_DIR}/shared.cmake")\n')
        (fake / "cmake" / "shared.cmake").write_text("set(CMAKE_C_COMPILER cc)\n")

    def ensure(fake: Path) -> str:
        proc = bash(GTEST, {"CHECKOUT": str(fake), "ROWMERGE_CACHE": str(cache), "FAKE_CMAKE": str(fake_cmake)})
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.strip()

    first, second = ensure(checkouts[0]), ensure(checkouts[1])
    assert first == second and Path(first).parent == cache and Path(first).name.startswith("googletest-armhf-")
    runs = (cache / "runs").read_text().splitlines()
    assert runs == [f"armhf -DCMAKE_TOOLCHAIN_FILE={checkouts[0]}/cmake/toolchain.cmake "
                    "-DROWMERGE_TARGET_SYSROOT=/cache/sysroot-1"]
    # A change in a file the toolchain file includes is a new toolchain too.
    (checkouts[1] / "cmake" / "shared.cmake").write_text("set(CMAKE_C_COMPILER gcc)\n")
    second = ensure(checkouts[1])
    assert second != first
    assert len((cache / "runs").read_text().splitlines()) == 2


@pytest.mark.skipif(shutil.which("cc") is None, reason="needs the host's C compiler")
@pytest.mark.parametrize("stack_kib", [2048, 8192])
def test_the_stack_check_measures_a_new_threads_stack_and_refuses_more_than_128_kib(tmp_path, stack_kib):
    # On the host, glibc gives new threads the soft stack limit: what the
    # probe reports must follow it, and the check refuse it.
    proc = bash(f'ulimit -S -s {stack_kib}; . {ROOT}/scripts/lib/common.sh\n'
                f'check_thread_stack host "{tmp_path}/probe" env cc\necho reached')
    assert proc.returncode != 0 and "reached" not in proc.stdout
    assert f"host: new threads get {stack_kib * 1024} bytes of stack, not 128 KiB" in proc.stderr


@pytest.mark.parametrize(("arch", "qemu", "cpu"), [("armhf", "qemu-arm", "cortex-a7"),
                                                   ("arm64", "qemu-aarch64", "cortex-a53")])
def test_the_target_python_runs_the_sysroots_interpreter_on_the_architectures_oldest_core(tmp_path, arch, qemu, cpu):
    # A stand-in for qemu-user that reports how it was called.
    bin_dir = tmp_path / "host-bin"
    bin_dir.mkdir()
    (bin_dir / f"{qemu}-static").write_text('#!/bin/sh\necho "$QEMU_CPU $*"\n')
    (bin_dir / f"{qemu}-static").chmod(0o755)
    tree, final = tmp_path / "entry.tmp", tmp_path / "entry"
    env = {"PATH": f"{bin_dir}:{os.environ['PATH']}"}
    proc = bash(f'. {ROOT}/scripts/lib/common.sh; target_arch {arch}; write_target_wrappers {tree} {final}', env)
    assert proc.returncode == 0, proc.stderr
    tree.rename(final)
    ran = subprocess.run([final / "bin" / "python3", "-c", "pass"], capture_output=True, text=True, timeout=60,
                         env=env)
    assert ran.stdout.split() == [cpu, "-L", f"{final}/sysroot", f"{final}/sysroot/usr/bin/python3.11", "-c", "pass"]
    # QEMU_CPU chooses another core.
    ran = subprocess.run([final / "bin" / qemu, "/bin/true"], capture_output=True, text=True, timeout=60,
                         env=dict(env, QEMU_CPU="max"))
    assert ran.stdout.split()[0] == "max"


def test_the_arm_check_refuses_an_architecture_it_does_not_know():
    proc = subprocess.run([ROOT / "scripts" / "check-arm", "riscv64"], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 2 and "usage:" in proc.stderr
