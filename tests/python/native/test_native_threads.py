"""Python threads calling the merge at once on the same arrays, and the module
on a free-threaded interpreter, where it runs with the interpreter lock: the
import turns the lock back on, with the interpreter's warning, and merges are
what they are elsewhere."""

from __future__ import annotations

import json
import sysconfig
import threading

import numpy as np
import pytest

import literal_model as model
from blocks import is_blocks_in_some_order
from interpreter import run_python

THREADS = 8
CALLS = 200
TOL = 0.05
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def shared_tables():
    from rowmerge.field import make_field

    field = make_field(3, segments=3, points_per_segment=30, seed=11)
    return field.connected_crop_rows, field.points_in_rows, field.row_information


def test_threads_merging_shared_arrays_at_once_get_exact_results(merge):
    tables = shared_tables()
    before = [t.copy() for t in tables]
    blocks = model.merge(*tables, TOL)
    # With one worker the blocks come in the order of the connected rows:
    # every such call must give these very bytes.
    expected = merge(*tables, TOL, 1)
    assert len(expected) > 0 and is_blocks_in_some_order(expected, blocks)
    start = threading.Barrier(THREADS)
    failures: list[tuple[int, int, str]] = []

    def work(k: int) -> None:
        start.wait(timeout=60)
        for call in range(CALLS):
            # Half the calls on pools of two or three workers, whose blocks
            # may come in any order.
            workers = 1 if call % 2 == 0 else 2 + k % 2
            got = merge(*tables, TOL, workers)
            if workers == 1:
                exact = got.shape == expected.shape and got.tobytes() == expected.tobytes()
            else:
                exact = got.shape == expected.shape and is_blocks_in_some_order(got, blocks)
            if not exact:
                failures.append((k, call, f"{workers} workers: {got.shape} rows"))
                return

    threads = [threading.Thread(target=work, args=(k,), name=f"caller-{k}", daemon=True) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=240)
    assert not [t.name for t in threads if t.is_alive()], "callers still merging after 240 s"
    assert failures == []
    for table, copy in zip(tables, before):
        np.testing.assert_array_equal(table, copy)


@pytest.mark.skipif(not FREE_THREADED, reason="needs a free-threaded CPython (3.13t or later)")
def test_a_free_threaded_interpreter_turns_the_lock_back_on_to_load_the_module():
    # A fresh interpreter, with the lock off as it starts (unless PYTHON_GIL
    # says otherwise, which the first assertion would show).
    code = """
import json, sys, warnings
import numpy as np
before = sys._is_gil_enabled()
# The package imports the module.
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from rowmerge import _native
from rowmerge.field import make_field
f = make_field(3, segments=3, points_per_segment=30, seed=11)
result = _native.merge_points_removing_overlap(f.connected_crop_rows, f.points_in_rows, f.row_information, 0.05, 1)
print(json.dumps({"before": before, "after": sys._is_gil_enabled(),
                  "warnings": [[w.category.__name__, str(w.message)] for w in caught],
                  "result": result.tobytes().hex(), "shape": list(result.shape)}))
"""
    proc = run_python(code, timeout=120)
    assert proc.returncode == 0, proc.stderr
    got = json.loads(proc.stdout)
    assert got["before"] is False
    assert got["after"] is True
    assert [c for c, m in got["warnings"] if "rowmerge._native" in m] == ["RuntimeWarning"], got["warnings"]
    tables = shared_tables()
    expected = model.merge(*tables, TOL)
    result = np.frombuffer(bytes.fromhex(got["result"])).reshape(got["shape"])
    assert is_blocks_in_some_order(result, expected)
    # One worker: the blocks in the order of the connected rows.
    np.testing.assert_array_equal(result, np.concatenate([b for b in expected if len(b)]))


@pytest.mark.skipif(FREE_THREADED, reason="a free-threaded interpreter warns as it turns the lock on")
def test_the_module_loads_without_a_warning_where_the_lock_is_on():
    proc = run_python("import warnings; warnings.simplefilter('error'); import rowmerge._native; print('ok')")
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr
