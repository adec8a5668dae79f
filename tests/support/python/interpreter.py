"""Starting fresh Python interpreters from tests.

Tests that need a process of their own (process-wide state, thread counts,
terminals) start one through these helpers.  When the suite runs under an
emulator (the cross-built 32-bit ARM run), the interpreter cannot be executed
directly; ROWMERGE_INTERPRETER_PREFIX then holds the command that runs it,
for example the emulator with its options, and is put in front of it.
"""

from __future__ import annotations

import contextlib
import os
import shlex
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from typing import Iterator

import pytest


# This folder: the test support, for a fresh interpreter to import it too.
SUPPORT = os.path.dirname(os.path.abspath(__file__))


def python_command(*args: str) -> list[str]:
    prefix = shlex.split(os.environ.get("ROWMERGE_INTERPRETER_PREFIX", ""))
    return [*prefix, sys.executable, *args]


def run_python(code: str, *, env: dict[str, str] | None = None, timeout: float = 120,
               **kwargs) -> subprocess.CompletedProcess:
    """Runs `code` in a fresh interpreter and returns the completed process
    (text output captured unless the caller redirects it)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    return subprocess.run(python_command("-c", code), env=full_env, timeout=timeout, **kwargs)


def run_rowmerge(*args: str, cwd=None, env: dict[str, str] | None = None,
                 timeout: float = 300) -> subprocess.CompletedProcess:
    """`python -m rowmerge ARGS...` in a fresh interpreter, with no progress
    bar (NO_COLOR), its output captured as text."""
    full_env = dict(os.environ, NO_COLOR="1")
    full_env.update(env or {})
    return subprocess.run(python_command("-m", "rowmerge", *args), cwd=cwd, env=full_env, capture_output=True,
                          text=True, timeout=timeout)


# The AddressSanitizer run preloads the sanitizer's runtime into every
# interpreter (scripts/asan-pytest).  Its allocator takes a lock of its own
# that fork does not hand over: a child forked while another thread of the
# parent holds it waits for it for ever.  There, only spawned and
# forkserver-started processes are safe; fork is tested in the plain runs.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
FORK_UNSAFE = "a child forked while another thread is in the sanitizer's allocator can wait for ever"
forks = pytest.mark.skipif(UNDER_ASAN, reason=f"forks under the sanitizer: {FORK_UNSAFE}")


@contextlib.contextmanager
def process_pool(workers: int, context) -> Iterator[ProcessPoolExecutor]:
    """A ProcessPoolExecutor whose worker processes are killed, not waited
    for, when the block fails: a stuck worker must not hold up the run."""
    pool = ProcessPoolExecutor(workers, mp_context=context)
    try:
        yield pool
    except BaseException:
        for process in list((getattr(pool, "_processes", None) or {}).values()):
            process.kill()
        pool.shutdown(wait=False, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
