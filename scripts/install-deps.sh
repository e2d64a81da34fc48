#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need.
# Idempotent: does nothing (and prints nothing) when all are present.
set -euo pipefail

packages=(
  cmake g++ make ninja-build pkg-config git
  clang-format
  libace-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsnmp-dev snmptrapd
  libsqlite3-dev sqlite3
  libsodium-dev
  libpcre2-dev
  zlib1g-dev
  e2fsprogs mount
  libsystemd-dev
  flex bison
  default-jdk-headless openjdk-17-jdk-headless
  valgrind
  procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
