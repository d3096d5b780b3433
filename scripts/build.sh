#!/usr/bin/env bash
# Configures and builds into build/ (or $KESTRIN_BUILD_DIR); extra arguments go to the build tool as targets.
# KESTRIN_CMAKE_ARGS (e.g. "-DKESTRIN_SANITIZE=ON") are CMake options; given, they are applied to an existing
# build directory too, by configuring it again.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIN_BUILD_DIR:-$root/build}"
if [ ! -f "$build_dir/build.ninja" ] || [ -n "${KESTRIN_CMAKE_ARGS:-}" ]; then
  # Word splitting is wanted: the variable holds several options.
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build_dir" -G Ninja ${KESTRIN_CMAKE_ARGS:-}
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" "${targets[@]}"
