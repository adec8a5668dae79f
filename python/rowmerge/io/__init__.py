"""The file formats of the command line and the demo.

`arrays`: numeric tables in CSV, .npy and .npz; `frames`: tables with named
columns of several types, in CSV and Parquet; `geofiles`: GIS files.  Every
problem with a file is a `TableError` whose text is one line naming the
file; an output that exists and was not to be replaced is an
`OutputExistsError`.  Nothing here imports the layers above it.
"""

from ._files import OutputExistsError, TableError

__all__ = ["OutputExistsError", "TableError"]
