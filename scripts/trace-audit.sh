#!/usr/bin/env bash
# System-call audit of the shipped executables against Android's app seccomp filter.
#
# On Android 8 and later a program started by an app inherits the app's seccomp filter,
# and a system call outside it kills the program with SIGSYS. This script runs the whole
# end-to-end suite against each executable in dist/ under a tracer, gathers every system
# call of every run, and compares the distinct calls of each processor with the calls the
# filter allows on every release from 8.0 on (docs/android-seccomp/). It prints the calls
# with their counts and fails naming each call that is not on the list. It also fails when
# the suite fails under tracing, when a trace line cannot be read, when a run's trace does
# not end with the tool's exit (a log cut short could hide calls), or when a processor's
# traces hold no call at all.
#
#   32-bit ARM   qemu-arm -d strace
#   64-bit ARM   qemu-aarch64 -d strace
#   32-bit x86   qemu-i386 -d strace
#   x86_64       strace -f -qq
#
# qemu-arm carries out the ARM-private calls __ARM_NR_set_tls and __ARM_NR_cacheflush
# itself, in its processor loop, before its system-call layer and so without logging them.
# musl makes set_tls once at start-up (__set_thread_area); both calls are on the arm list,
# which this script checks. See docs/syscalls.md.
#
# The logs, the suite output and the call tables stay in build/trace-audit/.
# Usage: scripts/trace-audit.sh [ARCH...]     (default: arm arm64 x86 x86_64)
set -euo pipefail
cd "$(dirname "$0")/.."
readonly LISTS=docs/android-seccomp
readonly OUT=build/trace-audit
archs=("$@")
[ ${#archs[@]} -gt 0 ] || archs=(arm arm64 x86 x86_64)
for a in "${archs[@]}"; do
  case "$a" in arm|arm64|x86|x86_64) ;; *) echo "trace-audit: unknown ARCH '$a'" >&2; exit 2 ;; esac
done

fail() { echo "trace-audit: $*" >&2; exit 1; }

bash scripts/dist.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_tests >/dev/null
for t in strace qemu-arm qemu-aarch64 qemu-i386; do
  command -v "$t" >/dev/null || fail "$t is not installed (scripts/deps.sh all)"
done
for a in arm arm64 x86 x86_64; do
  [ -s "$LISTS/seccomp-app-$a.txt" ] || fail "$LISTS/seccomp-app-$a.txt is missing or empty"
done
for c in __ARM_NR_set_tls __ARM_NR_cacheflush; do
  grep -qx "$c" "$LISTS/seccomp-app-arm.txt" ||
    fail "$c is not on the arm list, but qemu-arm cannot show whether it is made"
done

# How one run is traced. Each run gets its own log, and that log is a FIFO which a reader
# started here copies into a file. A run's file-size limit (RLIMIT_FSIZE; the suite sets
# 1 KiB in one case) is inherited by the tracer and would cut a log file short without a
# word; a FIFO is not a regular file, so the limit does not apply to it, and the reader,
# started outside the suite, is not under the limit.
#
# The launcher is a small shell script: it makes the run's FIFO, announces it on the
# control FIFO, where the reader picks it up, and execs the tracer with the FIFO as its
# log. Some runs start the tool as uid 65534, so the folder of the run FIFOs is writable
# by everyone (sticky, like /tmp); the control FIFO lives in a folder only root may
# write. The harness splits the launcher on whitespace: no path here may hold any.
work=$(mktemp -d /tmp/trc-trace-audit.XXXXXX)
collector=
cleanup() {
  if [ -n "$collector" ]; then kill "$collector" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"
rm -rf "$OUT" && mkdir -p "$OUT"

# write_launcher FILE RUNDIR CONTROL TRACER-WORDS...: the launcher script; the tracer's
# words are followed by the run's FIFO, then by the tool and its arguments.
write_launcher() {
  local file=$1 rundir=$2 control=$3; shift 3
  cat >"$file" <<EOS
#!/bin/sh
# One traced run of the tool (written by scripts/trace-audit.sh).
set -e
log=\$(mktemp -u "$rundir/trace.\$\$.XXXXXX")
mkfifo -m 0600 "\$log"
printf '%s\\n' "\$log" >"$control"
exec $* "\$log" "\$@"
EOS
  chmod 0755 "$file"
}

# collect CONTROL LOGDIR: copies each announced run FIFO into LOGDIR/NAME.log until the
# line END arrives (sent once the suite has ended), then waits for the copies. A copy
# still waiting 10 s later has a run FIFO whose tracer never came or never left: it is
# stopped and the collection fails. Runs in the background, outside the suite.
collect() {
  local control=$1 logdir=$2 f pid left
  local -a copies=()
  exec 3<>"$control"   # opened for writing too: no end of file between two runs
  while IFS= read -r f <&3; do
    [ "$f" != END ] || break
    cat "$f" >"$logdir/${f##*/}.log" &
    copies+=($!)
  done
  exec 3<&-
  for _ in $(seq 100); do
    left=0
    for pid in "${copies[@]}"; do
      if kill -0 "$pid" 2>/dev/null; then left=1; fi
    done
    [ "$left" -eq 1 ] || break
    sleep 0.1
  done
  for pid in "${copies[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      echo "trace-audit: a run's log was still open 10 s after the suite; stopped" >&2
      kill "$pid"
      left=2
    fi
  done
  wait
  [ "$left" -ne 2 ]
}

# summarize MODE LIST LOG...: one tab-separated line per distinct call
# ("call NAME COUNT RUNS ALLOWED"), per log that does not end with the tool's exit
# ("cut LOG LAST-CALL"), and the counters ("stat KEY VALUE").
# Every record starts with the pid of the process that made the call.
# MODE qemu: "Unknown syscall N" is a number qemu has no name for, kept as
#   unknown_syscall_N (on no list); a line without the pid continues the previous record
#   (a blocking call's result, text inside an argument) or is a "--- SIG... ---" line.
# MODE strace: strace names a number it does not know syscall_0xN (on no list). The
#   first record of a log, a successful execve, is strace's own child starting the tool:
#   it is counted apart, not as a call of the tool (execve is on every list anyway);
#   every other execve counts. "<... NAME resumed>" ends a call already counted.
summarize() {
  local mode=$1 list=$2; shift 2
  awk -v mode="$mode" -v list="$list" '
    BEGIN { while ((getline l < list) > 0) allowed[l] = 1 }
    FNR == 1 { ended(); files++; first = 1; last = ""; file = FILENAME }
    {
      line = $0
      if (line !~ /^[0-9]+ /) {
        if (mode == "qemu") {
          if (line ~ /^--- /) signals++; else cont++
          next
        }
        unreadable()
        next
      }
      sub(/^[0-9]+ +/, "", line)
      if (line ~ /^(---|\+\+\+) /) { signals++; next }
      if (mode == "strace" && line ~ /^<\.\.\. [A-Za-z0-9_]+ resumed>/) next
      if (mode == "qemu" && line ~ /^Unknown syscall [0-9]+/) {
        split(line, w, " ")
        note("unknown_syscall_" w[3])
        next
      }
      if (match(line, /^[A-Za-z_][A-Za-z0-9_]*\(/)) {
        name = substr(line, 1, RLENGTH - 1)
        if (mode == "strace" && first && name == "execve" && line ~ /\) += 0$/) {
          launches++
          first = 0
          next
        }
        note(name)
        next
      }
      unreadable()
    }
    function note(n) {
      first = 0
      last = n
      calls++
      count[n]++
      if (!((n, FILENAME) in seen)) { seen[n, FILENAME] = 1; runs[n]++ }
    }
    function unreadable() {
      unparsed++
      if (unparsed <= 20)
        print "trace-audit: unreadable trace line in " FILENAME ": " $0 > "/dev/stderr"
    }
    function ended() {
      if (file != "" && last != "exit_group" && last != "exit")
        printf "cut\t%s\t%s\n", file, (last == "" ? "(none)" : last)
    }
    END {
      ended()
      for (n in count) printf "call\t%s\t%d\t%d\t%d\n", n, count[n], runs[n], (n in allowed)
      printf "stat\tfiles\t%d\nstat\tcalls\t%d\nstat\tlaunches\t%d\n", files, calls, launches
      printf "stat\tunparsed\t%d\nstat\tcontinued\t%d\nstat\tsignals\t%d\n", unparsed, cont, signals
    }' "$@"
}

# stat_of ARCH KEY: a counter of summarize's output for ARCH.
stat_of() { awk -F'\t' -v k="$2" '$1 == "stat" && $2 == k {print $3}' "$OUT/$1-summary.tsv"; }

problems=()
for target in android-arm:arm:qemu-arm:android-arm android-arm64:arm64:qemu-aarch64:android-arm64 \
              android-x86:x86:qemu-i386:android-x86 linux-x86_64:x86_64:strace:host-release; do
  IFS=: read -r name arch tracer preset <<<"$target"
  [[ " ${archs[*]} " == *" $arch "* ]] || continue
  # The test-only exchange build for the same target, so the runs that race the open,
  # the checks and the commit are traced too (its own hooks use renameat2, linkat and
  # mknodat, which every list allows).
  swap_dir=build/$preset-swap
  cmake --preset "$preset" -B "$swap_dir" -DTRC_SWAP_BUILD=ON >/dev/null
  cmake --build "$swap_dir" --target task-record-clear-swap >/dev/null
  rundir="$work/runs-$arch" control="$work/control-$arch" logdir="$OUT/logs-$arch"
  mkdir "$rundir" "$logdir" && chmod 1777 "$rundir"
  mkfifo -m 0622 "$control"
  case "$tracer" in
    strace) words="strace -f -qq -o" mode=strace ;;
    *) words="$tracer -d strace -D" mode=qemu ;;
  esac
  write_launcher "$work/launch-$arch" "$rundir" "$control" "$words"
  collect "$control" "$logdir" &
  collector=$!

  echo "== $name: end-to-end suite, every run under $words LOG"
  suite=0
  TRC_TOOL="$PWD/dist/task-record-clear-$name" TRC_LAUNCHER="$work/launch-$arch" \
    TRC_SWAP_TOOL="$PWD/$swap_dir/task-record-clear-swap" \
    build/default/tests/e2e_tests --gtest_brief=1 >"$OUT/$arch-suite.log" 2>&1 || suite=$?
  echo END >"$control"
  wait "$collector" || problems+=("$arch: copying the logs failed")
  collector=
  grep -E '^\[  (PASSED|FAILED|SKIPPED) |^\[==========\]' "$OUT/$arch-suite.log" || true
  if [ "$suite" -ne 0 ]; then
    tail -n 60 "$OUT/$arch-suite.log"
    problems+=("$arch: the end-to-end suite failed under the tracer (exit $suite, $OUT/$arch-suite.log)")
  fi

  shopt -s nullglob
  logs=("$logdir"/*.log)
  shopt -u nullglob
  if [ ${#logs[@]} -eq 0 ]; then
    problems+=("$arch: no run was traced")
    continue
  fi
  summarize "$mode" "$LISTS/seccomp-app-$arch.txt" "${logs[@]}" >"$OUT/$arch-summary.tsv"

  {
    printf '%-26s %10s %6s\n' "call ($arch)" calls runs
    awk -F'\t' '$1 == "call" {
        printf "%-26s %10d %6d%s\n", $2, $3, $4, ($5 ? "" : "   NOT ON THE LIST")
      }' "$OUT/$arch-summary.tsv" | sort
  } | tee "$OUT/$arch-calls.txt"
  distinct=$(awk -F'\t' '$1 == "call"' "$OUT/$arch-summary.tsv" | wc -l)
  echo "$arch: $distinct distinct calls, $(stat_of "$arch" calls) calls in $(stat_of "$arch" files) traced runs"
  if [ "$mode" = strace ]; then
    echo "$arch: $(stat_of "$arch" launches) execve records of strace starting the tool, not counted"
  fi
  if [ "$arch" = arm ]; then
    echo "$arch: __ARM_NR_set_tls (made by musl at start-up) and __ARM_NR_cacheflush are" \
      "carried out by qemu-arm unlogged; both are on the list"
  fi

  if [ "$(stat_of "$arch" calls)" -eq 0 ]; then
    problems+=("$arch: the traces hold no system call")
  fi
  if [ "$(stat_of "$arch" unparsed)" -ne 0 ]; then
    problems+=("$arch: $(stat_of "$arch" unparsed) trace lines could not be read")
  fi
  while IFS=$'\t' read -r kind a b c ok; do
    if [ "$kind" = cut ]; then
      problems+=("$arch: $a does not end with the tool's exit (last call: $b)")
    elif [ "$kind" = call ] && [ "$ok" -eq 0 ]; then
      problems+=("$arch: $a is not allowed by the app filter ($b calls in $c runs)")
    fi
  done <"$OUT/$arch-summary.tsv"
done

if [ ${#problems[@]} -gt 0 ]; then
  printf 'trace-audit: %s\n' "${problems[@]}" >&2
  exit 1
fi
echo "ok: every traced system call of ${archs[*]} is on its architecture's list"
