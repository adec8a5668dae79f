"""`rowmerge merge-geo`: the merge on GIS files (points and segment lines)."""

from __future__ import annotations

import argparse
import os
import sys
import time

from .._optional import import_optional
from .._text import one_line, summary_line
from ._common import CliError, add_output_options, merging, quiet_progress, thread_count, tolerance

__all__ = ["add_merge_geo", "run", "geo_modules"]

EXAMPLES = """\
examples:
  rowmerge merge-geo --points field.gpkg --points-layer points \\
      --segments field.gpkg --segments-layer segments \\
      --key1 row --key2 segment --tolerance 0.03 -o merged.gpkg
  rowmerge merge-geo --points points.parquet --segments segments.geojson \\
      --key1 row --key2 segment --tolerance 0.03 -o merged.fgb

Input: any vector format GDAL reads (GeoPackage, GeoJSON, Shapefile,
FlatGeobuf, ...) and GeoParquet (.parquet).  Output by the extension of OUT:
.gpkg (also for no extension), .geojson, .shp, .fgb or .parquet; without -o,
GeoJSON on standard output.  The points' CRS is kept; --tolerance is in its
units (metres for UTM).
"""


def add_merge_geo(sub) -> None:
    """Adds the `merge-geo` subcommand to the subparsers `sub`."""
    p = sub.add_parser("merge-geo", help="merge points and segment lines read from GIS files",
                       description="Merge crop rows from GIS files: points (Point geometries) and "
                                   "the detected segments (LineStrings), linked to their neighbours "
                                   "on each field row.",
                       epilog=EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--points", required=True, metavar="FILE", help="the detected points (Point geometries)")
    p.add_argument("--segments", required=True, metavar="FILE",
                   help="the detected segments (LineStrings, first vertex to last)")
    p.add_argument("--key1", required=True, metavar="COL",
                   help="column of both files holding key 1 (the field row): whole numbers from 1")
    p.add_argument("--key2", required=True, metavar="COL",
                   help="column of both files holding key 2 (the segment along its row)")
    p.add_argument("--tolerance", required=True, type=tolerance, metavar="T",
                   help="distance in the units of the points' CRS")
    p.add_argument("--points-layer", metavar="L", help="the layer of --points to read")
    p.add_argument("--segments-layer", metavar="L", help="the layer of --segments to read")
    p.add_argument("--allow-geographic", action="store_true",
                   help="merge even when the CRS is geographic (degrees)")
    p.add_argument("--assume-crs", metavar="CRS",
                   help="the CRS of whichever file has none (such as EPSG:32633); without it, one file "
                        "with a CRS and the other without is refused")
    p.add_argument("--layer", metavar="NAME",
                   help="the layer of a GeoPackage OUT to write (default: merged); an existing "
                        "GeoPackage keeps its other layers, and a layer of this name is replaced "
                        "only with --force")
    p.add_argument("--threads", type=thread_count, default=0, metavar="N",
                   help="worker threads (default 0: chosen from the CPUs available)")
    add_output_options(p, "write the merged points here, in the format of its extension; "
                          "default: GeoJSON on standard output")


def geo_modules(command: str = "merge-geo"):
    """rowmerge.geo and rowmerge.io.geofiles; CliError saying what `command`
    needs when they cannot be imported."""
    try:
        return (import_optional("rowmerge.geo", "geo", command),
                import_optional("rowmerge.io.geofiles", "geo", command))
    except ImportError as e:
        raise CliError(one_line(e)) from None


def _frames_crs(geo, files, args, points, segments):
    """The two frames in the CRS they are to be merged in: what the user
    assumes for a file without one, and refusals that say where a CRS came
    from when GeoJSON's default gave it."""
    paths = {"points": args.points, "segments": args.segments}
    defaulted = {role: files.crs_by_default(path) for role, path in paths.items()}

    def because(role: str) -> str:
        return (f" ({paths[role]} is GeoJSON without a \"crs\" member, which its standard makes WGS 84: "
                "that CRS was assumed, not read)" if defaulted[role] else "")

    if args.assume_crs is None and (points.crs is None) != (segments.crs is None):
        bare, known = ("points", "segments") if points.crs is None else ("segments", "points")
        crs = (points if known == "points" else segments).crs
        raise CliError(f"{paths[bare]}: has no coordinate reference system, and {paths[known]} is in "
                       f"{geo.crs_name(crs)}{because(known)}; say which CRS to assume for it with --assume-crs "
                       "(such as --assume-crs EPSG:32633)")
    if args.assume_crs is not None:
        try:
            points, segments = geo.assume_missing_crs(points, segments, args.assume_crs)
        except Exception as e:  # noqa: BLE001 - pyproj's error for a CRS it does not know, as one line
            raise CliError(f"--assume-crs {args.assume_crs}: not a coordinate reference system: "
                           f"{one_line(e)}") from None
    for role, frame in (("points", points), ("segments", segments)):
        try:
            files.check_not_degrees(paths[role], frame)
        except files.GeoFileError as e:
            raise CliError(f"{e}{because(role)}") from None
    geographic = None if args.allow_geographic else geo.geographic_crs(points, segments)
    if geographic is not None:
        role, crs = geographic
        raise CliError(f"{paths[role]}: the coordinate reference system {geo.crs_name(crs)} is geographic "
                       "(degrees), and --tolerance would be taken in degrees; reproject the files to a "
                       f"projected CRS in metres (their UTM zone, say) or pass --allow-geographic{because(role)}")
    return points, segments


def run(args) -> int:
    """Runs `rowmerge merge-geo ...`; returns the exit status."""
    geo, files = geo_modules()
    out = args.output
    driver = files.output_format(out)
    if args.layer is not None and driver != "GPKG":
        raise CliError(f"--layer names a layer of a GeoPackage output; {out or 'standard output'} is {driver}, "
                       "which holds one")
    layer = (args.layer or files.DEFAULT_LAYER) if driver == "GPKG" else None
    files.check_geo_output(out, layer, overwrite=args.force)
    points = files.read_geofile(args.points, args.points_layer, "--points-layer")
    segments = files.read_geofile(args.segments, args.segments_layer, "--segments-layer")
    points, segments = _frames_crs(geo, files, args, points, segments)
    started = time.perf_counter()
    try:
        with quiet_progress(args.quiet), merging(capture_report=args.quiet or not os.isatty(2)):
            result = geo.merge_geoframe(points, segments, key1=args.key1, key2=args.key2, tolerance=args.tolerance,
                                        allow_geographic=True, num_threads=args.threads)
    except (TypeError, ValueError) as e:
        raise CliError(one_line(e)) from None
    seconds = time.perf_counter() - started
    files.write_geofile(out, [(layer, result)], overwrite=args.force)
    if not args.quiet:
        # One connected row per segment: the links of merge_geoframe's default.
        print(summary_line(len(segments), len(points), len(result), seconds), file=sys.stderr)
    return 0
