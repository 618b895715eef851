#!/usr/bin/env bash
# An Android app beside the tool's runs: what a clear does to the app that owns the file.
#
# For each cell (journal mode x rows in task_record x peer) a fresh Android-shaped file
# (bench/make_fixture.cpp --android, auto-vacuum full) gets the app's own table, then the
# app (bench/app_beside.cpp: a writer every 20 ms, a short reader every 10 ms, a long
# reader holding a read transaction 0.5 to 3 s now and then, each a process with
# Android's connection settings, busy timeout 2.5 s) runs for the cell's time while, every
# 0.5 to 1 s, the peer runs beside it:
#   tool     the shipped executable (build/host-release, static, musl);
#   sqlite3  Debian's shell running BEGIN IMMEDIATE; DELETE FROM task_record; COMMIT with
#            .timeout 5000 (no file check: its lock is held for less time than the tool's);
#   none     nothing: what the app's own processes do to each other.
# After each run that emptied the table, another process of the app puts the rows back
# (app_beside refill: transactions of at most 5,000 rows, 20 ms apart, so the app's
# writer is never kept out for longer than one of them). Every refill transaction's
# start and end is logged, and the app's operations that overlapped one are left out of
# the latencies (their count is reported); failures are all counted.
#
# After every run, the rows it left must match what it said: none after `cleared` (or
# the shell's exit 0), all of them after a failure (rolled back); the tool's output must
# be its one line. At the end of every cell: every id the writer saw committed must be in
# the file, and PRAGMA integrity_check must say ok; the peer must have run at least once.
# Otherwise the benchmark fails (exit 1).
#
# Usage: bench/app-beside.sh [--seconds N] [--label NAME]   full: 12 cells, N s each
#                                                            (default 120)
#        bench/app-beside.sh --smoke                          CI: 5 s per cell, 10^3 rows,
#                                                            both journal modes, tool only
#        APP_BESIDE_TOOL=EXE bench/app-beside.sh ...         another build of the tool
# Writes bench/out/app-beside-NAME.tsv (one line per cell) and .md (the table).
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0 seconds=120 label=run
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) smoke=1 seconds=5 label=smoke ;;
    --seconds) seconds=$2; shift ;;
    --label) label=$2; shift ;;
    *) echo "usage: $0 [--smoke] [--seconds N] [--label NAME]" >&2; exit 2 ;;
  esac
  shift
done
if [ $smoke = 1 ]; then
  journals=(rollback wal) sizes=(1000) peers=(tool)
else
  journals=(rollback wal) sizes=(1000 100000) peers=(tool sqlite3 none)
fi

bash scripts/deps.sh bench
cmake --preset host-release >/dev/null
cmake --build --preset host-release -j 2 --target task-record-clear >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default -j 2 --target make_fixture app_beside >/dev/null
tool=${APP_BESIDE_TOOL:-$PWD/build/host-release/task-record-clear}
fixture=$PWD/build/default/make_fixture
app=$PWD/build/default/app_beside

work=$(mktemp -d /var/tmp/trc-app-beside.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p bench/out
tsv=bench/out/app-beside-$label.tsv
printf 'journal\trows\tpeer\tseconds' > "$tsv"
for k in write read long; do
  printf '\t%s_ops\t%s_failed\t%s_failed_per_min\t%s_failed_in_run\t%s_p50_ms\t%s_p99_ms\t%s_max_ms\t%s_beside_refill' \
    $k $k $k $k $k $k $k $k >> "$tsv"
done
printf '\truns\trun_p50_ms\trun_max_ms\toutcomes\trefills\trefill_s\tload_mean\tload_max\tcpu_busy_pct\tcommitted\n' >> "$tsv"

now_ns() { date +%s%N; }
# /proc/stat's first line: busy and total jiffies of all cores.
cpu_jiffies() { awk '/^cpu / { t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t }' /proc/stat; }

failed=0
for journal in "${journals[@]}"; do
  for rows in "${sizes[@]}"; do
    for peer in "${peers[@]}"; do
      cell=$work/$journal-$rows-$peer
      mkdir -p "$cell"
      db=$cell/app.db
      "$fixture" --android $([ $journal = wal ] && echo --wal) "$db" "$rows"
      "$app" init "$db" "$journal"
      : > "$cell/runs.tsv"
      : > "$cell/refill.tsv"
      read -r busy0 total0 < <(cpu_jiffies)
      (while :; do cut -d' ' -f1 /proc/loadavg; sleep 5; done) > "$cell/load.txt" &
      sampler=$!
      "$app" app "$db" "$journal" "$seconds" "$cell" &
      app_pid=$!
      # Runs start while at least half a second of the app's time is left.
      end=$(( $(now_ns) + seconds * 1000000000 - 500000000 ))
      while :; do
        ms=$((500 + RANDOM % 501))
        sleep "$((ms / 1000)).$(printf %03d $((ms % 1000)))"
        [ "$(now_ns)" -lt "$end" ] || break
        case $peer in
          tool)    "$app" peer "$cell/runs.tsv" tool "$tool" "$db" ;;
          sqlite3) "$app" peer "$cell/runs.tsv" sqlite3 sqlite3 -bail "$db" ".timeout 5000" \
                     "BEGIN IMMEDIATE; DELETE FROM task_record; COMMIT;" ;;
          none)    continue ;;
        esac
        found=$("$app" refill "$db" "$journal" "$rows" "$cell/refill.tsv") ||
          { echo "app-beside: refill failed ($journal $rows $peer)" >&2; failed=1; }
        # The run's line against what it left: a clear leaves no row, a failure rolls
        # back and leaves every one; the tool's report is always its one line.
        IFS=$'\t' read -r _ _ _ code line < <(tail -n 1 "$cell/runs.tsv")
        case $peer:$line in
          tool:"TASK_RECORD_CLEAR status=cleared rows_deleted=$rows") want=0 ;;
          tool:"TASK_RECORD_CLEAR status=failed "*) want=$rows ;;
          sqlite3:*) want=$([ "$code" = 0 ] && echo 0 || echo "$rows") ;;
          *) want=none ;;
        esac
        if [ "$found" != "found=$want" ]; then
          echo "app-beside: FAILED: $peer said '$line' (exit $code), then $found of $rows rows ($journal)" >&2
          failed=1
        fi
      done
      app_rc=0
      wait "$app_pid" || app_rc=$?
      kill "$sampler" 2>/dev/null || true
      wait "$sampler" 2>/dev/null || true
      read -r busy1 total1 < <(cpu_jiffies)
      [ "$app_rc" = 0 ] || { echo "app-beside: the app failed ($journal $rows $peer)" >&2; failed=1; }

      verdict=$("$app" check "$db" "$cell/ids.txt") ||
        { echo "app-beside: FAILED check ($journal $rows $peer): $verdict" >&2; failed=1; }
      committed=$(sed -n 's/^committed=\([0-9]*\).*/\1/p' <<<"$verdict")
      n_runs=$(wc -l < "$cell/runs.tsv")
      if [ "$peer" != none ] && [ "$n_runs" -eq 0 ]; then
        echo "app-beside: FAILED: $peer never ran ($journal $rows)" >&2
        failed=1
      fi

      report=$("$app" report "$cell" "$seconds")
      read -r load_mean load_max < <(awk '{ s += $1; if ($1 > m) m = $1 } END { printf "%.2f %.2f\n", s / NR, m }' \
        "$cell/load.txt")
      cpu_busy=$(awk -v b=$((busy1 - busy0)) -v t=$((total1 - total0)) 'BEGIN { printf "%.0f", 100 * b / t }')
      {
        printf '%s\t%s\t%s\t%s' "$journal" "$rows" "$peer" "$seconds"
        awk -F'\t' '$1 == "op" { printf "\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s", $3, $4, $5, $6, $7, $8, $9, $10 }' <<<"$report"
        # Outcome lines, as "COUNT x LINE" joined by "; ", the line without the tool's prefix.
        awk -F'\t' '$1 == "run" { line = $5; sub(/^TASK_RECORD_CLEAR status=/, "", line)
                                  o = o (o == "" ? "" : "; ") $2 " x " line }
                    $1 == "runs" { n = $2; p = $3; m = $4 }
                    $1 == "refill" { rn = $2; rs = $3 }
                    END { printf "\t%d\t%s\t%s\t%s\t%s\t%s", n, (n ? p : "-"), (n ? m : "-"), (n ? o : "-"), rn, rs }' \
          <<<"$report"
        printf '\t%s\t%s\t%s\t%s\n' "$load_mean" "$load_max" "$cpu_busy" "$committed"
      } >> "$tsv"
      echo "app-beside: $journal $rows $peer: $n_runs runs, $verdict, load $load_mean (max $load_max)," \
           "CPU $cpu_busy % busy" >&2
      rm -f "$db" "$db-journal" "$db-wal" "$db-shm"
    done
  done
done

# The table, for docs/benchmarks.md.
md=bench/out/app-beside-$label.md
# Columns of the TSV: 1 journal 2 rows 3 peer 4 seconds; per kind (write 5-12, read
# 13-20, long 21-28): ops failed failed_per_min failed_in_run p50 p99 max beside_refill;
# 29 runs 30 run_p50 31 run_max 32 outcomes 33 refills 34 refill_s 35 load_mean
# 36 load_max 37 cpu_busy_pct 38 committed.
awk -F'\t' 'NR == 1 { next }
  { printf "| %s | %s | %s | %s / %s / %s | %s / %s / %s | %s / %s / %s (%s) | %s / %s / %s (%s) | %s / %s / %s (%s) | %s | %s / %s | %s | %s (%s) | %s |\n",
      ($1 == "wal" ? "WAL" : "rollback"), ($2 == 1000 ? "10^3" : ($2 == 100000 ? "10^5" : $2)), $3,
      $7, $15, $23, $8, $16, $24, $9, $10, $11, $12, $17, $18, $19, $20, $25, $26, $27, $28,
      $29, $30, $31, $32, $35, $36, $37 }' "$tsv" > "$md.rows"
{
  echo "| journal | task rows | beside | app failures / min: write / short read / long read | of them during a run (count) | write p50 / p99 / max ms (beside a refill) | short read p50 / p99 / max ms (beside a refill) | long read p50 / p99 / max ms (beside a refill) | runs | run p50 / max (ms) | outcome lines | load 1 min, mean (max) | CPU busy % |"
  echo "|---|---|---|---|---|---|---|---|---:|---|---|---|---:|"
  cat "$md.rows"
} > "$md"
rm -f "$md.rows"
cat "$md"
[ $failed = 0 ] || { echo "app-beside: FAILED" >&2; exit 1; }
echo "app-beside: $label: every committed row present, integrity ok in every cell" >&2
