#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; tests labelled gui run under Xvfb.
# The tests run with a scratch home and XDG directories and on a private session bus, so they leave the user's
# files, recently-used list and session alone, and no bus or accessibility service of theirs outlives them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIN_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

# shellcheck source=scripts/test-env.sh
source "$root/scripts/test-env.sh"

cd "$build_dir"
jobs="${KESTRIN_TEST_JOBS:-$(nproc)}"
status=0
kestrin_ctest --output-on-failure -j "$jobs" || status=1
exit $status
