"""What a merge is refused for before it starts.

The native merge stops on a table it cannot read (`_explain` predicts that
failure), but it merges without a word tables that make no sense: a NaN or
negative tolerance, a record whose reference points hold NaN or whose two
ends are one point, a key that saturates into another crop row's.  Those
are refused here, as ValueErrors that name the table, the row and the
column, counted from 0.

Only what the merge reads can be refused: a record no connected row uses,
or whose reference points are read by no link, may be anything, so that a
survey with odd rows that nothing links to still merges.  The rules:

- tolerance: a finite number >= 0;
- every connected row: key 1 and key 2 of its base crop row, and both keys
  of every linked crop row up to the NaN that ends the list, from 1 to
  4294967294 (a missing key or one below 1 names no crop row, and keys of
  4294967295 and above all name the same one);
- every record a connected row uses (its base record, the first whose keys
  convert to the base key, and the records its linked crop rows name): keys
  from 1 to 4294967294; and where the connected row has a link, P0, P1 and
  P2 finite, and P0 unlike P1 (the row's direction runs from one to the other).

Points are not checked: a point whose key names no connected row's base
crop row (missing, below 1, or 4294967295 and above) belongs to no crop row
and is simply not in the result.
"""

from __future__ import annotations

import math
import numbers
from typing import Any, Sequence

import numpy as np

from ._keys import KEY_MAX, exact_pairs, key_pairs, number
from .errors import TableValueError

__all__ = ["check_tables", "check_tolerance", "KEY_RANGE"]

LINK_PAIRS = 4
RECORD_COLUMNS = 11
KEY_RANGE = f"keys are whole numbers from 1 to {KEY_MAX - 1}"


def check_tolerance(tolerance: Any) -> None:
    """Refuses a tolerance that is NaN, infinite or negative (ValueError).
    What is not a real number is left to the merge, which refuses it as a
    TypeError."""
    if isinstance(tolerance, numbers.Real) and not isinstance(tolerance, bool):
        value = float(tolerance)
        if not (math.isfinite(value) and value >= 0.0):
            raise ValueError(f"tolerance must be a finite number >= 0, not {number(value)}")


def _bad_key(values: np.ndarray) -> np.ndarray:
    with np.errstate(invalid="ignore"):
        return ~((values >= 1.0) & (values < float(KEY_MAX)))


def _key_words(value: float) -> str:
    if math.isnan(value):
        return f"is missing (NaN); {KEY_RANGE}"
    if value >= KEY_MAX:
        return (f"is {number(value)}; keys of {KEY_MAX} and above all count as {KEY_MAX}, "
                f"so different crop rows would become one")
    return f"is {number(value)}; a key below 1 names no crop row"


class _Lowest:
    """The first bad cell in row order, then column order, over many checks."""

    def __init__(self):
        self.found: tuple[int, int, str] | None = None

    def offer(self, bad: np.ndarray, rows: np.ndarray, column: int, words) -> None:
        hits = np.flatnonzero(bad)
        if not hits.size:
            return
        row = int(rows[hits].min())
        if self.found is None or (row, column) < self.found[:2]:
            self.found = (row, column, words(row))


def _first_records(pairs: np.ndarray, wanted: np.ndarray) -> np.ndarray:
    """For each of `wanted`, the first position of it in `pairs`, or -1."""
    found, first = np.unique(pairs, return_index=True)
    where = np.searchsorted(found, wanted)
    where = np.minimum(where, max(len(found) - 1, 0))
    hit = (found[where] == wanted) if len(found) else np.zeros(len(wanted), dtype=bool)
    return np.where(hit, first[where] if len(found) else -1, -1)


def check_tables(connected: np.ndarray, info: np.ndarray, *, field: Any = None,
                 row_numbers: Sequence[int] | None = None) -> None:
    """Refuses connected rows and the records they use that the merge would
    take without a failure but cannot merge meaningfully (see the module).

    The tables are those of a merge that does not fail (as `first_failure`
    says).  `row_numbers` maps the rows of `connected` to the numbers to
    report; records are reported by their row in `info`.
    """
    rows, columns = connected.shape
    if rows == 0:
        return
    numbers_of = np.arange(rows) if row_numbers is None else np.asarray(row_numbers, dtype=np.intp)
    lowest = _Lowest()
    values = {}

    def cell_words(column: int, what: str):
        def words(row: int) -> str:
            at = int(np.flatnonzero(numbers_of == row)[0])
            return f"{what} {_key_words(float(connected[at, column]))}"
        return words

    for column, what in ((1, "key 1 of the base crop row"), (2, "key 2 of the base crop row")):
        lowest.offer(_bad_key(connected[:, column]), numbers_of, column, cell_words(column, what))
    # The links each row has: pair k is read while column 2k+3 is not NaN.
    linking = np.ones(rows, dtype=bool)
    links = []
    for k in range(LINK_PAIRS):
        if columns <= 2 * k + 4:
            break
        linking = linking & ~np.isnan(connected[:, 2 * k + 3])
        if not linking.any():
            break
        links.append((k, linking.copy()))
        for column, which in ((2 * k + 3, 1), (2 * k + 4, 2)):
            lowest.offer(linking & _bad_key(connected[:, column]), numbers_of, column,
                         cell_words(column, f"key {which} of the linked crop row of link pair {k}"))
    if lowest.found is not None:
        row, column, words = lowest.found
        raise TableValueError("connected_crop_rows", row, column, words, field)

    _check_records(connected, info, links, field)


def _check_records(connected: np.ndarray, info: np.ndarray, links: list, field: Any) -> None:
    if info.shape[1] < 5 or info.shape[0] == 0:
        return
    base = _first_records(key_pairs(info[:, 0], info[:, 4]), key_pairs(connected[:, 1], connected[:, 2]))
    used = [base[base >= 0]]
    read = []  # records whose reference points are read
    if links:
        has_link = links[0][1]
        read.append(base[has_link & (base >= 0)])
        exact = exact_pairs(info[:, 0], info[:, 4])
        exact[np.isnan(exact.real) | np.isnan(exact.imag)] = np.nan  # a NaN key matches nothing
        for k, linking in links:
            wanted = exact_pairs(connected[linking, 2 * k + 3], connected[linking, 2 * k + 4])
            linked = _first_records(exact, wanted)
            read.append(linked[linked >= 0])
    used = np.unique(np.concatenate(used + read))
    lowest = _Lowest()
    for column, which in ((0, 1), (4, 2)):
        lowest.offer(_bad_key(info[used, column]), used, column,
                     lambda row, column=column, which=which:
                     f"key {which} of a record that a connected row uses {_key_words(float(info[row, column]))}")
    read = np.unique(np.concatenate(read)) if read else np.zeros(0, dtype=np.intp)
    if read.size and info.shape[1] == RECORD_COLUMNS:
        points = info[read, 5:11]
        for column in range(5, 11):
            lowest.offer(~np.isfinite(points[:, column - 5]), read, column,
                         lambda row, column=column:
                         f"reference point P{(column - 5) // 2} of a linked crop row's record is "
                         f"not finite ({'x' if column % 2 else 'y'} = {number(info[row, column])})")
        same = (points[:, 0] == points[:, 2]) & (points[:, 1] == points[:, 3])
        lowest.offer(same, read, 7,
                     lambda row: (f"P1 of a linked crop row's record equals its P0 "
                                  f"({number(info[row, 5])}, {number(info[row, 6])}); the row's "
                                  f"direction runs from P0 to P1"))
    if lowest.found is not None:
        row, column, words = lowest.found
        raise TableValueError("row_information", row, column, words, field)
