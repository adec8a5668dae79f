"""The merge's keys: how it turns a stored float64 identifier into the
unsigned 32-bit key it looks crop rows up by, and a value shown as stored."""

from __future__ import annotations

import numpy as np

__all__ = ["KEY_MAX", "convert_keys", "exact_pairs", "key_pairs", "number"]

KEY_MAX = 4294967295


def convert_keys(values: np.ndarray) -> np.ndarray:
    """The merge's key conversion: truncation to an unsigned 32-bit integer;
    NaN and everything below 1 give 0, 4294967295 and above saturate."""
    values = np.asarray(values, dtype=np.float64)
    if values.size:
        # Keys are usually all in range: then the conversion is a plain
        # truncation (a NaN makes both tests false).
        low, high = np.min(values), np.max(values)
        if low >= 1.0 and high < float(KEY_MAX):
            return values.astype(np.uint32)
    keys = np.zeros(values.shape, dtype=np.uint32)
    with np.errstate(invalid="ignore"):
        high = values >= float(KEY_MAX)
        middle = (values >= 1.0) & ~high
    keys[high] = KEY_MAX
    keys[middle] = values[middle].astype(np.uint32)
    return keys


def key_pairs(key1: np.ndarray, key2: np.ndarray) -> np.ndarray:
    """Two key columns converted and joined into one unsigned 64-bit number
    per row, key 1 in the high half."""
    pairs = convert_keys(key1).astype(np.uint64)
    pairs <<= np.uint64(32)
    pairs |= convert_keys(key2)
    return pairs


def exact_pairs(key1: np.ndarray, key2: np.ndarray) -> np.ndarray:
    """Pairs of float64 values as complex numbers, for `np.isin` to compare
    both parts with IEEE equality, as the merge does: -0.0 equals 0.0, and a
    pair holding NaN equals nothing."""
    pairs = np.empty(len(key1), dtype=np.complex128)
    pairs.real = key1
    pairs.imag = key2
    return pairs


def number(value: float) -> str:
    """A stored value as the table holds it: 7 for 7.0, 3.7, nan, -0.0."""
    value = float(value)
    if value.is_integer() and abs(value) < 2.0**53 and not (value == 0.0 and np.signbit(value)):
        return str(int(value))
    return repr(value)
