# A CPython 3.11 for 32-bit ARM linked against musl, as the boards run it,
# with NumPy and the test tools (sourced by common.sh; scripts/musl-python
# sets it up alone):
#
#   CPython   Debian's source package (its upstream tarball), cross-built
#             with Zig for arm-linux-musleabihf, linked dynamically against
#             musl so extension modules load by dlopen, zlib built in (pip
#             needs it), musl's default thread stacks kept;
#   NumPy     its PyPI source distribution, cross-built with Meson (no BLAS),
#             kept as a wheel;
#   env       a virtual environment of that CPython holding NumPy and the
#             pure-Python test tools of requirements-musl.txt (and, in
#             wheels/, the NumPy wheel), and host-bin/python3, a wrapper
#             that runs it under qemu-user (-cpu cortex-a7).
#
# Each is an entry of the cache, keyed by its inputs; see shared-cache.sh.
# A cold run needs root (apt-get), the Debian archive and PyPI, and takes
# about 15 minutes on 2 cores; a warm one checks the entries in a second.

# Upstream versions inside Debian bookworm's source packages.
CPYTHON_VERSION=3.11.2
ZLIB_VERSION=1.2.13
NUMPY_VERSION=2.4.6
# The host-side tools NumPy's build runs with.
NUMPY_BUILD_TOOLS=(meson-python==0.22.1 cython==3.3.1 ninja==1.13.2)
# CPython 3.11 knows no musl triplet and calls the target $TRIPLET.
SYSCONFIGDATA=_sysconfigdata__linux_$TRIPLET

# Flags of the CPython build: no debug information (the tree is a third
# the size); `-dynamic` also when compiling, which makes Zig emit
# position-independent code: the interpreter's own absolute references to
# musl's data (environ) would otherwise become copy relocations, and with
# those it crashes at start; `__DATE__` allowed (Zig's clang makes its use
# an error).
CPYTHON_OPT="-DNDEBUG -fwrapv -O2"
CPYTHON_CFLAGS="-dynamic -Wno-date-time"
CPYTHON_LDFLAGS="-dynamic $MUSL_LDFLAGS"
# Extension modules nothing run here imports (pip, pytest, hypothesis, NumPy
# and our suite): decimal, ElementTree and profile fall back to their pure
# Python versions; the CJK codecs, audio, shadow-password and sample modules
# are not wanted at all.  About a fifth less to compile.
CPYTHON_LEFT_OUT=(_decimal _elementtree _lsprof _codecs_cn _codecs_hk _codecs_iso2022 _codecs_jp
                  _codecs_kr _codecs_tw _multibytecodec audioop ossaudiodev spwd xxlimited
                  xxlimited_35 _xxsubinterpreters)
# musl 1.2.3 at run time, while Zig's headers are musl 1.2.5's: functions
# newer than the runtime must not be detected (preadv2, pwritev2), and the
# crypt module, which needs crypt_r, is left out (check_cpython finds such
# modules).
CPYTHON_CONFIG_SITE="ac_cv_file__dev_ptmx=yes
ac_cv_file__dev_ptc=no
ac_cv_buggy_getaddrinfo=no
ac_cv_func_preadv2=no
ac_cv_func_pwritev2=no
py_cv_module__crypt=n/a
$(printf 'py_cv_module_%s=n/a\n' "${CPYTHON_LEFT_OUT[@]}")"
# NumPy: no BLAS, and no SIMD variants chosen at run time (the ARMv7 baseline
# alone): far less to compile, and nothing the module relies on.
# Highway's sorts and the SIMD test module's variants go too; -O1, since
# nothing here measures NumPy's speed and it compiles much faster.
NUMPY_MESON_ARGS=(-Dallow-noblas=true -Dcpu-baseline=min -Dcpu-dispatch=none -Ddisable-highway=true
                  -Dtest-simd=BASELINE -Doptimization=1)

# ---------------------------------------------------------------------------
# Debian source packages, fetched through a private apt set-up of deb-src
# lines (bookworm and bookworm-updates; the security archive's source index
# may name revisions whose files are not there yet, and only the upstream
# tarball is used, which every revision of a release shares).
SRC_APT_ROOT=$CACHE/apt-src
src_apt() {
  apt-get -o "Dir::Etc::SourceList=$SRC_APT_ROOT/sources.list" \
    -o "Dir::Etc::SourceParts=$SRC_APT_ROOT/empty" \
    -o "Dir::Etc::Preferences=$SRC_APT_ROOT/empty/preferences" \
    -o "Dir::Etc::PreferencesParts=$SRC_APT_ROOT/empty" \
    -o "Dir::State=$SRC_APT_ROOT/state" -o "Dir::State::Lists=$SRC_APT_ROOT/state/lists" \
    -o "Dir::State::Status=$SRC_APT_ROOT/state/status" -o "Dir::Cache=$SRC_APT_ROOT/cache" \
    -o "APT::Sandbox::User=root" -o "Debug::NoLocking=1" -o "Acquire::Languages=none" "$@"
}

# src_apt_update [LINE...]: the lists of the given deb-src lines (default:
# the host's release); another suite keeps its own SRC_APT_ROOT.
src_apt_update() {
  mkdir -p "$SRC_APT_ROOT/state/lists/partial" "$SRC_APT_ROOT/cache/archives/partial" "$SRC_APT_ROOT/empty"
  : >"$SRC_APT_ROOT/state/status"
  if [ $# -gt 0 ]; then
    printf '%s\n' "$@" >"$SRC_APT_ROOT/sources.list"
  else
    debian_sources | grep -v -- '-security ' | sed -e 's/^deb \[arch=[a-z0-9]* /deb-src [/' >"$SRC_APT_ROOT/sources.list"
  fi
  log "apt-get update (Debian source lists, private to $SRC_APT_ROOT)"
  src_apt update -qq || die "apt-get update of the source lists failed"
}

# upstream_tarball PACKAGE VERSION DIR: prints the path of the package's
# upstream tarball, downloaded into DIR.
upstream_tarball() {
  local package=$1 version=$2 dir=$3 tarball
  mkdir -p "$dir"
  (cd "$dir" && src_apt source -qq --download-only "$package" >&2) \
    || die "apt-get source $package failed"
  tarball=$(ls "$dir/${package}_${version}"*.orig.tar.* 2>/dev/null | head -n1)
  [ -n "$tarball" ] || die "Debian's $package source is not version $version (found: $(ls "$dir"))"
  printf '%s\n' "$tarball"
}

# ---------------------------------------------------------------------------
# CPython and zlib.
_build_cpython() {
  local stage=$1 final=$2 work=$3 tarball build_python deps
  deps=$work/deps
  src_apt_update
  tarball=$(upstream_tarball zlib "$ZLIB_VERSION" "$work/src")
  tar -xf "$tarball" -C "$work"
  log "building zlib $ZLIB_VERSION (static, for the zlib and binascii modules)"
  (cd "$work"/zlib-"$ZLIB_VERSION"* \
     && CC="$ZIG_HOME/bin/zig-cc" AR="$ZIG_HOME/bin/zig-ar" RANLIB="$ZIG_HOME/bin/zig-ranlib" \
        CFLAGS="-O2 -fPIC" CHOST=$ZIG_TARGET ./configure --static --prefix="$deps" >"$work/zlib.log" 2>&1 \
     && make -j "$JOBS" libz.a >>"$work/zlib.log" 2>&1 && make install >>"$work/zlib.log" 2>&1) \
    || { tail -n 30 "$work/zlib.log" >&2; die "zlib build failed"; }

  tarball=$(upstream_tarball python3.11 "$CPYTHON_VERSION" "$work/src")
  tar -xf "$tarball" -C "$work"
  printf '%s\n' "$CPYTHON_CONFIG_SITE" >"$work/config.site"
  build_python=$(python3.11 -c 'import sys; print(sys.executable)') \
    || die "the build needs a host python3.11"
  mkdir -p "$work/build"
  log "configuring CPython $CPYTHON_VERSION for $ZIG_TARGET"
  # Only our zlib is visible to pkg-config; nothing of the host's libraries
  # may be picked up.
  (cd "$work/build" && CONFIG_SITE="$work/config.site" \
     CC="$ZIG_HOME/bin/zig-cc" CXX="$ZIG_HOME/bin/zig-c++" AR="$ZIG_HOME/bin/zig-ar" \
     RANLIB="$ZIG_HOME/bin/zig-ranlib" READELF=true OPT="$CPYTHON_OPT" \
     CFLAGS="$CPYTHON_CFLAGS" LDFLAGS="$CPYTHON_LDFLAGS" \
     PKG_CONFIG_LIBDIR="$deps/lib/pkgconfig" PKG_CONFIG_PATH= \
     ZLIB_CFLAGS="-I$deps/include" ZLIB_LIBS="-L$deps/lib -lz" \
     "$work/Python-$CPYTHON_VERSION/configure" --host=$ZIG_TARGET --build=x86_64-linux-gnu \
       --with-build-python="$build_python" --prefix="$final" \
       --without-ensurepip --disable-test-modules >"$work/configure.log" 2>&1) \
    || { tail -n 30 "$work/configure.log" >&2; die "CPython configure failed"; }
  log "building CPython"
  (cd "$work/build" && make -j "$JOBS" >"$work/make.log" 2>&1) \
    || { grep -E 'error|Error' "$work/make.log" | tail -n 30 >&2; die "CPython build failed"; }
  # The standard library's bytecode at the one optimization level that runs:
  # install's passes with -O and -OO become no-ops.
  grep -qF '$(PYTHON_FOR_BUILD) -Wi -OO ' "$work/build/Makefile" \
    || die "CPython's Makefile no longer byte-compiles with -O and -OO as the recipe expects"
  sed -i -e 's/\$(PYTHON_FOR_BUILD) -Wi -OO\{0,1\} /: /' "$work/build/Makefile"
  (cd "$work/build" && make install DESTDIR="$work/destdir" >"$work/install.log" 2>&1) \
    || { tail -n 30 "$work/install.log" >&2; die "CPython install failed"; }
  # The tree was installed under its final path inside DESTDIR.
  (cd "$work/destdir$final" && mv ./* "$stage/")
  check_cpython "$stage"
}

# The built interpreter must be what the boards run: dynamically linked
# against musl (so extension modules load by dlopen), with musl's default
# thread stack, and every extension module it built must load (a symbol of
# a newer musl than the runtime's would fail here).
check_cpython() {
  local prefix=$1 python=$1/bin/python3.11 needed stack
  needed=$(readelf -dW "$python" | awk '/NEEDED/ { print $NF }' | tr -d '[]' | tr '\n' ' ')
  [ "$needed" = "libc.so " ] || die "python3.11 needs [$needed], not musl's libc.so alone"
  readelf -lW "$python" | grep -q 'interpreter: /lib/ld-musl-armhf.so.1' \
    || die "python3.11 is not linked against musl's dynamic loader"
  stack=$(readelf -lW "$python" | awk '$1 == "GNU_STACK" { print $6 }')
  [ -n "$stack" ] && [ $((stack)) -eq 0 ] \
    || die "python3.11 asks for a stack of ${stack:-?} bytes, which would raise musl's thread stacks"
  "$MUSL_BIN/qemu-arm" "$python" -I -c '
import importlib, os, sys, sysconfig
dynload = os.path.join(sys.prefix, "lib", "python3.11", "lib-dynload")
suffix = sysconfig.get_config_var("EXT_SUFFIX")
names = sorted(f[:-len(suffix)] for f in os.listdir(dynload) if f.endswith(suffix))
for name in names:
    importlib.import_module(name)
missing = [m for m in ("zlib", "binascii", "_socket", "select", "_posixsubprocess", "pyexpat") if m not in names]
if missing:
    sys.exit(f"extension modules missing: {missing}")
print(f"musl python {sys.version.split()[0]}: {len(names)} extension modules load", file=sys.stderr)
' || die "the musl CPython cannot load its own extension modules"
}

# ---------------------------------------------------------------------------
# NumPy from PyPI, cross-built by meson-python.  The backend runs on the
# host's Python 3.11 and reads the target's build configuration
# (_PYTHON_SYSCONFIGDATA_NAME), so the wheel gets the target's suffix and
# tags; Meson runs target programs through the emulator.
_build_numpy() {
  local stage=$1 work=$3 tools
  tools=$work/tools
  python3.11 -m venv "$tools"
  "$tools/bin/python" -m pip install -q --disable-pip-version-check "${NUMPY_BUILD_TOOLS[@]}"
  mkdir -p "$work/sysconfig"
  cp "$CPYTHON/lib/python3.11/$SYSCONFIGDATA.py" "$work/sysconfig/"
  # Meson makes thin archives of internal libraries when the archiver can,
  # and Zig's linker cannot read them: this archiver never makes one.
  cat >"$work/ar" <<EOF
#!/bin/sh
case \$1 in
  *T*) [ -z "\$(printf '%s' "\$1" | tr -d 'A-Za-z')" ] && { op=\$(printf '%s' "\$1" | tr -d T); shift; set -- "\$op" "\$@"; } ;;
esac
exec "$ZIG_HOME/bin/zig-ar" "\$@"
EOF
  chmod +x "$work/ar"
  cat >"$work/cross.ini" <<EOF
[binaries]
c = '$ZIG_HOME/bin/zig-cc'
cpp = '$ZIG_HOME/bin/zig-c++'
ar = '$work/ar'
ranlib = '$ZIG_HOME/bin/zig-ranlib'
exe_wrapper = '$MUSL_BIN/qemu-arm'

[built-in options]
c_link_args = ['-dynamic', '$MUSL_LDFLAGS']
cpp_link_args = ['-dynamic', '$MUSL_LDFLAGS']

[host_machine]
system = 'linux'
cpu_family = 'arm'
cpu = 'armv7'
endian = 'little'

[properties]
# long double is double on 32-bit ARM with hard float.
longdouble_format = 'IEEE_DOUBLE_LE'
EOF
  local settings=(-Csetup-args=--cross-file="$work/cross.ini" -Ccompile-args=-j"$JOBS") arg
  for arg in "${NUMPY_MESON_ARGS[@]}"; do settings+=(-Csetup-args="$arg"); done
  log "cross-building NumPy $NUMPY_VERSION from its source distribution"
  # pip builds the wheel once, while it prepares the metadata, and keeps it.
  # Not from pip's own cache of built wheels, though: that one is keyed by
  # the source distribution alone and would return a wheel built with other
  # flags.
  (cd "$work" && env _PYTHON_SYSCONFIGDATA_NAME=$SYSCONFIGDATA _PYTHON_HOST_PLATFORM=linux-armv7l \
     PYTHONPATH="$work/sysconfig" \
     "$tools/bin/python" -m pip wheel -v --disable-pip-version-check --no-cache-dir --no-deps --no-build-isolation \
       --no-binary numpy "numpy==$NUMPY_VERSION" -w "$stage" "${settings[@]}" >"$work/numpy.log" 2>&1) \
    || { grep -E 'error|Error|ERROR' "$work/numpy.log" | tail -n 30 >&2; die "NumPy cross build failed (log: $work/numpy.log)"; }
  ls "$stage"/numpy-"$NUMPY_VERSION"-cp311-cp311-linux_armv7l.whl >/dev/null \
    || die "the NumPy build made no cp311 linux_armv7l wheel: $(ls "$stage")"
}

# ---------------------------------------------------------------------------
# The environment the suites run in: a virtual environment of the musl
# CPython with NumPy and the test tools.  The wheels are unpacked by the
# host's pip for the target's platform (the test tools are pure Python), so
# nothing here runs pip under the emulator.
_build_env() {
  local stage=$1 final=$2 site
  "$MUSL_BIN/qemu-arm" "$CPYTHON/bin/python3.11" -I -m venv --without-pip "$stage"
  # The venv must name its final place (pyvenv.cfg, the activation scripts).
  grep -rlI -- "$stage" "$stage/pyvenv.cfg" "$stage/bin" | xargs -r sed -i -e "s|$stage|$final|g"
  site=$stage/lib/python3.11/site-packages
  "$VPY" -m pip install -q --disable-pip-version-check --no-index \
    --target "$site" --platform linux_armv7l --implementation cp --python-version 3.11 --abi cp311 \
    --only-binary=:all: --no-deps "$NUMPY_WHEEL"
  "$VPY" -m pip install -q --disable-pip-version-check \
    --target "$site" --platform any --implementation cp --python-version 3.11 --abi none \
    --only-binary=:all: --no-deps -r "$ROOT/requirements-musl.txt"
  # pip --target writes console scripts for the host's Python: not wanted.
  rm -rf "$site/bin"
  # The NumPy wheel stays at hand for other environments (scripts/test-wheels).
  mkdir -p "$stage/wheels"
  cp "$NUMPY_WHEEL" "$stage/wheels/"
  "$MUSL_BIN/qemu-arm" "$stage/bin/python" -c '
import numpy, pytest, hypothesis, sys
print("musl env: numpy", numpy.__version__, "pytest", pytest.__version__, "hypothesis", hypothesis.__version__, file=sys.stderr)
' || die "the musl environment cannot import numpy, pytest and hypothesis"
  # The host runs it through this wrapper (the venv's own bin/ holds the
  # target's programs).
  mkdir -p "$stage/host-bin"
  cat >"$stage/host-bin/python3" <<EOF
#!/bin/sh
# The musl CPython for 32-bit ARM (with NumPy and the test tools), under the
# emulator.
unset PYTHONHOME
PYTHONNOUSERSITE=1
export PYTHONNOUSERSITE
exec "$MUSL_BIN/qemu-arm" "$final/bin/python" "\$@"
EOF
  chmod +x "$stage/host-bin/python3"
}

# setup_musl_python: sets CPYTHON (its prefix), MUSL_ENV (the environment)
# and MUSL_PYTHON (the environment's python under the emulator), building
# what the cache lacks.
setup_musl_python() {
  setup_musl_toolchain
  cache_ensure musl-cpython-$CPYTHON_VERSION "cpython-2 $CPYTHON_VERSION zlib-$ZLIB_VERSION $ZIG_HOME $MUSL_ROOT
opt=$CPYTHON_OPT cflags=$CPYTHON_CFLAGS ldflags=$CPYTHON_LDFLAGS
$CPYTHON_CONFIG_SITE" _build_cpython
  CPYTHON=$CACHE_ENTRY
  cache_ensure musl-numpy-$NUMPY_VERSION "numpy-2 $NUMPY_VERSION for $CPYTHON
tools ${NUMPY_BUILD_TOOLS[*]} meson ${NUMPY_MESON_ARGS[*]} ldflags=$MUSL_LDFLAGS" _build_numpy
  NUMPY_WHEEL=$(ls "$CACHE_ENTRY"/numpy-*.whl)
  cache_ensure musl-env "env-2 $CPYTHON $NUMPY_WHEEL $MUSL_BIN
$(cat "$ROOT/requirements-musl.txt")" _build_env
  MUSL_ENV=$CACHE_ENTRY
  MUSL_PYTHON=$MUSL_ENV/host-bin/python3
}
