"""Reading and writing the tables of the command line: CSV, .npy and .npz.

Every problem with a file is raised as `TableError` with one line of text
that names the file (and, for CSV, the line and column), so the command line
can print it as it is.
"""

from __future__ import annotations

import csv
import io
import os
from dataclasses import dataclass

import numpy as np

from ._files import TableError, read_text, reading, write_atomically, write_text

__all__ = ["Table", "TableError", "read_table", "parse_csv", "write_table", "format_csv", "format_column",
           "is_number", "NPZ_ARRAY"]


@dataclass(frozen=True)
class Table:
    """A two-dimensional float64 table and its header, if the file had one."""

    values: np.ndarray
    header: list[str] | None = None


def read_table(path: str, role: str | None = None) -> Table:
    """Reads a table from CSV (with or without a header), .npy or .npz.

    Parameters
    ----------
    path : str
        The file.  The extension chooses the format; anything that is not
        ``.npy`` or ``.npz`` is read as CSV.
    role : str, optional
        The table's name (``"points_in_rows"`` and so on): picks the array of
        that name from an .npz file that holds several.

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
        text = read_text(path)
    return parse_csv(text, path)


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


def parse_csv(text: str, path: str = "<text>") -> Table:
    """Parses CSV text into a Table.

    The first line is a header when none of its cells is a number.  An empty
    cell reads as NaN (what most CSV writers produce for a missing value).
    """
    lines = text.splitlines()
    if not lines or not any(line.strip() for line in lines):
        raise TableError(f"{path}: the file is empty")
    first = next(csv.reader([lines[0]]))
    header = None
    skip = 0
    if all(cell.strip() and not is_number(cell) for cell in first):
        header = [cell.strip() for cell in first]
        skip = 1
    values = _parse_rows(lines, skip, path)
    if values.shape[0] == 0:
        width = len(header) if header else 0
        values = np.zeros((0, width))
    elif header is not None and values.shape[1] != len(header):
        raise TableError(f"{path}, line 2: {values.shape[1]} columns but the header has {len(header)}")
    return Table(values, header)


def _parse_rows(lines: list[str], skip: int, path: str) -> np.ndarray:
    body = lines[skip:]
    # Trailing blank lines are common; blank lines inside the data are not data.
    while body and not body[-1].strip():
        body.pop()
    if not body:
        return np.zeros((0, 0))
    try:
        fast = np.loadtxt(io.StringIO("\n".join(body)), delimiter=",", dtype=np.float64, ndmin=2,
                          comments=None)
        if fast.shape[0] == len(body):
            return np.ascontiguousarray(fast)
    except ValueError:
        pass
    return _parse_rows_carefully(body, skip, path)


def _parse_rows_carefully(body: list[str], skip: int, path: str) -> np.ndarray:
    rows: list[list[float]] = []
    width = None
    for offset, record in enumerate(csv.reader(body)):
        line = skip + offset + 1
        if not record or (len(record) == 1 and not record[0].strip()):
            raise TableError(f"{path}, line {line}: empty line inside the table")
        if width is None:
            width = len(record)
        elif len(record) != width:
            raise TableError(f"{path}, line {line}: {len(record)} columns where the lines before have {width}")
        row = []
        for column, cell in enumerate(record, start=1):
            cell = cell.strip()
            if not cell:
                row.append(float("nan"))
                continue
            try:
                row.append(float(cell))
            except ValueError:
                shown = cell if len(cell) <= 40 else cell[:37] + "..."
                raise TableError(f"{path}, line {line}, column {column}: not a number: {shown!r}") from None
        rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(len(rows), width or 0)


def format_column(column: np.ndarray) -> list[str]:
    """A float64 column as CSV cells that read back exactly."""
    # Whole numbers (keys, counts) print without a fraction; everything else
    # as the shortest text that reads back to the same float64.
    with np.errstate(invalid="ignore"):
        whole = (np.abs(column) < 2.0**53) & (column == np.trunc(column)) & ~(np.signbit(column) & (column == 0))
    if whole.all():
        return [str(v) for v in column.astype(np.int64).tolist()]
    return [str(int(v)) if w else repr(v) for v, w in zip(column.tolist(), whole.tolist())]


def format_csv(values: np.ndarray, header: list[str] | None, out: io.TextIOBase) -> None:
    """Writes a table as CSV; every value reads back exactly."""
    if header is not None:
        csv.writer(out, lineterminator="\n").writerow(header)
    if values.shape[0] == 0:
        return
    columns = [format_column(values[:, c]) for c in range(values.shape[1])]
    chunk = 100_000
    for lo in range(0, values.shape[0], chunk):
        out.write("\n".join(",".join(cells) for cells in zip(*(col[lo:lo + chunk] for col in columns))))
        out.write("\n")


# The name of the array in an .npz file that the command line writes.
NPZ_ARRAY = "merged_points"


def write_table(path: str, values: np.ndarray, header: list[str] | None = None, *,
                overwrite: bool = False) -> None:
    """Writes a table to `path` atomically: .npy or .npz by extension, CSV
    otherwise.

    An .npz file holds the one array `NPZ_ARRAY`.  See `write_atomically`
    for how the file is put in place.
    """
    ext = os.path.splitext(os.fspath(path))[1].lower()
    if ext not in (".npy", ".npz"):
        write_text(path, lambda out: format_csv(values, header, out), overwrite=overwrite)
        return

    def write(f) -> None:
        if ext == ".npy":
            np.save(f, values, allow_pickle=False)
        else:
            np.savez(f, **{NPZ_ARRAY: values})

    write_atomically(path, write, overwrite=overwrite)
