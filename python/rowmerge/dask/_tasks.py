"""The bodies of the tasks that merge, and the seam that replaces them.

The graphs of `merge_fields` and `merge_field` take their task bodies
from `MERGES` when they are built.  `merges_replaced` puts others there for
the length of a block: the benchmark's tasks that merge nothing, to time
Dask's own share of a run, go in through it.
"""

from __future__ import annotations

import contextlib
from dataclasses import dataclass
from typing import Any, Callable, Iterator, Sequence

import numpy as np
import pandas as pd

from .._frames import float_columns
from .._keys import key_pairs
from .._merge import check_merge, run_merge
from .._multifield import merge_each_field
from ._placement import concat_pieces, taken_rows

__all__ = ["CONNECTED_ROW", "FieldTables", "MERGES", "ORDER", "all_columns", "field_layers", "merge_fields_task",
           "merge_partition", "merges_replaced", "prepare_field", "record_table", "whole_blocks"]

# The column of `merge_field`'s rows naming their block, and the one that
# carries their input order through the sort of contiguous blocks.
CONNECTED_ROW = "connected_row"
ORDER = "__rowmerge_order__"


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


@dataclass(frozen=True)
class FieldTables:
    """The small tables of one large field, as every task of `merge_field`
    gets them: checked, as float64, and cut into layers.

    A layer holds at most one connected row per converted base key, so in
    the merge of a layer a point's key says which connected row's block it
    is in.  A base named by several connected rows puts its second naming
    in the second layer, and so on; most fields have one layer.
    """

    connected: np.ndarray
    info: np.ndarray
    layers: tuple  # per layer: (its rows in increasing order, their base codes sorted, rows in that order)

    def __sizeof__(self) -> int:  # what Dask weighs a transfer of it by
        return self.connected.nbytes + self.info.nbytes + sum(a.nbytes for layer in self.layers for a in layer)


def field_layers(connected: np.ndarray) -> tuple:
    codes = key_pairs(connected[:, 1], connected[:, 2])
    order = np.argsort(codes, kind="stable")
    sorted_codes = codes[order]
    starts = np.r_[True, sorted_codes[1:] != sorted_codes[:-1]] if len(codes) else np.zeros(0, bool)
    group_start = np.maximum.accumulate(np.where(starts, np.arange(len(codes)), 0))
    occurrence = np.empty(len(codes), np.intp)
    occurrence[order] = np.arange(len(codes)) - group_start
    layers = []
    for layer in range(int(occurrence.max()) + 1 if len(codes) else 0):
        rows = np.flatnonzero(occurrence == layer)
        by_code = np.argsort(codes[rows], kind="stable")
        layers.append((rows, codes[rows][by_code], rows[by_code]))
    return tuple(layers)


def prepare_field(connected: Any, info: Any, tolerance: float) -> FieldTables:
    """The small tables of `merge_field`, or the failure of the merge of the
    whole tables.  With four point columns or more nothing in the points
    can make a connected row fail, so no point is needed to name the
    lowest failing one."""
    connected = all_columns(connected) if not isinstance(connected, np.ndarray) else connected
    info = all_columns(info) if not isinstance(info, np.ndarray) else info
    check_merge(connected, np.zeros((0, 5)), info, tolerance)
    return FieldTables(connected, info, field_layers(connected) if connected.shape[1] >= 3 else ())


def merge_partition(points: pd.DataFrame, tables: FieldTables, tolerance: float, num_threads: int,
                    order: bool = False, partition_info: dict | None = None) -> pd.DataFrame:
    """One partition's share of every block of the whole field's merge, each
    row labelled with its block's connected row; blocks in connected-row
    order, each block's rows in their order in the partition.  With
    `order`, a last column numbers the rows across partitions in input
    order."""
    # Key 1, key 2, x and y decide which points survive; the other columns
    # are carried along, so the survivors' positions (one more column) say
    # which rows of the frame to hand on.
    table = float_columns(points, (0, 1, 2, 3), extra=np.arange(points.shape[0]))
    positions, labels = [], []
    for rows, codes, rows_by_code in tables.layers:
        merged = run_merge(tables.connected[rows], table, tables.info, tolerance, num_threads,
                           row_numbers=rows, checked=False)
        positions.append(merged[:, -1].astype(np.intp))
        found = np.searchsorted(codes, key_pairs(merged[:, 0], merged[:, 1]))
        labels.append(rows_by_code[found])
    position = np.concatenate(positions) if positions else np.zeros(0, np.intp)
    label = np.concatenate(labels) if labels else np.zeros(0, np.int64)
    if len(positions) > 1:
        # Each layer's rows come by connected row already: a stable sort
        # interleaves them without reordering a block.
        by_row = np.argsort(label, kind="stable")
        position, label = position[by_row], label[by_row]
    result = points.iloc[position].copy()
    result[CONNECTED_ROW] = label.astype(np.int64)
    if order:
        number = 0 if partition_info is None else partition_info["number"]
        result[ORDER] = (np.int64(number) << np.int64(40)) + position.astype(np.int64)
    return result


def whole_blocks(frame: pd.DataFrame) -> pd.DataFrame:
    """The rows of whole blocks, by connected row and then input order."""
    order = np.lexsort((frame[ORDER].to_numpy(), frame[CONNECTED_ROW].to_numpy()))
    return frame.iloc[order].drop(columns=ORDER)


# The task body of each kind of merge, looked up when a graph is built.
MERGES: dict[str, Callable] = {"fields": merge_fields_task, "part": merge_partition}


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
