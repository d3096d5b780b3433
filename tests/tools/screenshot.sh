#!/usr/bin/env bash
# Starts kestrin-desktop under Xvfb with the smoke-exit timer, waits until its window is shown, saves a PNG of
# the screen for a person to look at, and lets the program end by itself.
#
#   bash tests/tools/screenshot.sh [output.png] [program]
#
# Defaults: <build>/screenshot.png and <build>/src/kestrin-desktop, <build> being $KESTRIN_BUILD_DIR or build/.
# Nothing here is checked: the exit status only says whether a picture was taken.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="${KESTRIN_BUILD_DIR:-$root/build}"
output="$(realpath -m "${1:-$build_dir/screenshot.png}")"
program="$(realpath -m "${2:-$build_dir/src/kestrin-desktop}")"
exit_after_ms="${SCREENSHOT_EXIT_AFTER_MS:-5000}"

if [ ! -x "$program" ]; then
  echo "no program at $program: build it first" >&2
  exit 1
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# Runs inside the X server that xvfb-run starts.
cat >"$scratch/inside.sh" <<'INSIDE'
set -euo pipefail
program="$1" output="$2" scratch="$3" exit_after_ms="$4"
# Without a session bus address, GLib spends seconds launching a bus for the new home.
env HOME="$scratch/home" XDG_DATA_HOME="$scratch/data" XDG_STATE_HOME="$scratch/state" \
  XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" \
  KESTRIN_RUNTIME_INSTANCE_ROOT="$scratch/instance" KESTRIN_DAEMON_DISABLE_AUTO_START=1 \
  KESTRIN_DESKTOP_DAEMON_SMOKE_EXIT_AFTER_MS="$exit_after_ms" \
  DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-unix:path=$scratch/no-session-bus}" \
  "$program" 2>"$scratch/program.log" &
pid=$!
shown=""
for _ in $(seq 1 100); do
  if xwininfo -name "Lumivox Desktop" 2>/dev/null | grep -q "Map State: IsViewable"; then
    shown=yes
    break
  fi
  sleep 0.1
done
if [ -z "$shown" ]; then
  echo "the window was not shown in 10 s" >&2
  kill "$pid" 2>/dev/null || true
  wait "$pid" || true
  cat "$scratch/program.log" >&2
  exit 1
fi
# Time for the page to paint after the window appears.
sleep 1.5
import -window root "$output"
status=0
wait "$pid" || status=$?
echo "kestrin-desktop ended with exit code $status"
INSIDE

mkdir -p "$(dirname "$output")" "$scratch/home"
xvfb-run -a -s "-screen 0 1600x1000x24" bash "$scratch/inside.sh" "$program" "$output" "$scratch" "$exit_after_ms"
echo "screenshot: $output"
