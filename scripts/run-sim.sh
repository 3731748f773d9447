#!/usr/bin/env bash
# Starts Orvix on the simulated default machine: orvix-sim, the program in one process with
# the simulated trigger cards, drives and formatter boards (ORVIX_SIM_FACTOR: its speed as
# a multiple of real time, 1 by default). Registry, run directory (single-instance
# lock) and working directory (logs) live in one folder of the build tree, build/run/ by
# default. The registry is imported from resources/default-machine.reg when the folder has
# none yet, so settings changed while running survive the next start.
#
#   ORVIX_BUILD_DIR  the build folder with sim/world/orvix-sim and tools/regedit/orvix-regedit (build/default)
#   ORVIX_SIM_DIR    the folder of the run (build/run)
# Arguments are passed to orvix-sim. Headless without a display (or with ORVIX_HEADLESS=1):
# the log lines come on standard output and Ctrl-C ends the program in order.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${ORVIX_BUILD_DIR:-$top/build/default}"
run="${ORVIX_SIM_DIR:-$top/build/run}"
mkdir -p "$run/work" "$run/rundir"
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
# The 1-Wire adapter: orvix-onewire-sim on a pseudo-terminal; the registry's COM-name
# table points COM1 (the sensor network's "ComPort") at it. Its standard input is a pipe
# whose writing end the program inherits (descriptor 9), so it ends with the program.
# (Not a coprocess: bash closes those descriptors, and their copies, on exec.)
if [ -x "$bin/sim/onewire/orvix-onewire-sim" ]; then
  rm -f "$run/onewire.in" "$run/onewire.out"
  mkfifo "$run/onewire.in"
  "$bin/sim/onewire/orvix-onewire-sim" < "$run/onewire.in" > "$run/onewire.out" &
  exec 9> "$run/onewire.in"
  onewire_pty=""
  for _ in $(seq 50); do
    onewire_pty="$(head -n 1 "$run/onewire.out" 2>/dev/null || true)"
    [ -n "$onewire_pty" ] && break
    sleep 0.1
  done
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\IO-Config\\ComPorts]\r\n"COM1"="%s"\r\n' \
    "$onewire_pty" > "$run/onewire.reg"
  "$bin/tools/regedit/orvix-regedit" /s /i "$run/onewire.reg"
  echo "run-sim: 1-Wire adapter simulator on $onewire_pty" >&2
fi
# The Interbus controller: orvix-interbus-sim on the socket the program's Interbus master
# opens. It ends with its parent, which the exec below makes the program.
if [ -x "$bin/sim/interbus/orvix-interbus-sim" ]; then
  rm -f "$ORVIX_RUN_DIR/interbus.sock"
  "$bin/sim/interbus/orvix-interbus-sim" --socket "$ORVIX_RUN_DIR/interbus.sock" > "$run/interbus.out" &
  for _ in $(seq 50); do
    grep -q "orvix-interbus-sim ready" "$run/interbus.out" 2>/dev/null && break
    sleep 0.1
  done
  echo "run-sim: Interbus controller simulator on $ORVIX_RUN_DIR/interbus.sock" >&2
fi
cd "$run/work"
exec "$program" "$@"
