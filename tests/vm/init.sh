#!/bin/busybox sh
# PID 1 of a test virtual machine of scripts/vm-check.sh: BusyBox, the shipped
# executables, the end-to-end driver and the app-filter launcher, all in the initramfs.
# Runs every line of /vm/plan, reports each on the serial console, then powers off.
#
# /vm/plan, one run a line:  NAME ABI MODE
#   ABI   folder /vm/ABI with e2e_tests, task-record-clear, task-record-clear-swap and
#         app-filter, all built for that ABI
#   MODE  plain: the tool started directly; filter: through app-filter, inside Android's
#         app seccomp filter for that ABI, any call outside the list killing the tool
# /vm/gtest-filter holds the suite's exclusion filter (--gtest_filter).
#
# Console lines the host reads (each run's token from the kernel command line, so a log
# of another boot cannot pass):
#   TRC-VM begin ...             the kernel and page size
#   TRC-VM run=NAME status=S ... one per run of the suite; S is 0 when the suite passed
#                                with at least one test, none skipped, and no call
#                                killed by the app filter
#   TRC-VM end token=T runs=N failed=M
/bin/busybox mkdir -p /proc /sys /dev /tmp /run
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# Pseudo-terminals, for the cases whose standard output is a terminal.
mkdir -p /dev/pts
mount -t devpts -o newinstance,ptmxmode=0666 devpts /dev/pts
[ -c /dev/ptmx ] || ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
# gtest writes its own files nowhere; the harness makes its folders under /tmp.
export HOME=/tmp TMPDIR=/tmp

token=$(sed -n 's/.*trc\.token=\([^ ]*\).*/\1/p' /proc/cmdline)
page=$(sed -n 's/^KernelPageSize: *//p' /proc/self/smaps | head -n 1)
echo "TRC-VM begin kernel=$(uname -r) machine=$(uname -m) page=${page:-unknown}" \
  "memory=$(sed -n 's/^MemTotal: *//p' /proc/meminfo)"
filter=$(cat /vm/gtest-filter)

runs=0
failed=0
while read -r name abi mode; do
  [ -n "$name" ] || continue
  runs=$((runs + 1))
  dir=/vm/$abi
  echo "TRC-VM start run=$name abi=$abi mode=$mode"
  launcher=
  if [ "$mode" = filter ]; then
    # The filter must really kill: a listed call runs, an unlisted one ends the process.
    if ! "$dir/app-filter" --self-test; then
      echo "TRC-VM run=$name status=self-test-failed"
      failed=$((failed + 1))
      continue
    fi
    # ...and the launcher must put what it starts inside it: the driver, a static glibc
    # program, makes set_robust_list at start-up, outside every app list, so started
    # through the launcher it must die of SIGSYS (128 + 31) before it lists anything.
    "$dir/app-filter" "$dir/e2e_tests" --gtest_list_tests >/dev/null 2>&1
    probe=$?
    if [ "$probe" != 159 ]; then
      echo "TRC-VM run=$name status=launcher-does-not-filter probe_exit=$probe"
      failed=$((failed + 1))
      continue
    fi
    launcher=$dir/app-filter
  fi
  dmesg -c >/dev/null
  t0=$(date +%s)
  # The suite's output goes to the console as it comes, and into a file to count from.
  {
    TRC_TOOL=$dir/task-record-clear TRC_SWAP_TOOL=$dir/task-record-clear-swap \
      TRC_LAUNCHER=$launcher TRC_LAUNCHER_NATIVE=1 \
      "$dir/e2e_tests" --gtest_filter="$filter" --gtest_color=no 2>&1
    echo $? >/run/status
  } | tee /run/suite.log
  status=$(cat /run/status)
  passed=$(grep -cE '^\[       OK \] ' /run/suite.log || true)
  skipped=$(grep -cE '^\[  SKIPPED \] [A-Za-z0-9_/]+\.[A-Za-z0-9_/]+ \(' /run/suite.log || true)
  # Every case the filter lets through must run here: a skip is a case not proven.
  if [ "$status" = 0 ] && [ "$passed" -eq 0 ]; then status=no-test-ran; fi
  if [ "$status" = 0 ] && [ "$skipped" -ne 0 ]; then status=tests-skipped; fi
  # A call the app filter killed leaves an audit record (type=1326) in the kernel log.
  kills=$(dmesg | grep -c 'type=1326' || true)
  if [ "$kills" -ne 0 ]; then
    dmesg | grep 'type=1326' | head -n 20
    [ "$status" != 0 ] || status=seccomp-kills
  fi
  echo "TRC-VM run=$name status=$status passed=$passed skipped=$skipped" \
    "seccomp_kills=$kills seconds=$(($(date +%s) - t0))"
  [ "$status" = 0 ] || failed=$((failed + 1))
done </vm/plan

echo "TRC-VM end token=$token runs=$runs failed=$failed"
sync
poweroff -f
