# What the ARM and the musl checks share (sourced by common.sh): GoogleTest
# cross-built for the target, the configured and built preset, the check of
# the threads' default stack, and the extension module with the pytest suite
# run by the target's Python under the emulator.

# cross_googletest KIND TOOLCHAIN [CMAKE_ARGS...]: GoogleTest from Debian's
# source package, cross-built with the CMake toolchain file TOOLCHAIN and
# CMAKE_ARGS into the cache entry googletest-KIND; sets GTEST_PREFIX.  The
# recipe names the toolchain by its text, not its path, so every checkout
# shares the entry.
cross_googletest() {
  local kind=$1 toolchain=$2
  shift 2
  GTEST_KIND=$kind
  GTEST_CMAKE_ARGS=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" "$@")
  cache_ensure "googletest-$kind" "googletest-4 $kind toolchain=$(toolchain_text "$toolchain" | sha256sum | cut -c1-16) $*
$("$CMAKE" --version | head -n1)" _build_googletest
  GTEST_PREFIX=$CACHE_ENTRY
}

# toolchain_text FILE: the CMake file with every file it includes from its
# own directory (through CMAKE_CURRENT_LIST_DIR), recursively.
toolchain_text() {
  local file=$1 included
  cat "$file"
  for included in $(grep -o 'CMAKE_CURRENT_LIST_DIR}/[^")]*' "$file" | cut -d/ -f2-); do
    toolchain_text "$(dirname "$file")/$included"
  done
}

_build_googletest() {
  local stage=$1 work=$3 name version arch
  target_apt_update
  target_resolve googletest | grep '^googletest ' >"$work/googletest.list" \
    || die "no googletest package in the lists"
  target_download <"$work/googletest.list"
  read -r name version arch <"$work/googletest.list"
  dpkg-deb -x "$(deb_path "$name" "$version" "$arch")" "$work/src"
  log "building GoogleTest $version ($GTEST_KIND)"
  "$CMAKE" -Wno-deprecated -S "$work/src/usr/src/googletest" -B "$work/build" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$NINJA" "${GTEST_CMAKE_ARGS[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" \
    -DCMAKE_POLICY_VERSION_MINIMUM=3.5 >"$work/configure.log" 2>&1 \
    || { cat "$work/configure.log" >&2; die "GoogleTest configure failed"; }
  "$CMAKE" --build "$work/build" -j "$JOBS" >"$work/build.log" 2>&1 \
    || { tail -n 30 "$work/build.log" >&2; die "GoogleTest build failed"; }
  "$CMAKE" --install "$work/build" >/dev/null
}

# configure_and_build PRESET -DNAME=TOOLS [CMAKE_ARGS...]: the preset's
# build directory configured with the cache's entries and built.  A
# configuration made with other TOOLS (an older entry) is dropped first:
# CMake keeps the compiler it found first.
configure_and_build() {
  local preset=$1 build=$ROOT/build/$1 tools=$2
  shift
  if [ -f "$build/CMakeCache.txt" ] && ! grep -qF -- "${tools#*=}" "$build/CMakeCache.txt"; then
    log "build/$preset was configured with other tools; configuring it afresh"
    rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
  fi
  log "configuring build/$preset"
  mkdir -p "$build"
  "$CMAKE" --preset "$preset" "$@" >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log" >&2; die "configure failed (build/$preset)"; }
  log "building build/$preset"
  "$CMAKE" --build --preset "$preset" -j "$JOBS"
}

# run_ctest PRESET LABEL: the preset's C++ suite under the emulator.
run_ctest() {
  log "ctest ($2)"
  "$CTEST" --preset "$1" -j "$JOBS" --timeout "$CTEST_TIMEOUT"
}

# check_thread_stack WHAT EXE EMULATOR CC...: scripts/lib/stack_probe.c
# built as EXE by the compiler command CC... and run under EMULATOR; fails
# unless a new thread that asks for no size gets the boards' 128 KiB (with
# the guard page and rounding the C library adds).
STACK_PROBE=$ROOT/scripts/lib/stack_probe.c
check_thread_stack() {
  local what=$1 exe=$2 emulator=$3 size
  shift 3
  if [ ! -x "$exe" ] || [ "$STACK_PROBE" -nt "$exe" ]; then
    mkdir -p "$(dirname "$exe")"
    "$@" -O1 -pthread "$STACK_PROBE" -o "$exe" || die "the stack probe does not build ($what)"
  fi
  size=$("$emulator" "$exe") || die "the stack probe failed under the emulator ($what)"
  [ "$size" -le 139264 ] || die "$what: new threads get $size bytes of stack, not 128 KiB"
  log "$what: new threads get $size bytes of stack, the main thread a 1 MiB frame"
}

# cross_python_hints PYTHON STANDIN PREFIX CONFIG: sets PY_HINTS, the CMake
# arguments that make FindPython take the target's Python: PYTHON, its
# installation PREFIX and its configuration script CONFIG (a shell script
# the host runs).  CMake 4.1 and later run the target's interpreter through
# the emulator (policy CMP0190); earlier ones only need STANDIN, a
# host-runnable stand-in, and skip its queries.  The other hints give either
# the target's headers, suffix and configuration script.
cross_python_hints() {
  local python=$1 standin=$2 prefix=$3 config=$4 soabi v
  soabi=$("$config" --extension-suffix | sed -e 's/^\.//' -e 's/\.so$//')
  if ! "$CMAKE" --version | awk 'NR == 1 { split($3, v, "."); exit !(v[1] > 4 || (v[1] == 4 && v[2] >= 1)) }'; then
    python=$standin
  fi
  PY_HINTS=()
  for v in Python Python3; do
    PY_HINTS+=("-D${v}_EXECUTABLE=$python" "-D${v}_ROOT_DIR=$prefix"
               "-D${v}_INCLUDE_DIR=$prefix/include/python3.11"
               "-D${v}_SOABI=$soabi" "-D_${v}_CONFIG=$config")
  done
}

# stage_package BUILD STAGE SUFFIX: lays out an importable package in STAGE:
# python/rowmerge plus every extension module under BUILD/src, named with
# the target's SUFFIX whatever CMake called it.
stage_package() {
  local build=$1 stage=$2 suffix=$3 so name found=0
  rm -rf "$stage"
  mkdir -p "$stage"
  cp -r "$ROOT/python/rowmerge" "$stage/"
  find "$stage" -name '__pycache__' -prune -exec rm -rf {} +
  while IFS= read -r so; do
    name=$(readelf --dyn-syms -W "$so" \
             | awk '$7 != "UND" && $8 ~ /^PyInit_/ && !found { sub(/^PyInit_/, "", $8); print $8; found = 1 }')
    [ -n "$name" ] || continue
    cp -f "$so" "$stage/rowmerge/$name$suffix"
    found=$((found + 1))
  done < <(find "$build/src" -name '*.so' -type f 2>/dev/null)
  [ $found -gt 0 ] || die "the build in $build made no extension module"
}

# build_borrow_peer DIR SUFFIX CC INCLUDE: the borrow-protocol tests need a
# second extension module and cannot run a compiler under emulation, so it
# is cross-built here from the test tree with the compiler command CC and the
# target's Python headers INCLUDE.  Sets PEER.
build_borrow_peer() {
  local dir=$1 suffix=$2 cc=$3 include=$4 src=$TEST_SUPPORT/borrow_peer.c
  mkdir -p "$dir"
  PEER=$dir/_borrow_peer$suffix
  if [ ! -f "$PEER" ] || [ "$src" -nt "$PEER" ]; then
    log "cross-building the borrow peer $(basename "$src")"
    # shellcheck disable=SC2086
    $cc -shared -fPIC -O1 -I "$include" "$src" -o "$PEER.tmp"
    mv -f "$PEER.tmp" "$PEER"
  fi
}

# run_cross_pytest LABEL PYTHON EMULATOR STAGE [TESTS]: the whole suite (or the
# tests under TESTS) on the target
# Python (a wrapper that runs it under EMULATOR); interpreters the tests
# start go through EMULATOR too (tests/support/python/interpreter.py).  PEER as set
# by build_borrow_peer; PYTEST_ARGS adds arguments.  Skips are listed with
# their reasons, and the slowest tests, since the emulator makes the suite's
# time the checks' largest cost.
# Any non-zero status of pytest fails, 5 (no test collected) included.
# The randomized differential tests draw a quarter of the host's examples
# (ROWMERGE_FUZZ_EXAMPLES, 300 there): every example runs the literal model
# too, in Python, which the emulator makes many times slower; the
# host's passes keep the full count.  A test that runs past
# EMULATED_TEST_TIMEOUT seconds ends the run with every thread's stack.
CROSS_FUZZ_EXAMPLES=75
run_cross_pytest() {
  local label=$1 python=$2 emulator=$3 stage=$4 tests=${5:-tests/python}
  log "pytest ($label)"
  # shellcheck disable=SC2086
  (cd "$ROOT" && env PYTHONPATH="$stage" PYTHONDONTWRITEBYTECODE=1 \
      ROWMERGE_INTERPRETER_PREFIX="$emulator" ROWMERGE_TEST_TIMEOUT="$EMULATED_TEST_TIMEOUT" \
      ROWMERGE_FUZZ_EXAMPLES="${ROWMERGE_FUZZ_EXAMPLES:-$CROSS_FUZZ_EXAMPLES}" \
      ${PEER:+ROWMERGE_BORROW_PEER="$PEER"} \
      "$python" -m pytest -q -rs -p no:cacheprovider --durations=10 ${PYTEST_ARGS:-} "$tests")
}
