#!/usr/bin/env bash
# Writes docs/benchmarks.md, docs/benchmarks.png and docs/benchmarks-mixed.png from
# bench/run.sh's summary (and bench/cache.sh's table, when bench/out/cache.tsv exists),
# with the hand-kept sections bench/notes.md, bench/app-beside.md (the app beside the
# runs, bench/app-beside.sh, which runs on its own schedule) and bench/hold.md (what a run
# costs an app's writer, bench/hold.sh).
# Usage: bench/report.sh SUMMARY.tsv RUNS SMALL_RUNS
set -euo pipefail
cd "$(dirname "$0")/.."
summary=$1 runs=$2 small_runs=$3
out=bench/out

# One row per shape: kind task other av journal bytes, then per peer.
wide=$out/wide.tsv
awk -F'\t' 'NR > 1 { k = $1 "\t" $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6
                     if (!(k in seen)) { seen[k] = 1; o[++n] = k }
                     s[k, $7] = $9; m[k, $7] = $10; lc[k, $7] = $11; le[k, $7] = $12
                     u[k, $7] = ($13 == "" ? "-" : $13) }
  END { OFS = "\t"
        for (i = 1; i <= n; i++) { k = o[i]
          print k, s[k, "tool"], s[k, "floor"], s[k, "shell"], (s[k, "nocheck"] == "" ? "-" : s[k, "nocheck"]),
                m[k, "tool"], m[k, "floor"], m[k, "shell"], lc[k, "timed"], le[k, "timed"], lc[k, "floor"],
                u[k, "tool"], u[k, "floor"], u[k, "shell"] } }' \
  "$summary" > "$wide"
# Columns of wide.tsv
#  1 kind 2 task 3 other 4 av 5 journal 6 bytes 7 tool_s 8 floor_s 9 shell_s 10 nocheck_s
#  11 tool_rss 12 floor_rss 13 shell_rss 14 tool_lock_commit 15 tool_lock_end 16 floor_lock_commit
#  17 tool_cpu 18 floor_cpu 19 shell_cpu ("-" where not measured)

for av in none full; do
  for j in delete wal; do
    awk -F'\t' -v av=$av -v j=$j '$1 == "task" && $4 == av && $5 == j {print $2, $7, $8, $9}' "$wide" \
      > "$out/task-$av-$j.dat"
    awk -F'\t' -v av=$av -v j=$j '$1 == "mixed" && $4 == av && $5 == j {print $6 / 1e6, $15, $8 - $10}' "$wide" \
      > "$out/mixed-$av-$j.dat"
  done
done
gnuplot <<GP
set terminal pngcairo size 1100,800 noenhanced font ",10"
set output "docs/benchmarks.png"
set multiplot layout 2,2 title "Emptying task_record of an Android-shaped file: median wall time (s) against rows in task_record"
set logscale xy
set grid
set key top left
set xlabel "rows in task_record"
do for [p in "none-delete none-wal full-delete full-wal"] {
  set title sprintf("auto_vacuum=%s, %s", p[1:strstrt(p, "-") - 1], (strstrt(p, "wal") ? "WAL" : "rollback journal"))
  plot "$out/task-".p.".dat" using 1:2 with linespoints lw 2 pt 5 title "task-record-clear", \
       "" using 1:3 with linespoints lw 2 pt 9 dt 2 title "engine floor", \
       "" using 1:4 with linespoints lw 2 pt 7 title "sqlite3 shell"
}
unset multiplot
set output "docs/benchmarks-mixed.png"
set terminal pngcairo size 900,560 noenhanced font ",11"
unset logscale
set logscale x
set title "1,000 task rows beside the app's other rows: how long the tool holds the write lock"
set xlabel "database file size (MB)"
set ylabel "write lock held (s), BEGIN IMMEDIATE to end of the run's last write"
set key top left
plot "$out/mixed-none-delete.dat" using 1:2 with linespoints lw 2 pt 5 title "auto_vacuum=none, rollback", \
     "$out/mixed-none-wal.dat" using 1:2 with linespoints lw 2 pt 7 title "auto_vacuum=none, WAL", \
     "$out/mixed-full-delete.dat" using 1:2 with linespoints lw 2 pt 9 title "auto_vacuum=full, rollback", \
     "$out/mixed-full-wal.dat" using 1:2 with linespoints lw 2 pt 11 title "auto_vacuum=full, WAL"
GP

grouped() { sed -e ':a' -e 's/\([0-9]\)\([0-9]\{3\}\)\($\|,\)/\1,\2\3/' -e 'ta' <<<"$1"; }
shape_name() { # kind task other
  if [ "$1" = task ]; then printf '%s task rows' "$(grouped "$2")"
  else printf '%s task + %s other rows' "$(grouped "$2")" "$(grouped "$3")"; fi
}
num() { [ "$1" = - ] && echo - || awk -v v="$1" -v f="$2" 'BEGIN {printf f, v}'; }
fmt_time_rows() {
  while IFS=$'\t' read -r kind task other av j bytes t f s nc mt mf ms lc le fl ut uf us; do
    printf '| %s | %s | %s | %.1f | %.4f | %.4f | %.4f | %.3f | %.3f | %s | %s | %s | %.2f | %.2f | %.2f |\n' \
      "$(shape_name "$kind" "$task" "$other")" "$av" "$([ "$j" = wal ] && echo WAL || echo rollback)" \
      "$(awk "BEGIN {print $bytes / 1e6}")" "$t" "$f" "$s" "$(awk "BEGIN {print $t / $f}")" \
      "$(awk "BEGIN {print $t / $s}")" "$(num "$ut" %.4f)" "$(num "$uf" %.4f)" \
      "$([ "$ut" = - ] || [ "$uf" = - ] && echo - || awk "BEGIN {printf \"%.3f\", $ut / $uf}")" \
      "$(awk "BEGIN {print $mt / 1024}")" "$(awk "BEGIN {print $mf / 1024}")" "$(awk "BEGIN {print $ms / 1024}")"
  done
}
fmt_lock_rows() {
  while IFS=$'\t' read -r kind task other av j bytes t f s nc mt mf ms lc le fl ut uf us; do
    printf '| %s | %s | %s | %.1f | %.4f | %s | %.4f |\n' \
      "$(shape_name "$kind" "$task" "$other")" "$av" "$([ "$j" = wal ] && echo WAL || echo rollback)" \
      "$(awk "BEGIN {print $bytes / 1e6}")" "$lc" "$([ "$j" = wal ] && printf '%.4f' "$le" || echo "=")" "$fl"
  done
}
tool_size=$(stat -c %s build/host-release/task-record-clear)
arm_size=$( [ -f dist/task-record-clear-android-arm ] && stat -c %s dist/task-record-clear-android-arm || echo "not built")
arm64_size=$( [ -f dist/task-record-clear-android-arm64 ] && stat -c %s dist/task-record-clear-android-arm64 || echo "not built")
x86_size=$( [ -f dist/task-record-clear-android-x86 ] && stat -c %s dist/task-record-clear-android-x86 || echo "not built")
yesno() { awk "BEGIN {exit !($1)}" && echo holds || echo "does not hold"; }

# Targets over every shape.
worst_floor=$(awk -F'\t' '{r = $7 / $8; if (r > w) {w = r; s = $1 " " $2 "+" $3 " " $4 " " $5}} END {printf "%.3f\t%s", w, s}' "$wide")
floor_misses=$(awk -F'\t' '$7 > 1.10 * $8 {n++} END {print n + 0}' "$wide")
worst_shell=$(awk -F'\t' '$1 == "task" {r = $7 / $9; if (r > w) {w = r; s = $2 " " $4 " " $5}} END {printf "%.3f\t%s", w, s}' "$wide")
shell_misses=$(awk -F'\t' '$1 == "task" && $7 > $9 {n++} END {print n + 0}' "$wide")
cpu_misses=$(awk -F'\t' '$17 != "-" && $18 != "-" && $17 > 1.10 * $18 {n++} END {print n + 0}' "$wide")
worst_cpu=$(awk -F'\t' '$17 != "-" && $18 != "-" {r = $17 / $18; if (r > w) {w = r; s = $1 " " $2 "+" $3 " " $4 " " $5}} END {printf "%.3f\t%s", w, s}' "$wide")
n_cpu=$(awk -F'\t' '$17 != "-" && $18 != "-"' "$wide" | wc -l)
peak=$(awk -F'\t' '$11 > m {m = $11} END {print m}' "$wide")
n_shapes=$(wc -l < "$wide")
n_task=$(awk -F'\t' '$1 == "task"' "$wide" | wc -l)

# The check's cost per MB of other data, and the file size at which the tool's lock
# hold reaches 2.5 s, from a straight line through the mixed shapes of each variant.
check_rows=$(for av in none full; do for j in delete wal; do
  awk -F'\t' -v av=$av -v j=$j '$1 == "mixed" && $4 == av && $5 == j {
      mb = $6 / 1e6; n++; x[n] = mb; y[n] = $15; c[n] = ($8 - $10) / mb * 1000 }
    END { if (n < 2) exit
          for (i = 1; i <= n; i++) { sx += x[i]; sy += y[i]; sxx += x[i] * x[i]; sxy += x[i] * y[i] }
          b = (n * sxy - sx * sy) / (n * sxx - sx * sx); a = (sy - b * sx) / n
          printf "| %s | %s | %.2f | %.2f | %.1f ms/MB | %.0f MB |\n", av, (j == "wal" ? "WAL" : "rollback"),
                 c[n - 1], c[n], b * 1000, (2.5 - a) / b }' "$wide"
done; done)

{
  echo "# Benchmarks"
  echo
  echo "Made by \`bench/run.sh\` on $(date -u +%Y-%m-%d). Each figure is the median of $runs whole runs"
  echo "($small_runs for files under 10 MB, where one run takes milliseconds), run by run"
  echo "interleaved between the peers, each run on a fresh copy of the database written back with"
  echo "\`sync\` before it (not timed; the file stays in the page cache, so these are warm-cache"
  echo "figures, and every commit's \`fsync()\` is real). Wall time is fork to reap; memory is the"
  echo "peak resident set from \`wait4()\`, the highest of the runs; CPU time is user plus system"
  echo "time from \`wait4()\`, which leaves out the waits for the disk."
  echo
  echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores (shared"
  echo "with other jobs while this ran), $(free -g | awk '/Mem:/ {print $2}') GiB memory, Linux $(uname -r),"
  echo "$(df -T /var/tmp | awk 'NR==2 {print $2}') file system; Debian 12, g++ $(g++ -dumpfullversion)."
  echo
  echo "## What is compared"
  echo
  echo "The files are made as an Android app's are (\`bench/make_fixture.cpp --android\`, with the"
  echo "schema of the end-to-end tests, \`tests/android_schema.h\`): 4096-byte pages,"
  echo "\`android_metadata\`, Room's \`room_master_table\`, \`task_record\` (AUTOINCREMENT key, a"
  echo "title of about 40 bytes, two integers, an index on \`created\`), the app's other table"
  echo "\`event\` (about 60 bytes a row, indexed in the \`LOCALIZED\` collation), and an FTS4 table"
  echo "with 100 notes. *Task-heavy*: only \`task_record\` has rows. *Mixed*: 1,000 task rows"
  echo "beside 10^4 to 10^6 rows of \`event\`. Each in four variants: auto-vacuum none or full"
  echo "(Android's library makes every file with full), rollback journal or WAL."
  echo
  echo "Every peer does the same work, with secure delete on, on a fresh copy of the same file:"
  echo
  echo "- **tool**: the shipped executable, static on musl (\`host-release\`), SQLite 3.53.4;"
  echo "- **engine floor** (\`bench/floor.cpp\`): only the clearing transaction — \`BEGIN IMMEDIATE\`,"
  echo "  \`DELETE\`, \`PRAGMA quick_check\`, \`count(*)\`, \`COMMIT\`, close — on the same SQLite built"
  echo "  with the same toolchain and flags, its connection set up as the tool's (busy timeout,"
  echo "  defensive, untrusted schema, stand-in collations, CHECK constraints ignored); none of the"
  echo "  tool's vetting, identity checks, authorizer or system-call glue;"
  echo "- **shell**: Debian's \`sqlite3\` $(sqlite3 --version | cut -d' ' -f1) (built with \`SECURE_DELETE\`) running the same"
  echo "  transaction, with the same stand-in collation loaded (\`bench/localized_collation.c\`;"
  echo "  without one it cannot run the check on these files)."
  echo
  echo "**Write-lock hold** is measured from just before \`BEGIN IMMEDIATE\` to the end of \`COMMIT\`"
  echo "by a benchmark-only build of the tool (\`bench/lock_timer.cpp\`, linked with \`--wrap\` around"
  echo "\`sqlite3_exec\` and \`sqlite3_wal_checkpoint_v2\`: the same sources, two clock reads more), and"
  echo "by the engine floor itself. In WAL mode the tool then runs a \`TRUNCATE\` checkpoint, which takes"
  echo "the writer lock again while it copies the WAL into the file: the column *to end of"
  echo "checkpoint* is from \`BEGIN IMMEDIATE\` to its end, the time another writer on the device"
  echo "can be kept waiting (\`=\`: rollback journal, the lock ends with \`COMMIT\`)."
  echo
  echo "| shape | auto-vacuum | journal | file (MB) | tool (s) | floor (s) | shell (s) | tool / floor | tool / shell | tool CPU (s) | floor CPU (s) | CPU tool / floor | tool peak RSS (MiB) | floor peak RSS (MiB) | shell peak RSS (MiB) |"
  echo "|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  fmt_time_rows < "$wide"
  echo
  echo "Write-lock hold (median):"
  echo
  echo "| shape | auto-vacuum | journal | file (MB) | tool, to end of COMMIT (s) | tool, to end of its checkpoint (s) | floor, to end of COMMIT (s) |"
  echo "|---|---|---|---:|---:|---:|---:|"
  fmt_lock_rows < "$wide"
  echo
  echo "![median wall time against rows in task_record, four variants](benchmarks.png)"
  echo
  echo "## Targets"
  echo
  echo "| target | measured | verdict |"
  echo "|---|---|---|"
  echo "| tool within 1.10 × the engine floor, every shape | worst $(cut -f1 <<<"$worst_floor") × ($(cut -f2 <<<"$worst_floor")); $floor_misses of $n_shapes shapes over | $(yesno "$floor_misses == 0") |"
  echo "| tool at most the shell's time, every task-heavy shape | worst $(cut -f1 <<<"$worst_shell") × ($(cut -f2 <<<"$worst_shell")); $shell_misses of $n_task shapes over | $(yesno "$shell_misses == 0") |"
  [ "$n_cpu" -gt 0 ] && echo "| (the same in CPU time, user + system: what the disk's waits leave out) | worst $(cut -f1 <<<"$worst_cpu") × ($(cut -f2 <<<"$worst_cpu")); $cpu_misses of $n_cpu shapes over | $(yesno "$cpu_misses == 0") |"
  echo "| tool's peak memory ≤ 4 MiB, every shape | $(awk "BEGIN {printf \"%.2f\", $peak / 1024}") MiB at most | $(yesno "$peak <= 4096") |"
  echo
  echo "## Mixed files: what the file check costs, and the 2.5 s of Android's writers"
  echo
  echo "The check (\`PRAGMA quick_check\`) walks every page and row of the other tables and"
  echo "indexes: with 1,000 task rows it is most of the run. With a rollback journal it runs"
  echo "inside the transaction after the DELETE, under the write lock; in WAL mode on a read"
  echo "snapshot before the write lock, and under the lock again only where the manual page's"
  echo "RUN TIME says. Its cost is the engine floor with the check minus the floor without it"
  echo "(\`engine-floor --no-check\`, same runs), per MB of file; the lock-hold line is a least-squares"
  echo "fit of the tool's hold (to the end of its last write) against file size over the mixed"
  echo "shapes. Android's own connections wait at most 2.5 s for a lock (\`BUSY_TIMEOUT_MS\` in the"
  echo "platform's \`SQLiteConnection\`) before the app's write fails."
  echo
  echo "| auto-vacuum | journal | check cost, 10^5 other rows (ms/MB) | check cost, 10^6 other rows (ms/MB) | lock hold grows by | file size at which the hold reaches 2.5 s (this machine) |"
  echo "|---|---|---:|---:|---:|---:|"
  echo "$check_rows"
  echo
  echo "![lock hold against file size, mixed shapes](benchmarks-mixed.png)"
  echo
  if [ -f "$out/cache.md" ]; then cat "$out/cache.md"; echo; fi
  if [ -f bench/notes.md ]; then cat bench/notes.md; echo; fi
  if [ -f bench/app-beside.md ]; then cat bench/app-beside.md; echo; fi
  if [ -f bench/hold.md ]; then cat bench/hold.md; echo; fi
  echo "## Binary sizes (bytes, stripped, static)"
  echo
  echo "| executable | bytes |"
  echo "|---|---:|"
  echo "| task-record-clear, x86_64, musl (host-release, shipped) | $tool_size |"
  echo "| task-record-clear, 32-bit ARM (android-arm) | $arm_size |"
  echo "| task-record-clear, arm64 (android-arm64) | $arm64_size |"
  echo "| task-record-clear, 32-bit x86 (android-x86) | $x86_size |"
  echo
  echo "Reproduce: \`bench/run.sh\` (full), \`BENCH_LARGE=1 bench/run.sh\` (with 10^7 task rows),"
  echo "\`bench/cache.sh\` (the page-cache table), \`bench/run.sh --smoke\` (what CI runs),"
  echo "\`bench/app-beside.sh\` (the app beside the runs; \`--smoke\` in CI), \`bench/hold.sh\` (what a"
  echo "run costs an app's writer; \`--smoke\` in CI)."
} > docs/benchmarks.md
echo "wrote docs/benchmarks.md, docs/benchmarks.png and docs/benchmarks-mixed.png"
