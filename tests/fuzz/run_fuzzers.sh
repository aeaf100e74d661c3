#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build side by side for SECONDS each, over
# a working corpus in the build folder (kept from run to run) and the seeds
# and regression inputs of tests/fuzz/corpus/NAME/, which it never writes.
# A target with a dictionary (tests/fuzz/NAME.dict) is given it. Each
# target may use at most RSS_MB megabytes (default 2048): more is a fault.
# Prints one line of figures per target; fails when any target found a fault
# (its input is kept in BUILD/artifacts/).
#   run_fuzzers.sh BUILD SECONDS [RSS_MB]
set -uo pipefail
build=$1
seconds=$2
rss_mb=${3:-2048}
here=$(cd "$(dirname "$0")" && pwd)
seeds=$here/corpus
mkdir -p "$build/artifacts"
names=()
pids=()
for target in "$build"/fuzzers/*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  mkdir -p "$build/corpus/$name"
  dict=()
  [ -f "$here/$name.dict" ] && dict=(-dict="$here/$name.dict")
  "$target" -max_total_time="$seconds" -timeout=60 -rss_limit_mb="$rss_mb" -malloc_limit_mb="$rss_mb" \
    -print_final_stats=1 "${dict[@]}" -artifact_prefix="$build/artifacts/$name-" \
    "$build/corpus/$name" "$seeds/$name" > "$build/$name.log" 2>&1 &
  names+=("$name")
  pids+=($!)
done
if [ ${#names[@]} -eq 0 ]; then
  echo "no fuzz targets in $build/fuzzers" >&2
  exit 1
fi
status=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  log="$build/$name.log"
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | sed -n 's/.*cov: \([0-9]*\).*corp: \([0-9]*\).*/\1 edges, corpus \2/p')
    echo "$name: $runs executions in ${seconds} s, $cov"
  else
    echo "$name: FAULT FOUND (log $log, input in $build/artifacts/):" >&2
    grep -E 'ERROR|fuzzer:|SUMMARY|^    #[0-9] ' "$log" | head -30 >&2
    status=1
  fi
done
exit $status
