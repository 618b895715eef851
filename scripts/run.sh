#!/usr/bin/env bash
# Builds task-record-clear and runs it on DB. Without DB it makes a small demo database
# in a temporary folder, clears it and shows the outcome line.
# Usage: scripts/run.sh [DB]
set -euo pipefail
caller_dir=$PWD
cd "$(dirname "$0")/.."
tool=$PWD/build/default/task-record-clear
bash scripts/deps.sh host
cmake --preset default >/dev/null
cmake --build --preset default --target task-record-clear make_fixture >/dev/null

# DB as the caller wrote it: a relative name is looked up from the caller's directory.
if [ $# -ge 1 ]; then
  cd "$caller_dir"
  exec "$tool" "$@"
fi
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
build/default/make_fixture "$demo/tasks.db" 1000
echo "demo database: $demo/tasks.db (1000 rows in task_record)"
echo "\$ task-record-clear $demo/tasks.db"
status=0
build/default/task-record-clear "$demo/tasks.db" || status=$?
echo "exit status: $status"
exit "$status"
