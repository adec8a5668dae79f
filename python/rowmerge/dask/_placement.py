"""Where the rows of the tables go: the keys of every partition counted,
every key given to the partition that merges it, and each partition's rows
cut into the pieces the tasks need.  Nothing here merges."""

from __future__ import annotations

import heapq
import zlib
from urllib.parse import unquote
from typing import Any, Sequence

import dask
import dask.dataframe as dd
import numpy as np
import pandas as pd

from .._keys import key_pairs
from .._multifield import group_by_field, run_counts, runs

__all__ = ["Table", "base_codes", "hive_counts", "stored_field_ids", "choose_owners", "compute_counts", "concat_pieces", "count_codes", "count_fields",
           "field_column", "for_takers", "frame_and_rows", "key_columns", "key_slot", "pieces_for", "route",
           "row_owners", "split_rows", "taken_rows", "takes_for", "whole_frame"]


class Table:
    """One input table: its partitions (pandas frames, or the Delayed
    partitions of a dask DataFrame) and an empty frame of its columns."""

    def __init__(self, value: Any, name: str):
        self.name = name
        if isinstance(value, dd.DataFrame):
            self.frame = value
            self.meta = value._meta
        elif isinstance(value, pd.DataFrame):
            self.frame = None
            self.meta = value.iloc[:0]
            self.parts = [value]
        else:
            raise TypeError(f"{name} must be a dask or pandas DataFrame, not {type(value).__name__}")

    @property
    def lazy(self) -> bool:
        return self.frame is not None

    def partitions(self) -> list:
        if self.lazy and getattr(self, "_parts_of", None) is not self.frame:  # made once per frame
            self.parts = _own_graphs(self.frame.to_delayed())
            self._parts_of = self.frame
        return self.parts


def _own_graphs(parts: list) -> list:
    """`parts`, each with only the tasks that make it.  Every partition of
    `to_delayed` carries the whole frame's graph, and each task made of
    some of them culls it again: a cost that grows with the square of the
    number of partitions (0.7 s of 1.8 s for 200 fields)."""
    try:
        from dask._task_spec import convert_legacy_graph, cull
        from dask.delayed import Delayed
        from dask.highlevelgraph import HighLevelGraph, MaterializedLayer
    except ImportError:  # a Dask before its task objects
        return parts
    if len(parts) < 2:
        return parts
    graph = convert_legacy_graph(dict(parts[0].__dask_graph__()))
    own = []
    for part in parts:
        key = part.key
        name = f"partition-{dask.base.tokenize(key)}"
        layer = MaterializedLayer(cull(graph, [key]))
        own.append(Delayed(key, HighLevelGraph({name: layer}, {name: set()}), layer=name))
    return own


def stored_field_ids(table: Table, field: Any) -> list | None:
    """The field ids of a dask table made from a pandas frame whose field
    column Dask stored as strings (``dataframe.convert-string``), as the
    pandas frame held them: a column of 1 and "1" is then "1" twice, and
    only the frame Dask was given still tells them apart.  None where there
    is no such frame to look at."""
    if not table.lazy or not pd.api.types.is_string_dtype(table.meta.dtypes.get(field, np.dtype(object))):
        return None
    try:
        from dask.dataframe.dask_expr.io.io import FromPandas
        ids = []
        for node in table.frame.expr.walk():
            if isinstance(node, FromPandas) and node.pyarrow_strings_enabled:
                frame = node.frame._data
                if isinstance(frame, pd.DataFrame) and field in frame.columns and frame[field].dtype == object:
                    ids.extend(group_by_field(frame[field], table.name, field).ids)
    except (ImportError, AttributeError):  # another version of Dask's expressions: nothing to look at
        return None
    return ids or None


def _parquet_reader(table: Table) -> Any:
    """The Parquet read that makes every partition of a dask table, when
    the table is nothing else: the same expression, so the same partitions,
    as `Table.partitions` gives."""
    try:
        from dask.dataframe.dask_expr.io.parquet import ReadParquet
    except ImportError:  # another version of Dask's expressions: the partitions are counted
        return None
    expr = table.frame.optimize().expr
    return expr if isinstance(expr, ReadParquet) else None


def hive_counts(table: Table, field: Any) -> list[pd.Series] | None:
    """The field ids of every partition of a hive-partitioned Parquet
    dataset (``field=<id>/...``), taken from the file paths, without reading
    a row; None where the paths cannot settle it, and the partitions are
    then counted.

    A partition's count is its file's number of rows, from the file's
    footer, only where its field is in several partitions (where most of a
    field's points are is what the counts choose by); elsewhere it is 1.
    An id is the one `count_fields` gives for the category Dask reads from
    the path, so it is the id the task that merges the partition sees.
    """
    if not table.lazy or not isinstance(table.meta.dtypes.get(field), pd.CategoricalDtype):
        return None
    reader = _parquet_reader(table)
    if reader is None:
        return None
    try:
        info = reader._dataset_info
        plan = reader._plan
        partitioned = [p for p in plan["common_kwargs"].get("partitions") or [] if p.name == field]
        if len(partitioned) != 1 or info.get("filters") or reader.operand("filters"):
            return None  # filtered rows: a path no longer says a partition has rows
        pieces = [part["piece"] for part in plan["parts"]]
    except (AttributeError, KeyError, TypeError):  # Dask's plans changed: the partitions are counted
        return None
    if len(pieces) != len(table.partitions()):
        return None
    dtype = table.meta.dtypes[field]
    # Every category once, in order: the ids the tasks will see, in one go.
    if dtype.categories is None:
        return None
    try:
        every = count_fields(pd.Series(pd.Categorical(dtype.categories, dtype=dtype)), table.name, field).index
    except (TypeError, ValueError):  # ids the counting refuses, with its own words
        return None
    by_text = dict(zip((str(c) for c in dtype.categories), every))
    if not len(every) == len(dtype.categories) == len(by_text):
        return None
    prefix = f"{field}="
    ids = []
    for piece in pieces:
        path = piece[0] if isinstance(piece, tuple) else piece
        if not isinstance(path, str):
            return None
        found = [unquote(s[len(prefix):]) for s in path.replace("\\", "/").split("/") if s.startswith(prefix)]
        if len(found) != 1 or found[0] not in by_text:
            return None
        ids.append(by_text[found[0]])
    split = pd.Series(ids, dtype=object).duplicated(keep=False).to_numpy()
    weights = np.ones(len(ids), dtype=np.int64)
    if split.any():
        try:
            import pyarrow.parquet as pq
            fs = info["fs"]
            for j in np.flatnonzero(split):
                path, row_groups = pieces[j][0], pieces[j][1] if isinstance(pieces[j], tuple) else None
                with fs.open(path, "rb") as file:
                    meta = pq.ParquetFile(file).metadata
                weights[j] = (meta.num_rows if row_groups is None
                              else sum(meta.row_group(g).num_rows for g in row_groups))
        except (ImportError, OSError, KeyError, ValueError):  # counted instead
            return None
    return [pd.Series([w], index=pd.Index([key], dtype=object), dtype=np.int64) for key, w in zip(ids, weights)]


def field_column(frame: Any, position: int) -> Any:
    return frame.iloc[:, position]


def count_fields(column: pd.Series, table: str, field: Any) -> pd.Series:
    """Rows per field id (checking the ids)."""
    groups = group_by_field(column, table, field)
    return pd.Series(groups.stop - groups.start, index=pd.Index(groups.ids, dtype=object), dtype=np.int64)


def whole_frame(frame: Any) -> Any:
    return frame


def key_columns(frame: Any) -> Any:
    return frame.iloc[:, 0:2]


def key_codes(frame: pd.DataFrame, start: int = 0) -> np.ndarray:
    """The converted key in columns `start`, `start + 1` of every row as one
    unsigned 64-bit number; 0 for a table too narrow to hold it (its rows
    fail wherever they are merged)."""
    if frame.shape[1] < start + 2:
        return np.zeros(frame.shape[0], dtype=np.uint64)
    return key_pairs(frame.iloc[:, start].to_numpy(np.float64, na_value=np.nan),
                      frame.iloc[:, start + 1].to_numpy(np.float64, na_value=np.nan))


def base_codes(frame: pd.DataFrame) -> np.ndarray:
    """The converted base key of every connected row (its columns 1 and 2):
    where `merge_field` routes the row, and what its task takes it by."""
    return key_codes(frame, 1)


def count_codes(frame: pd.DataFrame, start: int = 0) -> pd.Series:
    """Rows per converted key in columns `start`, `start + 1`."""
    codes = key_codes(frame, start)
    counted = run_counts(codes)  # points usually come grouped by crop row
    if counted is not None:
        return pd.Series(counted[2], index=pd.Index(counted[0]), dtype=np.int64)
    return pd.Series(codes).value_counts(sort=False)


def key_slot(key: Any, slots: int) -> int:
    """A partition for a key from the key alone, the same in every process."""
    if isinstance(key, str):
        return zlib.crc32(key.encode("utf-8", "surrogatepass")) % slots
    return int(key) % slots


def choose_owners(wanted: pd.Index, point_counts: Sequence[pd.Series], slots: int, *, spread: bool) -> pd.Series:
    """The partition each wanted key is merged in.

    With one count per partition of the points, a key goes to the partition
    holding most of its points (the first of those on a tie).  With `spread`
    (one count for a pandas table to be cut in `slots` pieces) keys are
    dealt out by size, largest first, each to the piece with the fewest
    points so far.  Keys without points go to `key_slot`.
    """
    owner: dict = {}
    if spread:
        counts = pd.concat(point_counts) if point_counts else pd.Series([], dtype=np.int64)
        counts = counts[counts.index.isin(wanted)]
        loads = [(0, slot) for slot in range(slots)]
        for key, count in sorted(counts.items(), key=lambda item: -item[1]):
            load, slot = heapq.heappop(loads)
            owner[key] = slot
            heapq.heappush(loads, (load + int(count), slot))
    else:
        frames = [pd.DataFrame({"key": c.index.to_numpy(dtype=object), "count": c.to_numpy(), "part": j})
                  for j, c in enumerate(point_counts) if len(c)]
        if frames:
            table = pd.concat(frames, ignore_index=True)
            table = table[table["key"].isin(wanted)]
            best = table.loc[table.groupby("key", sort=False)["count"].idxmax()]
            owner = dict(zip(best["key"].tolist(), best["part"].tolist()))
    keys = wanted.tolist()
    return pd.Series([owner[k] if k in owner else key_slot(k, slots) for k in keys],
                     index=pd.Index(keys, dtype=object if wanted.dtype == object else wanted.dtype),
                     dtype=np.int64)


def row_owners(keys: Any, owner: pd.Series) -> np.ndarray:
    """The owner of every row, -1 for rows whose key no task wants (looked
    up once per run of equal keys)."""
    keys = np.asarray(keys, dtype=object) if owner.index.dtype == object else np.asarray(keys)
    starts, lengths = runs(keys)
    where = owner.index.get_indexer(keys[starts])
    found = np.where(where >= 0, owner.to_numpy()[np.maximum(where, 0)], -1)
    return np.repeat(found, lengths)


def split_rows(frame: pd.DataFrame, keys, owner: pd.Series, targets: Sequence[int]) -> dict:
    """The rows of `frame` for each target, in their order, with their
    positions in `frame`: a slice where they are one stretch of rows."""
    row_owner = row_owners(keys(frame), owner)
    pieces = {}
    for target in targets:
        rows = np.flatnonzero(row_owner == target)
        if len(rows) and rows[-1] - rows[0] + 1 == len(rows):
            pieces[target] = (frame.iloc[int(rows[0]):int(rows[-1]) + 1], rows)
        else:
            pieces[target] = (frame.iloc[rows], rows)
    return pieces


def route(table: Table, keys, counts: Sequence[pd.Series], owner: pd.Series, shared_owner: Any, *,
           in_task: bool = False) -> dict[int, list]:
    """For every target partition, the pieces of `table` it needs, in the
    order of the table's partitions, as (piece, partition, take) triples.

    A piece is a whole partition when all its rows go to one target, else a
    (frame, positions in the partition) pair cut out of it: by a task for a
    dask table, here for a pandas one.  With `in_task` (for the small
    tables) a dask partition is not cut by a task of its own: each target
    gets it whole, with `take` set, and takes its own rows (`taken_rows`).  A
    worker then fetches a partition once, not a piece for every task.
    `shared_owner` is `owner` as a piece of the graph, for the tasks that cut.
    """
    routed: dict[int, list] = {}
    owner_of = dict(zip(owner.index.tolist(), owner.tolist()))
    for part, (frame, count) in enumerate(zip(table.partitions(), counts, strict=True)):
        keys_here = count.index.tolist()
        targets = sorted({owner_of[k] for k in keys_here if k in owner_of})
        if not targets:
            continue
        if len(targets) == 1 and all(k in owner_of for k in keys_here):
            routed.setdefault(targets[0], []).append((frame, part, False))
            continue
        if table.lazy and in_task:
            for target in targets:
                routed.setdefault(target, []).append((frame, part, True))
            continue
        if table.lazy:
            split = dask.delayed(split_rows, pure=False)(frame, keys, shared_owner, targets)
            pieces = {t: split[t] for t in targets}
        else:
            pieces = split_rows(frame, keys, owner, targets)
        for target in targets:
            routed.setdefault(target, []).append((pieces[target], part, False))
    return routed


def taken_rows(pieces: Sequence, takes: Sequence[bool], keys, owner: pd.Series | None, target: int) -> list:
    """The pieces of a task, with the rows the task merges taken out of the
    whole partitions it was given to take them from."""
    return [split_rows(piece, keys, owner, [target])[target] if take else piece for piece, take in zip(pieces, takes)]


def frame_and_rows(piece: Any) -> tuple[pd.DataFrame, np.ndarray]:
    if isinstance(piece, tuple):
        return piece
    return piece, np.arange(piece.shape[0])


def concat_pieces(pieces: Sequence, meta: pd.DataFrame) -> pd.DataFrame:
    frames = [frame_and_rows(p)[0] for p in pieces]
    if not frames:
        return meta
    return frames[0] if len(frames) == 1 else pd.concat(frames)


def count_partition(frame: pd.DataFrame, columns, counter) -> pd.Series:
    return counter(columns(frame))


def compute_counts(tables: Sequence[tuple]) -> list[list[pd.Series]]:
    """Key counts per partition of each table, the dask tables' in one compute.

    `tables` holds (table, columns, counter): `columns` picks the key
    columns of a partition, `counter` counts the rows per key in them.

    The counts must describe exactly the partitions the tasks are later
    given (`Table.partitions`), so they are counted on the whole frame's
    partitions.  Picking the key columns on the dask frame instead would let
    Dask's optimizer read fewer columns and then fuse neighbouring
    partitions (a Parquet dataset of one file per field becomes a few
    partitions of many fields), and every count would describe other rows
    than the partition it is zipped with.
    """
    lazy = []
    result: list[list] = []
    for table, columns, counter in tables:
        if table.lazy:
            parts = table.frame.map_partitions(count_partition, columns, counter,
                                               meta=pd.Series([], dtype=np.int64),
                                               enforce_metadata=False).to_delayed()
            if len(parts) != len(table.partitions()):
                raise RuntimeError(f"{table.name}: counted {len(parts)} partitions of "
                                   f"{len(table.partitions())}; the merge would miss rows")
            result.append([None] * len(parts))
            lazy.extend((len(result) - 1, j, p) for j, p in enumerate(parts))
        else:
            result.append([counter(columns(part)) for part in table.parts])
    computed = dask.compute(*[task for _, _, task in lazy])
    for (t, j, _), counts in zip(lazy, computed):
        result[t][j] = counts
    return result


def pieces_for(routed: dict[int, list], target: int) -> list:
    return [piece for piece, _, _ in routed.get(target, [])]


def takes_for(routed: dict[int, list], target: int) -> list[bool]:
    return [take for _, _, take in routed.get(target, [])]


def for_takers(shared_owner: Any, *routed: dict[int, list]) -> Any:
    """`shared_owner` for the tasks that take their own rows; None when no
    task does, so that the owners reach the workers only when needed."""
    return shared_owner if any(take for r in routed for pieces in r.values() for _, _, take in pieces) else None
