"""Table files through the CSV readers and writers (pyarrow's and NumPy's),
the output formats, and the checks made before any input is read."""

from __future__ import annotations

import importlib.util
import io
import math
import os
import subprocess

import numpy as np
import pytest

from interpreter import UNDER_ASAN, python_command, run_python, run_rowmerge
from rowmerge.cli import main
from rowmerge.field import POINT_COLUMNS, make_field
from rowmerge.io import arrays
from rowmerge.io.arrays import NPZ_ARRAY, TableError, parse_csv, read_table, write_csv, write_table

HAVE_PYARROW = importlib.util.find_spec("pyarrow") is not None
HAVE_PANDAS = importlib.util.find_spec("pandas") is not None
# The NumPy reader in every Python; pyarrow's where it is installed.
ENGINES = ["numpy", pytest.param("pyarrow", marks=pytest.mark.skipif(not HAVE_PYARROW, reason="no pyarrow"))]
TOL = "0.03"


@pytest.mark.parametrize("engine", ENGINES)
def test_csv_reading_names_the_cell_and_never_takes_a_header_for_data(engine):
    def parse(text, **kw):
        return parse_csv(text, "t.csv", engine=engine, **kw)

    table = parse("key1,key2,x,y\n1,2,0.5,\n3,4,-1e-3,nan\n")
    assert table.header == ["key1", "key2", "x", "y"] and table.values.shape == (2, 4)
    assert math.isnan(table.values[0, 3]) and math.isnan(table.values[1, 3])
    assert parse("1,2\n3,4\n").header is None
    # Header cells that read as numbers: refused when guessing, read as names when told.
    for first in ("key1,key2,2024,y", "key1,key2,NaN,y"):
        with pytest.raises(TableError, match=r"t.csv, line 1: cannot tell whether it is a header: column 1 "
                                             r"holds the name 'key1', column 3 holds '(2024|NaN)'"):
            parse(first + "\n1,2,3,4\n")
        told = parse(first + "\n1,2,3,4\n", header=True)
        assert told.header == first.split(",") and told.values.tolist() == [[1, 2, 3, 4]]
    assert parse("1,2\n3,4\n", header=True).header == ["1", "2"]
    with pytest.raises(TableError, match=r"t.csv, line 1, column 1: not a number: 'a'"):
        parse("a,b\n1,2\n", header=False)
    # The offending cell by line, column and text, whichever reader found it.
    cases = [("a,b,c\n1,2,3\n4,x5,6\n", r"t.csv, line 3, column 2: not a number: 'x5'"),
             ("1,2,3\n4,5,6\n7,8,1.2.3\n", r"t.csv, line 3, column 3: not a number: '1.2.3'"),
             ("a,b,c\n1,2,3\n4,5\n", r"t.csv, line 3: 2 columns where the lines before have 3"),
             ("1,2\n3,4\n\n5,6\n", r"t.csv, line 3: empty line inside the table")]
    for text, message in cases:
        with pytest.raises(TableError, match=message):
            parse(text)
    assert parse("1,2\n3,4\n\n\n").values.tolist() == [[1, 2], [3, 4]]


@pytest.mark.parametrize("engine", ENGINES)
def test_csv_written_by_either_library_reads_back_bit_for_bit(engine, tmp_path):
    values = np.array([[1.0, 4294967295.0, 0.1, -0.0],
                       [np.nan, np.inf, -np.inf, 1e300],
                       [2.0**53, -3.0, 5e-324, 1 / 3]])
    out = io.BytesIO()
    write_csv(values, ["a", "b c", "x,y", "d"], out, engine=engine)
    assert out.getvalue().decode().splitlines()[0] == 'a,b c,"x,y",d'
    for reader in ("numpy",) + (("pyarrow",) if HAVE_PYARROW else ()):
        back = parse_csv(out.getvalue().decode(), engine=reader)
        assert back.header == ["a", "b c", "x,y", "d"] and back.values.tobytes() == values.tobytes()


@pytest.mark.skipif(not HAVE_PANDAS, reason="pandas writes the file")
@pytest.mark.parametrize("engine", ENGINES)
def test_pandas_default_to_csv_is_read_without_its_index(engine, tmp_path):
    import pandas as pd

    points = make_field(2, segments=2, points_per_segment=5, seed=1).points_in_rows
    frame = pd.DataFrame(points, columns=list(POINT_COLUMNS), index=[f"r{i}" for i in range(len(points))])
    frame.to_csv(tmp_path / "p.csv")
    table = read_table(str(tmp_path / "p.csv"), engine=engine)
    assert table.header == list(POINT_COLUMNS) and table.values.tobytes() == points.tobytes()
    # Tables of many fields too: the index goes, the field ids stay text.
    from rowmerge.io.frames import read_frame

    frame.insert(0, "farm", ["north" if i % 2 else "south" for i in range(len(points))])
    frame.to_csv(tmp_path / "f.csv")
    back = read_frame(str(tmp_path / "f.csv"), "farm")
    assert list(back.columns) == ["farm", *POINT_COLUMNS] and back["farm"].tolist() == frame["farm"].tolist()
    assert back[list(POINT_COLUMNS)].to_numpy().tobytes() == points.tobytes()


def csv_lines(values: np.ndarray) -> list[str]:
    """The lines of `values` as CSV, with an empty cell where a NaN is."""
    return [",".join("" if math.isnan(v) else repr(v) for v in row) for row in values.tolist()]


@pytest.mark.parametrize("engine", ENGINES)
def test_csv_read_block_by_block_is_the_whole_file_and_faults_keep_their_line(engine, tmp_path, monkeypatch):
    # Blocks of a few lines, and the freed memory given back every few rows,
    # so that every path through the block-wise readers is taken.
    monkeypatch.setattr(arrays, "READ_BLOCK_BYTES", 256)
    monkeypatch.setattr(arrays, "TRIM_BYTES", 64)
    rng = np.random.default_rng(5)
    values = np.hstack([np.arange(1, 401, dtype=float)[:, None], rng.normal(size=(400, 3))])
    values[[7, 250, 399], [1, 2, 3]] = np.nan
    lines = csv_lines(values)
    path = tmp_path / "t.csv"
    # The slow pass that names a faulty cell also reads what the fast
    # readers refuse: a well-formed file must not need it.
    careful = []
    monkeypatch.setattr(arrays, "_parse_rows_carefully",
                        lambda *a, slow=arrays._parse_rows_carefully: careful.append(1) or slow(*a))

    def read(text: str, **kw):
        path.write_bytes(text.encode())
        return read_table(str(path), engine=engine, **kw)

    whole = "\n".join(["a,b,c,d", *lines]) + "\n"
    for text in (whole, whole.replace("\n", "\r\n"), whole[:-1], whole + "\n\n"):
        table = read(text)
        assert table.header == ["a", "b", "c", "d"] and table.values.tobytes() == values.tobytes()
        assert not careful or text.endswith("\n\n")
    assert read("\n".join(lines)).values.tobytes() == values.tobytes()
    indexed = "\n".join([",a,b,c,d", *(f"r{i}," + line for i, line in enumerate(lines))])
    assert read(indexed).values.tobytes() == values.tobytes()
    # A line longer than a block.
    long = lines[:]
    long[300] = "301,0.5" + "0" * 600 + "," + ",".join(long[300].split(",")[2:])
    back = read("\n".join(long)).values
    assert back[300, 1] == 0.5 and back[301:].tobytes() == values[301:].tobytes()
    # The trailing blank lines only; pyarrow's blocks must hold whole lines,
    # so the long one is read by the careful pass there.
    assert len(careful) == (1 if engine == "numpy" else 2)
    # Faults far past the first block, by the line of the file (the header is line 1).
    for row, edit, message in [(349, lambda line: "350,x5," + ",".join(line.split(",")[2:]),
                                r"t.csv, line 351, column 2: not a number: 'x5'"),
                               (299, lambda line: "", r"t.csv, line 301: empty line inside the table"),
                               (389, lambda line: line.rsplit(",", 1)[0],
                                r"t.csv, line 391: 3 columns where the lines before have 4")]:
        faulty = lines[:]
        faulty[row] = edit(faulty[row])
        with pytest.raises(TableError, match=message):
            read("\n".join(["a,b,c,d", *faulty]) + "\n")


@pytest.mark.skipif(not HAVE_PYARROW, reason="Parquet needs pyarrow")
def test_parquet_read_and_written_by_row_groups_keeps_every_value(tmp_path, monkeypatch):
    import pyarrow as pa
    import pyarrow.parquet as pq

    # Integers, booleans and floats, with nulls, over several row groups.
    ints = [1, None, 4294967295, *range(40)]
    floats = [0.1, -0.0, None, *np.linspace(-1, 1, 40).tolist()]
    flags = [True, False, None, *([True] * 40)]
    pq.write_table(pa.table({"k": pa.array(ints, pa.int64()), "x": pa.array(floats, pa.float64()),
                             "f": pa.array(flags, pa.bool_())}), tmp_path / "in.parquet", row_group_size=10)
    table = read_table(str(tmp_path / "in.parquet"))
    expected = np.array([[np.nan if v is None else float(v) for v in column] for column in (ints, floats, flags)]).T
    assert table.header == ["k", "x", "f"] and table.values.tobytes() == expected.tobytes()
    monkeypatch.setattr(arrays, "PARQUET_ROWS", 16)
    for rows, groups in ((expected.shape[0], 3), (0, 1)):
        write_table(str(tmp_path / "out.parquet"), expected[:rows], ["k", "x", "f"], overwrite=True)
        assert pq.ParquetFile(tmp_path / "out.parquet").metadata.num_row_groups == groups
        back = read_table(str(tmp_path / "out.parquet"))
        assert back.header == ["k", "x", "f"] and back.values.shape == (rows, 3)
        assert back.values.tobytes() == expected[:rows].tobytes()


# What reading a file takes beside the table it makes, measured in a fresh
# interpreter by its peak resident memory.  Reading the whole file first and
# copying it into the table held two tables (and pyarrow's conversions
# brought in pandas, some fifty megabytes more).
MEMORY_OF_READING = """
import sys
from rowmerge.io.arrays import read_table, write_csv

def kib(key):
    return next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith(key))

path, small, engine = sys.argv[1:]
read_table(small, engine=engine)  # whatever reading imports, before the measure
before = kib("VmRSS:")
table = read_table(path, engine=engine)
reading = kib("VmHWM:") - before
with open("/dev/null", "wb") as out:
    write_csv(table.values, table.header, out, engine=engine)
writing = kib("VmHWM:") - before
print(reading * 1024 / table.values.nbytes, writing * 1024 / table.values.nbytes, table.values.nbytes,
      "pandas" in sys.modules)
"""


@pytest.mark.skipif(UNDER_ASAN or not os.path.exists("/proc/self/status")
                    or bool(os.environ.get("ROWMERGE_INTERPRETER_PREFIX")),
                    reason="needs the process's own peak memory, without a sanitizer's or an emulator's")
@pytest.mark.parametrize("engine", ENGINES)
def test_reading_a_large_csv_holds_little_beside_its_table(engine, tmp_path):
    values = np.random.default_rng(2).normal(size=(300_000, 7))
    values[:, :2] = np.floor(values[:, :2] * 1000)
    path = str(tmp_path / "p.csv")
    write_table(path, values, [f"c{i}" for i in range(7)])
    small = str(tmp_path / "small.csv")
    write_table(small, values[:10], [f"c{i}" for i in range(7)])
    proc = subprocess.run(python_command("-c", MEMORY_OF_READING, path, small, engine), capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr
    reading, writing, nbytes, pandas = proc.stdout.split()
    assert int(nbytes) == values.nbytes and pandas == "False"
    # The table (16 MiB) and the blocks of text in flight beside it (pyarrow
    # reads some ahead, more on a busy machine), short of a second table.
    assert float(reading) < 2, f"reading with {engine} peaked at {float(reading):.2f} times the table"


def field_files(d, rows=4, points_per_segment=40):
    field = make_field(rows, segments=3, points_per_segment=points_per_segment, seed=3)
    for name, values in (("c", field.connected_crop_rows), ("p", field.points_in_rows),
                         ("r", field.row_information)):
        write_table(str(d / f"{name}.csv"), values, list(POINT_COLUMNS) if name == "p" else None)
    return ("merge", "--connected", str(d / "c.csv"), "--points", str(d / "p.csv"), "--rows", str(d / "r.csv"),
            "--tolerance", TOL, "-q")


def test_every_output_extension_writes_its_format_or_is_refused_before_reading(tmp_path, capfd):
    args = field_files(tmp_path)
    assert main([*args, "-o", str(tmp_path / "m.csv")]) == 0
    expected = read_table(str(tmp_path / "m.csv"))
    assert expected.header == list(POINT_COLUMNS)
    assert np.load(tmp_path / "m.npy").tobytes() == expected.values.tobytes() if main(
        [*args, "-o", str(tmp_path / "m.npy")]) == 0 else False
    assert main([*args, "-o", str(tmp_path / "m.npz")]) == 0
    with np.load(tmp_path / "m.npz") as archive:
        assert archive[NPZ_ARRAY].tobytes() == expected.values.tobytes()
    if HAVE_PYARROW:
        import pyarrow.parquet as pq

        assert main([*args, "-o", str(tmp_path / "m.parquet")]) == 0
        table = pq.read_table(tmp_path / "m.parquet")
        assert table.column_names == list(POINT_COLUMNS)
        assert read_table(str(tmp_path / "m.parquet")).values.tobytes() == expected.values.tobytes()
    capfd.readouterr()
    # Refused before any input is read: the inputs here do not exist.
    missing = ["merge", "--connected", "nope.csv", "--points", "nope.csv", "--rows", "nope.csv", "--tolerance", "1"]
    (tmp_path / "there.csv").write_text("keep")
    refusals = [(tmp_path / "m.xlsx", "m.xlsx: cannot write the format of the extension '.xlsx'"),
                (tmp_path / "m.json", "m.json: cannot write the format of the extension '.json'"),
                (tmp_path / "no-dir" / "m.csv", "m.csv: cannot write: no such directory"),
                (tmp_path, "is a directory"),
                (tmp_path / "there.csv", "there.csv: already exists (use --force to replace it)")]
    for out, message in refusals:
        for field in ((), ("--field", "plot")) if HAVE_PANDAS else ((),):
            assert main([*missing, *field, "-o", str(out)]) == 2
            err = capfd.readouterr().err
            assert err.count("\n") == 1 and message in err and "nope.csv" not in err, err
    assert (tmp_path / "there.csv").read_text() == "keep"
    assert not (tmp_path / "m.xlsx").exists() and not (tmp_path / "m.json").exists()


def test_header_options_reach_every_input(tmp_path, capfd):
    args = field_files(tmp_path)
    # A points header with a name that reads as a number.
    text = (tmp_path / "p.csv").read_text().splitlines()
    (tmp_path / "p.csv").write_text("\n".join(["key1,key2,x,y,2024,confidence"] + text[1:]) + "\n")
    assert main([*args, "-o", str(tmp_path / "a.csv")]) == 2
    err = capfd.readouterr().err
    assert err.count("\n") == 1 and "p.csv, line 1: cannot tell whether it is a header" in err
    assert main([*args, "--no-header", "-o", str(tmp_path / "a.csv")]) == 2
    assert "p.csv, line 1, column 1: not a number: 'key1'" in capfd.readouterr().err
    for name in ("c", "r"):
        lines = (tmp_path / f"{name}.csv").read_text()
        (tmp_path / f"{name}.csv").write_text(",".join(f"k{i}" for i in range(len(lines.split("\n")[0].split(","))))
                                              + "\n" + lines)
    assert main([*args, "--header", "-o", str(tmp_path / "a.csv")]) == 0
    assert read_table(str(tmp_path / "a.csv"), header=True).header[4] == "2024"


@pytest.mark.skipif(not HAVE_PANDAS, reason="--field reads tables of many fields through pandas")
def test_a_missing_field_column_is_named(tmp_path, capfd):
    (tmp_path / "p.csv").write_text("plot,row,segment,x,y\na,1,1,0,0\n")
    for name in ("c", "r"):
        (tmp_path / f"{name}.csv").write_text("plot,a,b,c,d\na,1,1,1,1\n")
    status = main(["merge", "--field", "farm", "--connected", str(tmp_path / "c.csv"), "--points",
                   str(tmp_path / "p.csv"), "--rows", str(tmp_path / "r.csv"), "--tolerance", "1"])
    err = capfd.readouterr().err
    assert status == 2 and err == f"rowmerge: {tmp_path / 'c.csv'} has no field column 'farm' (its columns: " \
                                  "'plot', 'a', 'b', 'c', 'd')\n"


def run_cut_short(args, read: int, cwd=None) -> tuple[int, str]:
    """Runs rowmerge with its standard output read for `read` bytes and then
    closed, as `| head -c N` does: (exit status, standard error)."""
    proc = subprocess.Popen(python_command("-m", "rowmerge", *args), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=cwd)
    try:
        assert len(proc.stdout.read(read)) == read
        proc.stdout.close()
        _, err = proc.communicate(timeout=300)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc.returncode, err.decode()


def test_a_closed_pipe_or_a_full_disk_on_standard_output_is_a_failure(tmp_path):
    # Far more output than a pipe holds, so the reader is gone before the end.
    args = [a for a in field_files(tmp_path, rows=20, points_per_segment=400) if a != "-q"]
    status, err = run_cut_short(args, 10)
    assert status != 0 and err.count("\n") == 1, err
    assert err.startswith("rowmerge: standard output: closed by its reader") and "incomplete" in err
    with open("/dev/full", "wb") as full:
        proc = subprocess.run(python_command("-m", "rowmerge", *args), stdout=full, stderr=subprocess.PIPE,
                              timeout=300, text=True)
    assert proc.returncode != 0 and proc.stderr.count("\n") == 1, proc.stderr
    assert proc.stderr.startswith("rowmerge: standard output: cannot write: No space left on device")
    # The whole output through a pipe that is read to the end: success.
    whole = run_rowmerge(*args)
    assert whole.returncode == 0 and parse_csv(whole.stdout).values.shape[0] > 1000


def test_files_and_the_command_line_work_in_a_python_without_ctypes(tmp_path):
    # A CPython built without libffi (as on some boards) has no ctypes.
    points = tmp_path / "p.csv"
    points.write_text("a,b\n1,2.5\n3,4\n")
    proc = run_python(f"""
import sys
sys.modules["ctypes"] = None  # as if it were not built
from rowmerge.cli import build_parser
from rowmerge.io.arrays import read_table
build_parser()
assert read_table({str(points)!r}).values.tolist() == [[1.0, 2.5], [3.0, 4.0]]
""")
    assert proc.returncode == 0, proc.stderr
