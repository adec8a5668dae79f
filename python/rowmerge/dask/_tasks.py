"""The bodies of the tasks that merge, and the seam that replaces them.

The graphs of `merge_fields` and `merge_field` take their task bodies
from `MERGES` when they are built.  `merges_replaced` puts others there for
the length of a block: the benchmark's tasks that merge nothing, to time
Dask's own share of a run, go in through it.
"""

from __future__ import annotations

import contextlib
from typing import Any, Callable, Iterator, Sequence

import numpy as np
import pandas as pd

from .._frames import float_columns
from .._merge import run_merge
from .._multifield import merge_each_field
from ..errors import MergeError, TableValueError
from ._placement import base_codes, concat_pieces, frame_and_rows, taken_rows

__all__ = ["MERGES", "all_columns", "failure_of", "lowest_failure", "merge_fields_task", "merge_part",
           "merges_replaced", "record_table", "rows_of"]


def merge_fields_task(connected: Sequence, points: Sequence, info: Sequence, takes: tuple, keys: tuple,
                       owner: pd.Series | None, target: int, metas: tuple, tolerance: float, field: Any,
                       num_threads: int) -> pd.DataFrame:
    connected = taken_rows(connected, takes[0], keys[0], owner, target)
    info = taken_rows(info, takes[1], keys[1], owner, target)
    return merge_each_field(concat_pieces(connected, metas[0]), concat_pieces(points, metas[1]),
                            concat_pieces(info, metas[2]), tolerance, field=field, num_threads=num_threads)


def all_columns(frame: pd.DataFrame, extra: np.ndarray | None = None) -> np.ndarray:
    return float_columns(frame, tuple(range(frame.shape[1])), extra=extra)


def record_table(*parts: pd.DataFrame) -> np.ndarray:
    return all_columns(parts[0] if len(parts) == 1 else pd.concat(parts))


def merge_part(connected: Sequence, takes: Sequence[bool], owner: pd.Series | None, target: int,
                offsets: Sequence[int], points: Sequence, info: np.ndarray, metas: tuple, tolerance: float,
                num_threads: int) -> tuple:
    """The merge of one task's connected rows: (rows, None), or (None, the
    MergeError) naming the row by its number in the whole table."""
    connected = taken_rows(connected, takes, base_codes, owner, target)
    pieces = [frame_and_rows(p) for p in connected]
    rows = np.concatenate([r + o for (_, r), o in zip(pieces, offsets)]) if pieces else np.zeros(0, np.intp)
    connected_frame = concat_pieces(connected, metas[0])
    points_frame = concat_pieces(points, metas[1])
    # Key 1, key 2, x and y decide which points survive; the other columns
    # are carried along, so the survivors' positions (one more column) say
    # which rows of the frame to hand on.
    table = float_columns(points_frame, (0, 1, 2, 3), extra=np.arange(points_frame.shape[0]))
    try:
        merged = run_merge(all_columns(connected_frame), table, info, tolerance, num_threads, row_numbers=rows)
    except (MergeError, TableValueError) as error:
        return None, error
    return points_frame.iloc[merged[:, -1].astype(np.intp)], None


def failure_of(result: tuple) -> MergeError | None:
    return result[1]


def _rank(failure: MergeError | TableValueError) -> tuple:
    # A failure of the native merge is found before any refusal of a cell;
    # among refusals, the connected rows are checked before the records.
    if isinstance(failure, MergeError):
        return 0, -1 if failure.connected_row is None else failure.connected_row, 0
    return 1 + (failure.table != "connected_crop_rows"), failure.row, failure.column


def lowest_failure(*failures: MergeError | TableValueError | None) -> bool:
    """Raises the failure the merge of the whole tables reports: the one of
    the lowest connected row (a failure that is no row's comes first)."""
    found = [f for f in failures if f is not None]
    if found:
        raise min(found, key=_rank)
    return True


def rows_of(result: tuple, checked: bool) -> pd.DataFrame:
    return result[0]

# The task body of each kind of merge, looked up when a graph is built.
MERGES: dict[str, Callable] = {"fields": merge_fields_task, "part": merge_part}


@contextlib.contextmanager
def merges_replaced(*, fields: Callable | None = None, part: Callable | None = None) -> Iterator[None]:
    """Graphs built inside the block run `fields` for the tasks of
    `merge_fields` and `part` for those of `merge_field`, with the same
    arguments (the ones not given stay); a function defined in a script
    reaches the workers by value."""
    saved = dict(MERGES)
    MERGES.update({k: v for k, v in (("fields", fields), ("part", part)) if v is not None})
    try:
        yield
    finally:
        MERGES.clear()
        MERGES.update(saved)
