# Newer CPythons for the host (x86_64), as users run them, built from newer
# Debian suites' source packages (sourced by common.sh; scripts/pythons runs
# the suite in them):
#
#   source    the upstream tarball of the suite's source package, fetched
#             through a private apt set-up of that suite's deb-src line
#             (the src_apt of musl-python.sh under another SRC_APT_ROOT);
#   CPython   a plain configure and make (no PGO, no LTO), installed under
#             its cache entry; the free-threaded kind is the same source
#             with --disable-gil;
#   wheels    NumPy 2.x and the test dependencies, binary wheels from PyPI
#             for that interpreter, kept as a wheelhouse; what PyPI has no
#             wheel of for it is left out, and its tests skip.
#
# Each is an entry of the cache, keyed by its inputs (shared-cache.sh).  The
# environments the suite runs in are made fresh from the wheelhouse, offline.

# kind: Debian suite, source package, upstream version, configure options.
# 3.14 and 3.14t share the source entry.
declare -A DEBIAN_PYTHON_SUITE=([3.13]=trixie [3.14]=forky [3.14t]=forky)
declare -A DEBIAN_PYTHON_PACKAGE=([3.13]=python3.13 [3.14]=python3.14 [3.14t]=python3.14)
declare -A DEBIAN_PYTHON_VERSION=([3.13]=3.13.5 [3.14]=3.14.7 [3.14t]=3.14.7)
# The Debian revision taken from the pool when the suite's index names
# another (forky's names 3.14.8-1, whose files this mirror lacks).
declare -A DEBIAN_PYTHON_REVISION=([3.13]=3.13.5-2 [3.14]=3.14.7-1 [3.14t]=3.14.7-1)
declare -A DEBIAN_PYTHON_CONFIGURE=([3.13]="" [3.14]="" [3.14t]="--disable-gil")
DEBIAN_PYTHON_KINDS=(3.13 3.14 3.14t)

# No debug information and no PGO: the interpreters run a test suite, whose
# time goes into NumPy and our module.
DEBIAN_PYTHON_OPT="-DNDEBUG -fwrapv -O2"
# Extension modules nothing run here imports (pip, pytest, hypothesis, NumPy,
# pandas, Dask and our suite): decimal falls back to its pure Python
# version; the CJK codecs, the terminal, Tk, dbm and sample modules are not
# wanted at all.
DEBIAN_PYTHON_LEFT_OUT=(_decimal _lsprof _codecs_cn _codecs_hk _codecs_iso2022 _codecs_jp
                        _codecs_kr _codecs_tw _multibytecodec _curses _curses_panel readline
                        _tkinter _dbm _gdbm xxlimited xxlimited_35 xxsubtype _xxtestfuzz)
DEBIAN_PYTHON_CONFIG_SITE=$(printf 'py_cv_module_%s=n/a\n' "${DEBIAN_PYTHON_LEFT_OUT[@]}")
# Modules the suite and pip cannot do without; a build missing one fails.
DEBIAN_PYTHON_NEEDED=(zlib binascii _ssl _hashlib _ctypes _bz2 _lzma _socket select _posixsubprocess
                      pyexpat _json _pickle _struct math _multiprocessing mmap _sqlite3)

_fetch_debian_source() {
  local stage=$1
  local SRC_APT_ROOT=$CACHE/apt-src-$FETCH_SUITE mirror keyring=/usr/share/keyrings/debian-archive-keyring.gpg opts=
  mirror=${ROWMERGE_DEBIAN_MIRROR:-$(host_source_uri debian)}
  mirror=${mirror:-http://deb.debian.org/debian}
  [ -f "$keyring" ] && opts="[signed-by=$keyring] "
  src_apt_update "deb-src $opts$mirror $FETCH_SUITE main"
  local tarball
  if tarball=$(upstream_tarball "$FETCH_PACKAGE" "$FETCH_VERSION" "$stage/download"); then
    mv "$tarball" "$stage/"
  else
    # A suite's index can name a revision before (or after) the mirror's
    # pool holds its files: then the pinned revision comes from the pool.
    log "apt-get source gave no $FETCH_PACKAGE $FETCH_VERSION; taking $FETCH_REVISION from the pool"
    pool_tarball "$mirror" "$FETCH_PACKAGE" "$FETCH_REVISION" "$stage"
  fi
  rm -rf "$stage/download"
}

# pool_tarball MIRROR PACKAGE REVISION DIR: the upstream tarball of a source
# package's revision, fetched from the mirror's pool into DIR and checked
# against the SHA-256 its .dsc gives.
pool_tarball() {
  local mirror=$1 package=$2 revision=$3 dir=$4 url dsc name sum
  url=$mirror/pool/main/${package:0:1}/$package
  dsc=$dir/${package}_$revision.dsc
  curl -fsS -o "$dsc" "$url/$(basename "$dsc")" || die "$url/$(basename "$dsc") is not there"
  read -r sum name < <(awk '/^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
                             on && $3 ~ /\.orig\.tar\./ { print $1, $3 }' "$dsc")
  [ -n "${name:-}" ] || die "$(basename "$dsc") names no upstream tarball"
  curl -fsS -o "$dir/$name" "$url/$name" || die "$url/$name is not there"
  printf '%s  %s\n' "$sum" "$dir/$name" | sha256sum -c --quiet - || die "$name does not match $(basename "$dsc")"
}

# debian_suite_tarball SUITE PACKAGE VERSION REVISION: sets SOURCE_TARBALL to
# the upstream tarball of the suite's source package, kept in the cache.
debian_suite_tarball() {
  FETCH_SUITE=$1 FETCH_PACKAGE=$2 FETCH_VERSION=$3 FETCH_REVISION=$4
  cache_ensure "debian-src-$2-$3" "debian-src-1 $1 $2 $3" _fetch_debian_source
  SOURCE_TARBALL=$(ls "$CACHE_ENTRY/$2_$3"*.orig.tar.*)
}

# The interpreter's file name for a kind (3.14t: python3.14t).
debian_python_name() { printf 'python%s\n' "$1"; }

_build_debian_python() {
  local stage=$1 final=$2 work=$3 kind=$BUILD_KIND src version=${DEBIAN_PYTHON_VERSION[$BUILD_KIND]}
  tar -xf "$SOURCE_TARBALL" -C "$work"
  src=$work/Python-$version
  [ -d "$src" ] || die "$(basename "$SOURCE_TARBALL") holds no Python-$version"
  printf '%s\n' "$DEBIAN_PYTHON_CONFIG_SITE" >"$work/config.site"
  mkdir -p "$work/build"
  log "configuring CPython $kind ($version)"
  # shellcheck disable=SC2086 # the options are words
  (cd "$work/build" && CONFIG_SITE="$work/config.site" OPT="$DEBIAN_PYTHON_OPT" \
     "$src/configure" --prefix="$final" --with-ensurepip=no --disable-test-modules \
       ${DEBIAN_PYTHON_CONFIGURE[$kind]} >"$work/configure.log" 2>&1) \
    || { tail -n 30 "$work/configure.log" >&2; die "CPython $kind configure failed"; }
  log "building CPython $kind"
  (cd "$work/build" && nice -n 10 make -j "$JOBS" >"$work/make.log" 2>&1) \
    || { grep -E 'error|Error' "$work/make.log" | tail -n 30 >&2; die "CPython $kind build failed"; }
  # The standard library's bytecode at the one optimization level that runs.
  grep -qF -- '-o 0 -o 1 -o 2 ' "$work/build/Makefile" \
    || die "CPython's Makefile no longer byte-compiles at levels 0, 1 and 2 as the recipe expects"
  sed -i -e 's/-o 0 -o 1 -o 2 /-o 0 /' "$work/build/Makefile"
  (cd "$work/build" && make install DESTDIR="$work/destdir" >"$work/install.log" 2>&1) \
    || { tail -n 30 "$work/install.log" >&2; die "CPython $kind install failed"; }
  (cd "$work/destdir$final" && mv ./* "$stage/")
  "$stage/bin/$(debian_python_name "$kind")" -I -c '
import importlib, sys, sysconfig
for name in sys.argv[2:]:
    importlib.import_module(name)
free = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
if free != sys.argv[1].endswith("t"):
    sys.exit(f"Py_GIL_DISABLED is {free} in a build of kind {sys.argv[1]}")
' "$kind" "${DEBIAN_PYTHON_NEEDED[@]}" || die "CPython $kind lacks modules the suite needs"
}

# The wheels an environment of the kind installs from: NumPy, the test tools
# and the optional dependencies (requirements-pythons.txt), each a binary
# wheel for this interpreter or left out.
_build_wheelhouse() {
  local stage=$1 work=$3 line name missing=()
  "$DEBIAN_PYTHON" -m venv "$work/venv"
  "$work/venv/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  while IFS= read -r line; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [ -n "$line" ] || continue
    # Each requirement with what it needs, or none of it: a package without
    # a wheel for this interpreter leaves out only the tests that need it.
    if "$work/venv/bin/python" -m pip download -q --disable-pip-version-check --only-binary=:all: \
         -d "$work/try" "$line" >"$work/pip.log" 2>&1; then
      mv "$work/try"/* "$stage/" 2>/dev/null || true
    else
      missing+=("$line")
    fi
    rm -rf "$work/try"
  done <"$ROOT/requirements-pythons.txt"
  ls "$stage"/numpy-2.*.whl >/dev/null 2>&1 || die "PyPI has no NumPy 2 wheel for CPython $BUILD_KIND"
  ls "$stage"/pytest-*.whl >/dev/null 2>&1 || die "PyPI has no pytest wheel for CPython $BUILD_KIND"
  : >"$stage/missing.txt"
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}" >"$stage/missing.txt"
  [ ${#missing[@]} -eq 0 ] || log "CPython $BUILD_KIND: no wheels of: ${missing[*]}"
}

# The wheelhouse installed once (pip --target): an environment
# reads it through a .pth file instead of installing it again (see
# scripts/pythons' fresh_env), which took minutes per environment.
_build_site() {
  local stage=$1 work=$3 reqs=() line
  "$DEBIAN_PYTHON" -m venv "$work/venv"
  while IFS= read -r line; do
    line=${line%%#*}
    line=${line//[[:space:]]/}
    [ -n "$line" ] && ! grep -qxF -- "$line" "$WHEELHOUSE/missing.txt" && reqs+=("$line")
  done <"$ROOT/requirements-pythons.txt"
  "$work/venv/bin/python" -m pip install -q --disable-pip-version-check --no-index --find-links "$WHEELHOUSE" \
    --target "$stage/site" "${reqs[@]}" || die "CPython $BUILD_KIND: the test dependencies do not install"
}

# setup_debian_python KIND: sets DEBIAN_PYTHON (the interpreter), WHEELHOUSE
# (its wheels) and DEPS_SITE (those wheels installed),
# building what the cache lacks.
setup_debian_python() {
  local kind=$1 version
  [ -n "${DEBIAN_PYTHON_SUITE[$kind]:-}" ] || die "no CPython kind '$kind' (known: ${DEBIAN_PYTHON_KINDS[*]})"
  version=${DEBIAN_PYTHON_VERSION[$kind]}
  debian_suite_tarball "${DEBIAN_PYTHON_SUITE[$kind]}" "${DEBIAN_PYTHON_PACKAGE[$kind]}" "$version" \
    "${DEBIAN_PYTHON_REVISION[$kind]}"
  BUILD_KIND=$kind
  cache_ensure "debian-cpython-$version${kind##*[0-9]}" "debian-cpython-1 $kind $(basename "$SOURCE_TARBALL")
configure=${DEBIAN_PYTHON_CONFIGURE[$kind]} opt=$DEBIAN_PYTHON_OPT
$DEBIAN_PYTHON_CONFIG_SITE" _build_debian_python
  DEBIAN_PYTHON=$CACHE_ENTRY/bin/$(debian_python_name "$kind")
  cache_ensure "debian-wheels-$version${kind##*[0-9]}" "wheels-1 $DEBIAN_PYTHON
$(cat "$ROOT/requirements-pythons.txt")" _build_wheelhouse
  WHEELHOUSE=$CACHE_ENTRY
  cache_ensure "debian-site-$version${kind##*[0-9]}" "site-1 $DEBIAN_PYTHON $(basename "$WHEELHOUSE")
$(cat "$ROOT/requirements-pythons.txt")" _build_site
  DEPS_SITE=$CACHE_ENTRY/site
}
