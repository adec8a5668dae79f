"""A stuck test ends the run quickly, with every thread's stack."""

from __future__ import annotations

import os
import subprocess
import textwrap
import time

from interpreter import SUPPORT, python_command
from time_limit import TIMEOUT_VARIABLE


def test_a_stuck_test_ends_the_run_with_every_threads_stack(tmp_path):
    (tmp_path / "conftest.py").write_text('pytest_plugins = ["time_limit"]\n')
    (tmp_path / "test_stuck.py").write_text(textwrap.dedent("""
        import threading
        import time

        def test_quick():
            time.sleep(2)  # most of the limit, which each test gets anew

        def test_stuck_for_ever():
            threading.Thread(target=threading.Event().wait, name="waiter", daemon=True).start()
            time.sleep(10_000)

        def test_never_reached():
            pass
    """))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [SUPPORT, os.environ.get("PYTHONPATH")])))
    env.pop(TIMEOUT_VARIABLE, None)  # the configured limit, as pyproject.toml's `timeout` sets it
    started = time.monotonic()
    proc = subprocess.run(python_command("-m", "pytest", "-p", "no:cacheprovider", "-o", "timeout=3", "-v", "-s",
                                                         str(tmp_path)),
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert time.monotonic() - started < 150
    assert proc.returncode != 0
    assert "test_quick PASSED" in proc.stdout
    assert "test_never_reached" not in proc.stdout
    assert "Timeout (0:00:03)!" in proc.stderr
    assert "line 10 in test_stuck_for_ever" in proc.stderr
    assert "in wait" in proc.stderr  # the other thread's stack too
