"""The package imports one way: every module only from lower ranks or from
inside its own subpackage, with no cycle, at module level, and never a
private name of another module."""

from __future__ import annotations

import ast
import importlib
import os
import sys
from pathlib import Path

import pytest

import rowmerge
import rowmerge.errors
from rowmerge._explain import explain
from rowmerge.io import TableError, arrays

PACKAGE = Path(rowmerge.__file__).parent
# By the first part of the name under rowmerge ("rowmerge" is __init__).
RANKS = {"_native": 0, "_text": 0, "_keys": 0, "_optional": 0, "field": 0, "errors": 1, "_frames": 1,
         "_explain": 2, "_checks": 2, "io": 2, "_merge": 3, "frame": 4, "_multifield": 4, "geo": 5, "dask": 5, "tables": 5,
         "demo": 6, "rowmerge": 6, "cli": 7, "__main__": 8}


def modules() -> dict[str, Path]:
    found = {}
    # os.walk follows links: the sanitizer run's package is linked together.
    paths = [Path(d, f) for d, _, files in os.walk(PACKAGE, followlinks=True) for f in files if f.endswith(".py")]
    for path in sorted(paths):
        parts = path.relative_to(PACKAGE).with_suffix("").parts
        found[".".join(("rowmerge",) + parts[:-1 if parts[-1] == "__init__" else None])] = path
    return found


def imports(name: str, path: Path, known) -> list[tuple[str, str | None, bool]]:
    """(module, name taken from it or None, at module level) for every import of the package."""
    tree = ast.parse(path.read_text())
    top = {id(node) for node in tree.body}
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(a.name, None, id(node) in top) for a in node.names if a.name.startswith("rowmerge")]
        elif isinstance(node, ast.ImportFrom) and (node.level or (node.module or "").startswith("rowmerge")):
            base = package.rsplit(".", node.level - 1)[0] if node.level > 1 else package if node.level else ""
            source = ".".join(filter(None, (base, node.module)))
            for alias in node.names:
                sub = f"{source}.{alias.name}"
                found.append((sub, None, id(node) in top) if sub in known or alias.name == "_native" else
                             (source, alias.name, id(node) in top))
    return found


def unit(module: str) -> str:
    return (module.split(".") + ["rowmerge"])[1] if module != "rowmerge" else "rowmerge"


def test_every_module_imports_only_lower_ranks_one_way():
    known = modules()
    graph = {}
    for name, path in known.items():
        graph[name] = set()
        for target, taken, top_level in imports(name, path, known):
            where = f"{path.relative_to(PACKAGE)} imports {target}" + (f".{taken}" if taken else "")
            assert top_level, f"{where} inside a function: only optional dependencies load late"
            assert not (taken or "").startswith("_") or taken.startswith("__") or target == name, \
                f"{where}: a private name of another module"
            if unit(target) != unit(name):
                assert RANKS[unit(target)] < RANKS[unit(name)], f"{where}, which is not of a lower rank"
            graph[name].add(target)
    done: set[str] = set()

    def visit(module: str, path: tuple[str, ...]) -> None:
        assert module not in path, f"import cycle: {' -> '.join(path + (module,))}"
        if module not in done:
            for target in graph.get(module, ()):
                visit(target, path + (module,))
            done.add(module)

    for module in graph:
        visit(module, ())
    assert set(map(unit, known)) <= set(RANKS), "a new module needs its rank here"


def test_the_names_that_moved_still_work():
    assert rowmerge.errors.run_merge is rowmerge.run_merge
    assert rowmerge.errors.explain is explain
    sys.modules.pop("rowmerge.tables", None)
    with pytest.warns(DeprecationWarning, match="rowmerge.io.arrays"):
        tables = importlib.import_module("rowmerge.tables")
    assert tables.write_table is arrays.write_table and tables.TableError is TableError
