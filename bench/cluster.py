#!/usr/bin/env python3
"""Surveys read and written where they live: Parquet datasets merged on a
local Dask cluster of 2 worker processes with 1 thread each (started with
rowmerge.dask.worker_environ()), against the same work without Dask.

Many fields: F fields of 25,000 points (25 connected rows each), a
hive-partitioned Parquet dataset per table (field=<k>/part-0.parquet).

  loop       one process reads a field's three files, merges them with
             merge_frame (1 thread) and writes the field's file, field after
             field
  pool       the same loop over the fields on a spawn ProcessPoolExecutor(2)
  cluster    dd.read_parquet of the three datasets, merge_fields,
             to_parquet: read, merged and written by the workers

One large field: P points in 20 Parquet files, its connected rows and
records in one file each.

  copy       dd.read_parquet(points).to_parquet(...) on the cluster: the
             least a merge that reads and writes the points can take
  field      merge_field(connected, dd.read_parquet(points), records)
             .to_parquet(...) on the same cluster; the bytes the workers send
             one another meanwhile (Dask's transfer counters) are reported

The scheduler: T tasks that do nothing, submitted at once and waited for,
give its task throughput and the overhead each task costs a run.

The cluster and the pool are started and warmed (every process has merged a
small field) before any clock starts; contenders take turns in each repeat,
and the median of the repeats is reported.  Before timing, the cluster's
output is checked against the loop's: the same rows for every field.

Usage: python bench/cluster.py [--repeats 3] [--fields 400] [--large-points 20000000]
"""

from __future__ import annotations

import argparse
import glob
import os
import shutil
import statistics
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context

import numpy as np

TOLERANCE = 0.03
FIELD_SHAPE = (5, 5, 1000)  # field rows, segments, points per segment: 25,000 points
LARGE_FILES = 20
NOOP_TASKS = 2000


# ---------------------------------------------------------------- the data

def _tables(field):
    import pandas as pd

    from rowmerge.field import POINT_COLUMNS

    return (pd.DataFrame(field.connected_crop_rows).rename(columns=lambda c: f"c{c}"),
            pd.DataFrame(field.points_in_rows, columns=POINT_COLUMNS),
            pd.DataFrame(field.row_information).rename(columns=lambda c: f"r{c}"))


def make_survey(root: str, fields: int) -> None:
    from rowmerge.field import make_field

    rows, segments, per_segment = FIELD_SHAPE
    for k in range(fields):
        tables = _tables(make_field(rows, segments=segments, points_per_segment=per_segment, seed=k))
        for name, table in zip("cpr", tables):
            directory = os.path.join(root, "survey", name, f"field={k}")
            os.makedirs(directory)
            table.to_parquet(os.path.join(directory, "part-0.parquet"), index=False)


def make_large_field(root: str, points: int) -> None:
    from rowmerge.field import make_field

    rows, segments = max(1, points // 25_000), 5
    connected, frame, records = _tables(make_field(rows, segments=segments, points_per_segment=5_000, seed=1))
    directory = os.path.join(root, "large")
    os.makedirs(os.path.join(directory, "points"))
    connected.to_parquet(os.path.join(directory, "connected.parquet"), index=False)
    records.to_parquet(os.path.join(directory, "records.parquet"), index=False)
    # Stored tile by tile, as a survey's points are: every file holds pieces
    # of many crop rows, so no crop row's points are in one partition.
    tile = np.floor(frame[["x", "y"]].to_numpy() / 20.0)
    frame = frame.iloc[np.lexsort((tile[:, 0], tile[:, 1]))]
    for j, part in enumerate(np.array_split(np.arange(len(frame)), LARGE_FILES)):
        frame.iloc[part].to_parquet(os.path.join(directory, "points", f"part-{j:02d}.parquet"), index=False)


# ---------------------------------------------------------------- without Dask

def merge_one_field(root: str, out: str, k: int) -> int:
    import pandas as pd

    from rowmerge import merge_frame

    c, p, r = (pd.read_parquet(os.path.join(root, "survey", n, f"field={k}", "part-0.parquet")) for n in "cpr")
    merged = merge_frame(c, p, r, TOLERANCE, num_threads=1)
    directory = os.path.join(out, f"field={k}")
    os.makedirs(directory, exist_ok=True)
    merged.to_parquet(os.path.join(directory, "part-0.parquet"), index=False)
    return len(merged)


def merge_some_fields(root: str, out: str, ks: list[int]) -> int:
    return sum(merge_one_field(root, out, k) for k in ks)


def loop(root: str, out: str, fields: int) -> int:
    return merge_some_fields(root, out, list(range(fields)))


def pool_run(pool, root: str, out: str, fields: int) -> int:
    # A few fields per submission, so that the pool's own overhead is not
    # what is measured; still enough pieces to keep both workers busy.
    pieces = np.array_split(np.arange(fields), 16)
    return sum(pool.map(merge_some_fields, [root] * len(pieces), [out] * len(pieces),
                        [p.tolist() for p in pieces]))


# ---------------------------------------------------------------- on the cluster

def cluster_run(root: str, out: str) -> None:
    import dask.dataframe as dd

    from rowmerge.dask import merge_fields

    tables = [dd.read_parquet(os.path.join(root, "survey", n)) for n in "cpr"]
    merge_fields(*tables, tolerance=TOLERANCE, field="field").to_parquet(out, write_index=False,
                                                                         write_metadata_file=False)


def copy_run(root: str, out: str) -> None:
    import dask.dataframe as dd

    dd.read_parquet(os.path.join(root, "large", "points")).to_parquet(out, write_index=False,
                                                                      write_metadata_file=False)


def field_run(root: str, out: str) -> None:
    import dask.dataframe as dd
    import pandas as pd

    from rowmerge.dask import merge_field

    large = os.path.join(root, "large")
    connected = pd.read_parquet(os.path.join(large, "connected.parquet"))
    records = pd.read_parquet(os.path.join(large, "records.parquet"))
    merge_field(connected, dd.read_parquet(os.path.join(large, "points")), records,
                tolerance=TOLERANCE).to_parquet(out, write_index=False, write_metadata_file=False)


def _sent(dask_worker) -> list:
    return [(str(key), nbytes) for entry in dask_worker.transfer_outgoing_log
            for key, nbytes in entry["keys"].items()]


def _forget_sent(dask_worker) -> None:
    dask_worker.transfer_outgoing_log.clear()


def forget_sent(client) -> None:
    """Empties the workers' logs of what they sent (they keep a few
    hundred transfers), so that the next run's are all there."""
    client.run(_forget_sent)


def moved(client) -> tuple[int, int]:
    """Bytes the workers sent one another since `forget_sent`: of points
    (read or merged), and of the small tables that every worker fetches
    once (the task that reads and checks them).  What the writing tasks
    hand on is a few bytes of file metadata, neither."""
    sent = [item for items in client.run(_sent).values() for item in items]
    small = sum(n for key, n in sent if "prepare_field" in key)
    written = sum(n for key, n in sent if "toparquet" in key)
    return sum(n for _, n in sent) - small - written, small


def _nothing(i: int) -> int:
    return i


def scheduler_run(client, tasks: int) -> float:
    from distributed import wait

    t0 = time.perf_counter()
    wait(client.map(_nothing, range(tasks), pure=False))
    return time.perf_counter() - t0


# ---------------------------------------------------------------- the run

def _warm(_: int) -> int:
    from rowmerge import merge_frame
    from rowmerge.field import make_field

    merge_frame(*_tables(make_field(2, segments=3, points_per_segment=50, seed=0)), TOLERANCE, num_threads=1)
    time.sleep(0.2)  # so that both workers of the pool get one
    return os.getpid()


def _fresh(path: str) -> str:
    shutil.rmtree(path, ignore_errors=True)
    return path


def _check_same_rows(loop_out: str, cluster_out: str) -> None:
    import pandas as pd

    expected = pd.concat([pd.read_parquet(f).assign(field=int(f.split("field=")[1].split(os.sep)[0]))
                          for f in glob.glob(os.path.join(loop_out, "field=*", "*.parquet"))])
    got = pd.concat([pd.read_parquet(f) for f in glob.glob(os.path.join(cluster_out, "*.parquet"))])
    got = got.astype({"field": np.int64})
    key = list(expected.columns)
    expected = expected.sort_values(key).reset_index(drop=True)
    got = got[key].sort_values(key).reset_index(drop=True)
    if not expected.equals(got):
        raise SystemExit(f"the cluster's rows differ from the loop's ({len(got)} against {len(expected)})")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--fields", type=int, default=400)
    parser.add_argument("--large-points", type=int, default=20_000_000)
    parser.add_argument("--dir", help="where the datasets go (default: a new temporary directory)")
    args = parser.parse_args()

    import dask
    from distributed import Client, LocalCluster

    from rowmerge.dask import worker_environ

    root = args.dir or tempfile.mkdtemp(prefix="rowmerge-cluster-")
    t0 = time.perf_counter()
    if not os.path.isdir(os.path.join(root, "survey")):
        make_survey(root, args.fields)
    if not os.path.isdir(os.path.join(root, "large")):
        make_large_field(root, args.large_points)
    large_points = sum(len(__import__("pandas").read_parquet(f, columns=["x"]))
                       for f in glob.glob(os.path.join(root, "large", "points", "*.parquet")))
    print(f"data: {args.fields} fields of 25,000 points, one field of {large_points:,} points in "
          f"{LARGE_FILES} files ({time.perf_counter() - t0:.1f} s to make)", flush=True)

    with dask.config.set({"distributed.nanny.pre-spawn-environ": worker_environ()}):
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    pool = ProcessPoolExecutor(2, mp_context=get_context("spawn"))
    seconds: dict[str, list[float]] = {k: [] for k in ("loop", "pool", "cluster", "copy", "field", "scheduler")}
    moved_bytes: list[tuple[int, int]] = []
    with cluster, Client(cluster) as client, pool:
        client.run(_warm, 0)
        list(pool.map(_warm, range(2)))
        scheduler_run(client, 100)
        out = os.path.join(root, "out")
        loop(root, _fresh(out + "-loop"), min(args.fields, 2))
        # The check first: the cluster's rows are the loop's.
        loop(root, _fresh(out + "-loop"), args.fields)
        cluster_run(root, _fresh(out + "-cluster"))
        _check_same_rows(out + "-loop", out + "-cluster")
        for repeat in range(args.repeats):
            for name, run in (("loop", lambda o: loop(root, o, args.fields)),
                              ("pool", lambda o: pool_run(pool, root, o, args.fields)),
                              ("cluster", lambda o: cluster_run(root, o)),
                              ("copy", lambda o: copy_run(root, o)),
                              ("field", lambda o: field_run(root, o))):
                target = _fresh(f"{out}-{name}")
                forget_sent(client)
                t = time.perf_counter()
                run(target)
                seconds[name].append(time.perf_counter() - t)
                if name == "field":
                    moved_bytes.append(moved(client))
            seconds["scheduler"].append(scheduler_run(client, NOOP_TASKS))
            print(f"repeat {repeat + 1}: " + ", ".join(f"{k} {v[-1]:.2f} s" for k, v in seconds.items()),
                  flush=True)
    if not args.dir:
        shutil.rmtree(root, ignore_errors=True)

    median = {k: statistics.median(v) for k, v in seconds.items()}
    per_task = median["scheduler"] / NOOP_TASKS
    print()
    print(f"median of {args.repeats} (seconds)")
    for name in ("loop", "pool", "cluster", "copy", "field"):
        print(f"  {name:8s} {median[name]:7.2f}")
    print(f"  scheduler: {NOOP_TASKS} empty tasks in {median['scheduler']:.2f} s: {1 / per_task:,.0f} tasks/s, "
          f"{per_task * 1e3:.2f} ms per task")
    print()
    speedup = median["loop"] / median["cluster"]
    against_pool = median["pool"] / median["cluster"]
    field_ratio = median["field"] / median["copy"]
    print(f"  {'met   ' if speedup >= 1.5 else 'MISSED'} cluster against the loop: {speedup:.2f}x faster "
          "(target >= 1.5x)")
    print(f"  {'met   ' if against_pool >= 0.9 else 'MISSED'} cluster against the pool: {against_pool:.2f}x its "
          "speed (target >= 0.9x)")
    print(f"  {'met   ' if field_ratio <= 1.15 else 'MISSED'} merge_field against a plain copy: {field_ratio:.2f}x "
          "(target <= 1.15x)")
    points_moved = [p for p, _ in moved_bytes]
    print(f"  {'met   ' if max(points_moved) == 0 else 'MISSED'} bytes of points moved between workers by "
          f"merge_field: {', '.join(f'{b:,}' for b in points_moved)} (target 0); the small tables fetched: "
          f"{', '.join(f'{s:,}' for _, s in moved_bytes)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
