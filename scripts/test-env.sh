# Sourced by test.sh and stress-tests.sh: the environment every test run gets.
# A scratch home and XDG directories (removed when the sourcing shell exits) and no session bus of the user's, so
# the tests leave the user's files, recently-used list and session alone, and no bus or accessibility service of
# theirs outlives them.
kestrin_test_scratch="$(mktemp -d "${TMPDIR:-/tmp}/kestrin-tests.XXXXXX")"
trap 'rm -rf "$kestrin_test_scratch"' EXIT
mkdir -p "$kestrin_test_scratch/home" "$kestrin_test_scratch/data" "$kestrin_test_scratch/config" \
  "$kestrin_test_scratch/cache" "$kestrin_test_scratch/state" "$kestrin_test_scratch/runtime"
chmod 700 "$kestrin_test_scratch/runtime"
export HOME="$kestrin_test_scratch/home"
export XDG_DATA_HOME="$kestrin_test_scratch/data" XDG_CONFIG_HOME="$kestrin_test_scratch/config"
export XDG_CACHE_HOME="$kestrin_test_scratch/cache" XDG_STATE_HOME="$kestrin_test_scratch/state"
export XDG_RUNTIME_DIR="$kestrin_test_scratch/runtime"
# No accessibility bridge in GTK and no dconf service: settings stay in memory. The private bus starts no service
# on demand (test-bus/session.conf), so the web views cannot start an accessibility bus either.
export NO_AT_BRIDGE=1 GTK_A11Y=none GSETTINGS_BACKEND=memory
unset DBUS_SESSION_BUS_ADDRESS
kestrin_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
kestrin_private_bus=(dbus-run-session --config-file="$kestrin_scripts/test-bus/session.conf"
  --dbus-daemon="$kestrin_scripts/test-bus/dbus-daemon" --)

# The X server of the window tests. It does not reset when its last client goes (-noreset): tests running side by
# side would find it refusing connections during the reset. It listens on its abstract socket alone, which belongs
# to this network namespace and which the X libraries try first: its file socket would lie in the /tmp that X
# servers in other namespaces share, where one of the same number can take the path over.
kestrin_xvfb=(xvfb-run -a -s "-screen 0 1600x1000x24 -noreset -nolisten unix")

# kestrin_ctest [ctest arguments...]: from the build directory, runs the tests without the gui label on a
# private session bus, then those with it under Xvfb too; returns 1 when either run failed.
kestrin_ctest() {
  local status=0
  "${kestrin_private_bus[@]}" ctest "$@" -LE gui || status=1
  if ctest -N -L gui | grep -q 'Total Tests: [1-9]'; then
    "${kestrin_private_bus[@]}" "${kestrin_xvfb[@]}" ctest "$@" -L gui || status=1
  fi
  return $status
}
