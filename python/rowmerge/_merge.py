"""`run_merge`: the one call of the package into the native merge, whose
failures come back as `MergeError`."""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np

from ._explain import merge_error
from ._native import merge_points_removing_overlap
from .errors import NativeAbort, is_native_abort

__all__ = ["run_merge"]


def _reduce_abort(abort: BaseException):
    return NativeAbort, tuple(abort.args)


def _picklable(kind: type) -> None:
    if kind.__dict__.get("__reduce__") is not _reduce_abort:
        kind.__reduce__ = _reduce_abort


def run_merge(connected_crop_rows: np.ndarray, points_in_rows: np.ndarray, row_information: np.ndarray,
              tolerance: float, num_threads: int = 0, *, field: Any = None,
              row_numbers: Sequence[int] | None = None) -> np.ndarray:
    """`merge_points_removing_overlap`, raising MergeError when the merge fails.

    `field` and `row_numbers` go into the error (see `merge_error`).  The
    MergeError is chained from the native exception.
    """
    try:
        return merge_points_removing_overlap(connected_crop_rows, points_in_rows, row_information,
                                             tolerance, num_threads)
    except BaseException as abort:
        if not is_native_abort(abort):
            raise
        _picklable(type(abort))
        raise merge_error(abort, connected_crop_rows, points_in_rows, row_information,
                          field=field, row_numbers=row_numbers) from abort
