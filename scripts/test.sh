#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; tests labelled gui run under Xvfb.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIN_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

cd "$build_dir"
jobs="$(nproc)"
status=0
ctest --output-on-failure -j "$jobs" -LE gui || status=1
if ctest -N -L gui | grep -q 'Total Tests: [1-9]'; then
  xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j "$jobs" -L gui || status=1
fi
exit $status
