# Debian packages for the host and for the ARM targets (sourced by
# common.sh).
#
# A private apt set-up per target architecture under $CACHE/apt-ARCH: its
# own sources, lists and (empty) dpkg status, so .debs can be resolved and
# downloaded for the target without `dpkg --add-architecture` and without
# touching the host's package database.  Nothing is installed from it; the
# .debs, kept in $CACHE/debs-ARCH, are unpacked with `dpkg-deb -x`.  Every
# checkout shares both, so they are used under a lock.

# target_arch ARCH: makes Debian's ARCH (armhf or arm64) the target of the
# functions below.  Sets DEB_ARCH, TRIPLET (the cross compiler's prefix),
# WHEEL_ARCH (the wheel's platform), QEMU_NAME (the qemu-user binary and
# the emulator wrapper's name), QEMU_CPU_DEFAULT (the oldest core the boards
# we ship to have, so that newer instructions trap), APT_ROOT and
# TARGET_DEBS.
target_arch() {
  case $1 in
    armhf) TRIPLET=arm-linux-gnueabihf WHEEL_ARCH=armv7l QEMU_NAME=qemu-arm QEMU_CPU_DEFAULT=cortex-a7 ;;
    # Cortex-A53 (ARMv8.0-A) is the Raspberry Pi 3's core and the oldest
    # 64-bit one still common on boards.
    arm64) TRIPLET=aarch64-linux-gnu WHEEL_ARCH=aarch64 QEMU_NAME=qemu-aarch64 QEMU_CPU_DEFAULT=cortex-a53 ;;
    *) die "unknown target architecture '$1' (armhf, arm64)" ;;
  esac
  DEB_ARCH=$1
  APT_ROOT=$CACHE/apt-$1
  TARGET_DEBS=$CACHE/debs-$1
  TARGET_APT_OPTS=(
    -o "Dir::Etc::SourceList=$APT_ROOT/sources.list"
    -o "Dir::Etc::SourceParts=$APT_ROOT/empty"
    -o "Dir::Etc::Preferences=$APT_ROOT/empty/preferences"
    -o "Dir::Etc::PreferencesParts=$APT_ROOT/empty"
    -o "Dir::State=$APT_ROOT/state"
    -o "Dir::State::Lists=$APT_ROOT/state/lists"
    -o "Dir::State::Status=$APT_ROOT/state/status"
    -o "Dir::Cache=$APT_ROOT/cache"
    -o "APT::Architecture=$1"
    -o "APT::Architectures::=$1"
    -o "APT::Install-Recommends=false"
    -o "APT::Sandbox::User=root"
    -o "Debug::NoLocking=1"
    -o "Acquire::Languages=none"
  )
}

# apt-get update of the host's lists, tolerating a partly failed update (a
# mirror caught mid-sync) as long as some lists exist afterwards.
host_apt_update() {
  if [ -n "${HOST_APT_UPDATED:-}" ]; then return 0; fi
  log "apt-get update (host)"
  if ! apt-get update -qq; then
    if ls /var/lib/apt/lists/*_Packages* >/dev/null 2>&1; then
      log "warning: apt-get update failed in part; going on with the lists it left"
    else
      die "apt-get update failed and no package lists exist"
    fi
  fi
  HOST_APT_UPDATED=1
}

# Installs host packages that provide the given commands: pairs of
# "command:package".
ensure_host_commands() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
  done
  [ ${#missing[@]} -eq 0 ] || apt_install "${missing[@]}"
}

# apt_install PACKAGE...: installs host packages, as root (or says what to
# run); another apt run on the machine is waited for.
apt_install() {
  [ "$(id -u)" = 0 ] || die "missing host packages: run 'apt-get install $*' as root"
  host_apt_update
  log "installing host packages: $*"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$@" >/dev/null
}

# The first URI of the host's apt sources whose path ends in /$1 (empty when
# there is none).
host_source_uri() {
  { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list \
      2>/dev/null || true; } \
    | { grep -oE "https?://[^ ]+/$1/?( |\$)" || true; } | head -n1 | tr -d ' '
}

# The Debian mirror and release the host uses, so the target packages match
# the host's archive snapshot.
debian_sources() {
  local codename mirror security keyring
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
  mirror=${ROWMERGE_DEBIAN_MIRROR:-$(host_source_uri debian)}
  mirror=${mirror:-http://deb.debian.org/debian}
  security=${ROWMERGE_DEBIAN_SECURITY_MIRROR:-$(host_source_uri debian-security)}
  security=${security:-http://deb.debian.org/debian-security}
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  local opts="arch=$DEB_ARCH"
  [ -f "$keyring" ] && opts="$opts signed-by=$keyring"
  printf 'deb [%s] %s %s main\n' "$opts" "$mirror" "$codename"
  printf 'deb [%s] %s %s-updates main\n' "$opts" "$mirror" "$codename"
  printf 'deb [%s] %s %s-security main\n' "$opts" "$security" "$codename"
}

target_apt() { apt-get "${TARGET_APT_OPTS[@]}" "$@"; }

# Fetches the target's package lists once per run of a script.
target_apt_update() {
  local updated=" ${TARGET_APT_UPDATED:-} "
  if [ "${updated/ $DEB_ARCH /}" != "$updated" ]; then return 0; fi
  mkdir -p "$APT_ROOT/state/lists/partial" "$APT_ROOT/cache/archives/partial" "$APT_ROOT/empty"
  (
    flock 9
    : >"$APT_ROOT/state/status"
    debian_sources >"$APT_ROOT/sources.list"
    log "apt-get update ($DEB_ARCH lists, private to $APT_ROOT)"
    if ! target_apt update -qq; then
      if ls "$APT_ROOT"/state/lists/*_main_binary-"$DEB_ARCH"_Packages* >/dev/null 2>&1; then
        log "warning: $DEB_ARCH apt-get update failed in part; going on with the lists it left"
      else
        die "$DEB_ARCH apt-get update failed and no $DEB_ARCH package lists exist"
      fi
    fi
  ) 9>"$APT_ROOT.lock" || exit 1
  TARGET_APT_UPDATED="${TARGET_APT_UPDATED:-} $DEB_ARCH"
}

# Prints "name version arch" for every package apt would install, starting
# from an empty system, for the given root packages.
target_resolve() {
  target_apt -s install "$@" | awk '/^Inst /{ gsub(/[()\[\]]/, ""); print $2, $3, $NF }'
}

# Downloads name=version .debs into $TARGET_DEBS, skipping those already
# there.  Reads "name version arch" lines on standard input.
target_download() {
  local name version arch want=()
  mkdir -p "$TARGET_DEBS"
  while read -r name version arch; do
    [ -f "$(deb_path "$name" "$version" "$arch")" ] || want+=("$name=$version")
  done
  [ ${#want[@]} -eq 0 ] && return 0
  log "downloading ${#want[@]} .debs"
  (flock 9 && cd "$TARGET_DEBS" && target_apt download -qq "${want[@]}") 9>"$APT_ROOT.lock"
}

# deb_path NAME VERSION ARCH: where target_download puts that .deb.
deb_path() {
  local name=$1 version=$2 arch=$3
  printf '%s/%s_%s_%s.deb' "$TARGET_DEBS" "$name" "${version//:/%3a}" "$arch"
}

# ---------------------------------------------------------------------------
# The target's sysroot, an entry of the cache per architecture (shared-cache.sh
# sourced first): Debian's Python 3.11, NumPy 1.24, pytest and their
# libraries, unpacked from .debs in sysroot/ (no maintainer scripts run,
# hence the fix-ups below), and in bin/ the emulator entry (qemu-arm or
# qemu-aarch64, CMake's CMAKE_CROSSCOMPILING_EMULATOR too) and the target's
# python3.

# What the target's Python needs; apt adds the dependency closure.
# (matplotlib and pandas: the demo's plot and the data-frame helpers are part
# of the suite.)
SYSROOT_ROOTS=(python3 python3-numpy python3-pytest python3-hypothesis python3-matplotlib
               python3-pandas libpython3-dev libstdc++6 libgcc-s1)

# write_target_wrappers TREE [AS]: TREE/bin/$QEMU_NAME and TREE/bin/python3
# for the sysroot TREE/sysroot, with the tree named as AS (where it will be
# moved to; default TREE).
write_target_wrappers() {
  local bin=$1/bin tree=${2:-$1} qemu
  qemu=$(command -v "$QEMU_NAME-static")
  mkdir -p "$bin"
  cat >"$bin/$QEMU_NAME" <<WRAPPER
#!/bin/sh
# Runs a $DEB_ARCH executable on a $QEMU_CPU_DEFAULT unless QEMU_CPU says otherwise,
# with the target's shared libraries from the sysroot beside this directory.
: "\${QEMU_CPU:=$QEMU_CPU_DEFAULT}"
export QEMU_CPU
exec "$qemu" -L "$tree/sysroot" "\$@"
WRAPPER
  cat >"$bin/python3" <<WRAPPER
#!/bin/sh
# Debian's $DEB_ARCH Python from the sysroot, under the emulator.
unset PYTHONHOME
PYTHONNOUSERSITE=1
export PYTHONNOUSERSITE
exec "$tree/bin/$QEMU_NAME" "$tree/sysroot/usr/bin/python3.11" "\$@"
WRAPPER
  chmod +x "$bin/$QEMU_NAME" "$bin/python3"
}

_build_target_sysroot() {
  local stage=$1 final=$2 work=$3 sysroot=$1/sysroot name version arch so
  target_apt_update
  log "resolving the $DEB_ARCH sysroot's packages"
  # Packaging tools and C headers are of no use here: the cross compiler
  # brings its own C library headers.
  target_resolve "${SYSROOT_ROOTS[@]}" \
    | grep -vE '^(dpkg|tar|libc6-dev|linux-libc-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto|zlib1g-dev|libexpat1-dev|libpython3.11-testsuite) ' \
    >"$work/sysroot.list"
  [ -s "$work/sysroot.list" ] || die "apt resolved no $DEB_ARCH packages (are the $DEB_ARCH lists there?)"
  target_download <"$work/sysroot.list"

  log "unpacking $(wc -l <"$work/sysroot.list") .debs"
  mkdir -p "$sysroot"
  while read -r name version arch; do
    dpkg-deb -x "$(deb_path "$name" "$version" "$arch")" "$sysroot"
  done <"$work/sysroot.list"

  # BLAS and LAPACK are chosen through update-alternatives in postinst.
  for so in blas/libblas.so.3 lapack/liblapack.so.3; do
    [ -e "$sysroot/usr/lib/$TRIPLET/$so" ] && ln -sfn "$so" "$sysroot/usr/lib/$TRIPLET/$(basename "$so")"
  done
  # Debian's pyconfig.h only dispatches to the multiarch one; put the real
  # one in its place so the Python include directory alone suffices.
  if [ -f "$sysroot/usr/include/$TRIPLET/python3.11/pyconfig.h" ]; then
    cp -f "$sysroot/usr/include/$TRIPLET/python3.11/pyconfig.h" "$sysroot/usr/include/python3.11/pyconfig.h"
  fi
  # The dynamic loader must be found under /lib (ld-linux-armhf.so.3,
  # ld-linux-aarch64.so.1).
  [ -e "$sysroot/lib" ] || ln -s usr/lib "$sysroot/lib"

  # Until the checks below are done, the wrappers run the tree where it is.
  write_target_wrappers "$stage"
  # Bytecode depends on the Python version alone, so the host's 3.11 writes
  # it (twenty times faster than the emulated one), naming the sources where
  # the entry will be; the packages' own test folders are never imported.
  local compiler=("$stage/bin/python3")
  if "$VPY" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))'; then
    compiler=("$VPY")
  fi
  log "byte-compiling the target's Python (postinst would have)"
  "${compiler[@]}" -m compileall -q -j0 -x '/tests/' -s "$sysroot" -p "$final/sysroot" \
    "$sysroot/usr/lib/python3.11" "$sysroot/usr/lib/python3/dist-packages" >/dev/null \
    || log "warning: compileall reported errors (only slower imports follow)"
  "$stage/bin/python3" -c 'import numpy, pytest, hypothesis, matplotlib, pandas, platform, sys; print(platform.machine(), "python", sys.version.split()[0], "numpy", numpy.__version__, "pytest", pytest.__version__)' >&2 \
    || die "the $DEB_ARCH Python cannot import numpy, pytest, hypothesis, matplotlib and pandas"
  write_target_wrappers "$stage" "$final"
}

# setup_target_sysroot ARCH: makes ARCH the target (target_arch) and sets
# SYSROOT (the target's root) and TARGET_BIN (the emulator entry $QEMU_NAME
# and python3).
setup_target_sysroot() {
  target_arch "$1"
  ensure_host_commands "$QEMU_NAME-static:qemu-user-static" dpkg-deb:dpkg flock:util-linux
  ensure_venv
  cache_ensure "$DEB_ARCH-sysroot" "sysroot-6 ${SYSROOT_ROOTS[*]} qemu=$(command -v "$QEMU_NAME-static")" \
    _build_target_sysroot
  SYSROOT=$CACHE_ENTRY/sysroot
  TARGET_BIN=$CACHE_ENTRY/bin
}

# The musl checks and GoogleTest's source come through the armhf lists
# unless a script chooses another target.
target_arch armhf
