#!/usr/bin/env bash
# The caller's Java example (examples/java/) compiled for Java 8, as an Android app would
# build it, and its tests run on the JVM against the host build of the tool.
# Usage: scripts/java-example.sh   (as root: installs openjdk-17-jdk-headless if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh java
cmake --preset default >/dev/null
cmake --build --preset default --target task-record-clear make_fixture >/dev/null
out=build/default/java
rm -rf "$out"
mkdir -p "$out/classes" "$out/scratch"
# --release 8: only what Java 8 (and so Android's library) offers.
javac --release 8 -Xlint:all -Werror -d "$out/classes" examples/java/*.java
java -cp "$out/classes" TaskRecordClearTest build/default/task-record-clear \
    build/default/make_fixture "$PWD/$out/scratch"
