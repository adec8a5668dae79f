"""`rowmerge demo`: the arguments of `rowmerge.demo.run_demo`."""

from __future__ import annotations

from ..demo import run_demo
from ._common import add_quiet, quiet_progress, row_count
from .geo import geo_modules

__all__ = ["add_demo", "run"]


def add_demo(sub) -> None:
    """Adds the `demo` subcommand to the subparsers `sub`."""
    demo = sub.add_parser("demo", help="generate a synthetic field, merge it and plot it",
                          description="Generate a synthetic field, merge it, and write the inputs, "
                                      "the merged points and a plot.")
    demo.add_argument("--rows", type=row_count, default=8, metavar="N", help="field rows (default 8)")
    demo.add_argument("--seed", type=int, default=0, metavar="S", help="random seed (default 0)")
    demo.add_argument("--out", default="rowmerge-demo", metavar="DIR",
                      help="output directory (default ./rowmerge-demo)")
    demo.add_argument("--geo", action="store_true",
                      help="also write the field as a GeoPackage, field.gpkg (needs rowmerge[geo])")
    demo.add_argument("--force", action="store_true",
                      help="write into DIR although it is not empty, replacing an earlier demo's files")
    add_quiet(demo)


def run(args) -> int:
    """Runs `rowmerge demo ...`; returns the exit status."""
    if args.geo:
        geo_modules("demo --geo")  # what is missing, said before anything is written
    with quiet_progress(args.quiet):
        return run_demo(rows=args.rows, seed=args.seed, out_dir=args.out, quiet=args.quiet, geo=args.geo,
                        force=args.force)
