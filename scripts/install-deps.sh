#!/usr/bin/env bash
# Installs the Debian packages lumrake needs to build, test and run.
# Idempotent: installs only what is missing, after one apt-get update.
# "install-deps.sh fuzz" installs only the compiler the fuzz targets need
# (make fuzz); the ordinary build and tests never need it.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make git ccache
  libzmq3-dev libboost-dev nlohmann-json3-dev libfmt-dev
  bitshuffle liblz4-dev libhdf5-dev
  libgtest-dev libgmock-dev
  libpng-dev libtiff-dev
  python3 python3-pytest python3-zmq python3-numpy python3-h5py python3-silx python3-prometheus-client hdf5-tools
  python3-tifffile python3-pil
  chromium python3-websocket
  tzdata
  dpkg-dev file
  clang-format
)
if [ "${1:-}" = fuzz ]; then
  # clang 16: the first of Debian's clangs that compiles the code base with
  # GCC's standard library; libFuzzer and the sanitizer runtimes come with
  # libclang-rt.
  packages=(clang-16 libclang-rt-16-dev)
fi

# One dpkg-query for all of them: a build with everything present spends
# a few milliseconds here, not one process per package.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$NF == "installed" && $(NF-1) == "ok" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Wait for another apt run (a parallel build) instead of failing at once.
lock=(-o DPkg::Lock::Timeout=600)
$SUDO apt-get "${lock[@]}" update -qq
$SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
