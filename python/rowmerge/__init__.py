"""Join crop-row segments, dropping the points where linked segments overlap.

`merge_points_removing_overlap` is the native merge on NumPy arrays;
`merge` takes any array-likes and checks the tables before it merges;
`merge_frame` runs it on a pandas DataFrame of points and raises `MergeError`,
which says which connected row failed and why, when the merge fails.
`rowmerge.geo` (the extra ``geo``) merges GeoDataFrames of points and segment
lines.  The README explains the three input tables and the result.
"""

__version__ = "0.1.0"  # the one place the version is written

from ._merge import merge, run_merge
from ._native import merge_points_removing_overlap
from .errors import MergeError, TableValueError
from .frame import merge_frame

__all__ = ["merge_points_removing_overlap", "merge", "merge_frame", "run_merge", "MergeError", "TableValueError",
           "__version__"]
