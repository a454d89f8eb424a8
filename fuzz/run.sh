#!/usr/bin/env bash
# fuzz/run.sh BUILD_DIR SECONDS TARGET...: runs each libFuzzer binary for
# SECONDS from its stored inputs. New inputs worth keeping collect in
# BUILD_DIR/fuzz/new/<target> (not in the repository); a failing input is
# written to BUILD_DIR/fuzz/crashes/ and ends the run with status 1.
set -uo pipefail
build=$1 seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
status=0
for target in "$@"; do
  new="$build/fuzz/new/$target"
  mkdir -p "$new" "$build/fuzz/crashes"
  seeds=("$here/corpus/$target")
  if [ -d "$here/regressions/$target" ]; then seeds+=("$here/regressions/$target"); fi
  echo "== fuzz_$target for ${seeds[*]##*/fuzz/} ${seconds}s" >&2
  if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="$build/fuzz/crashes/$target-" "$new" "${seeds[@]}" 2>"$build/fuzz/$target.log"; then
    tail -n 40 "$build/fuzz/$target.log" >&2
    status=1
    continue
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$build/fuzz/$target.log" >&2
done
exit $status
