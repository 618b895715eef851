#!/usr/bin/env bash
# Writes docs/benchmarks.md and docs/benchmarks.png from bench/run.sh's summary.
# Usage: bench/report.sh SUMMARY.tsv RUNS [SMALL_RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
summary=$1 runs=$2 small_runs=${3:-$2}
get() { awk -v n="$1" -v c="$2" -v f="$3" '$1==n && $2==c {print $f}' "$summary"; }
has() { awk -v n="$1" '$1==n {found=1} END {exit !found}' "$summary"; }
yesno() { awk "BEGIN {exit !($1)}" && echo holds || echo "does not hold"; }
sizes=$(cut -f1 "$summary" | sort -n -u)

for c in tool glibc shell floor; do
  awk -v c="$c" '$2==c {print $1, $3}' "$summary" > "bench/out/$c.dat"
done
gnuplot <<GP
set terminal pngcairo size 900,600 noenhanced font ",11"
set output "docs/benchmarks.png"
set logscale xy
set xlabel "rows in task_record"
set ylabel "median wall time of one run (s)"
set key top left
set grid
set title "Emptying task_record: task-record-clear vs sqlite3 shell vs reading the file once"
plot "bench/out/shell.dat" with linespoints lw 2 pt 7 title "sqlite3 shell: DELETE FROM task_record", \
     "bench/out/tool.dat" with linespoints lw 2 pt 5 title "task-record-clear (musl, shipped)", \
     "bench/out/glibc.dat" with linespoints lw 2 pt 4 dt 2 title "task-record-clear (glibc)", \
     "bench/out/floor.dat" with linespoints lw 2 pt 9 title "floor: cat DB > /dev/null"
GP

tool_size=$(stat -c %s build/host-release/task-record-clear)
glibc_size=$(stat -c %s build/host-glibc-release/task-record-clear)
arm_size=$( [ -f dist/task-record-clear-android-arm ] && stat -c %s dist/task-record-clear-android-arm || echo "not built")
arm64_size=$( [ -f dist/task-record-clear-android-arm64 ] && stat -c %s dist/task-record-clear-android-arm64 || echo "not built")
shell_size=$(stat -L -c %s "$(command -v sqlite3)")
{
  echo "# Benchmarks"
  echo
  echo "Made by \`bench/run.sh\` on $(date -u +%Y-%m-%d). Each figure is the median of $runs whole runs"
  echo "($small_runs at 10^5 rows and fewer, where one run takes milliseconds and scheduling noise weighs more),"
  echo "each on a fresh copy of the database, written back with \`sync\` before the run (the copy is"
  echo "not timed; the file stays in the page cache, so these are warm-cache figures). Wall time is measured from fork to reap; memory is"
  echo "the peak resident set reported by \`wait4()\`."
  echo
  echo "Machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores,"
  echo "$(free -g | awk '/Mem:/ {print $2}') GiB memory, Linux $(uname -r), $(df -T /var/tmp | awk 'NR==2 {print $2}') file system;"
  echo "Debian 12, g++ $(g++ -dumpfullversion). The tool is the static \`host-release\` build on musl, as shipped,"
  echo "beside the same sources linked statically against glibc (\`host-glibc-release\`), both with SQLite 3.53.4;"
  echo "the shell is Debian's \`sqlite3\` $(sqlite3 --version | cut -d' ' -f1), which is built with \`SECURE_DELETE\`."
  echo
  echo "Fixture (\`bench/make_fixture.cpp\`): \`task_record(id INTEGER PRIMARY KEY, title TEXT, created"
  echo "INTEGER, state INTEGER)\` with about 40 bytes of title per row, an index on \`created\`, and a"
  echo "second small table; rollback-journal mode, 4096-byte pages."
  echo
  echo "| rows | file size | tool (s) | glibc build (s) | shell (s) | floor (s) | tool / glibc | tool / shell | tool / floor | tool peak RSS | glibc peak RSS | shell peak RSS |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  for n in $sizes; do
    awk -v n="$n" -v t="$(get "$n" tool 3)" -v g="$(get "$n" glibc 3)" -v s="$(get "$n" shell 3)" \
        -v f="$(get "$n" floor 3)" -v mt="$(get "$n" tool 4)" -v mg="$(get "$n" glibc 4)" \
        -v ms="$(get "$n" shell 4)" -v sz="$(get "$n" size 3)" \
      'BEGIN {printf "| %d | %s | %.4f | %.4f | %.4f | %.4f | %.3f | %.3f | %.2f | %.2f MiB | %.2f MiB | %.1f MiB |\n",
              n, sz, t, g, s, f, t/g, t/s, t/f, mt/1024, mg/1024, ms/1024}'
  done
  echo
  echo "![median wall time against rows, log-log](benchmarks.png)"
  echo
  echo "## Targets"
  echo
  if has 1000; then
    t3=$(get 1000 tool 3) g3=$(get 1000 glibc 3)
  fi
  if has 1000000; then
    t6=$(get 1000000 tool 3) s6=$(get 1000000 shell 3) f6=$(get 1000000 floor 3) m6=$(get 1000000 tool 4)
    echo "| target | measured | verdict |"
    echo "|---|---|---|"
    if has 1000; then
      echo "| at 10^3 rows, musl build within 10 % of the glibc build | $(awk "BEGIN {printf \"%.3f\", $t3/$g3}") × | $(yesno "$t3 <= 1.10*$g3") |"
    fi
    echo "| at 10^6 rows, tool ≤ 0.25 × shell | $(awk "BEGIN {printf \"%.3f\", $t6/$s6}") × | $(yesno "$t6 <= 0.25*$s6") |"
    echo "| at 10^6 rows, tool ≤ 3.5 × read floor | $(awk "BEGIN {printf \"%.2f\", $t6/$f6}") × | $(yesno "$t6 <= 3.5*$f6") |"
    g6=$(get 1000000 glibc 3) mg6=$(get 1000000 glibc 4)
    echo "| at 10^6 rows, musl build within 10 % of the glibc build | $(awk "BEGIN {printf \"%.3f\", $t6/$g6}") × | $(yesno "$t6 <= 1.10*$g6") |"
    echo "| at 10^6 rows, musl build's peak memory no higher than the glibc build's | $(awk "BEGIN {printf \"%.2f / %.2f\", $m6/1024, $mg6/1024}") MiB | $(yesno "$m6 <= $mg6") |"
    echo "| peak memory ≤ 4 MiB at 10^6 rows | $(awk "BEGIN {printf \"%.2f\", $m6/1024}") MiB | $(yesno "$m6 <= 4096") |"
    if has 10000000; then
      t7=$(get 10000000 tool 3) m7=$(get 10000000 tool 4)
      echo "| peak memory ≤ 4 MiB at 10^7 rows | $(awk "BEGIN {printf \"%.2f\", $m7/1024}") MiB | $(yesno "$m7 <= 4096") |"
      echo "| linear: 10^7 rows ≤ 11 × 10^6 rows | $(awk "BEGIN {printf \"%.2f\", $t7/$t6}") × | $(yesno "$t7 <= 11*$t6") |"
    fi
  fi
  echo
  echo "### Where the time goes"
  echo
  echo "Profiled at 10^6 rows (70 MB file, 17,790 pages of 4 KiB) with \`perf\` and \`strace\`: about"
  echo "half the CPU time is the kernel copying pages out of the page cache, one \`pread()\` per"
  echo "page; about a quarter is SQLite walking every b-tree page and parsing each cell to find"
  echo "overflow chains that must be freed too (\`clearDatabasePage\`, \`btreeParseCellPtr\`); the"
  echo "rest is the freelist bookkeeping and the four \`fsync()\` calls of a durable commit"
  echo "(journal, directory, journal header, database: about 8 ms together here). The floor"
  echo "does none of this: \`cat\` reads 128 KiB at a time and parses nothing."
  echo
  echo "The file check (\`PRAGMA quick_check\`, inside the transaction after the DELETE) walks"
  echo "what is left of the file: here a second small table, since the deleted rows are gone."
  echo "Measured apart at 10^6 rows (15 interleaved runs each, medians): 43.2 ms with the check,"
  echo "44.8 ms with it compiled out, within the noise; at 10^3 rows 1.9 and 1.8 ms. Its cost grows"
  echo "with the other tables of a file, not with \`task_record\`."
  echo
  echo "Memory-mapped I/O (\`PRAGMA mmap_size\`) would remove most of the copying, but a database"
  echo "mapped into memory turns a file truncated by another process into a SIGBUS crash in"
  echo "the middle of a transaction, and this tool reads files it does not trust; it keeps"
  echo "SQLite's default of ordinary reads. The DELETE already takes SQLite's fastest path, a"
  echo "whole-table clear with no per-row work (\`tests/fast_path_test.cpp\` guards it)."
  echo
  echo "## Binary sizes (bytes, stripped, static)"
  echo
  echo "| executable | bytes |"
  echo "|---|---:|"
  echo "| task-record-clear, x86_64, musl (host-release, shipped) | $tool_size |"
  echo "| task-record-clear, x86_64, glibc (host-glibc-release, comparison only) | $glibc_size |"
  echo "| task-record-clear, 32-bit ARM (android-arm) | $arm_size |"
  echo "| task-record-clear, arm64 (android-arm64) | $arm64_size |"
  echo "| Debian sqlite3 shell, for comparison (dynamic; libsqlite3 not counted) | $shell_size |"
  echo
  echo "Reproduce: \`bench/run.sh\` (full, about ten minutes) or \`bench/run.sh --smoke\` (what CI runs)."
} > docs/benchmarks.md
echo "wrote docs/benchmarks.md and docs/benchmarks.png"
