"""`rowmerge.dask` on a real local cluster of two worker processes.

Many fields: every field's rows are compared, in order, with `merge_frame`
on that field's tables alone.  One large field: the result is compared, as
blocks, with the native merge of the whole tables.
"""

from __future__ import annotations

import importlib.util
import os
import textwrap

import numpy as np
import pytest

pd = pytest.importorskip("pandas", reason="rowmerge.dask needs pandas, which this Python lacks")

from interpreter import UNDER_ASAN, run_python
from rowmerge import MergeError, merge_points_removing_overlap
from rowmerge import run_merge
from rowmerge.field import POINT_COLUMNS, make_field
from surveys import (FIELD, merged_as_merge_frame_merges, NORTH_FAILS, TOL, cli, expected_rows, partitions, survey, tables_args,
                     write_survey_files)


@pytest.mark.parametrize("ids, seed", [("int", 1), ("str", 2)])
def test_every_field_as_merge_frame_gives_it(dask_client, ids, seed):
    from rowmerge.dask import merge_fields

    connected, points, records = survey(seed, ids)
    cuts = np.random.default_rng(seed).choice(np.arange(1, len(points)), 4, replace=False)
    for tables in ((connected, partitions(points, cuts), partitions(records, [len(records) // 2])),
                   (partitions(connected, [3]), points, records),
                   (partitions(connected, [3]), partitions(points, cuts), records)):
        merged = merge_fields(*tables, tolerance=TOL, field=FIELD).compute()
        assert list(merged.columns) == list(points.columns)
        assert merged.dtypes.to_dict() == tables[1].dtypes.to_dict()
        total = 0
        for name in pd.unique(connected[FIELD]):
            # One thread per task: each field's blocks in connected-row order.
            expected = expected_rows(connected, points, records, name)
            got = merged[merged[FIELD].astype(object) == name]
            pd.testing.assert_frame_equal(got, expected.astype(merged.dtypes), check_index_type=True)
            total += len(expected)
        assert len(merged) == total > 0


def _write_dataset(table, directory, kind: str, seed: int) -> None:
    """One table of a survey as a Parquet dataset, laid out as `kind` says."""
    table = table.reset_index(drop=True)
    if kind.startswith("hive"):  # field=<id>/part.parquet; read back as a categorical column
        table.to_parquet(directory, partition_cols=[FIELD], index=False)
        return
    # Plain files of a few hundred rows each: a field's rows spread over
    # several files, and most files holding rows of several fields.
    directory.mkdir()
    bounds = np.unique(np.random.default_rng(seed).choice(np.arange(1, len(table)), 3, replace=False))
    for j, (a, b) in enumerate(zip([0, *bounds], [*bounds, len(table)])):
        table.iloc[a:b].to_parquet(directory / f"part-{j}.parquet", index=False)


@pytest.mark.parametrize("kind, ids", [("hive", "str"), ("hive", "int"), ("files", "str"), ("files", "int")])
def test_every_field_of_a_parquet_dataset_is_merged(dask_client, tmp_path, kind, ids):
    """Dask's readers give the field column as a categorical (hive
    partitions), pyarrow strings or integers, and read only the columns a
    computation needs, fusing small partitions: every field must still be
    merged whole."""
    pytest.importorskip("pyarrow", reason="Parquet needs pyarrow: pip install 'rowmerge[dask]'")
    import dask.dataframe as dd
    from rowmerge.dask import merge_fields

    seed = 11 + len(kind) + len(ids)
    tables = survey(seed, ids)
    tables = (tables[0], tables[1].astype({"count": np.float64}), tables[2])  # parquet keeps no index name
    for name, table in zip("cpr", tables):
        _write_dataset(table, tmp_path / name, kind, seed)
    read = [dd.read_parquet(tmp_path / name) for name in "cpr"]
    merged = merge_fields(*read, tolerance=TOL, field=FIELD).compute()
    back = [t.compute().reset_index(drop=True) for t in read]
    back = [t.astype({FIELD: object}) if isinstance(t[FIELD].dtype, pd.CategoricalDtype) else t for t in back]
    ids_seen = merged[FIELD].astype(object)
    nonempty = set()
    for name in pd.unique(back[0][FIELD]):
        expected = expected_rows(*back, name).drop(columns=FIELD).reset_index(drop=True)
        got = merged[(ids_seen == name).to_numpy()].drop(columns=FIELD).reset_index(drop=True)
        pd.testing.assert_frame_equal(got, expected.astype(got.dtypes))
        nonempty |= {name} if len(expected) else set()
    assert set(pd.unique(ids_seen)) == nonempty and len(nonempty) >= 5


def test_hive_paths_say_where_fields_are_whether_split_over_files_or_whole(dask_client, tmp_path):
    """The field ids of a hive dataset's partitions come from its paths,
    unread: they must be the ids the merging tasks see in the rows, and the
    weights of a field split over files its rows in each; a field split
    over files and one whole in its file both merge exactly."""
    pytest.importorskip("pyarrow", reason="Parquet needs pyarrow: pip install 'rowmerge[dask]'")
    import dask.dataframe as dd
    from rowmerge.dask import merge_fields
    from rowmerge.dask._placement import Table, count_fields, hive_counts

    connected, points, records = survey(5, "str")
    points = points.reset_index(drop=True).astype({"count": np.float64})
    for name, table in (("c", connected), ("r", records)):
        table.reset_index(drop=True).to_parquet(tmp_path / name, partition_cols=[FIELD], index=False)
    # Two files in a field's directory where its rows straddle the cut.
    cut = len(points) // 2
    for half, rows in (("a", slice(0, cut)), ("b", slice(cut, None))):
        points.iloc[rows].to_parquet(tmp_path / "p", partition_cols=[FIELD], index=False,
                                     basename_template=f"{half}-{{i}}.parquet")
    straddling = set(points[FIELD].iloc[:cut]) & set(points[FIELD].iloc[cut:])
    assert straddling and set(points[FIELD]) - straddling

    read = [dd.read_parquet(tmp_path / name) for name in "cpr"]
    for frame, name in zip(read, ("connected_crop_rows", "points", "row_information")):
        stated = hive_counts(Table(frame, name), FIELD)
        rows = [p.compute() for p in frame.to_delayed()]
        assert stated is not None and len(stated) == len(rows)
        for said, part in zip(stated, rows):
            counted = count_fields(part[FIELD], name, FIELD)
            assert said.index.tolist() == counted.index.tolist()
            if name == "points" and said.index[0] in straddling:
                assert said.tolist() == counted.tolist()
    # Filtered rows are no longer what a path says: the partitions are counted.
    filtered = dd.read_parquet(tmp_path / "p", filters=[("x", ">", 0.0)])
    assert hive_counts(Table(filtered, "points"), FIELD) is None

    merged = merge_fields(*read, tolerance=TOL, field=FIELD).compute()
    back = [t.compute().reset_index(drop=True).astype({FIELD: object}) for t in read]
    ids_seen = merged[FIELD].astype(object)
    for name in pd.unique(back[0][FIELD]):
        expected = expected_rows(*back, name).drop(columns=FIELD).reset_index(drop=True)
        got = merged[(ids_seen == name).to_numpy()].drop(columns=FIELD).reset_index(drop=True)
        pd.testing.assert_frame_equal(got, expected.astype(got.dtypes))
    assert len(merged) == sum(len(expected_rows(*back, n)) for n in pd.unique(back[0][FIELD])) > 0


def test_a_failing_field_raises_merge_error_and_no_worker_dies(dask_client):
    from rowmerge.dask import merge_fields

    connected, points, records = survey(3, "str")
    records = records[records[FIELD] != "south, east"]  # connected rows, but no records
    pids = dask_client.run(os.getpid)
    with pytest.raises(MergeError) as got:
        merge_fields(connected, partitions(points, [100, 200]), records, tolerance=TOL, field=FIELD).compute()
    error = got.value
    assert error.field == "south, east"
    assert error.connected_row == 0
    assert str(error).startswith("field 'south, east', connected row 0: base crop row (1, 1) has no record: "
                                 "row_information has no rows (")
    assert dask_client.run(os.getpid) == pids


def test_the_command_line_on_a_running_cluster(dask_client, tmp_path):
    connected, points, records = write_survey_files(tmp_path)
    records[records[FIELD] != "north"].to_csv(tmp_path / "r.csv", index=False)
    done = cli(*tables_args("csv"), "--scheduler", dask_client.scheduler.address, "-o", "out.csv", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (2, NORTH_FAILS)
    assert not (tmp_path / "out.csv").exists()
    if importlib.util.find_spec("pyarrow") is None:
        return
    # The same tables as datasets: the failure, and no dataset left half-written.
    for name, table in (("c", connected), ("p", points), ("r", records[records[FIELD] != "north"])):
        table.reset_index(drop=True).to_parquet(tmp_path / f"{name}-set", partition_cols=[FIELD], index=False)
    done = cli("--connected", "c-set", "--points", "p-set", "--rows", "r-set", "--tolerance", str(TOL),
               "--scheduler", dask_client.scheduler.address, "-o", "out", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (2, NORTH_FAILS)
    assert not (tmp_path / "out").exists()


def test_the_command_line_merges_datasets_into_a_dataset_written_by_the_workers(dask_client, tmp_path):
    pytest.importorskip("pyarrow", reason="Parquet needs pyarrow: pip install 'rowmerge[dask]'")
    import dask.dataframe as dd
    tables = survey(9, "str")
    tables = (tables[0], tables[1].astype({"count": np.float64}), tables[2])
    for name, table in zip("cpr", tables):
        _write_dataset(table, tmp_path / name, "hive" if name != "p" else "files", 9)
    # A part of the points in a directory of its own: a glob reads them all.
    (tmp_path / "p2").mkdir()
    last = sorted((tmp_path / "p").iterdir())[-1]
    last.rename(tmp_path / "p2" / last.name)
    points = ["--points", "p*/*.parquet"]
    workers = set(dask_client.scheduler_info()["workers"])
    done = cli("--connected", "c", *points, "--rows", "r", "--tolerance", str(TOL),
               "--scheduler", dask_client.scheduler.address, "-o", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    files = sorted((tmp_path / "out").iterdir())
    assert files and all(f.suffix == ".parquet" for f in files)
    assert done.stderr.startswith(f"rowmerge: merged into out, {len(files)} files, ")
    assert set(dask_client.scheduler_info()["workers"]) == workers
    merged = pd.concat([pd.read_parquet(f) for f in files], ignore_index=True)
    assert list(merged.columns) == list(tables[1].columns)
    # The reference: the datasets as Dask reads them (rows in that order).
    back = [dd.read_parquet(tmp_path / name).compute().reset_index(drop=True) for name in ("c", "p*/*.parquet", "r")]
    back = [t.astype({FIELD: object}) for t in back]
    assert merged_as_merge_frame_merges(merged.astype({FIELD: object}), back) >= 5
    # In this process, without a cluster: the same rows, in the same files.
    done = cli("--connected", "c", *points, "--rows", "r", "--tolerance", str(TOL), "-o", "out", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (2, "rowmerge: out: exists already (--force replaces it)\n")
    done = cli("--connected", "c", *points, "--rows", "r", "--tolerance", str(TOL), "-o", "out", "--force",
               cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    again = pd.concat([pd.read_parquet(f) for f in sorted((tmp_path / "out").iterdir())], ignore_index=True)
    pd.testing.assert_frame_equal(again, merged)
    done = cli("--connected", "c", *points, "--rows", "r", "--tolerance", str(TOL), cwd=tmp_path)
    assert (done.returncode, done.stderr) == (
        2, "rowmerge: a merge of Parquet datasets writes a dataset: name its directory with -o DIRECTORY\n")


def test_the_graph_of_a_dataset_of_ten_million_points_holds_no_table_data(dask_client, tmp_path):
    """What the client sends the scheduler to merge and write a dataset of
    10M points: the files' names and the placement of the fields, no rows."""
    pytest.importorskip("pyarrow", reason="Parquet needs pyarrow: pip install 'rowmerge[dask]'")
    import cloudpickle
    import dask.dataframe as dd
    from rowmerge.dask import merge_fields

    f = make_field(10, segments=5, points_per_segment=5000, seed=1)  # 250,000 points
    tables = {"c": pd.DataFrame(f.connected_crop_rows).rename(columns=str),
              "p": pd.DataFrame(f.points_in_rows, columns=POINT_COLUMNS),
              "r": pd.DataFrame(f.row_information).rename(columns=str)}
    for name, table in tables.items():  # 40 fields, one file each, on disk once
        first = tmp_path / name / "field=0" / "part-0.parquet"
        first.parent.mkdir(parents=True)
        table.to_parquet(first, index=False)
        for k in range(1, 40):
            (tmp_path / name / f"field={k}").mkdir()
            os.link(first, tmp_path / name / f"field={k}" / "part-0.parquet")
    read = [dd.read_parquet(tmp_path / name) for name in "cpr"]
    merged = merge_fields(*read, tolerance=TOL, field="field")
    write = merged.to_parquet(tmp_path / "out", compute=False, write_index=False)
    graph = dict(write.__dask_graph__())
    assert len(cloudpickle.dumps(graph)) < 1 << 20
    assert len(cloudpickle.dumps(write.expr)) < 1 << 20
    assert not (tmp_path / "out").exists() or not any((tmp_path / "out").iterdir())


def test_tables_that_cannot_be_merged_are_refused_when_the_merge_is_built(dask_client):
    from rowmerge.dask import merge_fields

    connected, points, records = survey(4, "int")
    with pytest.raises(KeyError, match="connected_crop_rows has no field column 'field'"):
        merge_fields(connected, points, records, tolerance=TOL)
    # A column of numbers stored as objects becomes strings in a dask frame.
    as_objects = partitions(points.astype({FIELD: object}), [50])
    with pytest.raises(TypeError, match=r"field ids must be all whole numbers or all strings, in all three "
                                        r"tables \(connected_crop_rows: whole numbers; points: strings; "):
        merge_fields(connected, as_objects, records, tolerance=TOL, field=FIELD)
    for bad, message in ((points.astype({FIELD: float}), r"points: field column 'plot' has data type float64"),
                         (points.assign(label="x"), r"points: column 'label' has data type")):
        with pytest.raises(TypeError, match=message):
            merge_fields(connected, partitions(bad, [50]), records, tolerance=TOL, field=FIELD)
    unnamed = points.astype({FIELD: object})
    unnamed.loc[unnamed.index[60], FIELD] = None
    with pytest.raises(ValueError, match=r"points: 1 row\(s\) have no field id in column 'plot'"):
        merge_fields(connected, partitions(unnamed, [50]), records, tolerance=TOL, field=FIELD)


def large_field(seed: int):
    """One field whose keys need the key conversion to be grouped: stored
    with fractions, up to the highest key that does not saturate; a
    connected row given twice; points partly out of order, with their
    position as a last column."""
    f = make_field(24, segments=4, points_per_segment=50, seed=seed)
    connected, points, info = (t.copy() for t in (f.connected_crop_rows, f.points_in_rows, f.row_information))
    points[points[:, 0] == 3, 0] = 3.25
    connected[connected[:, 1] == 3, 1] = 3.75
    for table, columns in ((connected, [3, 5]), (info, [0])):
        for c in columns:
            table[table[:, c] == 24, c] = 4294967294.0
    connected[connected[:, 1] == 24, 1] = 4294967294.5
    points[points[:, 0] == 24, 0] = 4294967294.75
    connected = np.concatenate([connected, connected[[5]]])
    rng = np.random.default_rng(seed)
    moved = rng.choice(len(points), len(points) // 10, replace=False)
    order = np.concatenate([np.delete(np.arange(len(points)), moved), moved])
    points = np.column_stack([points[order], np.arange(len(points))])
    return connected, points, info


def _laid_out(points: np.ndarray, order: str) -> np.ndarray:
    """The points as a survey might store them: by crop row, by square
    tiles of the ground (every tile holding pieces of many crop rows), or
    in no order at all."""
    if order == "rows":
        return points
    if order == "tiles":
        tile = np.floor(points[:, 2:4] / 3.0)
        return points[np.lexsort((tile[:, 0], tile[:, 1]))]
    return points[np.random.default_rng(len(points)).permutation(len(points))]


def _one_native_call(connected: np.ndarray, table: np.ndarray, info: np.ndarray):
    """The rows of one native call on the whole tables, and the connected
    row of each (from the length of every connected row's block)."""
    whole = merge_points_removing_overlap(connected, table, info, TOL, 2)
    sizes = [len(merge_points_removing_overlap(connected[r:r + 1], table, info, TOL, 1))
             for r in range(len(connected))]
    return whole, np.repeat(np.arange(len(connected)), sizes)


@pytest.mark.parametrize("order", ["rows", "tiles", "shuffled"])
def test_one_large_field_gives_exactly_the_blocks_of_one_native_call(dask_client, order):
    from rowmerge.dask import merge_field

    connected, points, info = large_field(5)
    # Two more namings of bases named already: one without its links (all
    # its points survive), one exactly as before.
    unlinked = connected[[7]].copy()
    unlinked[:, 3:] = np.nan
    connected = np.concatenate([connected, unlinked, connected[[11]]])
    points = _laid_out(points, order)
    frame = pd.DataFrame(points, columns=[*POINT_COLUMNS, "id"]).astype({"row": np.float32})
    frame.index = frame.index * 3 + 1
    table = frame.to_numpy(dtype=np.float64)
    whole, labels = _one_native_call(connected, table, info)
    cuts = np.random.default_rng(1).choice(np.arange(1, len(frame)), 4, replace=False)
    for tables, contiguous in (((connected, partitions(frame, cuts), info), False),
                               ((partitions(pd.DataFrame(connected), [40]), frame, pd.DataFrame(info)), False),
                               ((pd.DataFrame(connected), partitions(frame, cuts), info), True)):
        merged = merge_field(*tables, tolerance=TOL, npartitions=None if tables[1] is not frame else 3,
                             contiguous=contiguous)
        result = merged.compute()
        assert list(result.columns) == [*frame.columns, "connected_row"]
        assert result.dtypes.to_dict() == {**frame.dtypes.to_dict(), "connected_row": np.dtype(np.int64)}
        got = result["connected_row"].to_numpy()
        if contiguous:  # every block in one stretch of rows
            assert np.count_nonzero(np.diff(got)) == len(np.unique(got)) - 1
        # Grouped by connected row, each block's rows in the order they come.
        result = result.iloc[np.argsort(got, kind="stable")]
        np.testing.assert_array_equal(result["connected_row"].to_numpy(), labels)
        np.testing.assert_array_equal(result.drop(columns="connected_row").to_numpy(np.float64), whole)
        by_id = frame.index.to_numpy()[np.argsort(frame["id"].to_numpy())]
        np.testing.assert_array_equal(result.index.to_numpy(), by_id[whole[:, -1].astype(int)])


def test_one_large_field_read_from_parquet_files_gives_every_block(dask_client, tmp_path):
    """Points read back from several Parquet files, stored tile by tile."""
    pytest.importorskip("pyarrow", reason="Parquet needs pyarrow: pip install 'rowmerge[dask]'")
    import dask.dataframe as dd
    from rowmerge.dask import merge_field

    connected, points, info = large_field(7)
    points = _laid_out(points, "tiles")
    frame = pd.DataFrame(points, columns=[*POINT_COLUMNS, "id"])
    (tmp_path / "p").mkdir()
    for j, rows in enumerate(np.array_split(np.arange(len(frame)), 6)):
        frame.iloc[rows].to_parquet(tmp_path / "p" / f"part-{j}.parquet", index=False)
    whole, labels = _one_native_call(connected, points, info)
    merged = merge_field(pd.DataFrame(connected), dd.read_parquet(tmp_path / "p"), pd.DataFrame(info),
                         tolerance=TOL)
    # Each partition is read by the task that merges it, so that it is
    # merged where it was read: the only task that waits for nothing reads
    # the small tables.
    from dask._task_spec import convert_legacy_graph

    for graph in (merged.optimize().__dask_graph__(),
                  merged.to_parquet(tmp_path / "out", compute=False).optimize().__dask_graph__()):
        roots = [key for key, node in convert_legacy_graph(dict(graph)).items() if not node.dependencies]
        assert [str(key).split("-")[0] for key in roots] == ["('prepare_field"], roots
    from distributed import wait

    before = dask_client.run(_sent_between_workers)
    merged = merged.persist()
    wait(merged, timeout=60)
    # Between the workers only the small tables travel, never a point.
    after = dask_client.run(_sent_between_workers)
    moved = [key for worker, keys in after.items() for key in keys[len(before[worker]):]]
    assert {str(key).split("-")[0] for key in moved} <= {"('prepare_field"}, moved
    result = merged.compute()
    result = result.iloc[np.argsort(result["connected_row"].to_numpy(), kind="stable")]
    np.testing.assert_array_equal(result["connected_row"].to_numpy(), labels)
    np.testing.assert_array_equal(result.drop(columns="connected_row").to_numpy(np.float64), whole)


def _sent_between_workers(dask_worker) -> list:
    return [key for entry in dask_worker.transfer_outgoing_log for key in entry["keys"]]


def test_one_large_field_reports_the_lowest_failing_row_before_reading_points(dask_client):
    import dask.dataframe as dd
    from rowmerge.dask import merge_field

    connected, points, info = large_field(6)
    # Row 90 has its points in the first partition, row 3 in the last one.
    first, last = points[0, :2], points[-1, :2]
    connected[90, 1:5] = [*first, 77.0, 1.0]
    connected[3, 1:5] = [*last, 77.0, 2.0]
    frame = pd.DataFrame(points)
    with pytest.raises(MergeError) as one_call:
        run_merge(connected, frame.to_numpy(), info, TOL, 2)
    with pytest.raises(MergeError) as got:
        merge_field(connected, partitions(frame, [1000, 2000, 3000]), info, tolerance=TOL).compute()
    assert got.value.connected_row == one_call.value.connected_row == 3
    assert str(got.value) == str(one_call.value)
    # Partitions of points that cannot be read: the failure comes first.
    unreadable = dd.from_map(_unreadable, range(3), meta=frame.iloc[:0], divisions=[None] * 4)
    with pytest.raises(MergeError) as got:
        merge_field(connected, unreadable, info, tolerance=TOL).compute()
    assert got.value.connected_row == 3
    with pytest.raises(ValueError, match="points has a column named 'connected_row'"):
        merge_field(connected, frame.rename(columns={4: "connected_row"}), info, tolerance=TOL)


def _unreadable(part: int):
    raise OSError(f"partition {part} of the points was read")


def test_merge_error_pickles_whole_where_distributed_pickles_causes_too():
    pytest.importorskip("distributed", reason="needs distributed: pip install 'rowmerge[dask]'")
    done = run_python(textwrap.dedent("""
        import pickle
        import numpy as np
        from rowmerge.errors import MergeError, NativeAbort, run_merge
        import distributed  # from now on every exception class known pickles its cause and traceback
        try:
            run_merge(np.array([[0, 1.0, 1.0, np.nan]]), np.zeros((0, 4)), np.zeros((0, 11)), 0.1, 1, field="A")
        except MergeError as e:
            error = e
        copy = pickle.loads(pickle.dumps(error))
        assert (type(copy), str(copy), copy.field) == (MergeError, str(error), "A")
        assert type(copy.__cause__) is NativeAbort and str(copy.__cause__) == str(error.__cause__)
    """), env={"NO_COLOR": "1"})
    assert done.returncode == 0, done.stderr


def test_import_needs_no_dask_and_says_how_to_get_it():
    done = run_python(textwrap.dedent("""
        import sys
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] in ("dask", "distributed"):
                    raise ImportError(f"No module named {name!r}")
        sys.meta_path.insert(0, Refuse())
        import rowmerge, rowmerge.cli
        assert not [m for m in sys.modules if m.split(".")[0] in ("dask", "distributed")]
        try:
            import rowmerge.dask
        except ImportError as e:
            print(e)
        else:
            raise AssertionError("rowmerge.dask imported without dask")
    """))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "rowmerge.dask needs Dask; install it with: pip install 'rowmerge[dask]'"


@pytest.mark.parametrize("layout", ["sorted", "grouped", "twice", "scattered"])
def test_rows_are_counted_and_placed_by_key_however_they_are_laid_out(layout):
    pytest.importorskip("dask", reason="needs dask: pip install 'rowmerge[dask]'")
    from rowmerge._multifield import group_by_field
    from rowmerge.dask._placement import count_codes, count_fields, row_owners

    rng = np.random.default_rng(len(layout))
    keys = np.repeat(np.arange(1, 41, dtype=float), rng.integers(1, 30, 40))
    if layout == "grouped":  # each key's rows together, the keys in no order
        runs = np.split(keys, np.flatnonzero(np.diff(keys)) + 1)
        keys = np.concatenate([runs[i] for i in rng.permutation(len(runs))])
    elif layout == "twice":  # long runs, but each key in two of them
        keys = np.concatenate([keys, keys])
    elif layout == "scattered":
        keys = rng.permutation(keys)
    frame = pd.DataFrame({"k1": keys, "k2": 1.0 + keys % 3, "x": 0.0, "y": 0.0})
    codes = (keys.astype(np.uint64) << np.uint64(32)) | (1 + keys % 3).astype(np.uint64)
    counts = count_codes(frame)
    assert counts.sort_index().to_dict() == pd.Series(codes).value_counts().sort_index().to_dict()
    fields = count_fields(pd.Series(keys.astype(np.int64)), "points", "field")
    assert fields.to_dict() == {int(k): n for k, n in pd.Series(keys).value_counts().items()}
    assert {type(k) for k in fields.index} == {int}
    # The groups a task merges field by field: every id's rows, in their order, ids by first appearance.
    groups = group_by_field(pd.Series(keys.astype(np.int64)), "points", "field")
    assert groups.ids == pd.unique(keys).astype(int).tolist()
    assert [groups.order[a:b].tolist() for a, b in zip(groups.start, groups.stop)] == \
        [np.flatnonzero(keys == k).tolist() for k in groups.ids]
    # Every third key wanted, dealt to three targets.
    wanted = np.unique(codes)[::3]
    owner = pd.Series(np.arange(len(wanted)) % 3, index=pd.Index(wanted))
    expected = [int(owner[c]) if c in owner.index else -1 for c in codes]
    assert row_owners(codes, owner).tolist() == expected


# Under the sanitizer every process of a new local cluster allocates through
# it and starts very slowly; the cluster tests of rowmerge.dask run the same
# merges in its workers there.
@pytest.mark.skipif(UNDER_ASAN, reason="a new local cluster under AddressSanitizer takes minutes to start")
def test_workers_started_with_worker_environ_get_its_malloc_settings():
    pytest.importorskip("distributed", reason="needs distributed: pip install 'rowmerge[dask]'")
    done = run_python(textwrap.dedent("""
        import os
        import dask
        from distributed import Client, LocalCluster
        from rowmerge.dask import worker_environ
        # Variables of the starting process win over the configuration; a
        # cluster made earlier in the test process leaves Dask's here.
        for name in ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_"):
            os.environ.pop(name, None)
        names = ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "OMP_NUM_THREADS")
        with dask.config.set({"distributed.nanny.pre-spawn-environ": worker_environ()}):
            cluster = LocalCluster(n_workers=1, threads_per_worker=1, dashboard_address=None)
        with cluster, Client(cluster) as client:
            seen = list(client.run(lambda: [os.environ.get(n) for n in names]).values())
        print(seen)
        assert seen == [[str(64 << 20), str(32 << 20), "1"]], seen
    """), env={"NO_COLOR": "1"})
    assert done.returncode == 0, done.stderr[-2000:]


def test_the_merge_tasks_can_be_replaced_for_a_block_only():
    # The benchmark times Dask's share of a run with tasks that merge
    # nothing: the graphs built in the block use the replacements, with the
    # same arguments, and later graphs merge again.  In this process (a
    # cluster of the module may be running), so that the calls are seen.
    pytest.importorskip("dask", reason="needs dask: pip install 'rowmerge[dask]'")
    from rowmerge.dask import merge_field, merge_fields
    from rowmerge.dask._tasks import merges_replaced

    connected, points, records = survey(3, "int")
    one_field = tuple(t[t[FIELD] == t[FIELD].iloc[0]].drop(columns=FIELD) for t in (connected, points, records))
    calls = []

    def no_fields(*args):
        calls.append(("fields", len(args)))
        return args[7][1]  # the empty points

    def no_part(*args):
        calls.append(("part", len(args)))
        return args[0].iloc[:0].assign(connected_row=np.zeros(0, np.int64))

    with merges_replaced(fields=no_fields, part=no_part):
        assert len(merge_fields(connected, points, records, tolerance=TOL, field=FIELD).compute(scheduler="sync")) == 0
        assert len(merge_field(*one_field, tolerance=TOL).compute(scheduler="sync")) == 0
    assert set(calls) == {("fields", 11), ("part", 4)}
    assert len(merge_fields(connected, points, records, tolerance=TOL, field=FIELD).compute(scheduler="sync")) > 0
    assert len(merge_field(*one_field, tolerance=TOL).compute(scheduler="sync")) > 0
