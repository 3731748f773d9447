#!/usr/bin/env bash
# Starts Orvix on the simulated default machine. Registry, run directory (single-instance
# lock) and working directory (logs) live in one folder of the build tree, build/run/ by
# default. The registry is imported from resources/default-machine.reg when the folder has
# none yet, so settings changed while running survive the next start.
#
#   ORVIX_BUILD_DIR  the build folder with program/orvix and tools/regedit/orvix-regedit (build/default)
#   ORVIX_SIM_DIR    the folder of the run (build/run)
# Arguments are passed to orvix. Headless without a display (or with ORVIX_HEADLESS=1):
# the log lines come on standard output and Ctrl-C ends the program in order.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="${ORVIX_BUILD_DIR:-$top/build/default}"
run="${ORVIX_SIM_DIR:-$top/build/run}"
mkdir -p "$run/work" "$run/rundir"
export ORVIX_REGISTRY="$run/registry.db"
export ORVIX_RUN_DIR="$run/rundir"
export ORVIX_RESOURCES="${ORVIX_RESOURCES:-$top/resources}"
if [ ! -x "$bin/program/orvix" ]; then
  echo "run-sim: $bin/program/orvix is not built (make build)" >&2
  exit 1
fi
if [ ! -f "$ORVIX_REGISTRY" ]; then
  "$bin/tools/regedit/orvix-regedit" /s /i "$top/resources/default-machine.reg"
  echo "run-sim: registry of the simulated default machine imported into $ORVIX_REGISTRY" >&2
fi
# The 1-Wire adapter: orvix-onewire-sim on a pseudo-terminal; the registry's COM-name
# table points COM1 (the sensor network's "ComPort") at it. Its standard input is a pipe
# orvix inherits, so it ends with orvix.
if [ -x "$bin/sim/onewire/orvix-onewire-sim" ]; then
  coproc ONEWIRE { exec "$bin/sim/onewire/orvix-onewire-sim"; }
  read -r onewire_pty <&"${ONEWIRE[0]}"
  printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Corvane\\Halvane\\IO-Config\\ComPorts]\r\n"COM1"="%s"\r\n' \
    "$onewire_pty" > "$run/onewire.reg"
  "$bin/tools/regedit/orvix-regedit" /s /i "$run/onewire.reg"
  echo "run-sim: 1-Wire adapter simulator on $onewire_pty" >&2
fi
cd "$run/work"
exec "$bin/program/orvix" "$@"
