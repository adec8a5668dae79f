"""pandas tables as the float64 arrays the merge reads."""

from __future__ import annotations

from types import ModuleType
from typing import Any

import numpy as np

from ._optional import import_optional

__all__ = ["pandas", "is_numeric_dtype", "as_float_table", "float_columns"]


def pandas() -> ModuleType:
    """pandas, or ImportError saying how to install it."""
    return import_optional("pandas", "pandas", "merge_frame")


def is_numeric_dtype(pd: ModuleType, dtype: Any) -> bool:
    """Whether a column of `dtype` holds numbers the merge can take (bool
    included, complex not)."""
    return pd.api.types.is_numeric_dtype(dtype) and not pd.api.types.is_complex_dtype(dtype)


def as_float_table(pd: ModuleType, value: Any, name: str) -> np.ndarray:
    """A DataFrame or array-like as the two-dimensional float64 array the merge takes."""
    if isinstance(value, pd.DataFrame):
        for column, dtype in value.dtypes.items():
            if not is_numeric_dtype(pd, dtype):
                raise TypeError(f"{name}: column {column!r} has data type {dtype}; only numbers can be merged")
        return value.to_numpy(dtype=np.float64, na_value=np.nan)
    if isinstance(value, np.ndarray) and value.dtype == np.float64:
        return value
    return np.asarray(value, dtype=np.float64)


def float_columns(frame: Any, positions: tuple[int, ...], rows: np.ndarray | None = None,
                  extra: np.ndarray | None = None) -> np.ndarray:
    """The columns at `positions` (and `extra`, as one more column) as a
    float64 table, each column contiguous (the merge reads any layout, and
    a column is written fastest in one stretch)."""
    n = frame.shape[0] if rows is None else rows.shape[0]
    table = np.empty((len(positions) + (extra is not None), n), dtype=np.float64).T
    for out, position in enumerate(positions):
        values = frame.iloc[:, position].to_numpy(dtype=np.float64, na_value=np.nan)
        table[:, out] = values if rows is None else values[rows]
    if extra is not None:
        table[:, -1] = extra
    return table
