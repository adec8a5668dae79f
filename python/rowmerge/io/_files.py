"""What every file format of the package shares: one-line errors that name
the file, and files that appear complete or not at all."""

from __future__ import annotations

import contextlib
import io
import os
import secrets
import sys

from .._text import one_line

__all__ = ["TableError", "OutputExistsError", "create_beside", "move_into_place", "read_text", "reading",
           "refuse_existing", "write_atomically", "write_text", "check_output", "write_stdout", "StandardOutput"]


class TableError(Exception):
    """A table file that cannot be read or written; the text is one line."""


class OutputExistsError(TableError):
    """An output that is there already and was not to be replaced."""

    def __init__(self, path: str):
        super().__init__(f"{path}: already exists")
        self.path = path


def refuse_existing(*paths: str) -> None:
    """Raises OutputExistsError for the first of `paths` that exists (a
    dangling link included)."""
    for path in paths:
        if os.path.lexists(path):
            raise OutputExistsError(path)


def check_output(path: str, overwrite: bool) -> None:
    """Refuses an output that cannot be written, before any work is done:
    one that exists (without `overwrite`), is a directory, or lies in a
    directory that is missing or not writable."""
    path = os.fspath(path)
    if os.path.isdir(path):
        raise TableError(f"{path}: is a directory")
    if not overwrite:
        refuse_existing(path)
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise TableError(f"{path}: cannot write: no such directory {directory}")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise TableError(f"{path}: cannot write: permission denied in {directory}")


class StandardOutput(io.RawIOBase):
    """Descriptor 1 as a binary file whose writes deliver every byte or fail.

    A write that the reader cut short (a closed pipe, `| head -c 10`) or
    that found no room (`> /dev/full`) raises TableError naming standard
    output, so that a partial output is never taken for a success.
    """

    failed = False

    def writable(self) -> bool:
        return True

    def write(self, data) -> int:
        view = memoryview(data).cast("B")
        if self.failed:
            return len(view)  # reported once; what is still buffered goes nowhere
        done = 0
        while done < len(view):
            try:
                written = os.write(1, view[done:])
            except InterruptedError:
                continue
            except BrokenPipeError:
                self.failed = True
                _quiet_stdout()
                raise TableError(f"standard output: closed by its reader after {done} of {len(view)} "
                                 "bytes of this write; the output is incomplete") from None
            except OSError as e:
                self.failed = True
                raise TableError(f"standard output: cannot write: {e.strerror or one_line(e)}; "
                                 "the output is incomplete") from None
            if written == 0:
                self.failed = True
                raise TableError("standard output: took no more bytes; the output is incomplete")
            done += written
        return done


def _quiet_stdout() -> None:
    # Whatever Python still holds for descriptor 1 would fail again at exit,
    # with a message of its own: the descriptor goes nowhere from now on.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)


def write_stdout(fill) -> None:
    """Writes to standard output through `fill(binary_file)`; TableError
    when not every byte arrived (see `StandardOutput`)."""
    sys.stdout.flush()
    with io.BufferedWriter(StandardOutput(), buffer_size=1 << 20) as out:
        fill(out)


def read_text(path: str) -> str:
    """A text file's content (UTF-8, a byte order mark dropped)."""
    with open(path, "r", encoding="utf-8-sig", newline="") as f:
        return f.read()


@contextlib.contextmanager
def reading(path: str):
    """Turns what reading `path` can raise into TableError with one line."""
    try:
        yield
    except TableError:
        raise
    except FileNotFoundError:
        raise TableError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise TableError(f"{path}: is a directory") from None
    except PermissionError:
        raise TableError(f"{path}: permission denied") from None
    except UnicodeDecodeError as e:
        raise TableError(f"{path}: not a text file ({e.reason} at byte {e.start})") from None
    except (OSError, ValueError, EOFError) as e:
        raise TableError(f"{path}: cannot read: {one_line(e)}") from None


def write_text(path: str, fill, *, overwrite: bool = False) -> None:
    """Writes a UTF-8 text file through `fill(text_file)`, as `write_atomically` does."""
    def write(f) -> None:
        text = io.TextIOWrapper(f, encoding="utf-8", newline="")
        fill(text)
        text.flush()
        text.detach()

    write_atomically(path, write, overwrite=overwrite)


def write_atomically(path: str, write, *, overwrite: bool = False) -> None:
    """Writes a file through `write(binary_file)` and puts it at `path`.

    The data go to a temporary file beside `path`, which then takes its
    place, so a failed run never leaves a partial file; the file gets the
    mode that creating it with `open` would give.  Without `overwrite` an
    existing `path` is left alone and OutputExistsError is raised.
    """
    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    if not overwrite:
        refuse_existing(path)
    try:
        fd, tmp = create_beside(directory, os.path.basename(path))
    except OSError as e:
        raise TableError(f"{path}: cannot write: {e.strerror or one_line(e)}") from None
    try:
        with os.fdopen(fd, "wb") as f:
            write(f)
            f.flush()
            os.fsync(f.fileno())
        move_into_place(tmp, path, overwrite)
    except BaseException as e:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        if isinstance(e, TableError):
            raise
        if isinstance(e, OSError):
            raise TableError(f"{path}: cannot write: {e.strerror or one_line(e)}") from None
        raise


def move_into_place(tmp: str, path: str, overwrite: bool) -> None:
    """Gives the complete file `tmp` the name `path`; without `overwrite`
    only where no file has that name."""
    if overwrite:
        os.replace(tmp, path)
        return
    # A hard link never replaces an existing name, so a file that appeared
    # while we worked is not clobbered.
    try:
        os.link(tmp, path)
    except FileExistsError:
        raise OutputExistsError(path) from None
    except OSError:
        refuse_existing(path)
        os.replace(tmp, path)
        return
    os.unlink(tmp)


def create_beside(directory: str, name: str) -> tuple[int, str]:
    """A new, empty temporary file in `directory`: its descriptor and path.

    It is created with mode 0o666 for the kernel to apply the umask (and a
    default ACL) to, just as for a file made with `open`; reading the umask
    would mean setting it, which races with other threads.
    """
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
    for _ in range(100):
        tmp = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.tmp")
        try:
            return os.open(tmp, flags, 0o666), tmp
        except FileExistsError:
            continue
    raise FileExistsError(f"no free temporary name beside {name}")
