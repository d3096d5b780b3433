#!/usr/bin/env bash
# scripts/build.sh [-j N] [target...]: configures and builds into build/ (or $KESTRIN_BUILD_DIR); the arguments
# after the options are the build tool's targets. -j N runs N compile jobs at once (default: CMake's own choice,
# or CMAKE_BUILD_PARALLEL_LEVEL); each job of this project may take up to about 0.8 GB of memory.
# KESTRIN_CMAKE_ARGS (e.g. "-DKESTRIN_SANITIZE=ON") are CMake options; given, they are applied to an existing
# build directory too, by configuring it again.
set -euo pipefail
usage() { echo "usage: $0 [-j N] [target...]" >&2; exit 2; }
jobs=()
while getopts ':j:h' option; do
  case "$option" in
    j) [[ "$OPTARG" =~ ^[1-9][0-9]*$ ]] || usage; jobs=(--parallel "$OPTARG") ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIN_BUILD_DIR:-$root/build}"
if [ ! -f "$build_dir/build.ninja" ] || [ -n "${KESTRIN_CMAKE_ARGS:-}" ]; then
  # Word splitting is wanted: the variable holds several options.
  # shellcheck disable=SC2086
  cmake -S "$root" -B "$build_dir" -G Ninja ${KESTRIN_CMAKE_ARGS:-}
fi
targets=()
for target in "$@"; do targets+=(--target "$target"); done
cmake --build "$build_dir" "${jobs[@]}" "${targets[@]}"
