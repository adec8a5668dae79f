"""Text for people: a failure as one line, and the summary of a merge."""

from __future__ import annotations

__all__ = ["one_line", "summary_line"]


def one_line(error: BaseException) -> str:
    """The text of `error` on one line (its class name when it has none)."""
    return " ".join(str(error).split()) or type(error).__name__


def summary_line(rows: int, points_in: int, points_out: int, seconds: float, *, fields: int | None = None) -> str:
    """Connected rows, points in, points out and the seconds the merge took, as one line;
    for a merge of many fields, the number of fields first."""
    counted = "" if fields is None else f"{fields} field{'' if fields == 1 else 's'}, "
    return (f"rowmerge: {counted}{rows} connected rows, {points_in} points in, {points_out} points out, "
            f"{seconds:.3f} s")
