"""Ctrl-C during a long merge: the call ends soon with KeyboardInterrupt,
holds on to nothing, and leaves the module fit for the next call; the
command line exits with 130 and writes nothing.

Each case runs in a child process that is interrupted with a real SIGINT and
killed if the test fails.  The bound on how soon the call ends is generous
for a loaded machine: the benchmark measures the latency itself.
"""

from __future__ import annotations

import json
import os
import selectors
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from interpreter import python_command

# The merge must still be running when the signal comes and must end well
# within the bound after it; the long merge takes many seconds.
SIGNAL_AFTER = 0.5
# Under AddressSanitizer every piece of work runs several times slower, and
# a stop waits for the pieces under way.
BOUND = 1.5 * (4 if "libasan" in os.environ.get("LD_PRELOAD", "") else 1)
LIMIT = 120
# The ARM runs start interpreters through an emulator: a start with NumPy
# takes seconds there, and whole merges several times longer.
EMULATED = bool(os.environ.get("ROWMERGE_INTERPRETER_PREFIX"))

# A field whose merge takes many seconds while holding little memory: every
# point is cut off by a linked crop row that lies beyond its base, so nothing
# survives.  Step by step, a few crop rows of many points are merged again
# and again by connected crop rows that name them as their base; `once`, one
# base named once with four links holds a great many points, all one row of
# memory seen through a zero step, and goes through the survivor index.  That
# one is fast enough to end soon after the signal even if nothing stopped it,
# so the child times it uninterrupted first.
FIELDS = textwrap.dedent("""
    import numpy as np

    def slow_field(once):
        far = 9  # its middle lies beyond the end of every base
        info = np.array([[k, 0, 0, 0, 1, 0, 0, 10, 0, 5, 0] for k in range(1, far)]
                        + [[far, 0, 0, 0, 1, 15, 0, 25, 0, 20, 0]], dtype=float)
        if once:
            points = np.broadcast_to(np.array([1.0, 1.0, 5.0, 0.0]), (500_000_000, 4))
            connected = np.array([[0, 1, 1, 2, 1, 3, 1, 4, 1, far, 1, np.nan]])
            return connected, points, info
        bases, per_base = 4, 400_000
        keys = np.repeat(np.arange(1, bases + 1, dtype=float), per_base)
        x = np.tile(np.linspace(0.0, 10.0, per_base), bases)
        points = np.column_stack([keys, np.ones_like(keys), x, np.zeros_like(x)])
        connected = np.array([[0, k, 1, far, 1, np.nan] for k in range(1, bases + 1)] * 1000)
        return connected, points, info
""")

CHILD = FIELDS + textwrap.dedent("""
    import json, os, sys, time
    from rowmerge._native import merge_points_removing_overlap as merge
    from rowmerge.field import make_field

    threads, once = int(sys.argv[1]), sys.argv[2] == "once"
    small = make_field(6, seed=3)
    small = (small.connected_crop_rows, small.points_in_rows, small.row_information, small.tolerance)
    expected = merge(*small, threads)
    big = slow_field(once)
    counts = [sys.getrefcount(a) for a in big]
    tasks = len(os.listdir("/proc/self/task"))
    whole = None
    if once:
        started = time.monotonic()
        merge(*big, 0.05, threads)
        whole = time.monotonic() - started
    print("ready", flush=True)
    started = time.monotonic()
    try:
        merge(*big, 0.05, threads)
    except KeyboardInterrupt:
        caught = time.monotonic()
    else:
        print(json.dumps({"finished": True}), flush=True)
        sys.exit(0)
    again = merge(*small, threads)
    print(json.dumps({
        "caught": caught,
        "ran": caught - started,
        "whole": whole,
        "exact": again.tolist() == expected.tolist(),
        "refcounts": [sys.getrefcount(a) for a in big] == counts,
        "threads": len(os.listdir("/proc/self/task")) == tasks,
    }), flush=True)
""")


def read_line(proc: subprocess.Popen, timeout: float) -> str:
    selector = selectors.DefaultSelector()
    selector.register(proc.stdout, selectors.EVENT_READ)
    if not selector.select(timeout):
        raise TimeoutError("the child said nothing")
    return proc.stdout.readline().strip()


def interrupted(args: list[str], *, ready_line: bool = True, wait: float = SIGNAL_AFTER):
    """Starts `args`, sends SIGINT once it is ready and `wait` seconds later,
    and returns the seconds from the signal to the end, and the process with
    its output."""
    proc = subprocess.Popen(python_command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, NO_COLOR="1"))
    try:
        if ready_line:
            assert read_line(proc, LIMIT) == "ready", proc.stderr.read() if proc.poll() is not None else ""
        time.sleep(wait)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=LIMIT)
        return sent, time.monotonic() - sent, proc.returncode, out, err
    except BaseException:
        proc.kill()
        proc.communicate()
        raise


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("way", ["once", "step-by-step"])
def test_sigint_ends_a_long_merge_soon_and_the_next_merge_is_exact(threads, way):
    if way == "once" and sys.maxsize < 2**32:
        pytest.skip("the survivor index of 500 million points needs a 64-bit address space")
    if way == "once" and EMULATED:
        pytest.skip("the uninterrupted merge of 500 million points timed first takes minutes under the emulator")
    sent, _, status, out, err = interrupted(["-c", CHILD, str(threads), way])
    assert status == 0, err
    outcome = json.loads(out.splitlines()[-1])
    assert "finished" not in outcome, "the merge ended before the signal: make it longer"
    latency = outcome["caught"] - sent
    assert latency < BOUND
    if outcome["whole"] is not None:
        # Not merely the end of a merge that nothing stopped.
        assert latency < (outcome["whole"] - SIGNAL_AFTER) / 2, outcome
    assert {k: outcome[k] for k in ("exact", "refcounts", "threads")} == dict(exact=True, refcounts=True,
                                                                              threads=True)


def test_the_command_line_exits_130_and_writes_nothing(tmp_path):
    code = FIELDS + "connected, points, info = slow_field(False)\n" + "".join(
        f"np.save({str(tmp_path / name)!r}, {table})\n"
        for name, table in (("connected.npy", "connected"), ("points.npy", "points"), ("rows.npy", "info")))
    subprocess.run(python_command("-c", code), check=True, timeout=LIMIT)
    out = tmp_path / "merged.csv"
    # The inputs are read within a fraction of a second (seconds under the
    # emulator); the merge lasts far longer than the wait.
    _, latency, status, _, err = interrupted(
        ["-m", "rowmerge", "merge", "--connected", str(tmp_path / "connected.npy"),
         "--points", str(tmp_path / "points.npy"), "--rows", str(tmp_path / "rows.npy"),
         "--tolerance", "0.05", "--threads", "2", "--quiet", "-o", str(out)],
        ready_line=False, wait=30.0 if EMULATED else 2.0)
    assert status == 130, err
    assert err.strip().splitlines()[-1] == "rowmerge: interrupted"
    assert latency < BOUND
    assert not out.exists()
