"""Merges on Dask: many fields at once, or one field too large for a worker.

`merge_fields` merges every field of three multi-field tables; `merge_field`
merges one field whose points are spread over many partitions.  Both return
a lazy dask DataFrame; Dask schedules the tasks (on a `distributed` cluster,
or on any other Dask scheduler) and every task runs the native merge.

How the tables meet in `merge_fields`.  A task must see whole fields: every
row of a field in the same task.  Dask's shuffles would move every row
and reorder them; instead the group keys of each partition are counted
first (the partitions are read for it, and only the counts come back;
a hive-partitioned Parquet dataset's paths name them, unread) and every
group is given to the partition of the points that holds most of
its rows.  Only the points of a group that sit elsewhere then move; a
partition of the small tables (connected rows, records) that several tasks
need goes whole to each of them, fetched once by a worker, and every task
takes its own rows.  Pieces reach their task in the order of the partitions
they come from, so every group's rows keep their input order.  Data laid
out by field, as surveys usually are, does not move at all.  Fields without
points go to a partition chosen from their id alone.

`merge_field` moves no point at all: whether a point survives depends only
on the connected rows that name its crop row and on the records, so every
partition of the points is merged where it is against the whole of the two
small tables, which each worker fetches once.

`_placement` works out where the rows go, `_tasks` holds what the tasks run;
this module builds the graphs.
"""

from __future__ import annotations

import math
from functools import partial
from typing import Any

import numpy as np

from .._optional import import_optional

dask = import_optional("dask", "dask", "rowmerge.dask", shown="Dask")
dd = import_optional("dask.dataframe", "dask", "rowmerge.dask", shown="Dask")
pd = import_optional("pandas", "dask", "rowmerge.dask")

# After the check: the modules below import Dask themselves.
from .._checks import check_tolerance  # noqa: E402
from .._frames import is_numeric_dtype  # noqa: E402
from .._multifield import TABLES, check_id_kinds, field_columns  # noqa: E402
from ._placement import (Table, choose_owners, compute_counts, count_fields, field_column,  # noqa: E402
                         for_takers, hive_counts, pieces_for, route, stored_field_ids, takes_for)
from ._tasks import CONNECTED_ROW, MERGES, ORDER, prepare_field, whole_blocks  # noqa: E402

__all__ = ["merge_fields", "merge_field", "worker_environ"]

# A pandas points table is cut into pieces of about this many rows (one task each).
_ROWS_PER_TASK = 1_000_000


# glibc's malloc in the worker processes.  Dask starts them with
# MALLOC_TRIM_THRESHOLD_=65536, which also pins the mmap threshold at 128 KiB:
# every larger allocation is then fresh memory, faulted in page by page, and
# the merges of a task run 2 to 3 times slower than in a plain process.
# These are the thresholds glibc itself reaches in a long-running process.
_WORKER_MALLOC = {"MALLOC_TRIM_THRESHOLD_": str(64 << 20), "MALLOC_MMAP_THRESHOLD_": str(32 << 20)}


def worker_environ() -> dict:
    """The environment to start Dask worker processes with for merging.

    Dask's own settings for new worker processes
    (``distributed.nanny.pre-spawn-environ``), with glibc malloc thresholds
    under which a task merges as fast as a plain process does: Dask's
    ``MALLOC_TRIM_THRESHOLD_=65536`` makes every allocation of 128 KiB or
    more fresh memory.  Workers then hand freed memory back to the system
    only beyond 64 MiB.  Set it before the cluster starts::

        with dask.config.set({"distributed.nanny.pre-spawn-environ": worker_environ()}):
            cluster = LocalCluster(n_workers=2, threads_per_worker=1)

    As Dask has it, a variable already set in the starting process's own
    environment wins over this setting.
    """
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.update(_WORKER_MALLOC)
    return environ


def _check_whole_number(value: Any, name: str, low: int = 0) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be a whole number, not {type(value).__name__}")
    if value < low:
        raise ValueError(f"{name} must be at least {low}, not {value}")
    return int(value)


def _cut_points(points: Table, npartitions: int | None) -> int | None:
    """Checks `npartitions` and repartitions a dask points table to it."""
    if npartitions is None:
        return None
    npartitions = _check_whole_number(npartitions, "npartitions", 1)
    if points.lazy and npartitions != points.frame.npartitions:
        points.frame = points.frame.repartition(npartitions=npartitions)
    return npartitions


def _slots(points: Table, npartitions: int | None, groups: int) -> int:
    """How many tasks merge: one per partition of a dask points table; for a
    pandas one `npartitions`, or a task per million points and at most one
    per group."""
    if points.lazy:
        return points.frame.npartitions
    if npartitions is not None:
        return npartitions
    return max(1, min(groups, math.ceil(points.parts[0].shape[0] / _ROWS_PER_TASK)))


def _empty_result(meta: pd.DataFrame):
    return dd.from_pandas(meta, npartitions=1)


# ---------------------------------------------------------------- many fields

def merge_fields(connected_crop_rows: Any, points: Any, row_information: Any, *, tolerance: float,
                 field: Any = "field", num_threads: int = 1, npartitions: int | None = None):
    """Merges every field of three multi-field tables on Dask.

    Parameters
    ----------
    connected_crop_rows, points, row_information : dask.dataframe.DataFrame or pandas.DataFrame
        The tables of many fields, in the order of
        :func:`rowmerge.merge_points_removing_overlap`.  Each has a column
        named `field` holding the id of the field a line belongs to (whole
        numbers or strings; the same id in two tables is the same field).
        The other columns, in their order, are the table as the merge reads
        it: ``points`` key 1, key 2, x, y and any further numeric columns;
        ``row_information`` its 11 columns.
    tolerance : float
        Distance in the units of x and y.
    field : str, default "field"
        The name of the field column.
    num_threads : int, default 1
        Native worker threads for each task's merges.  The default of 1 lets
        Dask's worker processes give the parallelism: a cluster of N worker
        processes with one thread each runs N merges at a time.  Use more
        where a worker has cores that Dask leaves idle (0 lets rowmerge
        choose from the cores the worker process may use).
    npartitions : int, optional
        How many tasks merge the fields: by default one for each partition of
        a dask ``points`` (which is repartitioned to `npartitions` when
        given), and for a pandas ``points`` one for every million points, at
        most one per field.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazy, with exactly the columns, dtypes and index of ``points``.  Its
        ``.compute()`` gives, for every field, the rows that
        :func:`rowmerge.merge_frame` gives for that field's three tables: one
        block of rows per connected row, each block's rows in their order in
        ``points``.  The fields and blocks come in no fixed order.  A field
        with points but no connected rows gives nothing.

    Raises
    ------
    rowmerge.MergeError
        At ``.compute()``, when a field's merge fails (for example a field
        with connected rows but no records): ``field`` is that field's id and
        ``connected_row`` counts that field's connected rows from 0, as
        ``merge_frame`` would for the field's tables alone.  When several
        fields fail, the error is that of whichever failing task Dask sees
        first, so any of them may be named.
    rowmerge.TableValueError
        At ``.compute()``, when a field's tables cannot be merged
        meaningfully (as for ``merge_frame``), with ``field`` set.
    KeyError, TypeError, ValueError
        Right away: a table without the field column, a field column that is
        not whole numbers or strings, a column that is not numeric, fewer
        than four point columns, a tolerance that is NaN, infinite or
        negative.  A row without a field id, an id that is neither a whole
        number nor a string, or ids of both kinds (1 and "1" too, where
        Dask stored an object column of them as strings) raise ValueError or
        TypeError, as on the pandas path.

    Notes
    -----
    Building the result computes the field column of every dask table (as
    ``set_index`` computes its divisions) to see which partitions hold which
    fields, except for a hive-partitioned Parquet dataset read whole
    (``field=<id>/...``, no ``filters``), whose paths say it without reading
    a row.  Each field is then merged in the partition that holds most of
    its points, and only points held elsewhere move; tables laid out by
    field move no points.  A partition of the connected rows or the records
    that several tasks need reaches each worker once, and every task takes
    its own rows from it.
    """
    check_tolerance(tolerance)
    tables = [Table(t, name) for name, t in zip(TABLES, (connected_crop_rows, points, row_information))]
    where = [field_columns(t.meta, t.name, field, 4 if t.name == "points" else 0) for t in tables]
    num_threads = _check_whole_number(num_threads, "num_threads")
    columns = [partial(field_column, position=w.field) for w in where]
    counters = [partial(count_fields, table=t.name, field=field) for t in tables]
    npartitions = _cut_points(tables[1], npartitions)
    # Hive paths name each partition's field: those tables are not read here.
    counts = [hive_counts(t, field) for t in tables]
    unsettled = [j for j, c in enumerate(counts) if c is None]
    for j, c in zip(unsettled, compute_counts([(tables[j], columns[j], counters[j]) for j in unsettled])):
        counts[j] = c
    ids = {t.name: [key for c in n for key in c.index] for t, n in zip(tables, counts)}
    check_id_kinds(ids)
    # Ids that Dask turned into strings, as the pandas path sees them.
    stored = {t.name: found for t in tables if (found := stored_field_ids(t, field)) is not None}
    if stored:
        check_id_kinds({**ids, **stored})
    wanted = pd.Index(pd.unique(np.concatenate([c.index.to_numpy(dtype=object) for c in counts[0]]))
                      if counts[0] else [], dtype=object)
    if not len(wanted):
        return _empty_result(tables[1].meta)
    slots = _slots(tables[1], npartitions, len(wanted))
    owner = choose_owners(wanted, counts[1], slots, spread=not tables[1].lazy)
    shared_owner = dask.delayed(owner, pure=False)  # in the graph only if a task uses it
    routed = [route(t, c, n, owner, shared_owner, in_task=t.name != "points")
              for t, c, n in zip(tables, columns, counts)]
    shared_owner = for_takers(shared_owner, routed[0], routed[2])
    metas = tuple(t.meta for t in tables)
    tasks = [dask.delayed(MERGES["fields"], pure=False)(
                 pieces_for(routed[0], target), pieces_for(routed[1], target), pieces_for(routed[2], target),
                 (takes_for(routed[0], target), takes_for(routed[2], target)), (columns[0], columns[2]),
                 shared_owner, target, metas, tolerance, field, num_threads)
             for target in sorted(routed[0])]
    return _reads_inlined(dd.from_delayed(tasks, meta=tables[1].meta, verify_meta=False))


# ---------------------------------------------------------------- one large field

def _as_frame(value: Any, name: str) -> Any:
    if isinstance(value, np.ndarray):
        if value.ndim != 2:
            raise ValueError(f"{name} must be two-dimensional, not {value.ndim}-dimensional")
        return pd.DataFrame(value)
    return value


def _check_numeric(meta: pd.DataFrame, name: str, minimum: int = 0) -> None:
    for column, dtype in meta.dtypes.items():
        if not is_numeric_dtype(pd, dtype):
            raise TypeError(f"{name}: column {column!r} has data type {dtype}; only numbers can be merged")
    if meta.shape[1] < minimum:
        raise ValueError(f"{name} has {meta.shape[1]} column(s); it needs at least {minimum}: key 1, key 2, x, y")


def merge_field(connected_crop_rows: Any, points: Any, row_information: Any, *, tolerance: float,
                npartitions: int | None = None, num_threads: int = 1, contiguous: bool = False):
    """Merges one field whose points are too many for one worker, each
    partition of points where it is.

    Parameters
    ----------
    connected_crop_rows : dask.dataframe.DataFrame, pandas.DataFrame or numpy.ndarray
        The field's connected rows, laid out as for
        :func:`rowmerge.merge_points_removing_overlap`.  Small: every task
        gets all of it.
    points : dask.dataframe.DataFrame or pandas.DataFrame
        The field's points: key 1, key 2, x, y and any further numeric
        columns, in any order and any partitioning.
    row_information : dask.dataframe.DataFrame, pandas.DataFrame or numpy.ndarray
        One record per crop row (11 columns).  Small: every task gets all
        of it.
    tolerance : float
        Distance in the units of x and y.
    npartitions : int, optional
        How many tasks merge: by default one per partition of a dask
        ``points`` (repartitioned to `npartitions` when given); for a pandas
        ``points`` one for every million points.
    num_threads : int, default 1
        Native worker threads for each task's merge (see
        :func:`merge_fields`).
    contiguous : bool, default False
        Sort the result so that every block is whole in one partition, its
        rows in input order, and each partition's blocks in connected-row
        order.  The sort is a shuffle: it moves the surviving points between
        workers.  Without it no point moves.

    Returns
    -------
    dask.dataframe.DataFrame
        Lazy, with the columns, dtypes and index of ``points`` and one more
        column, ``connected_row`` (int64): the position, in the whole
        ``connected_crop_rows``, of the connected row whose block the row
        belongs to.  Grouped by it, the rows in their order in the result,
        the result holds exactly the blocks of one call of the merge on the
        whole tables; a crop row named by several connected rows has its
        surviving points in each of their blocks.  Each partition of the
        result holds its points' share of every block, blocks in
        connected-row order, so a block may be spread over partitions unless
        `contiguous` is set.

    Raises
    ------
    rowmerge.MergeError
        At ``.compute()``, when the merge fails: ``connected_row`` is the
        row of the whole ``connected_crop_rows``, the lowest failing one, as
        one call on the whole tables reports it.
    rowmerge.TableValueError
        At ``.compute()``, when the tables cannot be merged meaningfully: the
        refusal one call on the whole tables gives.
    TypeError, ValueError
        Right away: a column that is not numeric, fewer than four point
        columns, points with a column named ``connected_row``, a tolerance
        that is NaN, infinite or negative.

    Notes
    -----
    Whether a point survives depends on its crop row's connected rows and
    on the records alone, never on other points, so each partition of the
    points is merged against all connected rows and records, and no point
    moves.  The small tables are read and checked in one task that every
    merging task waits for: a failure is found there, before any point is
    read.
    """
    check_tolerance(tolerance)
    connected_crop_rows = _as_frame(connected_crop_rows, "connected_crop_rows")
    row_information = _as_frame(row_information, "row_information")
    points = _as_frame(points, "points")
    meta = points._meta if isinstance(points, dd.DataFrame) else points.iloc[:0]
    _check_numeric(meta, "points", 4)
    _check_numeric(connected_crop_rows._meta if isinstance(connected_crop_rows, dd.DataFrame)
                   else connected_crop_rows, "connected_crop_rows")
    _check_numeric(row_information._meta if isinstance(row_information, dd.DataFrame)
                   else row_information, "row_information")
    if CONNECTED_ROW in meta.columns:
        raise ValueError(f"points has a column named {CONNECTED_ROW!r}; the result adds one of that name")
    num_threads = _check_whole_number(num_threads, "num_threads")
    if not isinstance(contiguous, (bool, np.bool_)):
        raise TypeError(f"contiguous must be True or False, not {type(contiguous).__name__}")
    if isinstance(points, dd.DataFrame):
        if npartitions is not None:
            npartitions = _check_whole_number(npartitions, "npartitions", 1)
            if npartitions != points.npartitions:
                points = points.repartition(npartitions=npartitions)
    else:
        if npartitions is None:
            npartitions = max(1, math.ceil(points.shape[0] / _ROWS_PER_TASK))
        npartitions = _check_whole_number(npartitions, "npartitions", 1)
        points = dd.from_pandas(points, npartitions=npartitions, sort=False)
    # One task reads and checks the small tables; every partition's task
    # gets its result, which a worker fetches once.
    tables = dask.delayed(prepare_field, pure=True)(connected_crop_rows, row_information, tolerance)
    result_meta = meta.assign(**{CONNECTED_ROW: np.zeros(0, np.int64)})
    if not contiguous:
        return _merge_in_place(points, tables, result_meta, tolerance, num_threads, False)
    ordered_meta = result_meta.assign(**{ORDER: np.zeros(0, np.int64)})
    ordered = _merge_in_place(points, tables, ordered_meta, tolerance, num_threads, True)
    # A shuffle by connected row brings every block into one partition; each
    # partition then orders its rows by block and by their input order.
    return ordered.shuffle(CONNECTED_ROW).map_partitions(whole_blocks, meta=result_meta, enforce_metadata=False)


def _reads_inlined(result):
    """`result` as a graph fixed here, with every task that makes data from
    nothing (a file read, a piece of a pandas frame) and is needed by one
    task only run inside that task; `result` itself where Dask's tasks are
    not ours to take apart.

    Handed over as an expression, a result has its graph made again for the
    scheduler, where Dask keeps reading a partition and working on it in
    separate tasks, and runs the second where it thinks best: on a busy
    cluster, often on another worker than the one that read the data.  Run
    inside the task that merges it, the read happens where the merge does,
    and the data does not move.
    """
    try:
        from dask._task_spec import Alias, DataNode, Task, convert_legacy_graph
    except ImportError:  # a Dask before its task objects: Dask places the tasks
        return result
    optimized = result.optimize()
    graph = convert_legacy_graph(dict(optimized.__dask_graph__()))
    keys = list(optimized.__dask_keys__())
    users: dict = {}
    for key, node in graph.items():
        for dependency in node.dependencies:
            users.setdefault(dependency, []).append(key)
    wanted = set(keys)
    inlined: dict = {}
    for key, node in graph.items():
        if not (isinstance(node, (Task, DataNode)) and not node.dependencies) or key in wanted:
            continue
        taker = users.get(key, [])
        if len(taker) == 1 and isinstance(graph[taker[0]], Task) and not isinstance(graph[taker[0]], Alias):
            inlined.setdefault(taker[0], {})[key] = node
    for taker, reads in inlined.items():
        graph[taker] = graph[taker].substitute(reads)
        for key in reads:
            del graph[key]
    # A partition named through aliases is one more task per alias for the
    # scheduler: the task itself takes the name.
    for key in keys:
        chain, node = [], graph[key]
        while isinstance(node, Alias) and len(users.get(node.target, [])) == 1:
            chain.append(node.target)
            node = graph[node.target]
        if chain and isinstance(node, Task):
            graph[key] = node.substitute({}, key=key)
            for renamed in chain:
                del graph[renamed]
    return _fixed_graph(graph, optimized._meta, optimized.divisions, keys)


def _fixed_graph(graph: dict, meta, divisions, keys: list):
    """A collection of `graph`'s tasks at `keys`, each task under the
    collection's own name for its partition, where `dd.from_graph` names
    them through an alias apiece: one more task per partition for the
    scheduler."""
    from dask.dataframe.dask_expr._collection import new_collection

    return new_collection(_RenamedGraph(graph, meta, divisions, keys, "merged"))


try:
    from dask._task_spec import Alias, Task
    from dask.dataframe.dask_expr.io.io import FromGraph
except ImportError:  # a Dask before its task objects: `_reads_inlined` leaves results as they are
    pass
else:
    class _RenamedGraph(FromGraph):
        def __dask_tokenize__(self):
            # The keys name their tasks' contents already; tokenizing every
            # task of the graph again took seconds for a few hundred fields.
            if not self._determ_token:
                self._determ_token = dask.base.tokenize(type(self).__name__, self.operand("keys"),
                                                        self.operand("divisions"), self.operand("_meta"),
                                                        self.operand("name_prefix"))
            return self._determ_token

        def _layer(self):
            layer = dict(self.operand("layer"))
            used = {d for node in layer.values() for d in node.dependencies}
            for new, old in zip(self.__dask_keys__(), self.operand("keys")):
                node = layer[old]
                if isinstance(node, Task) and old not in used:
                    del layer[old]
                    layer[new] = node.substitute({}, key=new)
                else:
                    layer[new] = Alias(new, old)
            return layer


def _merge_in_place(points, tables, meta, tolerance: float, num_threads: int, order: bool):
    """Every partition of `points` merged by a task of its own, where it is."""
    merged = points.map_partitions(MERGES["part"], tables, tolerance, num_threads, *([True] if order else []),
                                   meta=meta, enforce_metadata=False, align_dataframes=False)
    return _reads_inlined(merged)
