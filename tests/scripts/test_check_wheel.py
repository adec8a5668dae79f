"""scripts/lib/check_wheel.py on wheels made here, sound and broken."""

from __future__ import annotations

import base64
import hashlib
import shutil
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts" / "lib"))
from check_wheel import check_wheel  # noqa: E402

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# Any version: the checks hold a wheel to its own name and metadata, not to
# the checkout's version.
VERSION = "3.1.4"
DIST_INFO = f"rowmerge-{VERSION}.dist-info"


@pytest.fixture(scope="module")
def host_extension(tmp_path_factory) -> bytes:
    """A shared object built here with the host's C compiler: a real ELF
    object for this machine, linked against its glibc."""
    directory = tmp_path_factory.mktemp("elf")
    (directory / "module.c").write_text(
        '#include <stdio.h>\nint PyInit__native(void) { return printf("%d\\n", 1); }\n')
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(directory / "module.so"), str(directory / "module.c")],
                   check=True)
    return (directory / "module.so").read_bytes()


def digest(data: bytes) -> str:
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


@pytest.fixture
def package(tmp_path) -> Path:
    root = tmp_path / "src" / "rowmerge"
    root.mkdir(parents=True)
    (root / "__init__.py").write_text(f"__version__ = '{VERSION}'\n")
    (root / "cli.py").write_text("def main():\n    return 0\n")
    (root / "__pycache__").mkdir()
    (root / "__pycache__" / "cli.cpython-311.pyc").write_bytes(b"left over by a test run")
    return root


def make_wheel(directory: Path, files: dict[str, bytes], *, platform="linux_x86_64",
               record_tamper: str | None = None, tag: str | list[str] | None = None) -> Path:
    tags = [tag] if isinstance(tag, str) else tag or [f"cp311-cp311-{p}" for p in platform.split(".")]
    files = dict(files)
    files[f"{DIST_INFO}/METADATA"] = (f"Metadata-Version: 2.1\nName: rowmerge\nVersion: {VERSION}\n"
                                      "License: MIT\nRequires-Dist: numpy>=1.15\n").encode()
    files[f"{DIST_INFO}/WHEEL"] = ("Wheel-Version: 1.0\nRoot-Is-Purelib: false\n"
                                   + "".join(f"Tag: {t}\n" for t in tags)).encode()
    files[f"{DIST_INFO}/entry_points.txt"] = b"[console_scripts]\nrowmerge = rowmerge.cli:main\n"
    record = "".join(f"{name},{digest(data)},{len(data)}\n" for name, data in files.items()
                     if name != record_tamper)
    if record_tamper:
        record += f"{record_tamper},{digest(b'something else')},14\n"
    files[f"{DIST_INFO}/RECORD"] = (record + f"{DIST_INFO}/RECORD,,\n").encode()
    path = directory / f"rowmerge-{VERSION}-cp311-cp311-{platform}.whl"
    with zipfile.ZipFile(path, "w") as wheel:
        for name, data in files.items():
            wheel.writestr(name, data)
    return path


@pytest.fixture
def sound_files(package, host_extension) -> dict[str, bytes]:
    return {"rowmerge/__init__.py": (package / "__init__.py").read_bytes(),
            "rowmerge/cli.py": (package / "cli.py").read_bytes(),
            f"rowmerge/_native{SUFFIX}": host_extension}


def test_a_sound_wheel_passes(tmp_path, package, sound_files):
    wheel = make_wheel(tmp_path, sound_files)
    assert check_wheel(wheel, package, SUFFIX, ["/build/machine/checkout"]) == []


def test_strays_missing_files_leaked_paths_and_bad_records_are_each_reported(tmp_path, package, sound_files):
    files = sound_files
    del files["rowmerge/cli.py"]
    files["tests/test_merge.py"] = b"def test(): pass\n"
    files["rowmerge/tables.py"] = b"DEFAULT = '/build/machine/checkout/data'\n"
    wheel = make_wheel(tmp_path, files, record_tamper="rowmerge/__init__.py")
    problems = check_wheel(wheel, package, SUFFIX, ["/build/machine/checkout"])
    assert "rowmerge/cli.py: missing" in problems
    assert "tests/test_merge.py: does not belong in the wheel" in problems
    assert "rowmerge/tables.py: does not belong in the wheel" in problems
    assert "rowmerge/tables.py: holds the build machine's path '/build/machine/checkout'" in problems
    assert "rowmerge/__init__.py: does not match its RECORD line" in problems


def test_metadata_must_agree_with_the_file_name(tmp_path, package, sound_files):
    wheel = make_wheel(tmp_path, sound_files, tag="cp311-cp311-linux_i686")
    assert check_wheel(wheel, package, SUFFIX, []) == [
        "WHEEL tags ['cp311-cp311-linux_i686'] do not match the file name's cp311-cp311-linux_x86_64"]
    # A compressed tag set in the name stands for every tag of it, each listed once.
    both = "manylinux2014_x86_64.manylinux_2_17_x86_64"
    tags = ["cp311-cp311-manylinux_2_17_x86_64", "cp311-cp311-manylinux2014_x86_64"]
    assert check_wheel(make_wheel(tmp_path, sound_files, platform=both, tag=tags), package, SUFFIX, []) == []
    one_missing = make_wheel(tmp_path, sound_files, platform=both, tag=tags[:1])
    assert check_wheel(one_missing, package, SUFFIX, []) == [
        f"WHEEL tags {tags[:1]} do not match the file name's cp311-cp311-{both}"]


def test_the_extension_must_suit_the_platform_and_for_musl_need_libc_alone(tmp_path, package, sound_files):
    files = sound_files
    wrong_arch = make_wheel(tmp_path, files, platform="musllinux_1_2_armv7l")
    problems = check_wheel(wrong_arch, package, SUFFIX, [], musl=True)
    assert f"rowmerge/_native{SUFFIX}: an EM_X86_64 object in a musllinux_1_2_armv7l wheel" in problems
    # The host's module is linked against glibc: versioned symbols and libc.so.6.
    assert f"rowmerge/_native{SUFFIX}: needs versioned symbols, which musl does not define" in problems
    assert any(p.startswith(f"rowmerge/_native{SUFFIX}: needs [") and "libc.so.6" in p for p in problems)
    # The same object is fine in a glibc wheel of its own machine.
    assert check_wheel(make_wheel(tmp_path, files), package, SUFFIX, []) == []


def build_shared(directory: Path, name: str, source: str, compiler: str) -> bytes:
    """A shared object of the host built from `source` with `compiler`."""
    suffix = ".cpp" if compiler.endswith("++") else ".c"
    (directory / f"{name}{suffix}").write_text(source)
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(directory / f"{name}.so"),
                    str(directory / f"{name}{suffix}")], check=True, timeout=120)
    return (directory / f"{name}.so").read_bytes()


@pytest.fixture(scope="module")
def versioned_extensions(tmp_path_factory) -> dict[str, bytes]:
    """Host objects whose newest needs are known: glibc 2.36's arc4random,
    and libstdc++'s GLIBCXX_3.4.29 with nothing newer than glibc 2.2.5."""
    directory = tmp_path_factory.mktemp("versions")
    return {
        "glibc-2.36": build_shared(directory, "random", "#include <stdlib.h>\n"
                                   "unsigned PyInit__native(void) { return arc4random(); }\n", "cc"),
        "glibcxx-3.4.29": build_shared(directory, "cxx", "#include <bits/functexcept.h>\n"
                                       'extern "C" int PyInit__native(int n) {\n'
                                       "  if (n < 0) std::__throw_bad_array_new_length();\n"
                                       "  return n; }\n", "g++"),
    }


@pytest.mark.skipif(shutil.which("g++") is None, reason="needs the host's C++ compiler")
def test_a_manylinux_tag_must_be_met_by_the_symbol_versions_the_extension_needs(
        tmp_path, package, sound_files, versioned_extensions):
    name = f"rowmerge/_native{SUFFIX}"

    def problems(extension: str, platform: str) -> list[str]:
        files = dict(sound_files, **{name: versioned_extensions[extension]})
        return check_wheel(make_wheel(tmp_path, files, platform=platform), package, SUFFIX, [])

    # A C library function of glibc 2.36 is refused under every older tag,
    # a compressed tag set included, and the tag its symbols allow is named.
    assert problems("glibc-2.36", "manylinux_2_17_x86_64.manylinux2014_x86_64") == [
        f"{name}: needs GLIBC_2.36, beyond manylinux_2_17_x86_64; its symbols allow manylinux_2_36",
        f"{name}: needs GLIBC_2.36, beyond manylinux2014_x86_64; its symbols allow manylinux_2_36"]
    assert problems("glibc-2.36", "manylinux_2_35_x86_64") != []
    assert problems("glibc-2.36", "manylinux_2_36_x86_64") == []
    # libstdc++'s versions follow the GCC of the floor's systems: 3.4.29 is
    # GCC 11's, first shipped with glibc 2.34.
    assert problems("glibcxx-3.4.29", "manylinux_2_31_x86_64") == [
        f"{name}: needs GLIBCXX_3.4.29, beyond manylinux_2_31_x86_64; its symbols allow manylinux_2_34"]
    assert problems("glibcxx-3.4.29", "manylinux_2_34_x86_64") == []
    # Tags of other kinds make no promise about glibc.
    assert problems("glibc-2.36", "linux_x86_64") == []


def test_the_lowest_tag_is_printed_for_an_object(tmp_path, host_extension, versioned_extensions):
    script = Path(__file__).resolve().parents[2] / "scripts" / "lib" / "check_wheel.py"
    lowest = {}
    for label, data in {"printf": host_extension, **versioned_extensions}.items():
        (tmp_path / f"{label}.so").write_bytes(data)
        proc = subprocess.run([sys.executable, str(script), "--lowest-manylinux", str(tmp_path / f"{label}.so")],
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr
        lowest[label] = proc.stdout.strip()
    assert lowest == {"printf": "manylinux_2_5", "glibc-2.36": "manylinux_2_36", "glibcxx-3.4.29": "manylinux_2_34"}
