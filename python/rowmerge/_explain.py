"""Which connected row made a merge fail, and why, worked out from the tables;
the MergeError that says so.

The merge does not check its tables up front: a missing column or record
stops the merge of the connected row that needs it, with one of three fixed
texts, and the merge reports the lowest connected row that stopped.  The
order in which one row's merge reads the tables is fixed, so the first
failure of every row follows from the tables alone.  `first_failure` works
it out for all rows at once with array operations (a Python loop runs only
over the four link pairs) and says in words what is wrong.

The rules, in the order a row's merge meets them:

1. the base key: columns 1 and 2 of ``connected_crop_rows``;
2. the base crop row's points: keys in columns 0 and 1 of ``points_in_rows``
   (column 1 is read only for a point whose key 1 matched);
3. the base record: the first row of ``row_information`` whose columns 0
   and 4 convert to the base key (column 4 read only after column 0 matched);
4. for link pair k = 0..3: column 2k+3 of ``connected_crop_rows`` (NaN ends
   the list), column 2k+4, the linked record by exact comparison, the
   reference points of both records (only 11 columns hold exactly three),
   then x and y (columns 2 and 3) of every point still in the list.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Callable, Sequence

import numpy as np

from ._keys import convert_keys, exact_pairs, key_pairs, number
from .errors import MergeError

__all__ = ["Failure", "first_failure", "explain", "merge_error", "TABLE_FAILURES",
           "OUT_OF_BOUNDS", "NO_VALUE", "INCOMPATIBLE_SHAPES"]

OUT_OF_BOUNDS = "ndarray: index out of bounds"
NO_VALUE = "called `Option::unwrap()` on a `None` value"
INCOMPATIBLE_SHAPES = (
    "called `Result::unwrap()` on an `Err` value: ShapeError/IncompatibleShape: incompatible shapes")
TABLE_FAILURES = frozenset({OUT_OF_BOUNDS, NO_VALUE, INCOMPATIBLE_SHAPES})

LINK_PAIRS = 4
RECORD_COLUMNS = 11


@dataclass(frozen=True)
class Failure:
    """The first failure of the lowest failing connected row."""

    row: int
    message: str  # the text the merge stops with
    reason: str  # what is wrong, in words


# What stopped a row, in the order a row meets them.
_CONNECTED_NARROW = 1
_POINTS_NO_COLUMNS = 2
_POINTS_ONE_COLUMN = 3
_NO_RECORDS = 4
_RECORDS_NO_COLUMNS = 5
_RECORDS_NO_KEY2 = 6
_NO_BASE_RECORD = 7
_LINK_KEY1_MISSING = 8
_LINK_KEY2_MISSING = 9
_NO_LINKED_RECORD = 10
_RECORDS_NOT_11 = 11
_POINTS_NO_XY = 12


class _Outcome:
    """Per connected row: the first failure found so far and at which link pair."""

    def __init__(self, rows: int):
        self.code = np.zeros(rows, dtype=np.int8)
        self.pair = np.zeros(rows, dtype=np.int8)

    def running(self) -> np.ndarray:
        return self.code == 0

    def fail(self, where: np.ndarray | bool, code: int, pair: int = 0) -> None:
        hit = (self.code == 0) & where
        self.code[hit] = code
        self.pair[hit] = pair


def first_failure(connected: np.ndarray, points: np.ndarray, info: np.ndarray) -> Failure | None:
    """The failure the merge of these tables stops with: the lowest failing
    connected row, the text the merge gives for it and the reason in words.
    None when no connected row fails."""
    connected, points, info = (np.asarray(t, dtype=np.float64) for t in (connected, points, info))
    rows, connected_columns = connected.shape
    point_rows, point_columns = points.shape
    info_rows, info_columns = info.shape
    outcome = _Outcome(rows)
    if rows == 0:
        return None

    if connected_columns < 3:
        outcome.fail(True, _CONNECTED_NARROW)
        return _describe(outcome, connected, points, info)
    key1 = convert_keys(connected[:, 1])
    base = key_pairs(connected[:, 1], connected[:, 2])

    # The base crop row's points.
    has_points = np.zeros(rows, dtype=bool)
    if point_rows and point_columns == 0:
        outcome.fail(True, _POINTS_NO_COLUMNS)
    elif point_rows and point_columns == 1:
        outcome.fail(np.isin(key1, convert_keys(points[:, 0])), _POINTS_ONE_COLUMN)
    elif point_rows and point_columns < 4:
        # Only here can the points themselves stop a later link pair.
        has_points = np.isin(base, key_pairs(points[:, 0], points[:, 1]))

    # The base record.
    if info_rows == 0:
        outcome.fail(True, _NO_RECORDS)
    elif info_columns == 0:
        outcome.fail(True, _RECORDS_NO_COLUMNS)
    elif info_columns <= 4:
        key1_found = np.isin(key1, convert_keys(info[:, 0]))
        outcome.fail(key1_found, _RECORDS_NO_KEY2)
        outcome.fail(~key1_found, _NO_BASE_RECORD)
    else:
        outcome.fail(~np.isin(base, key_pairs(info[:, 0], info[:, 4])), _NO_BASE_RECORD)

    # With fewer than 5 columns every row has failed at its base record.
    records = exact_pairs(info[:, 0], info[:, 4]) if info_columns >= 5 else None
    linking = outcome.running()
    for k in range(LINK_PAIRS):
        if not linking.any():
            break
        if connected_columns <= 2 * k + 3:
            outcome.fail(linking, _LINK_KEY1_MISSING, k)
            break
        a = connected[:, 2 * k + 3]
        linking &= ~np.isnan(a)
        if connected_columns <= 2 * k + 4:
            outcome.fail(linking, _LINK_KEY2_MISSING, k)
            break
        b = connected[:, 2 * k + 4]
        found = np.isin(exact_pairs(a, b), records)
        outcome.fail(linking & ~found, _NO_LINKED_RECORD, k)
        if info_columns != RECORD_COLUMNS:
            outcome.fail(linking, _RECORDS_NOT_11, k)
        outcome.fail(linking & has_points, _POINTS_NO_XY, k)
        linking &= outcome.running()
    return _describe(outcome, connected, points, info)


def _describe(outcome: _Outcome, connected, points, info) -> Failure | None:
    failed = np.flatnonzero(outcome.code)
    if failed.size == 0:
        return None
    row = int(failed[0])
    code = int(outcome.code[row])
    message, words = _REASONS[code]
    return Failure(row, message, words(_Place(connected, points, info, row, int(outcome.pair[row]))))


def _columns(count: int) -> str:
    return f"{count} column" + ("" if count == 1 else "s")


@dataclass(frozen=True)
class _Place:
    """The tables and the failing row, for the words."""

    connected: np.ndarray
    points: np.ndarray
    info: np.ndarray
    row: int
    pair: int

    def cell(self, column: int) -> float:
        return float(self.connected[self.row, column])

    def base(self) -> str:
        """The base crop row's key as stored and, when it differs, as it is looked up."""
        stored = (self.cell(1), self.cell(2))
        shown = f"base crop row ({number(stored[0])}, {number(stored[1])})"
        looked_up = tuple(int(k) for k in convert_keys(np.array(stored)))
        if looked_up != tuple(stored):
            shown += f", looked up as ({looked_up[0]}, {looked_up[1]}),"
        return shown

    def linked(self) -> tuple[float, float]:
        return self.cell(2 * self.pair + 3), self.cell(2 * self.pair + 4)


def _no_linked_record(p: _Place) -> str:
    a, b = p.linked()
    words = (f"linked crop row ({number(a)}, {number(b)}) of link pair {p.pair} "
             f"has no record in row_information")
    if np.isnan(b):
        return words + "; a NaN key matches no record"
    if p.info.shape[1] >= 5 and np.isin(key_pairs(np.array([a]), np.array([b])),
                                        key_pairs(p.info[:, 0], p.info[:, 4]))[0]:
        return words + "; linked keys must equal columns 0 and 4 of a record exactly"
    return words


_REASONS: dict[int, tuple[str, Callable[[_Place], str]]] = {
    _CONNECTED_NARROW: (OUT_OF_BOUNDS, lambda p: (
        f"connected_crop_rows has {_columns(p.connected.shape[1])}; "
        "the base crop row's key is read from columns 1 and 2")),
    _POINTS_NO_COLUMNS: (OUT_OF_BOUNDS, lambda p: (
        "points_in_rows has 0 columns; a point's crop row is read from columns 0 and 1")),
    _POINTS_ONE_COLUMN: (OUT_OF_BOUNDS, lambda p: (
        "points_in_rows has 1 column; points whose key 1 is the base crop row's "
        f"({int(convert_keys(np.array([p.cell(1)]))[0])}) need key 2 in column 1")),
    _NO_RECORDS: (NO_VALUE, lambda p: f"{p.base()} has no record: row_information has no rows"),
    _RECORDS_NO_COLUMNS: (OUT_OF_BOUNDS, lambda p: (
        "row_information has 0 columns; records are looked up by key 1 and key 2 in columns 0 and 4")),
    _RECORDS_NO_KEY2: (OUT_OF_BOUNDS, lambda p: (
        f"row_information has {_columns(p.info.shape[1])}; the record of {p.base()} "
        "needs key 2 in column 4")),
    _NO_BASE_RECORD: (NO_VALUE, lambda p: f"{p.base()} has no record in row_information"),
    _LINK_KEY1_MISSING: (OUT_OF_BOUNDS, lambda p: (
        f"connected_crop_rows has {_columns(p.connected.shape[1])}; link pair {p.pair} needs "
        f"column {2 * p.pair + 3} (key 1 of a linked crop row, or NaN to end the list)")),
    _LINK_KEY2_MISSING: (OUT_OF_BOUNDS, lambda p: (
        f"connected_crop_rows has {_columns(p.connected.shape[1])}; link pair {p.pair} has its key 1 "
        f"in column {2 * p.pair + 3} but no column {2 * p.pair + 4} for key 2")),
    _NO_LINKED_RECORD: (NO_VALUE, _no_linked_record),
    _RECORDS_NOT_11: (INCOMPATIBLE_SHAPES, lambda p: (
        f"row_information has {_columns(p.info.shape[1])}; records need 11, with the reference "
        f"points in columns 5 to 10, for link pair {p.pair}")),
    _POINTS_NO_XY: (OUT_OF_BOUNDS, lambda p: (
        f"points_in_rows has {_columns(p.points.shape[1])}; the overlap filter needs x and y "
        "in columns 2 and 3")),
}


# Failures that are not the tables' fault, by the start of their text.
_OTHER_FAILURES = (
    ("called `Result::unwrap()` on an `Err` value: AlreadyBorrowed",
     "an input array is borrowed for writing by another extension module"),
    ("called `Result::unwrap()` on an `Err` value: ThreadPoolBuildError { kind: IOError(",
     "the merge's worker threads could not be started"),
    ("called `Result::unwrap()` on an `Err` value: ThreadPoolBuildError",
     "the merge's worker threads could not be set up"),
    ("called `Result::unwrap()` on an `Err` value: PoisonError",
     "the merge's result list was left unusable by a failure on another worker thread"),
    ("Failed to access NumPy array API capsule", "NumPy's C API could not be reached"),
    ("Internal borrow checking API error",
     "the registry that extension modules share to track array borrows could not be used"),
    ("Unexpected return code", "the registry that extension modules share to track array borrows failed"),
    ("failed to create type object for `PySliceContainer`", "the result array could not be created"),
    ("Failed to create slice container", "the result array could not be created"),
    ("PyObject pointer is null", "the interpreter could not create an object the merge needed"),
)
_UNEXPLAINED = "the merge stopped, but the tables do not show why"
_UNKNOWN = "the merge stopped with an unexpected failure"


def explain(message: str, connected_crop_rows: np.ndarray, points_in_rows: np.ndarray,
            row_information: np.ndarray) -> tuple[int | None, str]:
    """The failing connected row (None when the failure is not a row's) and
    what went wrong, in words, for a merge of these tables that failed with
    `message`.

    A failure of the tables is worked out from the tables; when what they
    predict is not `message`, the row is None and the words say that the
    reason could not be found.
    """
    if message in TABLE_FAILURES:
        failure = first_failure(connected_crop_rows, points_in_rows, row_information)
        if failure is not None and failure.message == message:
            return failure.row, failure.reason
        return None, _UNEXPLAINED
    for start, words in _OTHER_FAILURES:
        if message.startswith(start):
            return None, words
    return None, _UNKNOWN


def merge_error(abort: BaseException, connected_crop_rows: np.ndarray, points_in_rows: np.ndarray,
                row_information: np.ndarray, *, field: Any = None,
                row_numbers: Sequence[int] | None = None) -> MergeError:
    """The MergeError for a native failure of a merge of these tables.

    `row_numbers` maps each row of `connected_crop_rows` to the number to
    report, for a table that is a part of a larger one.  Nothing here raises:
    if the tables cannot be examined, the error says so and keeps the text.
    """
    message = abort.args[0] if abort.args and isinstance(abort.args[0], str) else str(abort)
    try:
        row, reason = explain(message, connected_crop_rows, points_in_rows, row_information)
        if row is not None and row_numbers is not None:
            row = int(row_numbers[row])
    except Exception as e:  # noqa: BLE001 - the native text must reach the caller whatever happens here
        row, reason = None, f"the merge stopped; its tables could not be examined ({type(e).__name__})"
    return MergeError(message, row, reason, field)
