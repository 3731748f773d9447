#!/usr/bin/env bash
# Runs a command while busy loops keep every core loaded, and reports what the run met:
# how many loops at which niceness, the load average before and after, the loops' CPU
# time, the command's wall time and exit code. For runs of orvix-sim that must hold on a
# busy host (bounds that Orvix keeps in scaled clock time meet host latency).
#
#   scripts/load-beside.sh [-n LOOPS] [-p NICE] [--] COMMAND [ARGS...]
#
# LOOPS defaults to the number of cores, NICE to 19 (the loops yield to everything else);
# -p 0 makes them compete as equals. The command's own exit code is returned.
set -u

loops=$(nproc)
niceness=19
while [ $# -gt 0 ]; do
  case "$1" in
    -n) loops="$2"; shift 2 ;;
    -p) niceness="$2"; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) break ;;
  esac
done
if [ $# -eq 0 ]; then
  echo "load-beside: no command given (see --help)" >&2
  exit 2
fi
case "$loops" in ''|*[!0-9]*) echo "load-beside: -n wants a count, not \"$loops\"" >&2; exit 2 ;; esac
case "$niceness" in ''|*[!0-9-]*) echo "load-beside: -p wants a niceness, not \"$niceness\"" >&2; exit 2 ;; esac

pids=()
stop_loops() {
  # Only the loops this script started, by their ids.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  pids=()
}
trap stop_loops EXIT
trap 'exit 130' INT TERM

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq 1 "$loops"); do
  nice -n "$niceness" bash -c 'while :; do :; done' &
  pids+=("$!")
done

# CPU seconds (user + system) the loops have had so far.
loop_cpu() {
  local ticks=0 pid fields
  local hz
  hz=$(getconf CLK_TCK)
  for pid in "${pids[@]}"; do
    [ -r "/proc/$pid/stat" ] || continue
    # Fields 14 and 15 (utime, stime) after the command name in parentheses.
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    set -- $fields
    ticks=$((ticks + ${12} + ${13}))
  done
  awk -v t="$ticks" -v hz="$hz" 'BEGIN { printf "%.1f", t / hz }'
}

start_ns=$(date +%s%N)
"$@"
code=$?
end_ns=$(date +%s%N)
cpu=$(loop_cpu)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
stop_loops

wall=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.1f", (b - a) / 1e9 }')
share=$(awk -v c="$cpu" -v w="$wall" -v n="$loops" 'BEGIN { if (w * n > 0) printf "%.2f", c / (w * n); else print "?" }')
{
  echo "load-beside: $loops busy loops at nice $niceness on $(nproc) cores"
  echo "load-beside: load average before $load_before, after $load_after"
  echo "load-beside: the loops had $cpu CPU seconds ($share of their cores)"
  echo "load-beside: \"$*\" took $wall s and exited with $code"
} >&2
exit "$code"
