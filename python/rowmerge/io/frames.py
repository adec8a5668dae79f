"""Tables with named columns of several types, for the command line's
multi-field merges: CSV with a header and Parquet in, CSV, .npy, .npz and
Parquet out.

A CSV file's numbers are read exactly as `arrays` reads them (an empty cell
is NaN); a column of text is kept as text, except that a column whose every
cell is a whole number written plainly ("12", "-3", not "012" or "+3") is
read as whole numbers.  Every problem is raised as TableError with one line
that names the file.
"""

from __future__ import annotations

import csv
import io
import os
from typing import Any

import numpy as np

from .._frames import pandas
from .._optional import import_optional
from .._text import one_line
from ._files import TableError, reading, write_atomically, write_text
from .arrays import PARQUET_SUFFIXES, format_column, is_number, output_kind, write_table

__all__ = ["read_frame", "write_frame", "format_frame_csv", "PARQUET_SUFFIXES"]

_PLAIN_WHOLE = r"(?:0|-?[1-9][0-9]*)"


def _is_parquet(path: str) -> bool:
    return os.path.splitext(path)[1].lower() in PARQUET_SUFFIXES


def _pyarrow() -> None:
    try:
        import_optional("pyarrow", "dask", "reading and writing Parquet")
    except ImportError as e:
        raise TableError(str(e)) from None


def read_frame(path: str, text_column: Any = None, *, header: bool | None = None) -> Any:
    """Reads a table with named columns: Parquet by extension, CSV with a
    header line otherwise (through pandas' C reader).

    In CSV, every column but `text_column` must hold numbers (an empty cell
    is NaN); `text_column` holds text or whole numbers and no empty cell.
    A first header cell left empty (pandas' ``to_csv`` above its index)
    marks an index column, which is dropped.  A header cell that reads as a
    number ("2024") is refused unless `header` is True.
    """
    pd = pandas()
    if header is False:
        raise TableError(f"{path}: a table of many fields needs a header line naming its columns "
                         "(--no-header does not apply with --field)")
    with reading(path):
        if _is_parquet(path):
            _pyarrow()
            frame = pd.read_parquet(path, engine="pyarrow")
            _check_text_column(path, list(frame.columns), text_column)
            return frame
        if os.path.splitext(path)[1].lower() in (".npy", ".npz"):
            raise TableError(f"{path}: a table of many fields is read from CSV with a header line or "
                             "from Parquet, which name its columns")
        with open(path, encoding="utf-8-sig", newline="") as f:
            first = next(csv.reader([f.readline().rstrip("\r\n")]), [])
        if not first:
            raise TableError(f"{path}: the file is empty")
        names = [cell.strip() for cell in first]
        index = len(names) > 1 and names[0] == ""
        if index:
            names = names[1:]
        if not all(names) or all(is_number(cell) for cell in names):
            raise TableError(f"{path}: the first line must be a header naming every column")
        numeric = [cell for cell in names if is_number(cell)]
        if numeric and header is None:
            raise TableError(f"{path}: the first line must be a header naming every column, and {numeric[0]!r} "
                             "reads as a number; if it is a name, say so with --header")
        if len(set(names)) != len(names):
            raise TableError(f"{path}: the header names a column twice")
        _check_text_column(path, names, text_column)
        try:
            cells = pd.read_csv(path, header=None, skiprows=1, dtype=str, keep_default_na=False, na_filter=False,
                                engine="c", encoding="utf-8-sig")
        except pd.errors.EmptyDataError:
            cells = pd.DataFrame(np.empty((0, len(first)), dtype=object))
        except pd.errors.ParserError as e:
            raise TableError(f"{path}: {one_line(e)}") from None
    short = cells.isna().any(axis=1).to_numpy() if cells.shape[1] == len(first) else [True]
    if cells.shape[1] != len(first) or np.any(short):
        # The reader fills a short line up with missing values: one pass
        # through the lines names it.
        with open(path, encoding="utf-8-sig", newline="") as f:
            for line, record in enumerate(csv.reader(f), start=1):
                if line > 1 and len(record) != len(first) and any(cell.strip() for cell in record):
                    raise TableError(f"{path}, line {line}: {len(record)} columns but the header has {len(first)}")
        raise TableError(f"{path}: {cells.shape[1]} columns but the header has {len(first)}")  # pragma: no cover
    if index:
        cells = cells.iloc[:, 1:]
    return pd.DataFrame({name: _column(cells.iloc[:, c], path, c + index, name == text_column)
                         for c, name in enumerate(names)})


def _check_text_column(path: str, names: list, text_column: Any) -> None:
    if text_column is not None and text_column not in names:
        raise TableError(f"{path} has no field column {text_column!r} (its columns: {', '.join(map(repr, names)) or 'none'})")


def _column(cells: Any, path: str, column: int, text: bool) -> np.ndarray:
    """A column of CSV cells: whole numbers when every cell is one written
    plainly; else float64 (an empty cell is NaN), or for a text column the
    cells as text."""
    pd = pandas()
    stripped = cells.str.strip()
    blank = stripped == ""
    if blank.all() and len(stripped) and not text:
        return np.full(len(stripped), np.nan)
    if len(stripped) and stripped.str.fullmatch(_PLAIN_WHOLE).all():
        whole = pd.to_numeric(stripped, errors="coerce")
        if whole.dtype.kind == "i":
            return whole.to_numpy(dtype=np.int64)
    if text:
        if blank.any():
            raise TableError(f"{path}, line {int(np.argmax(blank.to_numpy())) + 2}, column {column + 1}: no field id")
        return stripped.to_numpy(dtype=object)
    # NumPy's conversion of text reads every number exactly (pandas' own
    # parser rounds the last bit in some versions).
    try:
        return stripped.where(~blank, "nan").to_numpy(dtype=str).astype(np.float64)
    except ValueError:
        pass
    for at, cell in enumerate(stripped.tolist()):
        if cell and not is_number(cell):
            shown = cell if len(cell) <= 40 else cell[:37] + "..."
            raise TableError(f"{path}, line {at + 2}, column {column + 1}: not a number: {shown!r}")
    raise TableError(f"{path}: column {column + 1} could not be read as numbers")  # pragma: no cover


def format_frame_csv(frame: Any, out: io.TextIOBase) -> None:
    """Writes a DataFrame as CSV with its column names as the header: numbers
    so that they read back exactly, text quoted where it must be."""
    pd = pandas()
    csv.writer(out, lineterminator="\n").writerow([str(c) for c in frame.columns])
    if frame.shape[0] == 0:
        return
    columns = []
    for c in range(frame.shape[1]):
        series = frame.iloc[:, c]
        dtype = series.dtype
        if pd.api.types.is_integer_dtype(dtype) and not series.hasnans:
            columns.append([str(v) for v in series.tolist()])
        elif pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype):
            columns.append(format_column(series.to_numpy(dtype=np.float64, na_value=np.nan)))
        else:
            columns.append([_csv_cell("" if v is None or v is pd.NA else str(v)) for v in series.tolist()])
    chunk = 100_000
    for lo in range(0, frame.shape[0], chunk):
        out.write("\n".join(",".join(cells) for cells in zip(*(col[lo:lo + chunk] for col in columns))))
        out.write("\n")


def _csv_cell(text: str) -> str:
    if text and not any(ch in text for ch in ',"\r\n') and text == text.strip():
        return text
    if not text:
        return '""'
    return '"' + text.replace('"', '""') + '"'


def write_frame(path: str, frame: Any, *, overwrite: bool = False) -> None:
    """Writes a DataFrame atomically in the format of the extension (see
    `arrays.output_kind`): Parquet, .npy, .npz or CSV.  .npy and .npz hold
    every column as float64, so they take numeric columns only."""
    pd = pandas()
    kind = output_kind(path)
    if kind in ("npy", "npz"):
        for column, dtype in frame.dtypes.items():
            if not (pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype)):
                raise TableError(f"{path}: column {column!r} does not hold numbers, and a .{kind} file holds "
                                 "nothing else; write CSV or Parquet")
        write_table(path, frame.to_numpy(dtype=np.float64, na_value=np.nan), overwrite=overwrite)
    elif kind == "parquet":
        _pyarrow()
        write_atomically(path, lambda f: frame.to_parquet(f, engine="pyarrow", index=False), overwrite=overwrite)
    else:
        write_text(path, lambda out: format_frame_csv(frame, out), overwrite=overwrite)
