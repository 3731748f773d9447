#!/usr/bin/env bash
# Starts Orvix on the simulated default machine: orvix-sim, the program in one process with
# the simulated trigger cards, drives and formatter boards (ORVIX_SIM_FACTOR: its speed as
# a multiple of real time, 1 by default). Registry, run directory (single-instance
# lock) and working directory (logs) live in one folder of the build tree, build/run/ by
# default. The registry is imported from resources/default-machine.reg when the folder has
# none yet, so settings changed while running survive the next start. Job files, hot
# folders and test pictures go into the folders jobs/, hotfolders/ and testpictures/ of
# the working directory (work/), the roots that registry sets (README, "Roots").
#
#   ORVIX_BUILD_DIR  the build folder with sim/world/orvix-sim and tools/regedit/orvix-regedit (build/default)
#   ORVIX_SIM_DIR    the folder of the run (build/run)
# Arguments are passed to orvix-sim. Headless without a display (or with ORVIX_HEADLESS=1):
# the log lines come on standard output and Ctrl-C ends the program in order.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${ORVIX_BUILD_DIR:-$top/build/default}"
run="${ORVIX_SIM_DIR:-$top/build/run}"
mkdir -p "$run/work/jobs" "$run/work/hotfolders" "$run/work/testpictures" "$run/rundir"
export ORVIX_REGISTRY="$run/registry.db"
export ORVIX_RUN_DIR="$run/rundir"
export ORVIX_RESOURCES="${ORVIX_RESOURCES:-$top/resources}"
program="$bin/sim/world/orvix-sim"
if [ ! -x "$program" ]; then
  echo "run-sim: $program is not built (make build)" >&2
  exit 1
fi
if [ ! -f "$ORVIX_REGISTRY" ]; then
  "$bin/tools/regedit/orvix-regedit" /s /i "$top/resources/default-machine.reg"
  echo "run-sim: registry of the simulated default machine imported into $ORVIX_REGISTRY" >&2
fi
# Peers on pseudo-terminals: each simulator prints its pty's path on its first line; the
# registry's COM-name table points a COM name at it. Its standard input is a pipe whose
# writing end the program inherits (descriptor fd), so it ends with the program. (Not a
# coprocess: bash closes those descriptors, and their copies, on exec.)
#   pty_peer NAME FD COM-NAME PREFIX PROGRAM [ARGUMENTS...]
pty_peer() {
  local name="$1" fd="$2" com="$3" prefix="$4"
  shift 4
  rm -f "$run/$name.in" "$run/$name.out"
  mkfifo "$run/$name.in"
  "$@" < "$run/$name.in" > "$run/$name.out" &
  eval "exec $fd> \"\$run/\$name.in\""
  local pty=""
  # A busy host can take seconds to start a simulator; without its pty the run is no run.
  for _ in $(seq 600); do
    pty="$(head -n 1 "$run/$name.out" 2>/dev/null || true)"
    [ -n "$pty" ] && break
    sleep 0.1
  done
  pty="${pty#"$prefix"}"
  if [ -z "$pty" ]; then
    echo "run-sim: the $name simulator did not name its pty within 60 s" >&2
    exit 1
  fi
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\IO-Config\\ComPorts]\r\n"%s"="%s"\r\n' \
    "$com" "$pty" > "$run/$name.reg"
  "$bin/tools/regedit/orvix-regedit" /s /i "$run/$name.reg"
  echo "run-sim: $name simulator on $pty ($com)" >&2
}
# The 1-Wire adapter of the sensor network ("ComPort" 1), on the world's clock; a lag of
# its own at a high factor is reported on standard error as the simulation's.
if [ -x "$bin/sim/onewire/orvix-onewire-sim" ]; then
  pty_peer onewire 9 COM1 "" "$bin/sim/onewire/orvix-onewire-sim" --factor "${ORVIX_SIM_FACTOR:-1}"
fi
# The focus controllers of both heads ("Port" of each head's "FocusControl"), on the
# machine's clock: their calibration and frame time-outs run at its factor.
if [ -x "$bin/sim/focus/orvix-focus-sim" ]; then
  pty_peer focus1 8 COM2 "orvix-focus-sim ready slave=" "$bin/sim/focus/orvix-focus-sim" --factor "${ORVIX_SIM_FACTOR:-1}"
  pty_peer focus2 7 COM3 "orvix-focus-sim ready slave=" "$bin/sim/focus/orvix-focus-sim" --factor "${ORVIX_SIM_FACTOR:-1}"
fi
# The Interbus ring is simulated inside orvix-sim, with the plant whose sensors follow
# its outputs.
cd "$run/work"
exec "$program" "$@"
