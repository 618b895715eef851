#!/usr/bin/env bash
# Builds the libFuzzer harness (clang, ASan, UBSan), writes the seed corpus and fuzzes
# whole runs of the tool for a fixed time. Any crash, sanitizer report, leak or timeout
# fails the script; the input that caused it is left in build/fuzz/findings/ and belongs
# in tests/fuzz/regressions/, which the normal test suite replays.
# Usage: scripts/fuzz.sh [SECONDS]   (default 90)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-90}
bash scripts/deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_run >/dev/null

seeds=build/fuzz/seeds corpus=build/fuzz/corpus findings=build/fuzz/findings
rm -rf "$seeds" && mkdir -p "$corpus" "$findings"
python3 scripts/fuzz-seeds.py "$seeds"
log=build/fuzz/fuzz.log
status=0
# -timeout: a single run may legitimately wait out the 5 s busy timeout, never 30 s.
build/fuzz/fuzz_run -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$findings/" \
  "$corpus" "$seeds" tests/fuzz/regressions >"$log" 2>&1 || status=$?
grep -E '^(stat::|Done|#[0-9]+ +DONE)' "$log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$log"
  echo "fuzz: finding after $(grep -c . "$log") log lines; inputs in $findings/:" >&2
  ls -l "$findings" >&2
  exit 1
fi
echo "fuzz: no finding in ${seconds} s"
