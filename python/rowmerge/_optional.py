"""Optional dependencies: imported when a feature needs them, and named with
the pip extra that installs them when they are missing."""

from __future__ import annotations

import importlib
from types import ModuleType

__all__ = ["import_optional", "pip_install"]


def pip_install(extra: str) -> str:
    """The command that installs the dependencies of `extra`."""
    return f"pip install 'rowmerge[{extra}]'"


def import_optional(name: str, extra: str, needed_by: str, *, shown: str | None = None) -> ModuleType:
    """The module `name`, or ImportError saying that `needed_by` needs it
    and how to install it.

    The error's ``name`` is the top-level package that is missing (which
    may be a dependency of `name`); `shown` names `name` in the text
    instead, where the package has a name of its own ("Dask").
    """
    try:
        return importlib.import_module(name)
    except ImportError as e:
        missing = (e.name or name).partition(".")[0]
        raise ImportError(f"{needed_by} needs {shown or missing}; install it with: {pip_install(extra)}",
                          name=missing) from e
