#!/usr/bin/env bash
# Benchmark on the shapes of file the tool's callers have: Android-shaped databases
# (bench/make_fixture.cpp --android: auto-vacuum, android_metadata, Room's tables, an
# index in LOCALIZED, FTS4 beside task_record), task-heavy (only task_record grows) and
# mixed (1,000 task rows beside the app's other rows); auto-vacuum none and full;
# rollback journal and WAL.
#
# Peers, each doing the same work on a fresh copy of the same file:
#   tool   the shipped executable (static, musl, host-release);
#   floor  the engine floor (bench/floor.cpp): only the clearing transaction (BEGIN
#          IMMEDIATE, DELETE, PRAGMA quick_check, count, COMMIT) on the same SQLite, built
#          with the same toolchain and flags, the connection set up the same way;
#   shell  Debian's sqlite3 shell (SECURE_DELETE built in) running that transaction, with
#          the same stand-in collation loaded (bench/localized_collation.c);
#   timed  the tool's benchmark-only build (bench/lock_timer.cpp), for how long the run
#          holds the write lock; its wall time is not reported;
#   nocheck (mixed shapes only) the floor without PRAGMA quick_check: the check's cost.
# Every copy is written back with sync before the run, which is not timed; wall time is
# fork to reap, memory the peak resident set and CPU time user plus system from wait4()
# (bench/measure.cpp).
# Writes bench/out/results.tsv and summary.tsv, then docs/benchmarks.md and .png
# unless --smoke is given.
#
# Usage: bench/run.sh                full run: task-heavy 10^3 to 10^6 rows, mixed 10^4 to
#                                    10^6 other rows; BENCH_LARGE=1 adds 10^7 task rows
#        bench/run.sh --smoke        CI smoke: 10^4 task rows and 10^4 other rows, 3 runs
#        BENCH_EXTRA=FILE bench/run.sh  also summarise FILE's rows (an earlier results.tsv,
#                                    such as a run with BENCH_LARGE=1)
#        RUNS=7 bench/run.sh         more runs per shape (default 5; 15 for files < 10 MB,
#                                    at most 3 for files over 500 MB)
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = --smoke ]; then smoke=1; shift; fi
if [ $smoke = 1 ]; then
  shapes=("task 10000 0" "mixed 1000 10000")
else
  shapes=("task 1000 0" "task 10000 0" "task 100000 0" "task 1000000 0")
  [ "${BENCH_LARGE:-0}" = 1 ] && shapes+=("task 10000000 0")
  shapes+=("mixed 1000 10000" "mixed 1000 100000" "mixed 1000 1000000")
fi
runs=${RUNS:-$([ $smoke = 1 ] && echo 3 || echo 5)}
small_runs=$([ $smoke = 1 ] && echo "$runs" || echo $((runs > 15 ? runs : 15)))

bash scripts/deps.sh bench
# The floor and the timed build in the shipped tool's own build tree: the same
# configuration, and SQLite compiled once.
cmake --preset host-release -DTRC_BENCH_BUILD=ON >/dev/null
cmake --build --preset host-release --target task-record-clear engine-floor task-record-clear-timed >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target make_fixture measure >/dev/null
mkdir -p build/bench bench/out
gcc -shared -fPIC -O2 -Wall -Wextra -Werror -I third_party/sqlite \
    bench/localized_collation.c -o build/bench/localized_collation.so
tool=$PWD/build/host-release/task-record-clear
floor=$PWD/build/host-release/engine-floor
timed=$PWD/build/host-release/task-record-clear-timed
collation=$PWD/build/bench/localized_collation.so
fixture=$PWD/build/default/make_fixture
measure=$PWD/build/default/measure
clear_sql="BEGIN IMMEDIATE; DELETE FROM task_record; PRAGMA quick_check;
SELECT count(*) FROM task_record; COMMIT;"

work=${BENCH_DIR:-$(mktemp -d /var/tmp/trc-bench.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
results=bench/out/results.tsv
printf 'kind\ttask\tother\tav\tjournal\tbytes\tcontender\trun\tseconds\tmaxrss_kib\tlock_commit\tlock_end\tcpu_seconds\n' > "$results"

for shape in "${shapes[@]}"; do
  read -r kind task other <<<"$shape"
  for av in none full; do
    for journal in delete wal; do
      src=$work/src.db
      rm -f "$src"
      "$fixture" --android --auto-vacuum=$av $([ $journal = wal ] && echo --wal) \
        --other="$other" "$src" "$task"
      bytes=$(stat -c %s "$src")
      contenders=(tool floor shell timed)
      [ "$kind" = mixed ] && contenders+=(nocheck)
      n_runs=$([ "$bytes" -lt 10000000 ] && echo "$small_runs" || echo "$runs")
      # 10^7 rows: seconds a run, and a 700 MB copy before each.
      [ "$bytes" -gt 500000000 ] && n_runs=$((runs < 3 ? runs : 3))
      for ((r = 1; r <= n_runs; r++)); do
        # Interleaved, so that a slow moment of the machine does not fall on one peer.
        for c in "${contenders[@]}"; do
          db=$work/run.db lock=$work/lock.log
          rm -f "$db" "$db-journal" "$db-wal" "$db-shm" "$lock"
          cp "$src" "$db"
          # Written back now: otherwise the first fsync() of whoever runs next pays for
          # flushing the whole copy, which says nothing about that peer.
          sync "$db"
          case $c in
            tool)    out=$("$measure" "$tool" "$db") ;;
            floor)   out=$(TRC_LOCK_LOG=$lock "$measure" "$floor" "$db") ;;
            nocheck) out=$(TRC_LOCK_LOG=$lock "$measure" "$floor" "$db" --no-check) ;;
            shell)   out=$("$measure" sqlite3 -bail "$db" \
                             ".load $collation sqlite3_localizedcollation_init" "$clear_sql") ;;
            timed)   out=$(TRC_LOCK_LOG=$lock "$measure" "$timed" "$db") ;;
          esac
          read -r secs rss code cpu <<<"$out"
          [ "$code" = 0 ] || { echo "bench: $c failed on $shape $av $journal (exit $code)" >&2; exit 1; }
          left=$(sqlite3 "$db" "SELECT count(*) FROM task_record")
          [ "$left" = 0 ] || { echo "bench: $c left $left rows" >&2; exit 1; }
          lc=- le=-
          [ -s "$lock" ] && read -r lc le _ < "$lock"
          printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$task" "$other" \
            "$av" "$journal" "$bytes" "$c" "$r" "$secs" "$rss" "$lc" "$le" "$cpu" >> "$results"
        done
      done
      echo "bench: $kind $task+$other $av $journal ($bytes bytes): $n_runs runs" >&2
    done
  done
done

if [ -n "${BENCH_EXTRA:-}" ]; then
  awk -F'\t' -v OFS='\t' 'NR > 1 { if (NF < 13) $13 = "-"; print }' "$BENCH_EXTRA" >> "$results"
fi

# Per shape and peer: median seconds, highest peak memory, median lock and CPU times.
summary=bench/out/summary.tsv
awk -F'\t' 'NR > 1 {
    k = $1 "\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6 "\t" $7
    if (!(k in n)) order[++nk] = k
    n[k]++; t[k, n[k]] = $9; l[k, n[k]] = $11; e[k, n[k]] = $12; u[k, n[k]] = $13
    if ($10 > m[k]) m[k] = $10
  }
  function median(a, k, c,    i, j, v, x) {
    for (i = 1; i <= c; i++) v[i] = a[k, i]
    for (i = 2; i <= c; i++) { x = v[i]; for (j = i - 1; j > 0 && v[j] + 0 > x + 0; j--) v[j + 1] = v[j]; v[j + 1] = x }
    if (v[1] == "-") return "-"
    return (c % 2) ? v[(c + 1) / 2] : (v[c / 2] + v[c / 2 + 1]) / 2
  }
  BEGIN { OFS = "\t"; print "kind", "task", "other", "av", "journal", "bytes", "contender", "runs",
                            "median_s", "max_rss_kib", "median_lock_commit_s", "median_lock_end_s",
                            "median_cpu_s" }
  END { for (i = 1; i <= nk; i++) { k = order[i]
          print k, n[k], median(t, k, n[k]), m[k], median(l, k, n[k]), median(e, k, n[k]),
                median(u, k, n[k]) } }' \
  "$results" > "$summary"

# One line per shape: the tool against its peers, and how long it holds the write lock.
awk -F'\t' 'NR > 1 { k = $1 " " $2 "+" $3 " " $4 " " $5; if (!(k in seen)) { seen[k] = 1; o[++n] = k; b[k] = $6 }
                     s[k, $7] = $9; r[k, $7] = $10; lc[k, $7] = $11; le[k, $7] = $12 }
  END { printf "%-28s %9s %9s %9s %9s %8s %8s %8s %9s\n", "shape", "MB", "tool_s", "floor_s", "shell_s",
               "t/floor", "t/shell", "rss_MiB", "lock_s"
        for (i = 1; i <= n; i++) { k = o[i]
          printf "%-28s %9.1f %9.4f %9.4f %9.4f %8.3f %8.3f %8.2f %9.4f\n", k, b[k] / 1e6, s[k, "tool"],
                 s[k, "floor"], s[k, "shell"], s[k, "tool"] / s[k, "floor"], s[k, "tool"] / s[k, "shell"],
                 r[k, "tool"] / 1024, le[k, "timed"] } }' "$summary"
[ $smoke = 1 ] && { echo "smoke run: $runs runs per peer and shape, all cleared"; exit 0; }

bash bench/report.sh "$summary" "$runs" "$small_runs"
