"""The borrow peer: a second extension module that takes NumPy's array
borrows through the registry all extension modules share, for the tests of
the native module's borrows.  Built with the interpreter's own compiler;
scripts/asan-pytest builds it before the sanitizer runtime is loaded."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent

__all__ = ["build_peer", "load_peer"]


def build_peer(directory: Path) -> Path:
    """Compiles borrow_peer.c into an extension module in `directory`."""
    compiler = (sysconfig.get_config_var("CC") or "cc").split()
    target = directory / ("_borrow_peer" + sysconfig.get_config_var("EXT_SUFFIX"))
    command = [*compiler, "-shared", "-fPIC", "-O1", "-I", sysconfig.get_paths()["include"],
               str(HERE / "borrow_peer.c"), "-o", str(target)]
    subprocess.run(command, check=True, capture_output=True, text=True)
    return target


def load_peer(path: Path):
    if "_borrow_peer" in sys.modules:
        return sys.modules["_borrow_peer"]
    spec = importlib.util.spec_from_file_location("_borrow_peer", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    sys.modules["_borrow_peer"] = module
    return module
