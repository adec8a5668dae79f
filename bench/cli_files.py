#!/usr/bin/env python3
"""The command line end to end on CSV files, against pyarrow's CSV reader
and writer alone.

A synthetic field of 1.8M points with 7 columns is written as three CSV
files with headers.  Measured in fresh processes, interleaved:

  arrow     pyarrow.csv.read_csv of the three files and write_csv of the
            three tables: what reading and writing the same data costs at
            least
  cli       `rowmerge merge ... -o merged.csv` with pyarrow installed
  cli-numpy the same with NumPy's reader (ROWMERGE_CSV=numpy), as on a
            machine without pyarrow

The table gives the median wall time and peak memory (the process's
maximum resident set) of the repeats, the ratio to `arrow`, and the peak
memory as a multiple of the points file's size.  Targets: cli <= 1.5x,
cli-numpy <= 4x, memory <= 2x the points file.  The numbers are only as
quiet as the machine: say how busy it was when quoting them.

Usage: python bench/cli_files.py [--rows 360] [--repeats 3]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from rowmerge.field import CONNECTED_COLUMNS, POINT_COLUMNS, ROW_INFORMATION_COLUMNS, make_field
from rowmerge.io.arrays import write_table

ARROW = """
import sys, pyarrow.csv as c
src, dst = sys.argv[1], sys.argv[2]
for name in ("connected", "points", "rows"):
    c.write_csv(c.read_csv(f"{src}/{name}.csv"), f"{dst}/{name}.csv")
"""


def write_field(d: str, rows: int) -> int:
    """The field's three tables as CSV in `d`; returns the points file's size."""
    field = make_field(rows, segments=5, points_per_segment=1000, seed=7)
    points = field.points_in_rows
    # A seventh column, as a real survey carries (a height, say).
    height = np.random.default_rng(7).normal(1.2, 0.2, size=(points.shape[0], 1))
    write_table(f"{d}/points.csv", np.hstack([points, height]), list(POINT_COLUMNS) + ["height"])
    write_table(f"{d}/connected.csv", field.connected_crop_rows, list(CONNECTED_COLUMNS))
    write_table(f"{d}/rows.csv", field.row_information, list(ROW_INFORMATION_COLUMNS))
    return os.path.getsize(f"{d}/points.csv")


def measure(command: list[str], env: dict[str, str]) -> tuple[float, float]:
    """Wall seconds and peak resident megabytes of one run of `command`."""
    started = time.perf_counter()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.perf_counter() - started
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed with status {proc.returncode}")
    return seconds, usage.ru_maxrss / 1024  # kilobytes on Linux


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=360, help="field rows (360: 1.8M points)")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--write-field", metavar="DIR", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.write_field:
        write_field(args.write_field, args.rows)
        return
    with tempfile.TemporaryDirectory() as d:
        # In a process of its own: a child's peak memory counts from what its
        # parent held when it was started, and the field's arrays would stay
        # in this one's heap.
        subprocess.run([sys.executable, __file__, "--rows", str(args.rows), "--write-field", d], check=True)
        size = os.path.getsize(f"{d}/points.csv")
        out = f"{d}/out"
        os.mkdir(out)
        cli = [sys.executable, "-m", "rowmerge", "merge", "--connected", f"{d}/connected.csv", "--points",
               f"{d}/points.csv", "--rows", f"{d}/rows.csv", "--tolerance", "0.03", "--threads",
               str(args.threads), "-q", "--force", "-o", f"{out}/merged.csv"]
        runs = {"arrow": ([sys.executable, "-c", ARROW, d, out], {}),
                "cli": (cli, {}),
                "cli-numpy": (cli, {"ROWMERGE_CSV": "numpy"})}
        results: dict[str, list[tuple[float, float]]] = {name: [] for name in runs}
        for _ in range(args.repeats):
            for name, (command, extra) in runs.items():
                results[name].append(measure(command, dict(os.environ, NO_COLOR="1", **extra)))
    points = args.rows * 5 * 1000
    print(f"{points:,} points, points file {size / 1e6:.0f} MB, {args.repeats} repeats, "
          f"{os.cpu_count()} CPUs (busy or not: see the load average, {os.getloadavg()[0]:.1f})")
    print(f"{'run':>10} {'median s':>9} {'x arrow':>8} {'peak MiB':>8} {'x file':>7}")
    base = statistics.median(s for s, _ in results["arrow"])
    for name, samples in results.items():
        seconds = statistics.median(s for s, _ in samples)
        peak = statistics.median(m for _, m in samples)
        print(f"{name:>10} {seconds:9.2f} {seconds / base:8.2f} {peak:8.0f} {peak * 2**20 / size:7.2f}")


if __name__ == "__main__":
    main()
