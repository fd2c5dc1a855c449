#!/usr/bin/env bash
# Installs the Debian packages that building and testing ZelkorDB needs.
# Idempotent: asks apt only for what dpkg-query reports missing.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ clang libclang-rt-dev flex bison ccache
  libcli11-dev pybind11-dev libconcurrentqueue-dev
  libzstd-dev libsnappy-dev zlib1g-dev libutf8proc-dev
  libthrift-dev thrift-compiler libboost-dev
  libgtest-dev libbenchmark-dev
  python3-dev python3-numpy python3-pandas python3-pytest python3-pytest-xdist
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$pkg")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
