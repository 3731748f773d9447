#!/usr/bin/env bash
# Starts Orvix on the simulated default machine: registry, logs and run directory in build/run/.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
bin="$top/build/default"
run="$top/build/run"
mkdir -p "$run/work" "$run/rundir"
export ORVIX_REGISTRY="$run/registry.db"
export ORVIX_RUN_DIR="$run/rundir"
if [ ! -x "$bin/app/orvix" ]; then
  echo "Orvix is not built yet: the program arrives with its start-up code." >&2
  exit 0
fi
if [ ! -f "$ORVIX_REGISTRY" ] && [ -f "$top/resources/default-machine.reg" ]; then
  "$bin/tools/regedit/orvix-regedit" /s /i "$top/resources/default-machine.reg"
fi
cd "$run/work"
exec "$bin/app/orvix" "$@"
