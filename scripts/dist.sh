#!/usr/bin/env bash
# Builds the shipping executables (x86_64, 32-bit ARM, 64-bit ARM, 32-bit x86: static on
# musl, size-optimised, stripped) into dist/ with a SHA256SUMS file, and a MANIFEST naming
# the version and SQLite release each one carries.
# Usage: scripts/dist.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh cross

declare -A name=([host-release]=linux-x86_64 [android-arm]=android-arm [android-arm64]=android-arm64
                 [android-x86]=android-x86)
rm -rf dist && mkdir dist
for preset in host-release android-arm android-arm64 android-x86; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target task-record-clear >/dev/null
  cp "build/$preset/task-record-clear" "dist/task-record-clear-${name[$preset]}"
done
(cd dist && sha256sum task-record-clear-* > SHA256SUMS)
# MANIFEST: which build each executable is, as its own ELF note says (src/version.cpp),
# so the note is checked to be there and agree with the project's version.
version=$(sed -n 's/^project(task_record_clear VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
sqlite=$(sed -n 's/^#define SQLITE_VERSION *"\(.*\)"/\1/p' third_party/sqlite/sqlite3.h)
expected="task-record-clear $version sqlite $sqlite"
for f in dist/task-record-clear-*; do
  build=$(strings -a "$f" | grep -x "task-record-clear [0-9.]* sqlite [0-9.]*" || true)
  if [ "$build" != "$expected" ]; then
    echo "dist: $f carries '${build}', not '$expected'" >&2
    exit 1
  fi
  printf '%s  %s\n' "${f#dist/}" "$build"
done > dist/MANIFEST
cat dist/MANIFEST
ls -l dist
