#!/usr/bin/env bash
# Runs the benchmarks of an already built tree: bench/run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
for bench in lumrake_bench lumrake_record_bench; do
  if [ ! -x "$build/bench/$bench" ]; then
    echo "bench: $build/bench/$bench is not built" >&2
    exit 1
  fi
done
"$build/bench/lumrake_bench"
# Files go into the build tree: a folder on the local disk.
"$build/bench/lumrake_record_bench" "$build/bench/record-files"
if [ -x "$build/bench/lumrake_monitor_bench" ]; then
  echo
  "$build/bench/lumrake_monitor_bench"
fi
# End to end: serve on the simulated camera at full frame into one receiver,
# against plain ZeroMQ; figures in $build/bench.json.
echo
/usr/bin/python3 bench/e2e_bench.py "$build"
