"""What every entry point refuses before it merges, and that what it lets
through merges exactly as the native function does.

One small survey (a field row of three overlapping segments, plus records
that nothing links to) is changed in one way per case, and every entry
point must give the same refusal for it; a random differential test checks
`rowmerge.merge` against the native function and the refused cell against
a plain loop over the rules.
"""

from __future__ import annotations

import math
import os
import select
import subprocess
import time

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import rowmerge
from fuzz_tables import FUZZ, fields
from interpreter import python_command
from rowmerge import MergeError, TableValueError, merge_points_removing_overlap, run_merge
from rowmerge.cli import main
from rowmerge.errors import NativeAbort
from rowmerge.field import make_field

NAN = np.nan
KEY_MAX = 4294967295.0
TOL = 0.5
NO_VALUE = "called `Option::unwrap()` on a `None` value"


def segment_record(k1, k2, x0, x1, y=0.0):
    return [k1, 0, 0, 0, k2, x0, y, x1, y, (x0 + x1) / 2, y]


def survey():
    """Field row 1 as three segments along x that overlap by 2, each linked
    to its neighbours; crop row (1, 4) merged alone; records nothing links
    to with keys and reference points that a linked record could not have."""
    info = np.array([segment_record(1, 1, -1, 11), segment_record(1, 2, 9, 21), segment_record(1, 3, 19, 31),
                     segment_record(1, 4, NAN, NAN),       # a base without links: never read
                     segment_record(0, 9, NAN, 5),         # nothing names these
                     segment_record(NAN, 9, 1, 1),
                     segment_record(5e9, 1, np.inf, 2)], dtype=float)
    connected = np.array([[0, 1, 1, 1, 2] + [NAN] * 6,
                          [0, 1, 2, 1, 1, 1, 3] + [NAN] * 4,
                          [0, 1, 3, 1, 2] + [NAN] * 6,
                          [0, 1, 4] + [NAN] * 8])
    points = [[1, s, x, 0.0, 7.0] for s, (a, b) in enumerate([(-1, 11), (9, 21), (19, 31)], 1)
              for x in np.linspace(a, b, 25)]
    points += [[1, 4, x, 5.0, 7.0] for x in range(5)]
    points += [[0, 1, 3.0, 0.0, 7.0], [NAN, 1, 3.0, 0.0, 7.0], [1e12, 1, 3.0, 0.0, 7.0]]  # no crop row's
    return connected, np.array(points), info


def renamed(tables, old: tuple, new: tuple):
    """Crop row `old` under the key `new` in every table."""
    connected, points, info = (t.copy() for t in tables)
    for table, pairs in ((connected, [(1, 2), (3, 4), (5, 6)]), (points, [(0, 1)]), (info, [(0, 4)])):
        for a, b in pairs:
            hit = (table[:, a] == old[0]) & (table[:, b] == old[1])
            table[hit, a], table[hit, b] = new
    return connected, points, info


def record_changed(tables, row: int, column: int, value: float):
    connected, points, info = (t.copy() for t in tables)
    info[row, column] = value
    return connected, points, info


def cases():
    """(name, tables, tolerance, error type, its text)."""
    base = survey()
    refused = "connected_crop_rows row {}, column {}: "
    yield "NaN tolerance", base, NAN, ValueError, "tolerance must be a finite number >= 0, not nan"
    yield "negative tolerance", base, -0.3, ValueError, "tolerance must be a finite number >= 0, not -0.3"
    yield "infinite tolerance", base, np.inf, ValueError, "tolerance must be a finite number >= 0, not inf"
    yield ("saturating key", renamed(base, (1, 2), (1, KEY_MAX + 1)), TOL, TableValueError,
           refused.format(0, 4) + "key 2 of the linked crop row of link pair 0 is 4294967296; keys of 4294967295 "
           "and above all count as 4294967295, so different crop rows would become one")
    yield ("saturating base key", renamed(base, (1, 1), (KEY_MAX, 1)), TOL, TableValueError,
           refused.format(0, 1) + "key 1 of the base crop row is 4294967295; keys of 4294967295 and above "
           "all count as 4294967295, so different crop rows would become one")
    yield ("key 0", renamed(base, (1, 3), (0, 3)), TOL, TableValueError,
           refused.format(1, 5) + "key 1 of the linked crop row of link pair 1 is 0; a key below 1 names no crop row")
    yield ("negative key", renamed(base, (1, 1), (1, -1)), TOL, TableValueError,
           refused.format(0, 2) + "key 2 of the base crop row is -1; a key below 1 names no crop row")
    yield ("missing key", renamed(base, (1, 4), (NAN, 4)), TOL, TableValueError,
           refused.format(3, 1) + "key 1 of the base crop row is missing (NaN); keys are whole numbers "
           "from 1 to 4294967294")
    yield ("NaN reference point", record_changed(base, 1, 6, NAN), TOL, TableValueError,
           "row_information row 1, column 6: reference point P0 of a linked crop row's record is not finite "
           "(y = nan)")
    yield ("infinite reference point", record_changed(base, 2, 9, -np.inf), TOL, TableValueError,
           "row_information row 2, column 9: reference point P2 of a linked crop row's record is not finite "
           "(x = -inf)")
    p1_is_p0 = record_changed(base, 0, 7, -1.0)
    yield ("P1 equal to P0", p1_is_p0, TOL, TableValueError,
           "row_information row 0, column 7: P1 of a linked crop row's record equals its P0 (-1, 0); "
           "the row's direction runs from P0 to P1")
    no_record = tuple(t.copy() for t in base[:2]) + (np.delete(base[2], 2, axis=0),)
    yield ("a record missing", no_record, TOL, MergeError,
           "connected row 1: linked crop row (1, 3) of link pair 1 has no record in row_information "
           f"({NO_VALUE})")


CASES = list(cases())
IDS = [c[0] for c in CASES]


def check_refusal(error: BaseException, kind: type, text: str, tables, tolerance) -> None:
    assert type(error) is kind, error
    assert str(error) == text
    if kind is MergeError:
        # The failure the native merge gives, predicted without running it.
        with pytest.raises(MergeError) as provoked:
            run_merge(*tables, tolerance, 1, checked=False)
        got = (error.message, error.connected_row, error.reason)
        assert got == (provoked.value.message, provoked.value.connected_row, provoked.value.reason)
        assert type(error.__cause__) is NativeAbort and str(error.__cause__) == error.message


def test_the_survey_merges_as_the_native_function_does_odd_records_and_points_notwithstanding():
    connected, points, info = survey()
    native = merge_points_removing_overlap(connected, points, info, TOL, 1)
    assert 0 < len(native) < len(points) - 3
    np.testing.assert_array_equal(rowmerge.merge(connected, points, info, TOL, num_threads=1), native)
    np.testing.assert_array_equal(run_merge(connected, points, info, TOL, 1), native)


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_array_entry_points_refuse_before_merging(case, capfd):
    _, tables, tolerance, kind, text = case
    for entry in (lambda: rowmerge.merge(*tables, tolerance),
                  lambda: rowmerge.merge([t.tolist() for t in tables][0], tables[1].astype(">f8"),
                                         np.asfortranarray(tables[2]), tolerance, num_threads=2),
                  lambda: run_merge(*tables, tolerance, 2)):
        with pytest.raises(Exception) as got:
            entry()
        check_refusal(got.value, kind, text, tables, tolerance)
    capfd.readouterr()  # the provoked merges above report; the checked ones must not
    with pytest.raises(kind):
        rowmerge.merge(*tables, tolerance)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_merge_frame_refuses_as_the_arrays_do(case, pd, capfd):
    _, (connected, points, info), tolerance, kind, text = case
    frame = pd.DataFrame(points, columns=["row", "segment", "x", "y", "ndvi"], index=np.arange(len(points)) * 3)
    with pytest.raises(kind) as got:
        rowmerge.merge_frame(pd.DataFrame(connected), frame, info, tolerance)
    assert str(got.value) == text
    assert capfd.readouterr().err == ""


def with_field(pd, table, name, columns=None):
    frame = pd.DataFrame(table, columns=columns)
    frame.insert(1, "plot", name)
    return frame


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_many_fields_refuse_naming_the_field(case, pd, capfd):
    from rowmerge._multifield import merge_each_field

    _, tables, tolerance, kind, text = case
    frames = [with_field(pd, t, "A", [f"c{i}" for i in range(t.shape[1])]) for t in tables]
    with pytest.raises(kind) as got:
        merge_each_field(*frames, tolerance, field="plot")
    expected = text if text.startswith("tolerance") else f"field 'A', {text}"
    assert str(got.value) == expected
    assert capfd.readouterr().err == ""


def run_cli(args: list[str]) -> int:
    try:
        return main(args)
    except SystemExit as done:  # argparse's refusals
        return done.code


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_the_command_line_says_one_line(case, tmp_path, capfd, monkeypatch):
    _, tables, tolerance, kind, text = case
    monkeypatch.chdir(tmp_path)
    for name, table in zip("cpr", tables):
        np.save(f"{name}.npy", table)
    for quiet in ([], ["--quiet"]):
        status = run_cli(["merge", "--connected", "c.npy", "--points", "p.npy", "--rows", "r.npy",
                          "--tolerance", repr(float(tolerance)), "-o", "out.npy", *quiet])
        err = capfd.readouterr().err
        assert status == 2 and err.count("\n") == 1, err
        if kind is MergeError:
            assert err == f"rowmerge: merge failed: {text}\n"
        elif kind is TableValueError:
            assert err == f"rowmerge: merge refused: {text}\n"
        else:
            assert err.startswith("rowmerge merge: error: argument --tolerance: must be a finite number >= 0")
        assert not os.path.exists("out.npy")


TABLE_CASES = [c for c in CASES if c[3] is not ValueError]  # the others are the option's check's


@pytest.mark.parametrize("case", TABLE_CASES, ids=[c[0] for c in TABLE_CASES])
def test_the_command_line_says_one_line_for_many_fields_too(case, pd, tmp_path, capfd, monkeypatch):
    _, tables, tolerance, kind, text = case
    monkeypatch.chdir(tmp_path)
    for name, table in zip("cpr", tables):
        with_field(pd, table, "A", [f"v{i}" for i in range(table.shape[1])]).to_csv(f"{name}.csv", index=False)
    status = run_cli(["merge", "--field", "plot", "--connected", "c.csv", "--points", "p.csv", "--rows", "r.csv",
                      "--tolerance", repr(float(tolerance)), "-o", "out.csv"])
    said = "merge failed" if kind is MergeError else "merge refused"
    assert (status, capfd.readouterr().err) == (2, f"rowmerge: {said}: field 'A', {text}\n")
    assert not os.path.exists("out.csv")


def test_both_subcommands_refuse_a_tolerance_that_is_not_finite_or_is_negative(capfd):
    for command in (["merge", "--connected", "c", "--points", "p", "--rows", "r"],
                    ["merge-geo", "--points", "p", "--segments", "s", "--key1", "a", "--key2", "b"]):
        for tolerance in ("nan", "-0.3", "inf", "-inf"):
            assert run_cli([*command, f"--tolerance={tolerance}"]) == 2
            assert capfd.readouterr().err == (f"rowmerge {command[0]}: error: argument --tolerance: must be a "
                                              f"finite number >= 0, not '{tolerance}' "
                                              f"(see 'rowmerge {command[0]} --help')\n")


def read_terminal(master: int, process: subprocess.Popen, seconds: float) -> bytes:
    """All a child writes on the terminal whose other end is `master`, until it ends."""
    output = b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.5)
        if ready:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # the child closed its end
                chunk = b""
            if not chunk:
                break
            output += chunk
        elif process.poll() is not None:
            break
    return output


@pytest.mark.parametrize("quiet", [[], ["--quiet"]], ids=["plain", "quiet"])
def test_on_a_terminal_a_failing_merge_is_one_line(tmp_path, quiet):
    pty = pytest.importorskip("pty")
    connected, points, info = survey()
    np.save(tmp_path / "c.npy", np.repeat(connected[:3], 300, axis=0))  # 900 failing rows
    np.save(tmp_path / "p.npy", points)
    np.save(tmp_path / "r.npy", info[3:])
    env = {k: v for k, v in os.environ.items() if k != "NO_COLOR"}
    master, terminal = pty.openpty()
    process = subprocess.Popen(python_command("-m", "rowmerge", "merge", "--connected", "c.npy", "--points", "p.npy",
                                              "--rows", "r.npy", "--tolerance", "0.5", "-o", "out.npy", *quiet),
                               cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=terminal)
    os.close(terminal)
    try:
        lines = read_terminal(master, process, 120).decode().splitlines()
        status = process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        os.close(master)
    assert status == 2
    assert lines == ["rowmerge: merge failed: connected row 0: base crop row (1, 1) has no record in "
                     f"row_information ({NO_VALUE})"]
    assert not (tmp_path / "out.npy").exists()


def test_the_command_line_turns_any_failure_into_one_line(tmp_path, capfd, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for name, table in zip("cpr", survey()):
        np.save(f"{name}.npy", table)

    def broken(*args, **kwargs):
        raise RuntimeError("something\nunforeseen")

    monkeypatch.setattr(rowmerge.cli.merge, "merge_tables", broken)
    status = main(["merge", "--connected", "c.npy", "--points", "p.npy", "--rows", "r.npy", "--tolerance", "0.5"])
    assert status == 1
    assert capfd.readouterr().err == "rowmerge: failed: something unforeseen (RuntimeError)\n"


@pytest.mark.parametrize("case", CASES, ids=IDS)
def test_dask_refuses_as_pandas_does(case, pd, dask_frames):
    from rowmerge.dask import merge_field, merge_fields

    _, tables, tolerance, kind, text = case
    connected, points, info = tables
    with pytest.raises(kind) as got:
        merge_field(pd.DataFrame(connected), dask_frames(pd.DataFrame(points), 3), info, tolerance=tolerance).compute()
    assert str(got.value) == text
    frames = [with_field(pd, t, "A", [f"c{i}" for i in range(t.shape[1])]) for t in tables]
    frames[1] = dask_frames(frames[1], 2)
    with pytest.raises(kind) as got:
        merge_fields(*frames, tolerance=tolerance, field="plot").compute()
    assert str(got.value) == (text if text.startswith("tolerance") else f"field 'A', {text}")


def test_dask_refuses_ids_that_only_it_would_make_one(pd, dask_frames):
    """1 and "1" are two fields to pandas, which refuses them side by side;
    Dask stores an object column as strings, which made them one field."""
    from rowmerge._multifield import merge_each_field
    from rowmerge.dask import merge_fields

    connected, points, info = survey()
    frames = []
    for table in (connected, points, info):
        frame = pd.concat([with_field(pd, table, 1), with_field(pd, table, "1")], ignore_index=True)
        frame["plot"] = frame["plot"].astype(object)
        frames.append(frame)
    with pytest.raises(TypeError) as on_pandas:
        merge_each_field(*frames, TOL, field="plot")
    with pytest.raises(TypeError) as on_dask:
        merge_fields(*[dask_frames(f, 2) for f in frames], tolerance=TOL, field="plot").compute()
    assert str(on_dask.value) == str(on_pandas.value)
    assert "whole numbers and strings" in str(on_dask.value)


@pytest.fixture
def dask_frames():
    dd = pytest.importorskip("dask.dataframe", reason="rowmerge.dask needs dask: pip install 'rowmerge[dask]'")

    def make(frame, parts):
        return dd.from_pandas(frame, npartitions=parts)

    return make


def test_merge_takes_array_likes_and_refuses_what_is_not_a_table():
    connected, points, info = survey()
    layouts = [(connected.tolist(), points.astype(np.float32), info),  # the native function refuses these
               (connected, points.copy(order="F"), info.astype(">f8")),
               (connected, points[:-3].astype(np.int64), info.astype(np.float32)[:, ::-1][:, ::-1])]
    for tables in layouts:
        np.testing.assert_array_equal(rowmerge.merge(*tables, TOL, num_threads=1),
                                      merge_points_removing_overlap(*[np.asarray(t, np.float64) for t in tables],
                                                                    TOL, 1))
    wrong = [((connected, points[:, 0], info), "points_in_rows must be a two-dimensional array of real numbers, "
                                              f"not one of shape ({len(points)},) and dtype float64"),
             ((connected, points, info.astype(complex)), "row_information must be a two-dimensional array of real "
                                                         "numbers, not one of shape (7, 11) and dtype complex128"),
             ((np.array([["a", "b", "c"]]), points, info), "connected_crop_rows must be a two-dimensional array of "
                                                           "real numbers, not one of shape (1, 3) and dtype <U1"),
             (([[1, 2], [3]], points, info), "connected_crop_rows cannot be read as an array")]
    for tables, text in wrong:
        with pytest.raises(ValueError) as got:
            rowmerge.merge(*tables, TOL)
        assert str(got.value).startswith(text)


# ------------------------------------------------------------ random tables


def reference_refusal(connected, info):
    """The first refused cell, one cell at a time: (table, row, column) or None."""
    def bad(v):
        return not (1.0 <= v < KEY_MAX)

    rows, columns = connected.shape
    records = info.shape[0] if info.shape[1] >= 5 else 0

    def converted(v):
        return 0 if not v >= 1 else (int(KEY_MAX) if v >= KEY_MAX else int(v))

    def base_record(r):
        key = (converted(connected[r, 1]), converted(connected[r, 2]))
        return next((i for i in range(records) if (converted(info[i, 0]), converted(info[i, 4])) == key), None)

    def linked_record(a, b):
        return next((i for i in range(records) if info[i, 0] == a and info[i, 4] == b), None)

    used, read = set(), set()
    for r in range(rows):
        cells = [1, 2]
        links = []
        for k in range(4):
            if columns <= 2 * k + 4 or math.isnan(connected[r, 2 * k + 3]):
                break
            cells += [2 * k + 3, 2 * k + 4]
            links.append(linked_record(connected[r, 2 * k + 3], connected[r, 2 * k + 4]))
        for c in cells:
            if bad(connected[r, c]):
                return "connected_crop_rows", r, c
        b = base_record(r)
        used.update(i for i in [b, *links] if i is not None)
        if links:
            read.update(i for i in [b, *links] if i is not None)
    for i in sorted(used):
        for c in (0, 4):
            if bad(info[i, c]):
                return "row_information", i, c
        if i in read and info.shape[1] == 11:
            found = [c for c in range(5, 11) if not math.isfinite(info[i, c])]
            if info[i, 5] == info[i, 7] and info[i, 6] == info[i, 8]:
                found.append(7)
            if found:
                return "row_information", i, min(found)
    return None


def native_outcome(tables, tolerance):
    try:
        return merge_points_removing_overlap(*tables, tolerance, 1)
    except BaseException as abort:  # noqa: BLE001 - the native failure is what is compared
        return abort


@FUZZ
@given(fields(), st.sampled_from([0.0, 0.5, 3.0, NAN, -1.0]))
def test_random_tables_merge_exactly_or_are_refused_as_predicted(tables, tolerance):
    native = native_outcome(tables, tolerance)
    try:
        merged = rowmerge.merge(*tables, tolerance, num_threads=1)
    except MergeError as error:
        assert not isinstance(native, np.ndarray) and error.message == str(native.args[0])
        return
    except TableValueError as error:
        assert isinstance(native, np.ndarray), "refused what the native merge fails on"
        assert (error.table, error.row, error.column) == reference_refusal(tables[0], tables[2])
        return
    except ValueError as error:
        assert str(error).startswith("tolerance") and not (tolerance >= 0)
        return
    assert tolerance >= 0 and isinstance(native, np.ndarray)
    assert reference_refusal(tables[0], tables[2]) is None
    np.testing.assert_array_equal(merged, native)


@settings(FUZZ, max_examples=min(FUZZ.max_examples, 40))
@given(st.integers(0, 2**32 - 1), st.integers(1, 6), st.integers(1, 4), st.sampled_from([0.0, 0.02, 0.1, 0.6, 5.0]),
       st.booleans())
def test_random_fields_merge_exactly_as_the_native_function(seed, rows, segments, tolerance, shuffled):
    field = make_field(rows, segments=segments, points_per_segment=60, seed=seed % 100_000)
    connected, points, info = field.connected_crop_rows, field.points_in_rows, field.row_information
    if shuffled:
        order = np.random.default_rng(seed).permutation(len(points))
        points = np.asfortranarray(points[order])
    native = merge_points_removing_overlap(connected, np.ascontiguousarray(points), info, tolerance, 1)
    np.testing.assert_array_equal(rowmerge.merge(connected, points, info, tolerance, num_threads=1), native)
