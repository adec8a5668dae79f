"""`rowmerge merge`: the merge of tables read from CSV, .npy or .npz files
(with `--field`, of many fields: `cli.fields`)."""

from __future__ import annotations

import argparse
import os
import sys
import time

from .._merge import run_merge
from .._text import summary_line
from ..io._files import write_stdout
from ..io.arrays import Table, output_kind, read_table, write_csv, write_table
from . import fields
from ._common import (CliError, add_output_options, merging, quiet_progress, refuse_existing_output, thread_count,
                      tolerance)

__all__ = ["add_merge", "run", "merge_tables", "EXAMPLES"]

EXAMPLES = """\
examples:
  rowmerge merge --connected connected.csv --points points.csv --rows rows.csv \\
      --tolerance 0.05 -o merged.csv
  rowmerge merge --connected c.npy --points p.npy --rows r.npy --tolerance 0.05 \\
      --threads 4 -o merged.npy
  rowmerge merge --field field --connected c.parquet --points p.parquet \\
      --rows r.parquet --tolerance 0.05 --workers 4 -o merged.parquet
  rowmerge demo --rows 8 --seed 1 --out demo-output
  python -m rowmerge --help

The progress bar is drawn on standard error when it is a colour terminal; set
NO_COLOR=1 or TERM=dumb (or pass --quiet) to silence it.
"""


def add_merge(sub) -> None:
    """Adds the `merge` subcommand to the subparsers `sub`."""
    merge = sub.add_parser("merge", help="merge the points of crop rows read from files",
                           description="Merge crop rows read from CSV, .npy or .npz files.",
                           epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    merge.add_argument("--connected", required=True, metavar="FILE",
                       help="connected crop rows: id, base key 1, base key 2, then up to four linked keys")
    merge.add_argument("--points", required=True, metavar="FILE",
                       help="points: key 1, key 2, x, y, then any further columns")
    merge.add_argument("--rows", required=True, metavar="FILE",
                       help="crop-row records: 11 columns (key 1, 3 free, key 2, three reference points)")
    merge.add_argument("--tolerance", required=True, type=tolerance, metavar="T",
                       help="distance in the units of x and y")
    merge.add_argument("--threads", type=thread_count, default=None, metavar="N",
                       help="worker threads (default 0: chosen from the CPUs available; "
                            "1 for each task on a cluster)")
    header = merge.add_mutually_exclusive_group()
    header.add_argument("--header", dest="header", action="store_const", const=True, default=None,
                        help="the first line of every CSV input is a header (default: guessed; a first "
                             "line that mixes names and numbers is refused)")
    header.add_argument("--no-header", dest="header", action="store_const", const=False,
                        help="the first line of every CSV input is data")
    add_output_options(merge, "write the merged points here, in the format of the extension: .csv (also "
                              "for none), .npy, .npz or .parquet; any other is refused; "
                              "default: CSV on standard output")
    fields.add_arguments(merge)


def _check_columns(connected: Table, points: Table, rows: Table, names: tuple[str, str, str]) -> None:
    need = ((connected, names[0], 4, "at least 4 (an id, the base key and the first linked key 1)"),
            (points, names[1], 4, "at least 4 (key 1, key 2, x, y)"))
    for table, name, minimum, what in need:
        if table.values.shape[1] < minimum:
            raise CliError(f"{name}: {table.values.shape[1]} columns; needs {what}")
    if rows.values.shape[1] != 11:
        raise CliError(f"{names[2]}: {rows.values.shape[1]} columns; needs exactly 11 "
                       "(key 1, three free columns, key 2, three reference points)")


def merge_tables(connected, points, rows, tolerance: float, threads: int, *, capture_report: bool):
    """Runs the merge; a failure is raised as MergeError (CliError when out
    of memory), and the report of a failing merge is held back when
    `capture_report` is set (see `merging`)."""
    with merging(capture_report):
        return run_merge(connected, points, rows, tolerance, threads)


def run(args) -> int:
    """Runs `rowmerge merge ...`; returns the exit status."""
    if args.field is not None:
        return fields.run(args)
    if args.workers is not None or args.scheduler is not None:
        raise CliError("--workers and --scheduler merge the fields of multi-field tables: they need --field NAME")
    names = (args.connected, args.points, args.rows)
    if args.output:
        output_kind(args.output)
    refuse_existing_output(args)
    connected = read_table(args.connected, "connected_crop_rows", header=args.header)
    points = read_table(args.points, "points_in_rows", header=args.header)
    rows = read_table(args.rows, "row_information", header=args.header)
    _check_columns(connected, points, rows, names)
    started = time.perf_counter()
    threads = 0 if args.threads is None else args.threads
    with quiet_progress(args.quiet):
        merged = merge_tables(connected.values, points.values, rows.values, args.tolerance, threads,
                              capture_report=args.quiet or not os.isatty(2))
    seconds = time.perf_counter() - started
    summary = summary_line(connected.values.shape[0], points.values.shape[0], merged.shape[0], seconds)
    header = points.header
    # The points are as large as the output: gone before it is written,
    # the writer's buffers take their place instead of adding to them.
    del connected, points, rows
    if args.output:
        write_table(args.output, merged, header, overwrite=args.force)
    else:
        write_stdout(lambda out: write_csv(merged, header, out))
    if not args.quiet:
        print(summary, file=sys.stderr)
    return 0
