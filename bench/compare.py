#!/usr/bin/env python3
"""rowmerge against the alternatives, on synthetic fields of four sizes.

Every field can be given in several point orders (--orders) and widths
(--widths):
  rows       crop row after crop row, as the field is made
  tiles      grouped by square tiles of the field (16 m, row after row of
             tiles), each tile's points in their order: a tiled detector
  shuffled   in no order at all: a spatial join or a shuffle
  twice      tile order, every connected row listed twice (so every base is
             named twice, and the output is twice as large)
and 7 columns (the field's own) or more (copies of its values).

Contenders
  rowmerge-2   the extension module with 2 worker threads
  rowmerge-1   the same with 1 worker thread
  before-2/1   with --baseline PATH: another build of the extension module
               (PATH to its _native*.so), for before/after within one run
  literal-2    the literal merge (scans every table for every question), C++,
               connected rows spread over 2 threads
  numpy        a vectorised NumPy merge (points grouped by key once, one mask
               per connected row and link)
  limit        every point read once and an output of the size rowmerge
               produced written once into fresh memory, split over 2 Python
               threads (NumPy's copyto and sum let go of the interpreter
               lock): the least memory traffic of any merge on 2 threads.
               Its threads and NumPy's paths are warmed up on a small table
               first, so that even in a fresh process it pays only what a
               merge must: reading the inputs and the fresh output pages.
  limit-1      the same on one thread
  floor        copying the three inputs once and writing an output of the
               size rowmerge produced, on one thread

Cold: every measurement runs in a fresh interpreter (so that its peak memory
is its own), interleaved across contenders, and the median of the repeats is
reported.  Warm: one interpreter loads the tables once and calls every
contender in turn, round after round (each round in another order); a ratio
is taken within each round and the median of the rounds' ratios reported, so
that a slow spell of the shared machine hits both sides of a ratio.  Peak memory is the growth of the process's
maximum resident set during the measured call, beyond what the loaded inputs
already used, less the file pages the call brought in: the first call of a
process pages in the code it runs (the extension's, NumPy's), which is the
program's, not the call's memory (about 0.25 MB for rowmerge; the file
column of the table shows it).  Before timing, every contender's rows are
checked to agree.

On the largest field the literal merge is run on a slice of the connected
rows and its time extrapolated; the table says so.

Usage: python bench/compare.py [--sizes small,medium,large,xlarge] [--repeats 5]
           [--orders rows,tiles,shuffled,twice] [--widths 7,16] [--baseline PATH]
"""

from __future__ import annotations

import argparse
import ctypes
import hashlib
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LITERAL_LIB = os.environ.get("ROWMERGE_LITERAL_LIB", os.path.join(ROOT, "build", "cpp", "bench", "literal", "libliteral.so"))

# name: (field rows, segments per field row, points per segment, literal slice or None)
SIZES = {
    "small": (40, 5, 1000, None),     # 200 connected rows, 200,000 points
    "medium": (200, 5, 1000, None),   # 1,000 / 1,000,000
    "large": (1000, 5, 1000, 250),    # 5,000 / 5,000,000; literal on 250 connected rows
    "xlarge": (4000, 5, 1000, 60),    # 20,000 / 20,000,000; literal on 60 connected rows
}
CONTENDERS = ("rowmerge-2", "rowmerge-1", "literal-2", "numpy", "limit", "floor")
WARM_CONTENDERS = ("rowmerge-2", "rowmerge-1", "numpy", "limit", "limit-1")
ORDERS = ("rows", "tiles", "shuffled", "twice")
TILE_METRES = 16.0
LIMIT_THREADS = 2
TOLERANCE = 0.03
BASELINE = os.environ.get("ROWMERGE_BENCH_BASELINE", "")


# ---------------------------------------------------------------- worker side

def _status_kb(field: str) -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def _reset_peak() -> int:
    """Starts a new peak-memory window; returns the resident size now, in KiB.

    Linux resets the peak resident size (VmHWM) to the current one when "5"
    is written to clear_refs; elsewhere the process's maximum so far is the
    baseline, which can hide growth that stays below an earlier peak.
    """
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        now = _status_kb("VmRSS")
        if now is not None:
            return now
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _peak_kb() -> int:
    peak = _status_kb("VmHWM")
    return peak if peak is not None else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def _digest(rows: np.ndarray) -> str:
    order = np.lexsort(rows.T[::-1]) if rows.shape[0] else np.arange(0)
    return hashlib.sha256(np.ascontiguousarray(rows[order]).tobytes()).hexdigest()[:16]


def _literal(c, p, r, first, count, threads):
    lib = ctypes.CDLL(LITERAL_LIB)
    f = lib.literal_merge
    dbl, sz = ctypes.POINTER(ctypes.c_double), ctypes.c_size_t
    f.argtypes = [dbl, sz, sz, dbl, sz, sz, dbl, sz, sz, ctypes.c_double, sz, sz, ctypes.c_uint,
                  ctypes.POINTER(ctypes.POINTER(ctypes.c_uint32)), ctypes.POINTER(sz), ctypes.c_char_p, sz]
    f.restype = ctypes.c_int
    lib.literal_free.argtypes = [ctypes.POINTER(ctypes.c_uint32)]
    out, n, err = ctypes.POINTER(ctypes.c_uint32)(), sz(), ctypes.create_string_buffer(512)
    ptr = lambda a: a.ctypes.data_as(dbl)  # noqa: E731
    rc = f(ptr(c), *c.shape, ptr(p), *p.shape, ptr(r), *r.shape, TOLERANCE, first, count, threads,
           ctypes.byref(out), ctypes.byref(n), err, len(err))
    if rc != 0:
        raise RuntimeError("literal merge failed: " + err.value.decode())
    try:
        rows = np.ctypeslib.as_array(out, shape=(n.value,)).astype(np.intp) if n.value else np.zeros(0, np.intp)
    finally:
        lib.literal_free(out)
    return p[rows]


def _limit(c, p, r, out_rows: int, threads: int) -> np.ndarray:
    """Every input value read once, the output written once, over `threads`."""
    import threading
    out = np.empty((out_rows, p.shape[1]))
    copied = min(out_rows, p.shape[0])
    sums = [0.0] * threads

    def share(k: int) -> None:
        lo, hi = copied * k // threads, copied * (k + 1) // threads
        np.copyto(out[lo:hi], p[lo:hi])
        rest = p.shape[0] - copied
        a, b = copied + rest * k // threads, copied + rest * (k + 1) // threads
        sums[k] = float(p[a:b].sum())
        lo, hi = copied + (out_rows - copied) * k // threads, copied + (out_rows - copied) * (k + 1) // threads
        out[lo:hi] = 0.0
        if k == 0:
            sums[k] += float(c.sum()) + float(r.sum())

    helpers = [threading.Thread(target=share, args=(k,)) for k in range(1, threads)]
    for t in helpers:
        t.start()
    share(0)
    for t in helpers:
        t.join()
    return out


def _baseline_merge():
    """The merge of the extension module at BASELINE, loaded beside rowmerge's own."""
    import importlib.util
    spec = importlib.util.spec_from_file_location("rowmerge_baseline._native", BASELINE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.merge_points_removing_overlap


def _load(directory: str):
    return tuple(np.load(os.path.join(directory, f"{name}.npy")) for name in ("connected", "points", "rows"))


def _contender(name: str, c, p, r, out_rows: int, first: int = 0, count: int = -1):
    """A function of no arguments that runs contender `name` once."""
    subset = c[first:first + (c.shape[0] if count < 0 else count)]
    if name == "numpy":
        sys.path.insert(0, HERE)
        from numpy_merge import numpy_merge
        return lambda: numpy_merge(subset, p, r, TOLERANCE)
    if name.startswith(("rowmerge", "before")):
        if name.startswith("before"):
            merge = _baseline_merge()
        else:
            from rowmerge import merge_points_removing_overlap as merge
        threads = int(name.split("-")[1])
        return lambda: merge(subset, p, r, TOLERANCE, threads)
    if name.startswith("limit"):
        threads = 1 if name == "limit-1" else LIMIT_THREADS
        # Threads started and NumPy's copy and sum run once, on a small table.
        _limit(c[:8], p[:64], r[:8], 32, threads)
        return lambda: _limit(c, p, r, out_rows, threads)

    def floor():
        # The inputs copied once, an output of rowmerge's size written.
        copies = (c.copy(), p.copy(), r.copy())
        result = np.empty((out_rows, p.shape[1]))
        n = min(out_rows, p.shape[0])
        result[:n] = copies[1][:n]
        result[n:] = 0.0
        return result
    return floor


def warm_worker(args) -> None:
    """Every contender in this one process, round after round; the times of each."""
    c, p, r = _load(args.dir)
    names = args.worker.split(":", 1)[1].split(",")
    runs = {name: _contender(name, c, p, r, args.out_rows) for name in names}
    digests = {}
    for name, run in runs.items():  # a first call each, outside the timing
        out = run()
        if not name.startswith("limit"):
            digests[name] = _digest(out)
        del out
    times: dict[str, list[float]] = {name: [] for name in names}
    for k in range(args.repeats):
        turn = names[k % len(names):] + names[:k % len(names)]
        for name in turn:
            t0 = time.perf_counter()
            out = runs[name]()
            times[name].append(time.perf_counter() - t0)
            del out
    print(json.dumps({"times": times, "digests": digests}))


def worker(args) -> None:
    c, p, r = _load(args.dir)
    first, count = args.first, (c.shape[0] if args.count < 0 else args.count)
    if args.contender != "literal-2":
        run_once = _contender(args.contender, c, p, r, args.out_rows, first, count)

    base = _reset_peak()
    files_before = _status_kb("RssFile") or 0
    extra = {}
    t0 = time.perf_counter()
    if args.contender == "literal-2":
        # The copies the library makes are timed on their own, so that only
        # the merge proper is extrapolated when a slice is run.
        out = _literal(c, p, r, first, 0, 2)
        extra["fixed_seconds"] = time.perf_counter() - t0
        t0 = time.perf_counter()
        out = _literal(c, p, r, first, count, 2)
    else:
        out = run_once()
    seconds = time.perf_counter() - t0
    files_kb = max(0, (_status_kb("RssFile") or 0) - files_before)
    peak_kb = _peak_kb() - base - files_kb
    result = {"seconds": seconds, "peak_extra_kb": peak_kb, "files_kb": files_kb,
              "rows_out": int(out.shape[0]),
              "input_kb": (c.nbytes + p.nbytes + r.nbytes) // 1024, "output_kb": out.nbytes // 1024, **extra}
    if args.digest:
        result["digest"] = _digest(out)
    print(json.dumps(result))


# ---------------------------------------------------------------- driver side

def run_worker(contender: str, directory: str, *, first=0, count=-1, out_rows=0, digest=False,
               repeats=0) -> dict:
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", contender, "--dir", directory,
           "--first", str(first), "--count", str(count), "--out-rows", str(out_rows), "--repeats", str(repeats)]
    if digest:
        cmd.append("--digest")
    env = dict(os.environ, NO_COLOR="1")  # no progress bar in the measurements
    proc = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise SystemExit(f"{contender} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def reorder(connected: np.ndarray, points: np.ndarray, order: str, seed: int = 11):
    """The tables of a field made crop row after crop row, in another order."""
    if order == "rows":
        return connected, points
    if order == "shuffled":
        return connected, points[np.random.default_rng(seed).permutation(points.shape[0])]
    if order not in ("tiles", "twice"):
        raise SystemExit(f"unknown order {order!r}; known: {', '.join(ORDERS)}")
    tile = np.floor((points[:, 2:4] - points[:, 2:4].min(axis=0)) / TILE_METRES).astype(np.int64)
    by_tile = points[np.lexsort((tile[:, 0], tile[:, 1]))]  # stable: a tile's points keep their order
    if order == "twice":
        connected = np.repeat(connected, 2, axis=0)
    return connected, by_tile


def widen(points: np.ndarray, width: int) -> np.ndarray:
    """`points` with columns appended (copies of its values, shifted) up to `width`."""
    if width <= points.shape[1]:
        return points
    extra = [points[:, 4 + k % (points.shape[1] - 4)] + k for k in range(width - points.shape[1])]
    return np.ascontiguousarray(np.column_stack([points, *extra]))


def make_inputs(name: str, directory: str, order: str = "rows", width: int = 7) -> tuple[int, int]:
    from rowmerge.field import make_field
    rows, segments, per_segment, _ = SIZES[name]
    field = make_field(rows, segments=segments, points_per_segment=per_segment,
                       row_length=12.0 * segments, seed=7)
    connected, points = reorder(field.connected_crop_rows, widen(field.points_in_rows, width), order)
    np.save(os.path.join(directory, "connected.npy"), connected)
    np.save(os.path.join(directory, "points.npy"), points)
    np.save(os.path.join(directory, "rows.npy"), field.row_information)
    return connected.shape[0], points.shape[0]


def check_agreement(directory: str, n_connected: int, literal_slice: int | None, with_literal: bool) -> int:
    """Every contender's rows, compared as sorted tables; returns rowmerge's output row count."""
    names = ("rowmerge-2", "rowmerge-1", "numpy") + (("before-2",) if BASELINE else ())
    full = {name: run_worker(name, directory, digest=True) for name in names}
    sliced = {}
    if with_literal:
        count = literal_slice if literal_slice is not None else n_connected
        sliced = {name: run_worker(name, directory, count=count, digest=True) for name in ("literal-2", "numpy")}
        if literal_slice is None:
            sliced.pop("numpy")
            full.update(sliced)
            sliced = {}
    digests = {name: r["digest"] for name, r in full.items()}
    if len(set(digests.values())) != 1:
        raise SystemExit(f"contenders disagree: {digests}")
    if sliced and len({r["digest"] for r in sliced.values()}) != 1:
        raise SystemExit(f"contenders disagree on the first {count} connected rows: "
                         f"{ {n: r['digest'] for n, r in sliced.items()} }")
    return full["rowmerge-2"]["rows_out"]


def measure(name: str, repeats: int, order: str = "rows", width: int = 7) -> list[dict]:
    # The literal merge, which reads every table for every connected row, is
    # the same in every order: it runs on the field as made.
    with_literal = order == "rows" and width == 7
    cold_contenders = [c for c in CONTENDERS if with_literal or c != "literal-2"]
    warm_contenders = list(WARM_CONTENDERS)
    if BASELINE:
        cold_contenders.insert(1, "before-2")
        warm_contenders[1:1] = ["before-2", "before-1"]
    with tempfile.TemporaryDirectory(prefix="rowmerge-bench-") as directory:
        n_connected, n_points = make_inputs(name, directory, order, width)
        literal_slice = SIZES[name][3]
        out_rows = check_agreement(directory, n_connected, literal_slice, with_literal)
        samples: dict[str, list[dict]] = {c: [] for c in cold_contenders}
        for k in range(repeats):
            turn = cold_contenders[k % len(cold_contenders):] + cold_contenders[:k % len(cold_contenders)]
            for contender in turn:
                kwargs = {"out_rows": out_rows}
                if contender == "literal-2" and literal_slice is not None:
                    kwargs["count"] = literal_slice
                samples[contender].append(run_worker(contender, directory, **kwargs))
        warm = run_worker("warm:" + ",".join(warm_contenders), directory, out_rows=out_rows, repeats=repeats)
    if len(set(warm["digests"].values())) != 1:
        raise SystemExit(f"contenders disagree when warm: {warm['digests']}")
    warm_times = warm["times"]
    rm_rounds = warm_times["rowmerge-2"]
    rows = []
    label = {"size": name, "order": order, "width": width, "connected": n_connected, "points": n_points}
    for contender in dict.fromkeys(cold_contenders + warm_contenders):
        runs = samples.get(contender, [])
        seconds = []
        for r in runs:
            s = r["seconds"]
            if contender == "literal-2" and literal_slice is not None:
                fixed = min(r["fixed_seconds"], s)
                s = fixed + (s - fixed) * n_connected / literal_slice
            seconds.append(s)
        cold_limit = [r["seconds"] for r in samples["limit"]]
        note = ""
        if contender == "literal-2" and literal_slice is not None:
            note = f"extrapolated from {literal_slice} of {n_connected} connected rows"
        row = {**label, "contender": contender, "note": note, "seconds": None, "warm": None}
        if seconds:
            row.update({
                "seconds": statistics.median(seconds),
                # Cold runs follow each other in turn: the k-th of each is a round.
                "cold_x_limit": statistics.median(a / b for a, b in zip(seconds, cold_limit)),
                "peak_extra_mb": statistics.median(r["peak_extra_kb"] for r in runs) / 1024,
                "files_mb": statistics.median(r.get("files_kb", 0) for r in runs) / 1024,
                "input_mb": runs[0]["input_kb"] / 1024, "output_mb": runs[0]["output_kb"] / 1024})
        if contender in warm_times:
            t = warm_times[contender]
            own_limit = warm_times["limit-1" if contender.endswith("-1") else "limit"]
            row.update({"warm": statistics.median(t),
                        "warm_x_limit": statistics.median(a / b for a, b in zip(t, warm_times["limit"])),
                        "warm_x_own_limit": statistics.median(a / b for a, b in zip(t, own_limit)),
                        "warm_x_rm": statistics.median(a / b for a, b in zip(t, rm_rounds)),
                        "warm_all": t})
        rows.append(row)
    return rows


def _config(r: dict) -> tuple:
    return (r["size"], r["order"], r["width"])


def report(results: list[dict]) -> None:
    print("cold: the first call in a fresh interpreter; warm: calls in one interpreter, contenders in turn;")
    print("x limit: median of the ratios of each round; x own limit: 1-thread contenders against limit-1")
    print(f"{'field':<36} {'contender':<11} {'cold s':>8} {'x limit':>8} {'warm s':>8} {'x rm':>7} "
          f"{'x limit':>8} {'x own':>7} {'peak +MB':>9} {'file MB':>8}  note")
    by_config = {}
    for config in dict.fromkeys(_config(r) for r in results):
        group = [r for r in results if _config(r) == config]
        by_config[config] = {r["contender"]: r for r in group}
        label = f"{config[0]} {config[1]} w{config[2]} ({group[0]['connected']:,} / {group[0]['points']:,})"
        for r in group:
            cold = (f"{r['seconds']:>8.4f} {r['cold_x_limit']:>8.2f}" if r["seconds"] is not None
                    else f"{'':>8} {'':>8}")
            warm = (f"{r['warm']:>8.4f} {r['warm_x_rm']:>7.2f} {r['warm_x_limit']:>8.2f} {r['warm_x_own_limit']:>7.2f}"
                    if r["warm"] is not None else f"{'':>8} {'':>7} {'':>8} {'':>7}")
            memory = (f"{r['peak_extra_mb']:>9.1f} {r['files_mb']:>8.2f}" if r["seconds"] is not None
                      else f"{'':>9} {'':>8}")
            print(f"{label:<36} {r['contender']:<11} {cold} {warm} {memory}  {r['note']}")
            label = ""

    print("\ntargets (rowmerge with 2 threads unless said; warm unless said):")

    def check(text: str, ok: bool, figure: str) -> None:
        print(f"  {'met   ' if ok else 'MISSED'} {text}: {figure}")

    def get(size, order, width=7):
        return by_config.get((size, order, width))

    for size in dict.fromkeys(c[0] for c in by_config):
        for (order, width, most, what) in (("rows", 7, 1.3, "rows"), ("tiles", 7, 1.3, "tiles"),
                                           ("shuffled", 7, 2.5, "shuffled"),
                                           ("twice", 7, 2.0, "twice (its own limit)"),
                                           ("tiles", 16, 1.5, "16 columns, tiles")):
            g = get(size, order, width)
            if g:
                ratio = g["rowmerge-2"]["warm_x_limit"]
                extra = ""
                if "before-2" in g:
                    extra = f" (before: {g['before-2']['warm_x_limit']:.2f}x)"
                check(f"{size}, {what}, within {most}x of the limit", ratio <= most,
                      f"{ratio:.2f}x, {g['rowmerge-2']['warm'] * 1e3:.1f} ms{extra}")
        g = get(size, "tiles")
        if g:
            ratio = g["rowmerge-1"]["warm_x_own_limit"]
            check(f"{size}, 1 thread, tiles, within 1.5x of a 1-thread limit", ratio <= 1.5, f"{ratio:.2f}x")
            ratio = g["rowmerge-2"]["cold_x_limit"]
            check(f"{size}, first call of a process, tiles, within 2x of the limit", ratio <= 2.0, f"{ratio:.2f}x")
        for order in ("tiles", "shuffled"):
            g = get(size, order)
            if g:
                ratio = g["numpy"]["warm_x_rm"]
                check(f"{size}, {order}, at least 12x faster than NumPy", ratio >= 12, f"{ratio:.1f}x")
        g = get(size, "tiles")
        big = get("xlarge", "tiles")
        if size == "large" and g and big:
            def per_point(config, contender):
                return config[contender]["warm"] / config[contender]["points"]
            growth = per_point(big, "rowmerge-2") / per_point(g, "rowmerge-2")
            check("tiles, time per point, large -> xlarge, at most 1.1x", growth <= 1.1,
                  f"{growth:.2f}x (the limit's grows {per_point(big, 'limit') / per_point(g, 'limit'):.2f}x)")
    for config, g in by_config.items():
        rm = g["rowmerge-2"]
        budget = rm["output_mb"] + 8 * rm["points"] / 2**20
        check(f"{' '.join(map(str, config))}: peak memory beyond the inputs within output + 8 bytes per point",
              rm["peak_extra_mb"] <= budget, f"{rm['peak_extra_mb']:.0f} MB, budget {budget:.0f} MB")


def main() -> int:
    global BASELINE
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="small,medium,large,xlarge")
    parser.add_argument("--orders", default="rows,tiles,shuffled,twice")
    parser.add_argument("--widths", default="7,16")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--baseline", default=BASELINE,
                        help="another build's _native*.so, measured beside this one (before-2, before-1)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--dir", help=argparse.SUPPRESS)
    parser.add_argument("--first", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--count", type=int, default=-1, help=argparse.SUPPRESS)
    parser.add_argument("--out-rows", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--digest", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.baseline:
        # Passed to the workers through the environment.
        BASELINE = os.environ["ROWMERGE_BENCH_BASELINE"] = os.path.abspath(args.baseline)
    if args.worker:
        if args.worker.startswith("warm:"):
            warm_worker(args)
            return 0
        args.contender = args.worker
        worker(args)
        return 0
    if not os.path.exists(LITERAL_LIB):
        raise SystemExit(f"{LITERAL_LIB} is missing: run 'make bench' (or build the target 'literal' of the preset 'tests')")
    results = []
    for name in args.sizes.split(","):
        for order in args.orders.split(","):
            for width in (int(w) for w in args.widths.split(",")):
                # The wide tables only in tile order, as the targets ask.
                if width != 7 and order != "tiles":
                    continue
                results.extend(measure(name, max(args.repeats, 1), order, width))
                print(f"measured {name} {order} w{width}", file=sys.stderr)
    report(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
