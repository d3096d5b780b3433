#!/usr/bin/env bash
# Runs one test program by hand as scripts/test.sh runs it under ctest: with the sanitizer options of its build
# directory (sanitizer-options.sh, which CMake writes there), a scratch home, the private session bus, and under
# Xvfb where there is no display. Reports then carry function names and meet the suppressions alike.
#   scripts/run-test.sh build-tsan/tests/platform/x11/x11_gui_test --gtest_filter='X11Hotkey*'
set -euo pipefail
if [ $# -lt 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 BUILD_DIR/tests/.../PROGRAM [arguments...]" >&2
  exit 2
fi
program="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
shift
build_dir="$(dirname "$program")"
while [ ! -f "$build_dir/CMakeCache.txt" ]; do
  [ "$build_dir" != / ] || { echo "$program is not in a build directory" >&2; exit 2; }
  build_dir="$(dirname "$build_dir")"
done
# shellcheck source=/dev/null
source "$build_dir/sanitizer-options.sh"
# shellcheck source=scripts/test-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/test-env.sh"
display=()
if [ -z "${DISPLAY:-}" ]; then
  display=("${kestrin_xvfb[@]}")
fi
# Run from its directory, as ctest does.
cd "$(dirname "$program")"
status=0
"${kestrin_private_bus[@]}" "${display[@]}" "$program" "$@" || status=$?
exit $status
