"""`MergeError`: a failed merge that says where and why, and that can be
sent from one process to another.

The native function raises its failures as ``pyo3_runtime.PanicException``,
which derives from BaseException, cannot be pickled and carries a fixed text
that names no row.  Every entry point of the package that runs a merge goes
through `rowmerge.run_merge`, which turns that exception into `MergeError`;
argument errors (TypeError, OverflowError) and MemoryError pass through
unchanged.  This module holds the exception types alone, so that every
layer can raise and catch them.
"""

from __future__ import annotations

import importlib
from typing import Any

import numpy as np

__all__ = ["MergeError", "NativeAbort", "TableValueError", "is_native_abort"]


class MergeError(Exception):
    """A merge that failed.

    Attributes
    ----------
    message : str
        The native failure's text, unchanged.
    connected_row : int or None
        The row of ``connected_crop_rows`` whose merge failed: the lowest
        failing one.  None when the failure is not one of a row (the worker
        threads could not start, an input array was borrowed elsewhere, ...).
    reason : str
        What is wrong, in words.
    field : object or None
        The id of the field whose merge failed, where a caller merges many.

    ``str()`` puts them together as ``field 'A', connected row 3: <reason>
    (<message>)``; the field part is left out when `field` is None and the
    row part when `connected_row` is None.  The exception pickles with every
    attribute, so it comes back whole from a worker process; the native
    exception it was raised from (``__cause__``) stays behind, or travels
    as a `NativeAbort` where ``distributed`` makes causes pickle too.
    """

    def __init__(self, message: str, connected_row: int | None = None,
                 reason: str = "the merge failed", field: Any = None):
        super().__init__(message)
        self.message = message
        self.connected_row = connected_row
        self.reason = reason
        self.field = field

    def __str__(self) -> str:
        where = []
        if self.field is not None:
            where.append(f"field {_field_text(self.field)}")
        if self.connected_row is not None:
            where.append(f"connected row {self.connected_row}")
        text = f"{self.reason} ({self.message})"
        return f"{', '.join(where)}: {text}" if where else text

    def __repr__(self) -> str:
        return (f"{type(self).__name__}({self.message!r}, connected_row={self.connected_row!r}, "
                f"reason={self.reason!r}, field={self.field!r})")

    def __reduce__(self):
        return (type(self), (self.message, self.connected_row, self.reason, self.field), self.__dict__)


class NativeAbort(Exception):
    """The text of a native failure, where the native exception cannot go.

    ``pyo3_runtime.PanicException`` cannot be pickled as itself: its module
    cannot be imported.  Plain pickling leaves a MergeError's cause behind,
    but Dask's ``distributed`` makes every exception pickle its cause and
    traceback too (with ``tblib``), once it is imported; the cause then
    travels as a NativeAbort with the same text.
    """


class TableValueError(ValueError):
    """Tables that the merge would take but cannot merge meaningfully: a
    cell that is refused before the merge starts.

    Attributes
    ----------
    table : str
        ``"connected_crop_rows"`` or ``"row_information"``.
    row, column : int
        The refused cell, counted from 0 (``row`` as `MergeError`'s
        ``connected_row`` counts it).
    reason : str
        What is wrong, in words.
    field : object or None
        The id of the field, where a caller merges many.

    ``str()`` is ``field 'A', connected_crop_rows row 3, column 1: <reason>``
    (the field part only when `field` is set).  It pickles with every
    attribute.
    """

    def __init__(self, table: str, row: int, column: int, reason: str, field: Any = None):
        where = f"{table} row {row}, column {column}"
        if field is not None:
            where = f"field {_field_text(field)}, {where}"
        super().__init__(f"{where}: {reason}")
        self.table, self.row, self.column, self.reason, self.field = table, row, column, reason, field

    def __reduce__(self):
        return (type(self), (self.table, self.row, self.column, self.reason, self.field), self.__dict__)


def _field_text(field: Any) -> str:
    if isinstance(field, np.generic):
        field = field.item()
    return repr(field)


def is_native_abort(error: BaseException) -> bool:
    """Whether `error` is the native module's exception for a failed merge."""
    return any(k.__name__ == "PanicException" and k.__module__ == "pyo3_runtime" for k in type(error).__mro__)


# Names this module held before the merge and the explanation had modules
# of their own; they are looked up there when asked for, as the merge sits
# above the exception types.
_MOVED = {"run_merge": "._merge", "explain": "._explain", "merge_error": "._explain"}


def __getattr__(name: str) -> Any:
    if name in _MOVED:
        return getattr(importlib.import_module(_MOVED[name], __package__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
