#!/usr/bin/env bash
# Benchmark: whole runs of task-record-clear (the shipped musl build, and the same
# sources linked against glibc for comparison) against the usual way (the sqlite3 shell
# running "DELETE FROM task_record") and the floor (reading the file once), on fixture
# databases of each size. Every run gets a fresh copy of the database, written back to
# disk before the run; the copy is not timed. Writes docs/benchmarks.md and docs/benchmarks.png unless --smoke is given.
#
# Usage: bench/run.sh                      full run: 10^3 10^5 10^6 10^7 rows, 5 runs each
#                                          (21 at 10^5 rows and fewer)
#        bench/run.sh --smoke              CI smoke test: 10^4 rows, 3 runs, no docs written
#        RUNS=7 bench/run.sh 1000 100000   chosen sizes
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = --smoke ]; then smoke=1; shift; fi
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then
  if [ $smoke = 1 ]; then sizes=(10000); else sizes=(1000 100000 1000000 10000000); fi
fi
runs=${RUNS:-$([ $smoke = 1 ] && echo 3 || echo 5)}
# Runs of a few milliseconds: scheduling noise is a large share of each, so a full run
# takes the median of more of them.
small_runs=$((runs > 21 ? runs : 21))
runs_for() { if [ $smoke = 0 ] && [ "$1" -le 100000 ]; then echo "$small_runs"; else echo "$runs"; fi; }

bash scripts/deps.sh bench
for preset in host-release host-glibc-release; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target task-record-clear >/dev/null
done
cmake --preset default >/dev/null
cmake --build --preset default --target make_fixture measure >/dev/null
tool=$PWD/build/host-release/task-record-clear
tool_glibc=$PWD/build/host-glibc-release/task-record-clear
fixture=$PWD/build/default/make_fixture
measure=$PWD/build/default/measure

work=${BENCH_DIR:-$(mktemp -d /var/tmp/trc-bench.XXXXXX)}
mkdir -p "$work" bench/out
trap 'rm -rf "$work"' EXIT
results=bench/out/results.tsv
printf 'rows\tcontender\trun\tseconds\tmaxrss_kib\n' > "$results"

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

for n in "${sizes[@]}"; do
  src=$work/src-$n.db
  "$fixture" "$src" "$n"
  printf '%s\tsize\t0\t%s\t0\n' "$n" "$(du -h --apparent-size "$src" | cut -f1)" >> "$results"
  for contender in tool glibc shell floor; do
    n_runs=$(runs_for "$n")
    for ((r = 1; r <= n_runs; r++)); do
      db=$work/run.db
      rm -f "$db" "$db-journal"
      cp "$src" "$db"
      # Write the copy back now: otherwise the first fsync() of whoever runs next pays
      # for flushing the whole copy, which says nothing about that contender.
      sync "$db"
      case $contender in
        tool)  out=$("$measure" "$tool" "$db") ;;
        glibc) out=$("$measure" "$tool_glibc" "$db") ;;
        shell) out=$("$measure" sqlite3 "$db" "DELETE FROM task_record") ;;
        floor) out=$("$measure" sh -c 'exec cat "$1" > /dev/null' sh "$db") ;;
      esac
      read -r secs rss code <<<"$out"
      [ "$code" = 0 ] || { echo "bench: $contender failed on $n rows (exit $code)" >&2; exit 1; }
      if [ "$contender" != floor ]; then
        left=$(sqlite3 "$db" "SELECT count(*) FROM task_record")
        [ "$left" = 0 ] || { echo "bench: $contender left $left rows" >&2; exit 1; }
      fi
      printf '%s\t%s\t%s\t%s\t%s\n' "$n" "$contender" "$r" "$secs" "$rss" >> "$results"
    done
  done
  rm -f "$src"
done

# Medians per size and contender: rows contender median_seconds median_maxrss_kib
summary=bench/out/summary.tsv
for n in "${sizes[@]}"; do
  for c in tool glibc shell floor; do
    t=$(awk -v n="$n" -v c="$c" '$1==n && $2==c {print $4}' "$results" | median)
    m=$(awk -v n="$n" -v c="$c" '$1==n && $2==c {print $5}' "$results" | median)
    printf '%s\t%s\t%s\t%s\n' "$n" "$c" "$t" "$m"
  done
  printf '%s\tsize\t%s\t0\n' "$n" "$(awk -v n="$n" '$1==n && $2=="size" {print $4}' "$results")"
done > "$summary"

get() { awk -v n="$1" -v c="$2" -v f="$3" '$1==n && $2==c {print $f}' "$summary"; }

echo "rows        tool_s   glibc_s   shell_s   floor_s tool/glibc tool/shell tool/floor tool_rss glibc_rss"
for n in "${sizes[@]}"; do
  awk -v n="$n" -v t="$(get "$n" tool 3)" -v g="$(get "$n" glibc 3)" -v s="$(get "$n" shell 3)" \
      -v f="$(get "$n" floor 3)" -v m="$(get "$n" tool 4)" -v mg="$(get "$n" glibc 4)" \
      'BEGIN {printf "%-10s %9.4f %9.4f %9.4f %9.4f %10.3f %10.3f %10.2f %8d %9d\n",
              n, t, g, s, f, t/g, t/s, t/f, m, mg}'
done
[ $smoke = 1 ] && { echo "smoke run: $runs runs per contender at ${sizes[*]} rows, all cleared"; exit 0; }

bash bench/report.sh "$summary" "$runs" "$small_runs"
