"""Moved to `rowmerge.io.arrays`; this name stays for one release."""

import warnings

from .io._files import create_beside, read_text, reading, write_atomically, write_text
from .io.arrays import NPZ_ARRAY, Table, TableError, format_csv, parse_csv, read_table, write_table

__all__ = ["Table", "TableError", "read_table", "read_text", "reading", "write_table", "write_text",
           "write_atomically", "format_csv", "parse_csv", "create_beside", "NPZ_ARRAY"]

warnings.warn("rowmerge.tables is now rowmerge.io.arrays; the old name goes in the next release",
              DeprecationWarning, stacklevel=2)
