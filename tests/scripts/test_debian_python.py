"""scripts/lib/debian-python.sh: a source package's upstream tarball taken
from a mirror's pool is the one its .dsc names, checked by its SHA-256, and
the kinds of CPython it builds agree with one another."""

from __future__ import annotations

import hashlib
import subprocess
from pathlib import Path

LIB = Path(__file__).resolve().parents[2] / "scripts" / "lib"


def bash(script: str, cache: Path) -> subprocess.CompletedProcess:
    return subprocess.run(["bash", "-c", f"set -euo pipefail\nROWMERGE_CACHE={cache}\n. {LIB}/common.sh\n{script}"],
                          capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})


def mirror(base: Path, tarball: bytes, listed: bytes | None = None) -> Path:
    """A pool holding python3.14 3.14.7-1: its .dsc (whose SHA-256 is that of
    `listed`, by default the tarball's own) and the tarball."""
    pool = base / "mirror" / "pool" / "main" / "p" / "python3.14"
    pool.mkdir(parents=True)
    (pool / "python3.14_3.14.7.orig.tar.xz").write_bytes(tarball)
    digest = hashlib.sha256(tarball if listed is None else listed).hexdigest()
    (pool / "python3.14_3.14.7-1.dsc").write_text(
        "Format: 3.0 (quilt)\nSource: python3.14\nVersion: 3.14.7-1\n"
        "Checksums-Sha1:\n 0000000000000000000000000000000000000000 5 python3.14_3.14.7.orig.tar.xz\n"
        f"Checksums-Sha256:\n {digest} {len(tarball)} python3.14_3.14.7.orig.tar.xz\n"
        f" {'0' * 64} 12 python3.14_3.14.7-1.debian.tar.xz\n"
        "Files:\n 00000000000000000000000000000000 5 python3.14_3.14.7.orig.tar.xz\n")
    return base / "mirror"


def test_the_pools_tarball_is_taken_only_when_its_checksum_matches(tmp_path):
    good = mirror(tmp_path / "good", b"upstream sources")
    out = tmp_path / "out"
    out.mkdir()
    proc = bash(f'pool_tarball "file://{good}" python3.14 3.14.7-1 "{out}"', tmp_path / "cache")
    assert proc.returncode == 0, proc.stderr
    assert (out / "python3.14_3.14.7.orig.tar.xz").read_bytes() == b"upstream sources"

    bad = mirror(tmp_path / "bad", b"upstream sources", listed=b"other sources")
    out = tmp_path / "out-bad"
    out.mkdir()
    proc = bash(f'pool_tarball "file://{bad}" python3.14 3.14.7-1 "{out}"', tmp_path / "cache")
    assert proc.returncode != 0
    assert "does not match python3.14_3.14.7-1.dsc" in proc.stderr

    proc = bash(f'pool_tarball "file://{good}" python3.14 3.14.8-1 "{out}"', tmp_path / "cache")
    assert proc.returncode != 0 and "is not there" in proc.stderr


def test_every_kind_is_described_whole_and_free_threaded_only_by_its_name(tmp_path):
    proc = bash('''
for kind in "${DEBIAN_PYTHON_KINDS[@]}"; do
  printf '%s|%s|%s|%s|%s|%s\\n' "$kind" "${DEBIAN_PYTHON_SUITE[$kind]}" "${DEBIAN_PYTHON_PACKAGE[$kind]}" \\
    "${DEBIAN_PYTHON_VERSION[$kind]}" "${DEBIAN_PYTHON_REVISION[$kind]}" "${DEBIAN_PYTHON_CONFIGURE[$kind]}"
done''', tmp_path / "cache")
    assert proc.returncode == 0, proc.stderr
    kinds = [line.split("|") for line in proc.stdout.splitlines()]
    assert {k[0] for k in kinds} == {"3.13", "3.14", "3.14t"}
    for kind, suite, package, version, revision, configure in kinds:
        minor = kind.rstrip("t")
        assert suite and package == f"python{minor}", kind
        assert version.startswith(minor + ".") and revision.startswith(version + "-"), kind
        assert ("--disable-gil" in configure) == kind.endswith("t"), kind


def test_an_unknown_kind_stops_with_the_known_ones(tmp_path):
    proc = bash("setup_debian_python 3.12", tmp_path / "cache")
    assert proc.returncode != 0
    assert "no CPython kind '3.12' (known: 3.13 3.14 3.14t)" in proc.stderr
