#!/usr/bin/env bash
# Builds the shipping executables (x86_64, 32-bit ARM, 64-bit ARM, 32-bit x86: static on
# musl, size-optimised, stripped) into dist/ with a SHA256SUMS file.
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
ls -l dist
