#!/usr/bin/env bash
# Builds the tool and every test with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole suite. The end-to-end tests then run the sanitized tool, so a report in
# the tool shows up as output on standard error, which those tests reject.
# Usage: scripts/sanitize.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh host
cmake --preset sanitize >/dev/null
cmake --build --preset sanitize
ctest --preset sanitize
