#!/usr/bin/env bash
# What one run costs an app's writer: the write lock's hold, the app's longest write during
# the run, the app's failed writes and the run's wall time, for the tool before and after a
# change, side by side on the same files in one run.
#
# Cells: other data (MB) x task rows x journal (wal, rollback) x auto-vacuum (none, full) x
# the app's writer (a commit every 20 ms, every 1000 ms, or none). Each file is the
# Android shape (bench/make_fixture.cpp --android, 1,000 rows of event) grown by
# bench/hold_beside.cpp to the size of other data; each run gets a fresh copy, synced,
# and the two builds alternate on it. "wal1g" cells add a WAL of about 1 GB the app left
# (hold_beside leave-wal) to a 50 MB WAL file.
#
# The builds are the tool's timed build (bench/lock_timer.cpp, the same for both): "after"
# from this tree, "before" from git revision $HOLD_BEFORE (default: the commit before the
# check moved ahead of the write lock), extracted with git archive into build/hold-before.
#
# Usage: bench/hold.sh [--smoke]      default: the cells of $HOLD_CELLS (below)
#        HOLD_SIZES="50 200 500 1000" HOLD_ROWS="1000 100000" HOLD_JOURNALS="wal rollback"
#        HOLD_VACUUM="full none" HOLD_INTERVALS="20 1000 0" HOLD_WAL1G=1 bench/hold.sh
#                                     the whole matrix (hours on 2 shared cores)
#        HOLD_READERS=N               N app readers beside the writer, every 10 ms
#        HOLD_COMMIT_MS=N             the writer holds its transaction N ms before COMMIT
#        HOLD_WAL_ROWS=N              N task rows the app left in the WAL before each run
#                                     (WAL cells): counted in the -wal right after the run
#        HOLD_REPEAT=N                runs per cell and build (default 1)
#        HOLD_LEAD_MS=N               the run starts N ms after the writer's first commit
#                                     (default 300), so that a writer slower than the run
#                                     can be made to commit during it
#        --smoke                      CI: 5 MB, 1,000 rows, WAL, a writer every 20 ms,
#                                     this tree's build only; seconds
# Writes bench/out/hold-LABEL.tsv (one line per run) and, unless --smoke, the table
# bench/out/hold-LABEL.md and the plot docs/hold-LABEL.png (LABEL: $HOLD_LABEL, "run"). Check free space first: a 1 GB cell
# needs about 3 GB under /var/tmp.
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [ "${1:-}" = --smoke ]; then smoke=1; shift; fi
if [ $smoke = 1 ]; then
  sizes=(5) rows=(1000) journals=(wal) vacuums=(full) intervals=(20) wal1g=0 builds=(after)
  label=smoke
else
  read -r -a sizes <<<"${HOLD_SIZES:-50 200 500 1000}"
  read -r -a rows <<<"${HOLD_ROWS:-1000}"
  read -r -a journals <<<"${HOLD_JOURNALS:-wal rollback}"
  read -r -a vacuums <<<"${HOLD_VACUUM:-full}"
  read -r -a intervals <<<"${HOLD_INTERVALS:-20 1000 0}"
  wal1g=${HOLD_WAL1G:-1}
  builds=(before after)
  label=${HOLD_LABEL:-run}
fi
before_rev=${HOLD_BEFORE:-d833dd5}
readers=${HOLD_READERS:-0} commit_ms=${HOLD_COMMIT_MS:-0} wal_rows=${HOLD_WAL_ROWS:-0}
repeat=${HOLD_REPEAT:-1}

bash scripts/deps.sh bench
cmake --preset host-release -DTRC_BENCH_BUILD=ON >/dev/null
cmake --build --preset host-release --target task-record-clear-timed >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target make_fixture hold_beside >/dev/null
after=$PWD/build/host-release/task-record-clear-timed
if [ $smoke = 0 ]; then
  # The earlier tool with this tree's lock timer, so that both log the hold the same way.
  src=$PWD/build/hold-before/src
  rm -rf "$src" && mkdir -p "$src"
  git archive "$before_rev" | tar -x -C "$src"
  cp bench/lock_timer.cpp "$src/bench/lock_timer.cpp"
  grep -q 'wrap=sqlite3_close' "$src/CMakeLists.txt" ||
    sed -i 's/--wrap=sqlite3_wal_checkpoint_v2)/--wrap=sqlite3_wal_checkpoint_v2,--wrap=sqlite3_close)/' \
      "$src/CMakeLists.txt"
  (cd "$src" && cmake --preset host-release -DTRC_BENCH_BUILD=ON >/dev/null &&
     cmake --build --preset host-release --target task-record-clear-timed >/dev/null)
  before=$src/build/host-release/task-record-clear-timed
fi
fixture=$PWD/build/default/make_fixture
beside=$PWD/build/default/hold_beside

work=$(mktemp -d /var/tmp/trc-hold.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p bench/out
tsv=bench/out/hold-$label.tsv
printf 'journal\tvacuum\tother_mb\trows\twal_left_mb\tinterval_ms\tbuild\twall_ms\thold_ms\tapp_longest_ms\tapp_writes\tapp_failed\toutcome\treaders_longest_ms\treads_failed\twal_task_rows\n' > "$tsv"

# One run of build on a fresh copy of base; appends its line to the table.
run_cell() {
  local base=$1 journal=$2 vacuum=$3 mb=$4 nrows=$5 walmb=$6 interval=$7 build=$8
  local db=$work/run.db tool
  tool=$([ "$build" = before ] && echo "$before" || echo "$after")
  rm -f "$db" "$db-wal" "$db-shm" "$db-journal"
  cp "$base" "$db"
  [ "$walmb" -gt 0 ] && "$beside" leave-wal "$db" "$walmb"
  sync
  local line
  local extra=0
  [ "$journal" = wal ] && extra=$wal_rows
  line=$("$beside" run "$db" "$journal" "$interval" "$tool" "$readers" "$commit_ms" "$extra")
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$journal" "$vacuum" "$mb" "$nrows" "$walmb" \
    "$interval" "$build" "$line" | tee -a "$tsv"
  case $line in
    *"status=cleared rows_deleted=$((nrows + extra))"$'\t'*) ;;
    *) echo "unexpected outcome: $line" >&2; exit 1 ;;
  esac
}

for journal in "${journals[@]}"; do
  for vacuum in "${vacuums[@]}"; do
    for nrows in "${rows[@]}"; do
      for mb in "${sizes[@]}"; do
        base=$work/base.db
        rm -f "$base" "$base-wal" "$base-shm" "$base-journal"
        "$fixture" --android --other=1000 --auto-vacuum="$vacuum" \
          $([ "$journal" = wal ] && echo --wal) "$base" "$nrows" >/dev/null
        "$beside" grow "$base" "$mb"
        for interval in "${intervals[@]}"; do
          for ((k = 0; k < repeat; k++)); do
            for build in "${builds[@]}"; do
              run_cell "$base" "$journal" "$vacuum" "$mb" "$nrows" 0 "$interval" "$build"
            done
          done
        done
      done
    done
  done
done
if [ "$wal1g" = 1 ]; then
  base=$work/base.db
  rm -f "$base" "$base-wal" "$base-shm" "$base-journal"
  "$fixture" --android --other=1000 --auto-vacuum=full --wal "$base" 1000 >/dev/null
  "$beside" grow "$base" 1000
  for build in "${builds[@]}"; do
    run_cell "$base" wal full 1000 1000 1000 20 "$build"
  done
fi
rm -f "$work"/*.db*
[ $smoke = 1 ] && exit 0

# The table: before and after side by side per cell.
md=bench/out/hold-$label.md
awk -F'\t' 'NR > 1 {
    k = $1 FS $2 FS $3 FS $4 FS $5 FS $6
    if (!(k in seen)) { seen[k] = 1; order[++n] = k }
    b = k FS $7
    # Over the repeats: the largest hold, app write, run and read; failures and rows summed.
    if (!(b in runs) || $9 > hold[b]) hold[b] = $9
    if (!(b in runs) || $10 > app[b]) app[b] = $10
    if (!(b in runs) || $8 > wall[b]) wall[b] = $8
    if (!(b in runs) || $14 > rd[b]) rd[b] = $14
    failed[b] += $12; rfailed[b] += $15
    if ($16 > 0) walrows[b]++
    runs[b]++
  }
  function cell(b) {
    return sprintf("%.0f | %.0f | %.0f | %d | %.0f | %d | %d/%d", hold[b], app[b], wall[b],
                   failed[b], rd[b], rfailed[b], walrows[b], runs[b])
  }
  END {
    print "| journal | auto-vacuum | other MB | task rows | WAL left MB | app writes every | hold ms before | app longest ms before | run ms before | app failed before | reader longest ms before | reads failed before | runs leaving task rows in -wal before | hold ms after | app longest ms after | run ms after | app failed after | reader longest ms after | reads failed after | runs leaving task rows in -wal after |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; i++) {
      split(order[i], f, FS)
      printf "| %s | %s | %s | %s | %s | %s | %s | %s |\n", f[1], f[2], f[3], f[4], f[5],
             f[6] == 0 ? "none" : f[6] " ms", cell(order[i] FS "before"), cell(order[i] FS "after")
    }
  }' "$tsv" > "$md"
cat "$md"

# The plot: the app's longest write (writer every 20 ms) against other data.
awk -F'\t' 'NR > 1 && $6 == 20 && $5 == 0 && $4 == 1000 && $2 == "full" {
    print $1 "-" $7, $3, $10 }' "$tsv" | sort -k1,1 -k2,2n > "$work/plot.dat"
# Only cells of that kind are plotted; a run without any (a partial matrix) has no plot.
[ -s "$work/plot.dat" ] || exit 0
gnuplot <<EOF
set terminal pngcairo size 800,480
set output 'docs/hold-$label.png'
set title "The app's longest write during a run (writer every 20 ms, 1,000 task rows)"
set xlabel 'other data (MB)'
set ylabel 'longest write (ms)'
set logscale y
set key top left
set grid
plot for [s in "wal-before wal-after rollback-before rollback-after"] \
  '< grep "^'.s.' " $work/plot.dat' using 2:3 with linespoints title s
EOF
