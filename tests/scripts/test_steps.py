"""scripts/steps: make targets in order, a timed line for each, the first
failure ends the run with its status; lanes side by side, the first failure
ending the others' processes."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

STEPS = Path(__file__).resolve().parents[2] / "scripts" / "steps"

MAKEFILE = """\
first:
\t@echo first ran >>log
second:
\t@sleep 1
\t@echo second ran >>log
broken:
\t@echo broken ran >>log
\t@exit 3
last:
\t@echo last ran >>log
signals:
\t@grep '^SigIgn:' /proc/self/status >>log
stuck:
\t@echo $$$$ >stuck.pid
\t@exec sleep 600
"""

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


def steps(tmp_path: Path, *targets: str) -> subprocess.CompletedProcess:
    (tmp_path / "Makefile").write_text(MAKEFILE)
    return subprocess.run([str(STEPS), *targets], cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin", "MAKE": "make"})


def ran(tmp_path: Path) -> list[str]:
    log = tmp_path / "log"
    return log.read_text().split("\n")[:-1] if log.exists() else []


def test_steps_run_in_order_each_with_its_start_end_and_time(tmp_path):
    proc = steps(tmp_path, "first", "second", "last")
    assert proc.returncode == 0, proc.stderr
    assert ran(tmp_path) == ["first ran", "second ran", "last ran"]
    lines = proc.stdout.splitlines()
    assert [re.sub(r"\d+ s", "N s", line) for line in lines] == [
        "step first: started", "step first: ok in N s",
        "step second: started", "step second: ok in N s",
        "step last: started", "step last: ok in N s",
        "steps: first N s, second N s, last N s"]
    # The time is the step's own: the second sleeps for a second.
    assert int(re.search(r"step second: ok in (\d+) s", proc.stdout)[1]) >= 1


def test_the_first_failure_ends_the_run_with_a_failure_status(tmp_path):
    proc = steps(tmp_path, "first", "broken", "last")
    assert proc.returncode != 0
    assert ran(tmp_path) == ["first ran", "broken ran"]
    assert [re.sub(r"\d+ s", "N s", line) for line in proc.stdout.splitlines()[-2:]] == [
        "step broken: failed after N s", "steps: first N s, broken failed after N s"]
    assert "last" not in proc.stdout


def test_lanes_run_side_by_side_and_prefix_each_steps_lines(tmp_path):
    proc = steps(tmp_path, "first", "second", "//", "last")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert sorted(ran(tmp_path)) == ["first ran", "last ran", "second ran"]
    assert ran(tmp_path).index("first ran") < ran(tmp_path).index("second ran")
    assert "step second: ok in" in proc.stdout and "step last: ok in" in proc.stdout
    assert re.search(r"^steps: 2 lanes in \d+ s$", proc.stdout, re.M)


def test_a_lanes_processes_take_sigint_as_every_process_does(tmp_path):
    # Ignored SIGINT would be inherited by every test the lane runs, and a
    # Python there would never raise KeyboardInterrupt.
    proc = steps(tmp_path, "signals", "//", "first")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    ignored = int(next(line for line in ran(tmp_path) if line.startswith("SigIgn:")).split()[1], 16)
    assert not ignored & (1 << (signal.SIGINT - 1)), hex(ignored)


def test_a_failing_lane_ends_the_others_instead_of_waiting_for_them(tmp_path):
    proc = steps(tmp_path, "stuck", "last", "//", "second", "broken")
    assert proc.returncode != 0
    assert "step broken: failed after" in proc.stdout
    # make's own complaint reaches the log, marked with its step.
    assert re.search(r"^\[broken\] .*Error 3$", proc.stdout, re.M), proc.stdout
    assert "step stuck: ok" not in proc.stdout and "last ran" not in ran(tmp_path)
    pid = int((tmp_path / "stuck.pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
