"""A time limit for every test, as a pytest plugin (``pytest_plugins``).

A test that runs past it ends the run: every thread's stack is written to
standard error and the process exits at once with status 1.  It cannot be a
failure of that test alone, as a stuck thread cannot be stopped.  The timer
is faulthandler's own thread, so it needs no plugin that the emulated
Pythons lack, and it fires while the main thread is blocked in C.
"""

from __future__ import annotations

import faulthandler
import os

import pytest

# Seconds a test may take, its fixtures' setup and teardown included.  The
# emulated runs are several times slower and raise it.
TIMEOUT_VARIABLE = "ROWMERGE_TEST_TIMEOUT"
DEFAULT_TIMEOUT = 300.0

_DUMP_FILE = pytest.StashKey()


def pytest_addoption(parser):
    parser.addini("timeout", f"seconds a test may take before every thread's stack is dumped and the run "
                  f"ends; 0: none ({TIMEOUT_VARIABLE} overrides it)", default=str(DEFAULT_TIMEOUT))


def time_limit(config) -> float:
    """The limit in seconds: the environment's, else the configured one; 0 or less: none."""
    name, text = TIMEOUT_VARIABLE, os.environ.get(TIMEOUT_VARIABLE, "")
    if not text:
        name, text = "timeout", str(config.getini("timeout"))
    try:
        return float(text)
    except ValueError:
        raise pytest.UsageError(f"{name}={text!r}: not a number of seconds") from None


def pytest_configure(config):
    # Output capture is not running yet, so descriptor 2 is still the real
    # standard error: a copy of it is where a stuck test's stacks go (what
    # it wrote itself is lost with the capture).
    config.stash[_DUMP_FILE] = open(os.dup(2), "w")  # noqa: SIM115 - lives as long as the run


def pytest_unconfigure(config):
    config.stash[_DUMP_FILE].close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    limit = time_limit(item.config)
    if limit <= 0:
        yield
        return
    faulthandler.dump_traceback_later(limit, exit=True, file=item.config.stash[_DUMP_FILE])
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
