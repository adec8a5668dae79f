"""Reading and writing the tables of the command line: CSV (through
pyarrow's CSV reader and writer, or NumPy's reader), .npy, .npz and Parquet.

Every problem with a file is raised as `TableError` with one line of text
that names the file (and, for CSV, the line and column), so the command line
can print it as it is.
"""

from __future__ import annotations

import csv
import io
import os
import re
import warnings
from dataclasses import dataclass

import numpy as np

from .._optional import import_optional
from ._files import TableError, reading, write_atomically

__all__ = ["Table", "TableError", "read_table", "parse_csv", "write_table", "format_csv", "format_column",
           "is_number", "csv_engine", "output_kind", "NPZ_ARRAY", "PARQUET_SUFFIXES"]

PARQUET_SUFFIXES = (".parquet", ".pq")


@dataclass(frozen=True)
class Table:
    """A two-dimensional float64 table and its header, if the file had one."""

    values: np.ndarray
    header: list[str] | None = None


# Which library reads and writes CSV: "pyarrow" when it can be imported,
# else "numpy".  ROWMERGE_CSV=numpy picks NumPy's reader even where pyarrow
# is installed (the boards have no pyarrow; this is how that path is measured).
CSV_ENGINES = ("pyarrow", "numpy")


def csv_engine(engine: str | None = None) -> str:
    """The CSV library to use: `engine`, else $ROWMERGE_CSV, else pyarrow
    when it is installed and NumPy otherwise."""
    engine = engine or os.environ.get("ROWMERGE_CSV") or None
    if engine is not None:
        if engine not in CSV_ENGINES:
            raise TableError(f"the CSV engine (ROWMERGE_CSV) must be one of {', '.join(CSV_ENGINES)}, "
                             f"not {engine!r}")
        if engine == "pyarrow":
            _pyarrow_csv()
        return engine
    try:
        _pyarrow_csv()
    except ImportError:
        return "numpy"
    return "pyarrow"


def _pyarrow_csv():
    pa = import_optional("pyarrow", "parquet", "reading CSV with pyarrow")
    return pa, import_optional("pyarrow.csv", "parquet", "reading CSV with pyarrow")


def read_table(path: str, role: str | None = None, *, header: bool | None = None,
               engine: str | None = None) -> Table:
    """Reads a table from CSV (with or without a header), .npy, .npz or Parquet.

    Parameters
    ----------
    path : str
        The file.  The extension chooses the format; ``.parquet`` and
        ``.pq`` are Parquet (needs pyarrow); anything that is not ``.npy``
        or ``.npz`` is read as CSV.
    role : str, optional
        The table's name (``"points_in_rows"`` and so on): picks the array of
        that name from an .npz file that holds several.
    header : bool, optional
        Whether a CSV file's first line is a header; None guesses (see
        `parse_csv`).
    engine : {"pyarrow", "numpy"}, optional
        The CSV reader (see `csv_engine`).

    Returns
    -------
    Table
        The values as a C-contiguous float64 array, and the header of a CSV
        file (None when it had none).

    Raises
    ------
    TableError
        The file is missing or unreadable, or its content is not a
        two-dimensional numeric table.
    """
    ext = os.path.splitext(path)[1].lower()
    with reading(path):
        if ext == ".npy":
            return Table(_numeric_2d(np.load(path, allow_pickle=False), path))
        if ext == ".npz":
            return Table(_pick_npz(path, role))
        if ext in PARQUET_SUFFIXES:
            return _read_parquet(path)
        with open(path, "rb") as f:
            return _read_csv(f, path, header, csv_engine(engine))


def _read_parquet(path: str) -> Table:
    try:
        import_optional("pyarrow", "parquet", "reading Parquet")
        pq = import_optional("pyarrow.parquet", "parquet", "reading Parquet")
    except ImportError as e:
        raise TableError(f"{path}: {e}") from None
    pa = import_optional("pyarrow", "parquet", "reading Parquet")
    with open(path, "rb") as source:
        file = pq.ParquetFile(source)
        schema = file.schema_arrow
        for field in schema:
            if not (pa.types.is_integer(field.type) or pa.types.is_floating(field.type)
                    or pa.types.is_boolean(field.type)):
                raise TableError(f"{path}: column {field.name!r} holds {field.type}, not numbers")
        # Batch by batch into the one table, as CSV is read.
        filling = _Filling(file.metadata.num_rows, len(schema))
        for batch in file.iter_batches(batch_size=1 << 16):
            columns = [_from_arrow(column.cast(pa.float64())) for column in batch.columns]
            filling.add([np.where(valid, numbers, np.nan) if valid is not None else numbers
                         for numbers, valid in columns])
    return Table(filling.table(), list(schema.names))


def _pick_npz(path: str, role: str | None) -> np.ndarray:
    with np.load(path, allow_pickle=False) as archive:
        names = list(archive.files)
        if len(names) == 1:
            name = names[0]
        elif role in names:
            name = role
        else:
            wanted = f"'{role}' or " if role else ""
            raise TableError(f"{path}: holds {len(names)} arrays ({', '.join(names) or 'none'}); "
                             f"expected {wanted}exactly one")
        return _numeric_2d(archive[name], f"{path}[{name}]")


def _numeric_2d(array: np.ndarray, where: str) -> np.ndarray:
    if array.ndim != 2:
        raise TableError(f"{where}: expected a two-dimensional table, found {array.ndim} dimension(s)")
    if array.dtype.kind not in "biuf":
        raise TableError(f"{where}: expected numbers, found data type {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


def is_number(cell: str) -> bool:
    """Whether a CSV cell reads as a number."""
    try:
        float(cell)
    except ValueError:
        return False
    return True


def _shown(cell: str) -> str:
    return repr(cell if len(cell) <= 40 else cell[:37] + "...")


def parse_csv(text: str, path: str = "<text>", *, header: bool | None = None,
              engine: str | None = None) -> Table:
    """Parses CSV text into a Table.

    The first line is a header when every cell of it is a name, not a
    number: a first cell left empty, as pandas' ``DataFrame.to_csv`` writes
    above its index, marks an index column, which is dropped.  A first line
    of numbers is data; one that mixes names and numbers ("2024" or "NaN"
    under a header) is refused, because guessing either way could turn a
    header into data or data into a header: pass `header` to say which.
    An empty cell reads as NaN (what most CSV writers produce for a missing
    value).
    """
    if text.startswith("\ufeff"):
        text = text[1:]
    return _read_csv(io.BytesIO(text.encode("utf-8")), path, header, csv_engine(engine))


def _first_line(f) -> list[str]:
    line = f.readline()
    if line.startswith(b"\xef\xbb\xbf"):
        line = line[3:]
    return next(csv.reader([line.decode("utf-8").rstrip("\r\n")]), [])


def _is_header(cells: list[str], path: str) -> bool:
    names = [bool(c.strip()) and not is_number(c) for c in cells]
    if all(names) or (len(cells) > 1 and not cells[0].strip() and all(names[1:])):
        return True
    if not any(names):
        return False
    name = next(c for c, is_name in zip(range(len(cells)), names) if is_name)
    number = next(c for c, is_name in zip(range(len(cells)), names) if not is_name)
    raise TableError(f"{path}, line 1: cannot tell whether it is a header: column {name + 1} holds the name "
                     f"{_shown(cells[name].strip())}, column {number + 1} holds {_shown(cells[number].strip())}; "
                     "say which with --header or --no-header")


def _read_csv(f, path: str, header: bool | None, engine: str) -> Table:
    first = _first_line(f)
    if not first and not f.read(1):
        raise TableError(f"{path}: the file is empty")
    has_header = _is_header(first, path) if header is None else header
    names = [cell.strip() for cell in first] if has_header else None
    # pandas writes its index under an empty first header cell: not data.
    skip_index = bool(names) and len(names) > 1 and names[0] == ""
    if skip_index:
        names = names[1:]
    width = len(first)
    try:
        values = (_read_arrow if engine == "pyarrow" else _read_numpy)(f, width, has_header, skip_index)
    except (ValueError, TypeError, OSError, _Mismatch):
        values = None
    if values is None:
        # The libraries say that a line is wrong, not always which cell:
        # one pass through the text finds it (or reads what they refused,
        # a trailing blank line, say).  Outside the handler, so that the
        # partly filled table, which its traceback holds, is gone.
        f.seek(0)
        values = _parse_rows_carefully(io.TextIOWrapper(f, encoding="utf-8-sig", newline=""), has_header, path,
                                       skip_index)
    if values.shape[0] == 0:
        values = np.zeros((0, len(names) if names else 0))
    elif names is not None and values.shape[1] != len(names):
        raise TableError(f"{path}, line 2: {values.shape[1]} columns but the header has {len(names)}")
    return Table(np.ascontiguousarray(values), names)


class _Mismatch(Exception):
    """The fast reader's result disagrees with the number of lines."""


# The fast readers take the file a block at a time and put each block's
# numbers straight into the one table, so that neither the library's own
# table of the whole file nor a copy of it is ever held beside it: a
# large file then costs little more than its numbers.
READ_BLOCK_BYTES = 1 << 18


def _trimmer():
    # Blocks freed one after the other between the readers' longer-lived
    # allocations leave the C library's heap full of holes that it keeps
    # (on a large file, more than the table itself); glibc gives them back
    # when asked.  Other C libraries have no such call, and a Python built
    # without libffi (as on some boards) has no ctypes at all.
    try:
        import ctypes

        return ctypes.CDLL(None).malloc_trim
    except (ImportError, OSError, AttributeError, TypeError):
        return None


_MALLOC_TRIM = _trimmer()
# Read this much between two returns of the freed memory.
TRIM_BYTES = 1 << 20


def _give_back_freed_memory() -> None:
    if _MALLOC_TRIM is not None:
        _MALLOC_TRIM(0)


def _count_lines(f) -> int:
    f.seek(0)
    lines, last = 0, b"\n"
    for block in iter(lambda: f.read(1 << 20), b""):
        lines += block.count(b"\n")
        last = block[-1:]
    f.seek(0)
    return lines + (last != b"\n")


class _Filling:
    """The table being read: rows for every line of the file, of which only
    those written take memory (the pages of an empty array are not touched
    until written), so a blank line or a header costs nothing."""

    def __init__(self, lines: int, columns: int):
        self.values = np.empty((lines, columns))
        self.rows = 0
        self.unreturned = 0

    def add(self, block: np.ndarray | list) -> None:
        rows = (len(block[0]) if block else 0) if isinstance(block, list) else block.shape[0]
        if self.rows + rows > self.values.shape[0]:
            raise _Mismatch  # more records than lines: line ends that are not newlines
        if isinstance(block, list):
            for c, column in enumerate(block):
                self.values[self.rows:self.rows + rows, c] = column
        else:
            self.values[self.rows:self.rows + rows] = block
        self.rows += rows
        self.unreturned += self.values.itemsize * self.values.shape[1] * rows
        if self.unreturned >= TRIM_BYTES:
            _give_back_freed_memory()
            self.unreturned = 0

    def table(self) -> np.ndarray:
        _give_back_freed_memory()
        return self.values[:self.rows]


def _read_arrow(f, width: int, has_header: bool, skip_index: bool) -> np.ndarray:
    pa, pacsv = _pyarrow_csv()
    columns = [f"c{i}" for i in range(width)]
    wanted = columns[1:] if skip_index else columns
    filling = _Filling(_count_lines(f), len(wanted))
    # pyarrow's default pool keeps what it freed for a while; the blocks
    # here are freed one after the other and should go back at once.
    reader = pacsv.open_csv(
        f, read_options=pacsv.ReadOptions(column_names=columns, skip_rows=1 if has_header else 0,
                                          block_size=READ_BLOCK_BYTES),
        parse_options=pacsv.ParseOptions(ignore_empty_lines=False),
        convert_options=pacsv.ConvertOptions(column_types={c: pa.float64() for c in wanted}, include_columns=wanted,
                                             null_values=[""], strings_can_be_null=False,
                                             quoted_strings_can_be_null=False),
        memory_pool=pa.system_memory_pool())
    for batch in reader:
        columns = [_from_arrow(column) for column in batch.columns]
        # pyarrow reads a blank line as a line of empty cells; inside a
        # table that is a fault, which the careful pass names.
        if columns and all(valid is not None for _, valid in columns):
            if not np.logical_or.reduce([valid for _, valid in columns]).all():
                raise _Mismatch
        filling.add([np.where(valid, numbers, np.nan) if valid is not None else numbers
                     for numbers, valid in columns])  # a missing value (null) is NaN
        del columns, batch
    return filling.table()


# pyarrow's own conversions between its arrays and NumPy's import pandas
# where it is installed, which alone takes a third of the memory of a
# large merge: the arrays are made from and read through their buffers.

def _from_arrow(column) -> tuple[np.ndarray, np.ndarray | None]:
    """A float64 pyarrow array's numbers (a view) and, when it has nulls,
    which of them are valid."""
    start, stop = column.offset, column.offset + len(column)
    validity, data = column.buffers()
    numbers = np.frombuffer(data, dtype=np.float64, count=stop)[start:]
    if not column.null_count:
        return numbers, None
    bits = np.unpackbits(np.frombuffer(validity, dtype=np.uint8), count=stop, bitorder="little")
    return numbers, bits[start:].view(bool)


def _to_arrow(pa, column: np.ndarray):
    """A float64 pyarrow array of a copy of `column`."""
    column = np.ascontiguousarray(column, dtype=np.float64)
    return pa.Array.from_buffers(pa.float64(), len(column), [None, pa.py_buffer(column)])


_EMPTY_CELL = re.compile(rb"^(?=,)|(?<=,)(?=,|\r?$)", re.MULTILINE)


def _loadtxt(lines: bytes, width: int, skip_index: bool) -> np.ndarray:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "input contained no data"
        return np.loadtxt(io.BytesIO(lines), delimiter=",", dtype=np.float64, ndmin=2, comments=None,
                          quotechar='"', encoding="utf-8-sig", usecols=range(1, width) if skip_index else None)


def _read_numpy(f, width: int, has_header: bool, skip_index: bool) -> np.ndarray:
    filling = _Filling(_count_lines(f), width - skip_index)
    if has_header:
        f.readline()
    rest = b""
    while True:
        # Whole lines only: a block ends at its last newline, the rest of
        # it starts the next.
        block = f.read(READ_BLOCK_BYTES)
        if block:
            end = block.rfind(b"\n") + 1
            if end == 0:  # a line longer than a block
                rest += block
                continue
            lines, rest = rest + block[:end], block[end:]
        else:
            lines, rest = rest, b""
            if not lines:
                break
        try:
            values = _loadtxt(lines, width, skip_index)
        except ValueError:
            # NumPy's reader takes no empty cell for a number; written as
            # "nan" they read as every other reader reads them.  A blank
            # line has no comma and stays blank.
            filled = _EMPTY_CELL.sub(b"nan", lines)
            if filled == lines:
                raise
            values = _loadtxt(filled, width, skip_index)
        # NumPy's reader passes over blank lines, which inside a table are
        # a fault: a count of the lines tells.
        if values.shape[0] != lines.count(b"\n") + (not lines.endswith(b"\n")):
            raise _Mismatch
        filling.add(values)
        del values
    return filling.table()


def _parse_rows_carefully(text, has_header: bool, path: str, skip_index: bool) -> np.ndarray:
    rows: list[list[float]] = []
    width = None
    records = list(csv.reader(text))
    # Trailing blank lines are common; blank lines inside the data are not data.
    while records and not any(cell.strip() for cell in records[-1]):
        records.pop()
    for line, record in enumerate(records[1 if has_header else 0:], start=2 if has_header else 1):
        if not record or (len(record) == 1 and not record[0].strip()):
            raise TableError(f"{path}, line {line}: empty line inside the table")
        if width is None:
            width = len(record)
        elif len(record) != width:
            raise TableError(f"{path}, line {line}: {len(record)} columns where the lines before have {width}")
        row = []
        for column, cell in enumerate(record, start=1):
            if skip_index and column == 1:
                continue
            cell = cell.strip()
            if not cell:
                row.append(float("nan"))
                continue
            try:
                row.append(float(cell))
            except ValueError:
                raise TableError(f"{path}, line {line}, column {column}: not a number: {_shown(cell)}") from None
        rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(len(rows), (width or 0) - (skip_index and bool(width)))


def _whole(values: np.ndarray) -> np.ndarray:
    # Whole numbers (keys, counts) print without a fraction; everything else
    # as the shortest text that reads back to the same float64.
    with np.errstate(invalid="ignore"):
        return (np.abs(values) < 2.0**53) & (values == np.trunc(values)) & ~(np.signbit(values) & (values == 0))


def format_column(column: np.ndarray) -> list[str]:
    """A float64 column as CSV cells that read back exactly."""
    whole = _whole(column)
    if whole.all():
        return [str(v) for v in column.astype(np.int64).tolist()]
    return [str(int(v)) if w else repr(v) for v, w in zip(column.tolist(), whole.tolist())]


def format_csv(values: np.ndarray, header: list[str] | None, out: io.TextIOBase) -> None:
    """Writes a table as CSV; every value reads back exactly.

    Without pyarrow this is the writer: the numbers of a block of lines are
    turned into text by one `repr` of the block, in C, rather than cell by
    cell, and only one block is held as text at a time.
    """
    if header is not None:
        csv.writer(out, lineterminator="\n").writerow(header)
    chunk = 50_000
    for lo in range(0, values.shape[0], chunk):
        # repr of a list of lists of floats, "[[1.0, 0.5], [-0.0, nan]]",
        # in C; whole numbers then lose their ".0" (keys print as keys).
        text = repr(values[lo:lo + chunk].tolist())[2:-2].replace(".0, ", ", ").replace(".0], [", "], [")
        if text.endswith(".0"):
            text = text[:-2]
        out.write(text.replace("], [", "\n").replace(", ", ","))
        out.write("\n")


# The name of the array in an .npz file that the command line writes.
NPZ_ARRAY = "merged_points"
# Output formats by extension; CSV also for a name without one.
_OUTPUT_KINDS = {"": "csv", ".csv": "csv", ".txt": "csv", ".npy": "npy", ".npz": "npz", ".parquet": "parquet",
                 ".pq": "parquet"}


def output_kind(path: str) -> str:
    """The format written to `path` by its extension: "csv", "npy", "npz" or
    "parquet"; TableError for any other extension (such as .xlsx or .json,
    which would otherwise get CSV text under a name that promises another
    format), and for Parquet without pyarrow."""
    ext = os.path.splitext(os.fspath(path))[1].lower()
    kind = _OUTPUT_KINDS.get(ext)
    if kind is None:
        raise TableError(f"{path}: cannot write the format of the extension {ext!r}; "
                         "use .csv, .npy, .npz or .parquet")
    if kind == "parquet":
        try:
            import_optional("pyarrow", "parquet", "writing Parquet")
        except ImportError as e:
            raise TableError(f"{path}: {e}") from None
    return kind


def column_names(values: np.ndarray, header: list[str] | None) -> list[str]:
    """`header`, or "column_1", "column_2", ... for a table without one."""
    return list(header) if header is not None else [f"column_{c + 1}" for c in range(values.shape[1])]


def write_csv_arrow(values: np.ndarray, header: list[str] | None, out) -> None:
    """Writes a table as CSV through pyarrow to the binary file `out`; every
    value reads back exactly (pyarrow prints the shortest text that does)."""
    pa, pacsv = _pyarrow_csv()
    if header is not None:
        # pyarrow quotes every name of a header; the header is written as
        # every other CSV writer writes it, quoted only where it must be.
        line = io.StringIO()
        csv.writer(line, lineterminator="\n").writerow(header)
        out.write(line.getvalue().encode("utf-8"))
    names = column_names(values, header)
    schema = pa.schema([(name, pa.float64()) for name in names])
    options = pacsv.WriteOptions(include_header=False, quoting_style="needed")
    # In blocks of lines, so that no copy of the whole table is made.
    with pacsv.CSVWriter(out, schema, write_options=options) as writer:
        for lo in range(0, values.shape[0], 1 << 18):
            block = values[lo:lo + (1 << 18)]
            writer.write_table(pa.table([_to_arrow(pa, block[:, c]) for c in range(len(names))], schema=schema))


def write_csv(values: np.ndarray, header: list[str] | None, out, *, engine: str | None = None) -> None:
    """Writes a table as CSV to the binary file `out`: through pyarrow, or
    without it through `format_csv`."""
    if csv_engine(engine) == "pyarrow":
        write_csv_arrow(values, header, out)
        return
    text = io.TextIOWrapper(out, encoding="utf-8", newline="", write_through=True)
    try:
        format_csv(values, header, text)
        text.flush()
    finally:
        text.detach()


def write_table(path: str, values: np.ndarray, header: list[str] | None = None, *,
                overwrite: bool = False, engine: str | None = None) -> None:
    """Writes a table to `path` atomically in the format of its extension
    (see `output_kind`): CSV, .npy, .npz (the one array `NPZ_ARRAY`) or
    Parquet (float64 columns named by `header`).

    See `write_atomically` for how the file is put in place.
    """
    kind = output_kind(path)

    def write(f) -> None:
        if kind == "csv":
            write_csv(values, header, f, engine=engine)
        elif kind == "npy":
            np.save(f, values, allow_pickle=False)
        elif kind == "npz":
            np.savez(f, **{NPZ_ARRAY: values})
        else:
            _write_parquet(values, header, f)

    write_atomically(path, write, overwrite=overwrite)


# Rows per Parquet row group: each is copied column by column on its way
# out, so only one group's copy is held beside the table.
PARQUET_ROWS = 1 << 17


def _write_parquet(values: np.ndarray, header: list[str] | None, out) -> None:
    pa = import_optional("pyarrow", "parquet", "writing Parquet")
    pq = import_optional("pyarrow.parquet", "parquet", "writing Parquet")
    schema = pa.schema([(name, pa.float64()) for name in column_names(values, header)])
    with pq.ParquetWriter(out, schema) as writer:
        for lo in range(0, max(values.shape[0], 1), PARQUET_ROWS):
            block = values[lo:lo + PARQUET_ROWS]
            writer.write_table(pa.table([_to_arrow(pa, block[:, c]) for c in range(block.shape[1])], schema=schema))
