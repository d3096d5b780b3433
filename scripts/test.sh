#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test; tests labelled gui run under Xvfb.
# The tests run with a scratch home and XDG directories and on a private session bus, so they leave the user's
# files, recently-used list and session alone, and no bus or accessibility service of theirs outlives them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIN_BUILD_DIR:-$root/build}"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kestrin-tests.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/state" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
export XDG_STATE_HOME="$scratch/state" XDG_RUNTIME_DIR="$scratch/runtime"
# No accessibility bridge in GTK and no dconf service: settings stay in memory. The private bus starts no service
# on demand (scripts/test-bus/session.conf), so the web views cannot start an accessibility bus either.
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory
unset DBUS_SESSION_BUS_ADDRESS
private_bus=(dbus-run-session --config-file="$root/scripts/test-bus/session.conf"
  --dbus-daemon="$root/scripts/test-bus/dbus-daemon" --)

cd "$build_dir"
jobs="${KESTRIN_TEST_JOBS:-$(nproc)}"
status=0
"${private_bus[@]}" ctest --output-on-failure -j "$jobs" -LE gui || status=1
if ctest -N -L gui | grep -q 'Total Tests: [1-9]'; then
  "${private_bus[@]}" xvfb-run -a -s "-screen 0 1600x1000x24" ctest --output-on-failure -j "$jobs" -L gui || status=1
fi
exit $status
