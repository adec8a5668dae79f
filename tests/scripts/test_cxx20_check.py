"""The configuration stops a compiler without C++20 before building anything,
saying what is needed; a C++20 compiler passes the same check."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CMAKE = shutil.which("cmake", path=str(Path(sys.executable).parent)) or shutil.which("cmake")

pytestmark = pytest.mark.skipif(CMAKE is None or shutil.which("g++") is None, reason="needs CMake and g++")

# g++ as an older compiler would be: whatever -std it is given, C++17.
CXX17_ONLY = """#!/bin/sh
for arg do
  shift
  case $arg in -std=*) ;; *) set -- "$@" "$arg" ;; esac
done
exec g++ -std=c++17 "$@"
"""


def configure(build: Path, cxx: str) -> subprocess.CompletedProcess:
    # The core alone: no Python, no GoogleTest, nothing but the compiler's checks.
    env = {k: v for k, v in os.environ.items() if k not in ("CXXFLAGS", "CMAKE_GENERATOR")}
    env["CXX"] = cxx
    return subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(build), "-DROWMERGE_BUILD_MODULE=OFF",
                           "-DROWMERGE_BUILD_TESTS=OFF"], capture_output=True, text=True, env=env, timeout=240)


def test_a_compiler_without_cxx20_is_refused_at_configure_time(tmp_path):
    old = tmp_path / "g++-17"
    old.write_text(CXX17_ONLY)
    old.chmod(0o755)
    proc = configure(tmp_path / "old", str(old))
    assert proc.returncode != 0
    message = " ".join(proc.stderr.split())
    assert f"rowmerge needs a C++20 compiler: {old}" in message, proc.stderr
    assert "CXX=" in message
    # Refused by the check, not by the first source file that fails.
    assert not (tmp_path / "old" / "build.ninja").exists() and not (tmp_path / "old" / "Makefile").exists()

    proc = configure(tmp_path / "new", "g++")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "C++20" not in proc.stderr
