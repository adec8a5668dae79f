"""`run_merge`: the one call of the package into the native merge, checked
first, whose failures come back as `MergeError`; `merge`, the same for
array-likes."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from ._checks import check_tables, check_tolerance
from ._explain import first_failure, merge_error
from ._native import merge_points_removing_overlap
from .errors import MergeError, NativeAbort, is_native_abort

if TYPE_CHECKING:  # pragma: no cover - the import needs no more of NumPy than the merge does
    import numpy.typing as npt

__all__ = ["check_merge", "merge", "run_merge"]

TABLE_NAMES = ("connected_crop_rows", "points_in_rows", "row_information")


def _reduce_abort(abort: BaseException):
    return NativeAbort, tuple(abort.args)


def _picklable(kind: type) -> None:
    if kind.__dict__.get("__reduce__") is not _reduce_abort:
        kind.__reduce__ = _reduce_abort


def _mergeable(table: Any) -> bool:
    return isinstance(table, np.ndarray) and table.ndim == 2 and table.dtype == np.float64


def check_merge(connected_crop_rows: np.ndarray, points_in_rows: np.ndarray, row_information: np.ndarray,
                tolerance: float, *, field: Any = None, row_numbers: Sequence[int] | None = None) -> None:
    """Raises what a merge of these tables would fail with, and what it is
    refused for, without merging.

    A failure the native merge would report is the MergeError it would
    give, chained from a `NativeAbort` with the native text; what the merge
    would take but cannot merge meaningfully is a ValueError (see
    `rowmerge._checks`).  Arrays the native function does not take are left
    to it (it raises TypeError).
    """
    check_tolerance(tolerance)
    if not all(_mergeable(t) for t in (connected_crop_rows, points_in_rows, row_information)):
        return
    failure = first_failure(connected_crop_rows, points_in_rows, row_information)
    if failure is not None:
        row = failure.row if row_numbers is None else int(row_numbers[failure.row])
        raise MergeError(failure.message, row, failure.reason, field) from NativeAbort(failure.message)
    check_tables(connected_crop_rows, row_information, field=field, row_numbers=row_numbers)


def run_merge(connected_crop_rows: np.ndarray, points_in_rows: np.ndarray, row_information: np.ndarray,
              tolerance: float, num_threads: int = 0, *, field: Any = None,
              row_numbers: Sequence[int] | None = None, checked: bool = True) -> np.ndarray:
    """`merge_points_removing_overlap`, raising MergeError when the merge fails.

    With `checked` (the default) the tables are checked first (`check_merge`):
    a failure is predicted rather than provoked, so the native merge never
    writes its report, and tables it would merge meaninglessly are refused
    with a ValueError.  ``checked=False`` merges by the native function's
    rules alone.  `field` and `row_numbers` go into the error (see
    `merge_error`).  The MergeError is chained from the native exception, or
    from a `NativeAbort` with its text when predicted.
    """
    if checked:
        check_merge(connected_crop_rows, points_in_rows, row_information, tolerance, field=field,
                    row_numbers=row_numbers)
    try:
        return merge_points_removing_overlap(connected_crop_rows, points_in_rows, row_information,
                                             tolerance, num_threads)
    except BaseException as abort:
        if not is_native_abort(abort):
            raise
        _picklable(type(abort))
        raise merge_error(abort, connected_crop_rows, points_in_rows, row_information,
                          field=field, row_numbers=row_numbers) from abort


def _as_table(value: Any, name: str) -> np.ndarray:
    """An array-like as a two-dimensional float64 array in the machine's byte order."""
    try:
        array = np.asarray(value)
    except (TypeError, ValueError) as e:  # ragged lists and the like
        raise ValueError(f"{name} cannot be read as an array: {e}") from None
    if array.ndim != 2 or not (array.dtype.kind in "biuf" or (array.dtype.kind == "O" and array.size == 0)):
        raise ValueError(f"{name} must be a two-dimensional array of real numbers, not one of shape "
                         f"{array.shape} and dtype {array.dtype}")
    return np.asarray(array, dtype=np.float64)  # np.float64 is the native byte order


def merge(connected_crop_rows: npt.ArrayLike, points_in_rows: npt.ArrayLike, row_information: npt.ArrayLike,
          tolerance: float, *, num_threads: int = 0) -> npt.NDArray[np.float64]:
    """Merges crop rows given as any array-likes, checked first.

    Parameters
    ----------
    connected_crop_rows, points_in_rows, row_information : array_like
        The three tables of :func:`merge_points_removing_overlap`: nested
        lists, or arrays of any real dtype (bool and integers included),
        either byte order and any layout.  Each is converted to a
        two-dimensional float64 array.
    tolerance : float
        Distance in the units of x and y: finite and >= 0.
    num_threads : int, default 0
        Worker threads; 0 lets the system choose.

    Returns
    -------
    numpy.ndarray
        Exactly what :func:`merge_points_removing_overlap` returns for the
        converted tables.

    Raises
    ------
    ValueError
        A table that is not two-dimensional or not of real numbers (the
        message names the argument, its shape and dtype); a tolerance that
        is NaN, infinite or negative; a connected row or a record it uses
        that cannot be merged meaningfully (`rowmerge.errors.TableValueError`,
        naming the table, row and column).
    rowmerge.MergeError
        The tables would make the native merge fail (a missing record or
        column): the error it would give, without running it.

    Examples
    --------
    >>> from rowmerge import merge
    >>> from rowmerge.field import make_field
    >>> field = make_field(rows=2, seed=1)
    >>> merged = merge(field.connected_crop_rows.tolist(), field.points_in_rows.astype("float32"),
    ...                field.row_information, 0.03)  # doctest: +SKIP
    """
    tables = [_as_table(t, name) for t, name in zip((connected_crop_rows, points_in_rows, row_information),
                                                    TABLE_NAMES)]
    return run_merge(*tables, tolerance, num_threads)
