#!/usr/bin/env bash
# Checks the service unit with systemd's own parser. systemd-analyze only warns about unknown or
# misplaced keys and bad values and still exits 0, so any output at all counts as a failure.
# Usage: verify_unit.sh UNIT_FILE SERVER_BINARY
set -euo pipefail
unit=$1
bin=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# The installed path does not exist on a build machine; verify also checks that ExecStart runs.
name=$(basename "$unit")
sed "s#^ExecStart=/usr/local/bin/queue-server\$#ExecStart=$bin#" "$unit" >"$dir/$name"
grep -qxF "ExecStart=$bin" "$dir/$name" || { echo "no ExecStart=/usr/local/bin/queue-server in $unit"; exit 1; }

out=$(systemd-analyze verify "$dir/$name" 2>&1) && rc=0 || rc=$?
if ((rc != 0)) || [[ -n $out ]]; then
  echo "systemd-analyze verify (exit $rc):"
  echo "$out"
  exit 1
fi
echo "$name: verified"
