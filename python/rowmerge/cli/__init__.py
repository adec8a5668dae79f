"""The `rowmerge` command line: `rowmerge merge ...` (`cli.merge`, with
`--field` `cli.fields`), `rowmerge merge-geo ...` (`cli.geo`) and
`rowmerge demo ...` (`cli.demo`).

Every failure the user can cause ends with one line on standard error and
exit status 2; any other failure is one line too, with exit status 1: no
traceback and no report of the native merge is ever shown.  Nothing in the
package imports the command line.
"""

from __future__ import annotations

import argparse
import os
import sys

from .. import __version__
from .._text import one_line
from ..errors import MergeError, TableValueError
from ..io import OutputExistsError, TableError
from . import demo, geo, merge
from ._common import EXIT_USAGE, FORCE_HINT, CliError, Parser
from .merge import merge_tables

__all__ = ["main", "build_parser", "CliError", "merge_tables"]


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="rowmerge",
                    description="Join crop-row segments, dropping the points where linked segments overlap.",
                    epilog=merge.EXAMPLES, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"rowmerge {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=Parser)
    merge.add_merge(sub)
    geo.add_merge_geo(sub)
    demo.add_demo(sub)
    return parser


_COMMANDS = {"merge": merge.run, "merge-geo": geo.run, "demo": demo.run}


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    try:
        return _COMMANDS[args.command](args)
    except OutputExistsError as e:
        print(f"rowmerge: {e} {FORCE_HINT}", file=sys.stderr)
        return EXIT_USAGE
    except (CliError, TableError) as e:
        print(f"rowmerge: {e}", file=sys.stderr)
        return EXIT_USAGE
    except MergeError as e:
        print(f"rowmerge: merge failed: {one_line(e)}", file=sys.stderr)
        return EXIT_USAGE
    except TableValueError as e:
        print(f"rowmerge: merge refused: {one_line(e)}", file=sys.stderr)
        return EXIT_USAGE
    except BrokenPipeError:
        # The reader of standard output went away (`rowmerge merge ... | head`).
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        print("rowmerge: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # noqa: BLE001 - whatever fails is one line, not a traceback
        print(f"rowmerge: failed: {one_line(e)} ({type(e).__name__})", file=sys.stderr)
        return 1
