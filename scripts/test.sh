#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
# Usage: scripts/test.sh [PRESET]
#   default    the host build (what the README's quick start runs)
#   sanitize   the tool and every test built with AddressSanitizer and UBSan; the
#              end-to-end tests then run the sanitized tool, so a report from it shows
#              up on standard error, which those tests reject
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
bash scripts/deps.sh host
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset"
