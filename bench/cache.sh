#!/usr/bin/env bash
# Does the page cache's size change what the clear costs? With secure delete every page
# the DELETE frees is rewritten; when the dirty pages outgrow the cache SQLite spills
# them, and in rollback-journal mode each spill first syncs the journal. With auto-vacuum
# full the freed pages at the end of the file are truncated away at COMMIT, so pages that
# stay in the cache are never written at all. Runs the tool's timed build
# (bench/lock_timer.cpp) with PRAGMA cache_size set just before BEGIN, on the Android
# fixture with 10^6 task rows, and counts the syncs of one extra run under strace.
# Writes bench/out/cache.tsv and bench/out/cache.md (included by bench/report.sh).
# Usage: bench/cache.sh [ROWS]    (default 1000000; RUNS=5)
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-1000000}
runs=${RUNS:-5}
sizes=(-500 -1000 -2000 -3000 -4000 -8000)
timed=$PWD/build/host-release/task-record-clear-timed
fixture=$PWD/build/default/make_fixture
measure=$PWD/build/default/measure
[ -x "$timed" ] && [ -x "$fixture" ] && [ -x "$measure" ] || { echo "run bench/run.sh first" >&2; exit 1; }
work=$(mktemp -d /var/tmp/trc-cache.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p bench/out
tsv=bench/out/cache.tsv
printf 'av\tjournal\tcache_size\tmedian_s\tmax_rss_kib\tmedian_lock_end_s\tsyncs\n' > "$tsv"
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
for variant in "full delete" "full wal" "none delete"; do
  read -r av journal <<<"$variant"
  src=$work/src.db
  rm -f "$src"
  "$fixture" --android --auto-vacuum=$av $([ $journal = wal ] && echo --wal) "$src" "$rows"
  : > "$work/runs"
  for ((r = 1; r <= runs; r++)); do
    for c in "${sizes[@]}"; do
      db=$work/run.db lock=$work/lock.log
      rm -f "$db" "$db-journal" "$db-wal" "$db-shm" "$lock"
      cp "$src" "$db"; sync "$db"
      read -r secs rss code _ < <(TRC_CACHE_SIZE=$c TRC_LOCK_LOG=$lock "$measure" "$timed" "$db")
      [ "$code" = 0 ] || { echo "cache: run failed (cache_size $c)" >&2; exit 1; }
      read -r _ le _ < "$lock"
      echo "$c $secs $rss $le" >> "$work/runs"
    done
  done
  for c in "${sizes[@]}"; do
    db=$work/run.db
    rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
    cp "$src" "$db"; sync "$db"
    syncs=$(TRC_CACHE_SIZE=$c strace -f -c -e trace=fsync,fdatasync "$timed" "$db" 2>&1 >/dev/null |
            awk '$NF == "fsync" || $NF == "fdatasync" {n += $4} END {print n + 0}')
    t=$(awk -v c="$c" '$1 == c {print $2}' "$work/runs" | median)
    m=$(awk -v c="$c" '$1 == c && $3 > m {m = $3} END {print m}' "$work/runs")
    l=$(awk -v c="$c" '$1 == c {print $4}' "$work/runs" | median)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$av" "$journal" "$c" "$t" "$m" "$l" "$syncs" >> "$tsv"
  done
  echo "cache: $av $journal done" >&2
done
{
  echo "## Page cache size and the commit"
  echo
  echo "\`bench/cache.sh\`: the tool's timed build with \`PRAGMA cache_size\` set before \`BEGIN\`,"
  echo "$rows task rows in the Android-shaped file, median of $runs runs; syncs counted in one more run under"
  echo "\`strace\`. SQLite's default is -2000 (2,048,000 bytes of pages), what the tool runs with."
  echo
  echo "| auto-vacuum | journal | cache_size | wall (s) | peak RSS (MiB) | lock held (s) | fsync + fdatasync |"
  echo "|---|---|---:|---:|---:|---:|---:|"
  awk -F'\t' 'NR > 1 {printf "| %s | %s | %s | %.4f | %.2f | %.4f | %d |\n", $1, ($2 == "wal" ? "WAL" : "rollback"), $3, $4, $5 / 1024, $6, $7}' "$tsv"
} > bench/out/cache.md
cat bench/out/cache.md
