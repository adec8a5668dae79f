"""Random inputs against the literal model.

Every call must end in one of three ways: the model's result (as per-row
blocks; in exact row order with one thread), the model's failure text raised
as the panic exception, or the argument error of the first bad argument.

The run is deterministic (derandomized) and bounded.  For a longer local run
raise the example count and, optionally, let hypothesis pick fresh seeds:

    ROWMERGE_FUZZ_EXAMPLES=20000 ROWMERGE_FUZZ_RANDOM=1 \
        .venv/bin/python -m pytest tests/python/native/test_fuzz_native.py
"""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import event, given
from hypothesis import strategies as st

import literal_model as model
from blocks import is_blocks_in_some_order
from fuzz_tables import FUZZ, fields, layouts

NAMES = ("connected_crop_rows", "points_in_rows", "row_information", "tolerance", "num_threads")
CAST = "'ndarray' object is not an instance of 'ndarray'"


def bad_arrays():
    """Values that every array parameter refuses, with the message of the refusal."""
    return st.sampled_from([
        (lambda t: np.zeros(t.shape, np.float32), CAST),
        (lambda t: t.astype(">f8"), CAST),
        (lambda t: np.zeros(t.shape, np.int64), CAST),
        (lambda t: t.reshape(-1), CAST),
        (lambda t: t[np.newaxis], CAST),
        (lambda t: t.tolist(), "'list' object is not an instance of 'ndarray'"),
        (lambda t: None, "'None' is not an instance of 'ndarray'"),
    ])


TOLERANCES = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.sampled_from([0.0, 0.1, 0.5, 2.0, -1.0, 1e-300]),
    st.integers(-3, 3),
    st.booleans(),
)
BAD_TOLERANCES = st.sampled_from([("0.5", TypeError), (None, TypeError), (2**2000, OverflowError)])
BAD_THREADS = st.sampled_from([(2.0, TypeError), (-1, OverflowError), (2**32, OverflowError),
                               (2**64, OverflowError), ("1", TypeError)])


@st.composite
def calls(draw):
    """Five arguments and, when one of them is bad, the error it must give."""
    tables = draw(fields())
    args = [draw(layouts(t)) for t in tables]
    args += [draw(TOLERANCES), draw(st.sampled_from([1, 1, 1, 0, 2, 3, 4, 8]))]
    error = None
    if draw(st.integers(0, 14)) == 0:
        slot = draw(st.integers(0, 4))
        if slot < 3:
            make, message = draw(bad_arrays())
            args[slot] = make(tables[slot])
            error = (slot, TypeError, message)
        elif slot == 3:
            args[3], kind = draw(BAD_TOLERANCES)
            error = (3, kind, None)
        else:
            args[4], kind = draw(BAD_THREADS)
            error = (4, kind, None)
    return tables, args, error


@FUZZ
@given(call=calls())
def test_random_calls_match_the_literal_model(merge, panic_type, call):
    tables, args, error = call
    before = [a.copy() if isinstance(a, np.ndarray) else a for a in args[:3]]

    if error is not None:
        slot, kind, message = error
        with pytest.raises(kind) as got:
            merge(*args)
        assert type(got.value) is kind
        if message is not None:
            assert str(got.value) == message
        assert got.value.__notes__ == [f"while processing '{NAMES[slot]}'"]
        event("argument error")
        return

    connected, points, info = args[:3]  # the model reads any layout
    tolerance = float(args[3])
    try:
        blocks = model.merge(connected, points, info, tolerance)
    except model.ModelAbort as abort:
        with pytest.raises(panic_type) as got:
            merge(*args)
        assert str(got.value) == str(abort)
        assert got.value.args == (str(abort),)
        event(f"abort: {abort}")
    else:
        result = merge(*args)
        assert result.dtype == np.float64 and result.flags.c_contiguous
        assert result.shape == (sum(len(b) for b in blocks), points.shape[1])
        event("result with rows" if len(result) else "empty result")
        if args[4] == 1:
            expected = np.concatenate(blocks) if blocks else np.empty((0, points.shape[1]))
            np.testing.assert_array_equal(result, expected)
        else:
            assert is_blocks_in_some_order(result, blocks)

    # The inputs are only read.
    for arg, copy in zip(args[:3], before):
        np.testing.assert_array_equal(arg, copy)
