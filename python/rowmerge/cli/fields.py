"""`rowmerge merge --field NAME`: the merge of every field of multi-field
tables, in the process or on a Dask cluster (`--workers N`, `--scheduler
ADDRESS`).

Tables given as Parquet datasets (a directory, or a glob of files) are read
by Dask where they are merged, and the result is a dataset too: every task
writes its own file into the output directory, on a cluster from the
worker that merged it, so no table passes through this process."""

from __future__ import annotations

import argparse
import contextlib
import glob
import io
import logging
import os
import shutil
import sys
import time
import warnings

from .._multifield import TABLES, field_columns, merge_each_field
from .._optional import import_optional
from .._text import one_line, summary_line
from ..errors import MergeError, TableValueError
from ..io._files import write_stdout
from ..io.arrays import output_kind
from ..io.frames import format_frame_csv, read_frame, write_frame
from ._common import CliError, StderrCapture, quiet_progress, refuse_existing_output, whole_number

__all__ = ["add_arguments", "run"]

# Tasks per worker process on a cluster: enough for Dask to even out fields
# of different sizes, few enough that their overhead stays small.
TASKS_PER_WORKER = 4


def _worker_count(text: str) -> int:
    return whole_number(text, 1, 1024)


def add_arguments(merge: argparse.ArgumentParser) -> None:
    group = merge.add_argument_group(
        "many fields", "Tables of many fields (CSV with a header line, or Parquet) with a column of\n"
                       "field ids; every field is merged on its own.  Parquet datasets (a directory,\n"
                       "such as one partitioned by field=..., or a quoted glob of files) are read\n"
                       "where they are merged; -o then names the directory the result is written\n"
                       "to, one file per task.")
    group.add_argument("--field", metavar="NAME",
                       help="the column of field ids, in all three tables; merges every field")
    where = group.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_worker_count, metavar="N",
                       help="merge the fields on a local Dask cluster of N worker processes")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="merge the fields on the Dask cluster whose scheduler is at ADDRESS "
                            "(for example tcp://10.0.0.5:8786)")


def _check_tables(tables, names, field) -> None:
    for table, name, role in zip(tables, names, TABLES):
        try:
            field_columns(table, name, field, 4 if role == "points" else 0)
        except (KeyError, TypeError, ValueError) as e:
            raise CliError(e.args[0] if isinstance(e, KeyError) else str(e)) from None


@contextlib.contextmanager
def _cluster(args):
    """A Dask client: on a new local cluster of `--workers` processes, or
    connected to `--scheduler`."""
    try:
        needs = ("dask", "merging on a Dask cluster")
        rowmerge_dask = import_optional("rowmerge.dask", *needs, shown="Dask")
        dask = import_optional("dask", *needs)
        distributed = import_optional("distributed", *needs)
    except ImportError as e:
        raise CliError(str(e)) from None
    with warnings.catch_warnings():
        # The tables travel in the task graph; Dask's advice to load them in
        # the workers instead is not the user's to act on here.
        warnings.simplefilter("ignore")
        if args.workers is not None:
            # The workers get malloc settings under which merges run at full
            # speed (see worker_environ).  No progress bars from them either:
            # their standard error is ours.
            with dask.config.set({"distributed.nanny.pre-spawn-environ": rowmerge_dask.worker_environ()}), \
                    distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                             dashboard_address=None, silence_logs=logging.CRITICAL,
                                             env={"NO_COLOR": "1"}) as cluster, \
                    distributed.Client(cluster) as client:
                yield client, rowmerge_dask
            return
        try:
            client = distributed.Client(args.scheduler, timeout="20s")
        except (OSError, TimeoutError, ValueError) as e:
            raise CliError(f"cannot reach the Dask scheduler at {args.scheduler}: {one_line(e)}") from None
        with client:
            yield client, rowmerge_dask


def _merge(args, connected, points, rows, threads: int):
    if args.workers is None and args.scheduler is None:
        with StderrCapture(args.quiet or not os.isatty(2)) as captured:
            try:
                return merge_each_field(connected, points, rows, args.tolerance, field=args.field,
                                        num_threads=threads)
            except Exception:
                captured.discard()
                raise
    # A local cluster's workers write on our standard error (a failing
    # merge's report among it): that is held back, the error line says it.
    with StderrCapture(args.workers is not None) as captured:
        captured.discard()
        try:
            with _cluster(args) as (client, rowmerge_dask), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                workers = max(1, len(client.scheduler_info().get("workers", {})))
                merged = rowmerge_dask.merge_fields(connected, points, rows, tolerance=args.tolerance, field=args.field,
                                      num_threads=threads, npartitions=TASKS_PER_WORKER * workers)
                return merged.compute()
        except (CliError, MergeError, MemoryError, KeyError, TypeError, ValueError):
            raise
        except Exception as e:  # noqa: BLE001 - a lost worker or connection, as one line
            raise CliError(f"merge failed on the cluster: {type(e).__name__}: {one_line(e)}") from None


def is_dataset(path: str) -> bool:
    """Whether `path` names a Parquet dataset: a directory or a glob."""
    return os.path.isdir(path) or glob.has_magic(path)


def _check_dataset_output(args) -> None:
    """The output directory of a dataset merge: new (or replaced with
    --force), in a directory that exists."""
    if not args.output:
        raise CliError("a merge of Parquet datasets writes a dataset: name its directory with -o DIRECTORY")
    out = args.output
    if os.path.exists(out) and not args.force:
        raise CliError(f"{out}: exists already (--force replaces it)")
    if os.path.exists(out) and not os.path.isdir(out):
        raise CliError(f"{out}: is not a directory; a merge of Parquet datasets writes one")
    parent = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(parent):
        raise CliError(f"{out}: cannot write: no such directory {parent}")


def _read_dataset(path: str):
    needs = ("dask", "reading Parquet datasets")
    try:
        dd = import_optional("dask.dataframe", *needs, shown="Dask")
        import_optional("pyarrow", *needs)
    except ImportError as e:
        raise CliError(str(e)) from None
    if glob.has_magic(path) and not glob.glob(path):
        raise CliError(f"{path}: no file matches")
    if not glob.has_magic(path) and not os.path.exists(path):
        raise CliError(f"{path}: no such file or directory")
    try:
        return dd.read_parquet(path)
    except (OSError, ValueError) as e:
        raise CliError(f"{path}: cannot read as a Parquet dataset: {one_line(e)}") from None


def _write_dataset(args, tables, threads: int) -> int:
    """Merges datasets into the dataset `args.output`, written by the
    workers (or by this process without a cluster); returns its files."""
    out = args.output
    with StderrCapture(args.workers is not None) as captured:
        captured.discard()
        try:
            if args.workers is None and args.scheduler is None:
                context = contextlib.nullcontext((None, import_optional("rowmerge.dask", "dask", "merging datasets",
                                                                         shown="Dask")))
            else:
                context = _cluster(args)
            with context as (client, rowmerge_dask), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                merged = rowmerge_dask.merge_fields(*tables, tolerance=args.tolerance, field=args.field,
                                                    num_threads=threads)
                if os.path.isdir(out):  # --force; checked before anything was read
                    shutil.rmtree(out)
                # The tasks write their files where they run: on the workers of
                # the client, else in this process one after another.
                try:
                    merged.to_parquet(out, write_index=False, write_metadata_file=False,
                                      **({} if client is not None else {"compute_kwargs": {"scheduler": "sync"}}))
                except BaseException:
                    # No half-written dataset is left to be taken for a result.
                    shutil.rmtree(out, ignore_errors=True)
                    raise
        except (CliError, MergeError, TableValueError, MemoryError, KeyError, TypeError, ValueError):
            raise
        except ImportError as e:
            raise CliError(str(e)) from None
        except Exception as e:  # noqa: BLE001 - a lost worker or connection, as one line
            raise CliError(f"merge failed on the cluster: {type(e).__name__}: {one_line(e)}") from None
    return len([name for name in os.listdir(out) if name.endswith(".parquet")])


def _run_datasets(args, names) -> int:
    _check_dataset_output(args)
    tables = [_read_dataset(name) for name in names]
    _check_tables([t._meta for t in tables], names, args.field)
    threads = args.threads if args.threads is not None else (
        1 if args.workers is not None or args.scheduler is not None else 0)
    started = time.perf_counter()
    try:
        with quiet_progress(args.quiet):
            files = _write_dataset(args, tables, threads)
    except MemoryError:
        raise CliError("merge failed: out of memory") from None
    except TableValueError:
        raise
    except (KeyError, TypeError, ValueError) as e:
        raise CliError(e.args[0] if isinstance(e, KeyError) else str(e)) from None
    if not args.quiet:
        print(f"rowmerge: merged into {args.output}, {files} file{'' if files == 1 else 's'}, "
              f"{time.perf_counter() - started:.3f} s", file=sys.stderr)
    return 0


def run(args) -> int:
    """Runs `rowmerge merge --field NAME ...`; returns the exit status."""
    names = (args.connected, args.points, args.rows)
    if any(is_dataset(name) for name in names):
        return _run_datasets(args, names)
    if args.output:
        output_kind(args.output)
    refuse_existing_output(args)
    tables = [read_frame(name, args.field, header=args.header) for name in names]
    _check_tables(tables, names, args.field)
    connected, points, rows = tables
    # On a cluster each task merges with one thread unless told otherwise:
    # the worker processes are the parallelism.
    on_cluster = args.workers is not None or args.scheduler is not None
    threads = args.threads if args.threads is not None else (1 if on_cluster else 0)
    started = time.perf_counter()
    try:
        with quiet_progress(args.quiet):
            merged = _merge(args, connected, points, rows, threads)
    except MemoryError:
        raise CliError("merge failed: out of memory") from None
    except TableValueError:
        raise  # said as a refused merge, as without --field
    except (KeyError, TypeError, ValueError) as e:
        raise CliError(e.args[0] if isinstance(e, KeyError) else str(e)) from None
    seconds = time.perf_counter() - started
    if args.output:
        write_frame(args.output, merged, overwrite=args.force)
    else:
        def fill(out) -> None:
            text = io.TextIOWrapper(out, encoding="utf-8", newline="")
            format_frame_csv(merged, text)
            text.flush()
            text.detach()

        write_stdout(fill)
    if not args.quiet:
        fields = connected[args.field].nunique()
        print(summary_line(connected.shape[0], points.shape[0], merged.shape[0], seconds, fields=fields),
              file=sys.stderr)
    return 0
