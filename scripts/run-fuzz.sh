#!/usr/bin/env bash
# Runs every fuzz program of the fuzz build (build/fuzz/fuzz_targets.txt: program and seed
# corpus folder a line) for a bounded time each: FUZZ_SECONDS (default 30), or less when
# FUZZ_TOTAL_SECONDS is set and the targets would not fit in it. New inputs go to a working
# corpus in the build tree, never into the seed folders; a crash leaves its input there too.
# Each target runs in a temporary working folder of its own (whatever it writes below its
# working directory goes there and then away), its output into its log; afterwards the
# source tree must hold no file it did not hold before (git status), or the run fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Ignored files count too (logs are *.log); an ignored folder (build/) only as itself.
tree_state() { git status --porcelain --untracked-files=all --ignored=matching 2>/dev/null || true; }
before=$(tree_state)
build=$(pwd)/build/fuzz  # absolute: targets may change their working directory
list=$build/fuzz_targets.txt
[ -f "$list" ] || { echo "run-fuzz: $list is missing (cmake --preset fuzz)" >&2; exit 1; }
mapfile -t lines < <(grep -v '^[[:space:]]*$' "$list")
count=${#lines[@]}
[ "$count" -gt 0 ] || { echo "run-fuzz: no fuzz targets" >&2; exit 1; }
seconds=${FUZZ_SECONDS:-30}
if [ -n "${FUZZ_TOTAL_SECONDS:-}" ] && [ $((seconds * count)) -gt "$FUZZ_TOTAL_SECONDS" ]; then
  seconds=$((FUZZ_TOTAL_SECONDS / count))
  [ "$seconds" -ge 1 ] || seconds=1
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=0
for line in "${lines[@]}"; do
  program=${line%% *}
  seeds=${line#* }
  name=$(basename "$program")
  work=$build/fuzz-work/$name
  mkdir -p "$work/corpus" "$work/artifacts"
  args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$work/artifacts/")
  dict=${seeds%.corpus}.dict
  [ -f "$dict" ] && args+=(-dict="$dict")
  echo "run-fuzz: $name for ${seconds}s" >&2
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/orvix-fuzz-$name.XXXXXX")
  status=0
  (cd "$scratch" && exec "$program" "${args[@]}" "$work/corpus" "$seeds") >"$work/log" 2>&1 || status=$?
  rm -rf "$scratch"
  if [ "$status" -ne 0 ]; then
    echo "run-fuzz: $name FAILED; its log is $work/log, the input in $work/artifacts/" >&2
    tail -n 40 "$work/log" >&2
    failed=1
  else
    grep -a -E '^(Done|stat::number_of_executed_units)' "$work/log" | tail -n 1 >&2 || true
  fi
done
after=$(tree_state)
if [ "$after" != "$before" ]; then
  echo "run-fuzz: the fuzz targets changed the source tree:" >&2
  diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | grep '^>' >&2 || true
  failed=1
fi
exit $failed
