#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the release builds need.
# Usage: scripts/deps.sh [host|cross|bench|all]   (default: host)
# Only packages that are missing are installed, so a prepared machine pays nothing.
set -euo pipefail

want=(cmake ninja-build g++ libgtest-dev)
case "${1:-host}" in
  host) ;;
  cross) want+=(g++-arm-linux-gnueabi g++-aarch64-linux-gnu binutils-arm-linux-gnueabi
                binutils-aarch64-linux-gnu qemu-user) ;;
  bench) want+=(sqlite3 gnuplot-nox time) ;;
  fuzz) want+=(clang libclang-rt-14-dev python3) ;;
  all) want+=(g++-arm-linux-gnueabi g++-aarch64-linux-gnu binutils-arm-linux-gnueabi
              binutils-aarch64-linux-gnu qemu-user sqlite3 gnuplot-nox time
              clang libclang-rt-14-dev python3) ;;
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
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
