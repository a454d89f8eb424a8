#!/usr/bin/env bash
# Runs the benchmarks of an already built tree: bench/run.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
if [ ! -x "$build/bench/lumrake_bench" ]; then
  echo "bench: $build/bench/lumrake_bench is not built" >&2
  exit 1
fi
"$build/bench/lumrake_bench"
if [ -x "$build/bench/lumrake_monitor_bench" ]; then
  echo
  "$build/bench/lumrake_monitor_bench"
fi
