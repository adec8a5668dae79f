# The prelude of every script under scripts/ (sourced first, not run): where
# the checkout, its tools and the cache are, the package's version, how the
# scripts report, and the functions of the other files here.
#
# Environment: ROWMERGE_CACHE (the cache of heavy builds, default
#   ${XDG_CACHE_HOME:-~/.cache}/rowmerge), JOBS (default 2).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
VENV=$ROOT/.venv
VPY=$VENV/bin/python
CMAKE=$VENV/bin/cmake
CTEST=$VENV/bin/ctest
NINJA=$VENV/bin/ninja
# The tests' helpers: the literal model, the borrow peer's source and its build.
TEST_SUPPORT=$ROOT/tests/support/python
JOBS=${JOBS:-2}
# Every download and every build kept between runs, shared by the checkouts
# of the machine (scripts/lib/shared-cache.sh).
CACHE=${ROWMERGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/rowmerge}
# The one place the version is written is the package itself.
VERSION=$(sed -n 's/^__version__ = "\([^"]*\)".*/\1/p' "$ROOT/python/rowmerge/__init__.py")
# A test that hangs must fail its suite, not wait for CI's limit: ctest ends
# a test after CTEST_TIMEOUT seconds where it sets no limit of its own;
# pytest's guard ends a run whose test takes more than ROWMERGE_TEST_TIMEOUT
# (300 by default on the host), and the emulated runs, about six times
# slower, allow EMULATED_TEST_TIMEOUT.
CTEST_TIMEOUT=${CTEST_TIMEOUT:-900}
# The extension module keeps to CPython's stable ABI (src/CMakeLists.txt):
# one name and one wheel tag for every CPython from 3.11 on every target.
MODULE_SUFFIX=.abi3.so
WHEEL_ABI=cp311-abi3
EMULATED_TEST_TIMEOUT=${EMULATED_TEST_TIMEOUT:-1800}

log() { printf '[%4ds] %s\n' "$((SECONDS))" "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

. "$ROOT/scripts/lib/debian-target.sh"
. "$ROOT/scripts/lib/shared-cache.sh"
. "$ROOT/scripts/lib/musl-toolchain.sh"
. "$ROOT/scripts/lib/musl-python.sh"
. "$ROOT/scripts/lib/debian-python.sh"
. "$ROOT/scripts/lib/cross.sh"

[ -n "$VERSION" ] || die "no __version__ line in $ROOT/python/rowmerge/__init__.py"

# The checkout's venv with CMake and Ninja (made by `make venv` when missing).
ensure_venv() {
  [ -x "$CMAKE" ] && [ -x "$NINJA" ] || make -C "$ROOT" -s venv
}
