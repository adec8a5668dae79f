"""Nothing lost and no CRS guessed: GIS outputs that keep the other layers
of a GeoPackage, a demo that asks before it replaces, standard output cut
short, and files whose CRS is missing or wrong, through real GDAL files."""

from __future__ import annotations

import json

import numpy as np
import pytest

gpd = pytest.importorskip("geopandas", minversion="1.0",
                          reason="GIS files need geopandas >= 1.0, which this Python lacks")
import pyogrio  # noqa: E402

from interpreter import run_rowmerge  # noqa: E402
from rowmerge.cli import main  # noqa: E402
from rowmerge.demo import field_geoframes  # noqa: E402
from rowmerge.field import make_field  # noqa: E402
from rowmerge.geo import merge_geoframe  # noqa: E402
from rowmerge.io.geofiles import write_geofile  # noqa: E402
from test_files import run_cut_short  # noqa: E402

KEYS = ("--key1", "row", "--key2", "segment", "--tolerance", "0.03", "--threads", "1", "-q")


@pytest.fixture
def field(tmp_path):
    points, segments = field_geoframes(make_field(4, segments=3, points_per_segment=50, seed=4))
    gpkg = tmp_path / "field.gpkg"
    write_geofile(str(gpkg), [("points", points), ("segments", segments), ("extra", segments.iloc[:2])])
    expected = merge_geoframe(points, segments, key1="row", key2="segment", tolerance=0.03, num_threads=1)
    return tmp_path, str(gpkg), points, segments, len(expected)


def layers(path) -> dict[str, int]:
    return {str(name): len(gpd.read_file(path, layer=str(name))) for name in pyogrio.list_layers(path)[:, 0]}


def test_writing_into_the_input_geopackage_adds_one_layer_and_keeps_the_rest(field, capfd):
    d, gpkg, points, segments, merged = field
    args = ["merge-geo", "--points", gpkg, "--points-layer", "points", "--segments", gpkg,
            "--segments-layer", "segments", *KEYS, "-o", gpkg]
    before = {"points": len(points), "segments": len(segments), "extra": 2}
    assert main(args) == 0
    assert layers(gpkg) == {**before, "merged": merged}
    # The same layer again: refused without --force, before anything is read.
    assert main(args) == 2
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "already holds a layer 'merged' (use --force to replace that layer" in err
    assert main(args + ["--force"]) == 0 and layers(gpkg) == {**before, "merged": merged}
    assert main(args + ["--layer", "second"]) == 0
    assert layers(gpkg) == {**before, "merged": merged, "second": merged}
    # --layer applies to GeoPackages only; any other format holds one layer.
    assert main(args[:-1] + [str(d / "m.geojson"), "--layer", "x"]) == 2
    assert "--layer names a layer of a GeoPackage output" in capfd.readouterr().err


def test_demo_refuses_a_directory_that_is_not_empty(tmp_path):
    out = tmp_path / "demo"
    first = run_rowmerge("demo", "--geo", "--rows", "3", "--seed", "1", "--out", str(out), "-q")
    assert first.returncode == 0, first.stderr
    written = sorted(p.name for p in out.iterdir())
    before = {name: (out / name).read_bytes() for name in written}
    again = run_rowmerge("demo", "--rows", "4", "--seed", "2", "--out", str(out), "-q")
    assert again.returncode == 2 and again.stderr.count("\n") == 1
    assert "not empty" in again.stderr and "use --force" in again.stderr
    assert {name: (out / name).read_bytes() for name in written} == before
    # With --force, no file of the earlier field stays: the GeoPackage goes.
    forced = run_rowmerge("demo", "--rows", "4", "--seed", "2", "--out", str(out), "-q", "--force")
    assert forced.returncode == 0, forced.stderr
    assert "field.gpkg" in written and not (out / "field.gpkg").exists()
    (tmp_path / "other").mkdir()
    (tmp_path / "other" / "notes.txt").write_text("mine")
    refused = run_rowmerge("demo", "--out", str(tmp_path / "other"), "-q")
    assert refused.returncode == 2 and (tmp_path / "other" / "notes.txt").read_text() == "mine"
    assert sorted(p.name for p in (tmp_path / "other").iterdir()) == ["notes.txt"]


def test_geojson_cut_short_on_standard_output_is_a_failure(field):
    d, gpkg, *_ = field
    big_points, big_segments = field_geoframes(make_field(12, segments=3, points_per_segment=200, seed=5))
    big = str(d / "big.gpkg")
    write_geofile(big, [("points", big_points), ("segments", big_segments)])
    args = ["merge-geo", "--points", big, "--points-layer", "points", "--segments", big,
            "--segments-layer", "segments", *KEYS[:-1]]
    status, err = run_cut_short(args, 10)
    assert status != 0 and err.count("\n") == 1 and "standard output: closed by its reader" in err, err


def test_a_missing_or_impossible_crs_is_refused_and_says_where_it_came_from(field, capfd):
    d, gpkg, points, segments, merged = field
    bare_points = str(d / "bare.gpkg")
    write_geofile(bare_points, [("points", points.set_crs(None, allow_override=True))])
    mercator = str(d / "mercator.gpkg")
    write_geofile(mercator, [("segments", segments.to_crs("EPSG:3857"))])
    # UTM coordinates in GeoJSON without a "crs" member: GDAL calls them WGS 84.
    unlabelled = d / "points.geojson"
    text = json.loads(points.to_json())
    text.pop("crs", None)
    unlabelled.write_text(json.dumps(text))
    out = str(d / "out.gpkg")

    def run(*args):
        status = main(["merge-geo", *args, *KEYS, "-o", out, "--force"])
        return status, capfd.readouterr().err

    status, err = run("--points", bare_points, "--segments", mercator)
    assert status == 2 and err.count("\n") == 1, err
    assert f"{bare_points}: has no coordinate reference system, and {mercator} is in WGS 84 / Pseudo-Mercator " \
           "(EPSG:3857); say which CRS to assume for it with --assume-crs" in err
    # Told, the points are taken as UTM and the segments reprojected to them.
    status, err = run("--points", bare_points, "--segments", mercator, "--assume-crs", "EPSG:32633")
    assert status == 0, err
    result = gpd.read_file(out)
    assert result.crs == "EPSG:32633" and len(result) == merged
    status, err = run("--points", bare_points, "--segments", mercator, "--assume-crs", "EPSG:nonsense")
    assert status == 2 and "--assume-crs EPSG:nonsense: not a coordinate reference system" in err

    geojson_note = 'is GeoJSON without a "crs" member, which its standard makes WGS 84: that CRS was assumed'
    status, err = run("--points", str(unlabelled), "--segments", bare_points.replace("bare", "segs"))
    assert status == 2  # no such file
    write_geofile(str(d / "segs.gpkg"), [("segments", segments.set_crs(None, allow_override=True))])
    status, err = run("--points", str(unlabelled), "--segments", str(d / "segs.gpkg"))
    assert status == 2 and err.count("\n") == 1 and geojson_note in err, err
    # Labelled degrees, the coordinates are not: never merged or written as such.
    status, err = run("--points", str(unlabelled), "--segments", str(d / "segs.gpkg"), "--assume-crs", "EPSG:4326",
                      "--allow-geographic")
    assert status == 2 and err.count("\n") == 1, err
    assert "lie outside +-180 by +-90, so they are not the degrees of WGS 84" in err and geojson_note in err
    with pytest.raises(Exception, match="lie outside"):
        write_geofile(str(d / "deg.gpkg"), [("x", points.set_crs("EPSG:4326", allow_override=True))])
    assert not (d / "deg.gpkg").exists()
