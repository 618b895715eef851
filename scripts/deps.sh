#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the release builds need.
# Usage: scripts/deps.sh [host|cross|bench|fuzz|all]   (default: host)
# Only packages that are missing are installed, so a prepared machine pays nothing.
#
# The shipped executables link musl statically: musl-tools for x86_64, and musl-dev of
# the armel and arm64 architectures through dpkg multiarch (Debian's own packages; the
# cross compilers drive them through musl's gcc specs).
set -euo pipefail

host=(cmake ninja-build g++ libgtest-dev libseccomp-dev strace)
cross=(g++-arm-linux-gnueabi g++-aarch64-linux-gnu binutils-arm-linux-gnueabi
       binutils-aarch64-linux-gnu qemu-user musl-tools musl-dev musl-dev:armel musl-dev:arm64)
bench=(sqlite3 gnuplot-nox time)
fuzz=(clang libclang-rt-14-dev python3)
want=("${host[@]}")
case "${1:-host}" in
  host) ;;
  cross) want+=("${cross[@]}") ;;
  bench) want+=("${cross[@]}" "${bench[@]}") ;;
  fuzz) want+=("${fuzz[@]}") ;;
  all) want+=("${cross[@]}" "${bench[@]}" "${fuzz[@]}") ;;
  *) echo "usage: $0 [host|cross|bench|fuzz|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# Foreign architectures for the ARM musl libraries; a no-op when already added.
for p in "${missing[@]}"; do
  case "$p" in *:*) dpkg --add-architecture "${p#*:}" ;; esac
done
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
