#!/usr/bin/env bash
# Runs the whole suite several rounds over with more tests at once than there are cores, in the environment of
# scripts/test.sh, so that tests that race threads, sockets or child processes fail here rather than in CI.
# Builds first (nothing to do on a built tree), then prints each test that failed at least once with its count.
#
#   scripts/stress-tests.sh [--rounds N] [--jobs N] [ctest arguments...]
#
# Rounds default to $KESTRIN_STRESS_ROUNDS or 5, jobs to $KESTRIN_STRESS_JOBS or twice the cores; further
# arguments go to every ctest run (e.g. -R hub to stress a few executables).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${KESTRIN_BUILD_DIR:-$root/build}"
rounds="${KESTRIN_STRESS_ROUNDS:-5}"
jobs="${KESTRIN_STRESS_JOBS:-$(( 2 * $(nproc) ))}"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    *) extra+=("$1"); shift ;;
  esac
done
case "$rounds$jobs" in
  *[!0-9]* | "") echo "usage: $0 [--rounds N] [--jobs N] [ctest arguments...]" >&2; exit 2 ;;
esac

bash "$root/scripts/build.sh"

# shellcheck source=scripts/test-env.sh
source "$root/scripts/test-env.sh"

cd "$build_dir"
declare -A failures=()
for round in $(seq 1 "$rounds"); do
  echo "=== round $round of $rounds, $jobs jobs ==="
  log="$kestrin_test_scratch/round-$round.log"
  kestrin_ctest --output-on-failure -j "$jobs" "${extra[@]}" 2>&1 | tee "$log" || true
  # CTest's summary lists each failed test as "<number> - <name> (<reason>)" below this heading.
  while read -r name; do
    failures[$name]=$(( ${failures[$name]:-0} + 1 ))
  done < <(awk '/^The following tests FAILED:/ { listing = 1; next }
                listing && match($0, /^[ \t]*[0-9]+ - .* \([^)]*\)$/) { sub(/^[ \t]*[0-9]+ - /, ""); sub(/ \([^)]*\)$/, ""); print; next }
                { listing = 0 }' "$log" | sort -u)
done

echo
if [ ${#failures[@]} -eq 0 ]; then
  echo "No test failed in $rounds rounds."
  exit 0
fi
echo "Tests that failed at least once in $rounds rounds:"
for name in "${!failures[@]}"; do
  printf '%6d  %s\n' "${failures[$name]}" "$name"
done | sort -k2
exit 1
