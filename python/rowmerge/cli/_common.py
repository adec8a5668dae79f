"""What the subcommands share: the one-line failure, argument types, the
output check, standard error held back during a merge, and --quiet."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import sys
import tempfile
from typing import Iterator

from ..errors import MergeError
from ..io._files import check_output

__all__ = ["CliError", "EXIT_USAGE", "FORCE_HINT", "Parser", "StderrCapture", "add_output_options", "add_quiet",
           "merging", "quiet_progress",
           "refuse_existing_output", "row_count", "thread_count", "tolerance", "whole_number"]

EXIT_USAGE = 2
# What a refused output's message adds: the way to replace it.
FORCE_HINT = "(use --force to replace it)"


class CliError(Exception):
    """A failure to report as one line of text with exit status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str):  # one line, no usage block
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def whole_number(text: str, low: int, high: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if not low <= value <= high:
        raise argparse.ArgumentTypeError(f"must be between {low} and {high}, not {value}")
    return value


def thread_count(text: str) -> int:
    return whole_number(text, 0, 0xFFFFFFFF)


def row_count(text: str) -> int:
    return whole_number(text, 1, 10_000)


def tolerance(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not (math.isfinite(value) and value >= 0.0):
        raise argparse.ArgumentTypeError(f"must be a finite number >= 0, not {text!r}")
    return value


def add_output_options(parser: argparse.ArgumentParser, output_help: str) -> None:
    """-o OUT (what is written there: `output_help`), --force and --quiet."""
    parser.add_argument("-o", "--output", metavar="OUT", help=output_help)
    parser.add_argument("--force", action="store_true", help="replace OUT if it exists")
    add_quiet(parser)


def add_quiet(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary line")


def refuse_existing_output(args: argparse.Namespace) -> None:
    """Refuses `-o OUT` before any input is read: when it is there already,
    unless `--force` was given (`main` says how to replace it), when it is a
    directory, or when its directory is missing or not writable."""
    if args.output:
        check_output(args.output, args.force)


@contextlib.contextmanager
def quiet_progress(quiet: bool) -> Iterator[None]:
    """With `quiet`, no progress bar for the length of the block: NO_COLOR
    is set, and put back as it was after."""
    if not quiet:
        yield
        return
    saved = os.environ.get("NO_COLOR")
    os.environ["NO_COLOR"] = "1"
    try:
        yield
    finally:
        if saved is None:
            os.environ.pop("NO_COLOR", None)
        else:
            os.environ["NO_COLOR"] = saved


class StderrCapture:
    """Redirects descriptor 2 to a temporary file for the length of a block."""

    def __init__(self, active: bool):
        self.active = active
        self.saved = -1
        self.file = None
        self.keep = True

    def discard(self) -> None:
        self.keep = False

    def __enter__(self):
        if self.active:
            sys.stderr.flush()
            self.file = tempfile.TemporaryFile()
            self.saved = os.dup(2)
            os.dup2(self.file.fileno(), 2)
        return self

    def __exit__(self, *exc):
        if self.active:
            sys.stderr.flush()
            os.dup2(self.saved, 2)
            os.close(self.saved)
            if self.keep:
                self.file.seek(0)
                data = self.file.read()
                if data:
                    sys.stderr.buffer.write(data)
                    sys.stderr.flush()
            self.file.close()
        return False


@contextlib.contextmanager
def merging(capture_report: bool) -> Iterator[None]:
    """The block of a merge: a failure is raised as MergeError (CliError when
    out of memory).

    When `capture_report` is set, the report that a failing merge writes on
    standard error is held back (the explanation is in the error line
    instead); on success whatever was written is passed on.
    """
    with StderrCapture(capture_report) as captured:
        try:
            yield
        except MemoryError:
            captured.discard()
            raise CliError("merge failed: out of memory") from None
        except MergeError:
            captured.discard()
            raise
