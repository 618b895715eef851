#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the release builds need.
# Usage: scripts/deps.sh [host|cross|bench|fuzz|vm|java|all]   (default: host)
# Only packages that are missing are installed, so a prepared machine pays nothing.
#
# The shipped executables link musl statically: musl-tools for x86_64, and musl-dev of
# the armel, arm64 and i386 architectures through dpkg multiarch (Debian's own packages;
# the cross compilers drive them through musl's gcc specs).
set -euo pipefail

host=(cmake ninja-build g++ libgtest-dev libseccomp-dev strace mandoc)
cross=(g++-arm-linux-gnueabi g++-aarch64-linux-gnu g++-i686-linux-gnu binutils-arm-linux-gnueabi
       binutils-aarch64-linux-gnu binutils-i686-linux-gnu qemu-user musl-tools musl-dev
       musl-dev:armel musl-dev:arm64 musl-dev:i386)
bench=(sqlite3 gnuplot-nox time)
fuzz=(clang libclang-rt-14-dev python3)
# scripts/java-example.sh: the caller's Java example and its tests.
java=(openjdk-17-jdk-headless)
# scripts/vm-check.sh: qemu-system-arm has both qemu-system-arm and qemu-system-aarch64;
# qemu-system-x86 has qemu-system-i386 and qemu-system-x86_64 (the x86 VMs).
# The kernels, busybox-static and libseccomp-dev it downloads itself (apt-get download,
# never installed): they need the armhf architecture (the armmp kernel), i386 (the 686
# kernel) and bookworm-backports (the arm64 kernel with 16 KiB pages), which `vm` adds.
# scripts/powercut.sh makes the VM's disk images on the host (mkfs.ext4, mkfs.f2fs) and
# unpacks kernel modules compressed with xz.
vm=(qemu-system-arm qemu-system-x86 cpio e2fsprogs f2fs-tools xz-utils)
want=("${host[@]}")
case "${1:-host}" in
  host) ;;
  cross) want+=("${cross[@]}") ;;
  bench) want+=("${cross[@]}" "${bench[@]}") ;;
  fuzz) want+=("${fuzz[@]}") ;;
  vm) want+=("${cross[@]}" "${vm[@]}") ;;
  java) want+=("${java[@]}") ;;
  all) want+=("${cross[@]}" "${bench[@]}" "${fuzz[@]}" "${vm[@]}" "${java[@]}") ;;
  *) echo "usage: $0 [host|cross|bench|fuzz|vm|java|all]" >&2; exit 2 ;;
esac

# The package sources scripts/vm-check.sh downloads from: Debian's own, the foreign
# architectures of its kernels and tools, and bookworm-backports (pinned below every
# release by Debian, so nothing is taken from it unless asked for by name).
sources_changed=0
if [ "${1:-host}" = vm ] || [ "${1:-host}" = all ]; then
  readonly BACKPORTS=/etc/apt/sources.list.d/task-record-clear-bookworm-backports.sources
  for a in arm64 armel armhf i386; do
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
      [ "$(id -u)" -eq 0 ] || { echo "dpkg architecture $a missing (run as root)" >&2; exit 1; }
      dpkg --add-architecture "$a"
      sources_changed=1
    fi
  done
  if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    [ "$(id -u)" -eq 0 ] || { echo "bookworm-backports missing from apt sources (run as root)" >&2; exit 1; }
    cat >"$BACKPORTS" <<'EOS'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOS
    sources_changed=1
  fi
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  [ "$sources_changed" -eq 0 ] || apt-get update -qq
  exit 0
fi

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
