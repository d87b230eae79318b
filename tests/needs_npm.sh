#!/bin/sh
# needs_npm.sh DIR MODULE... -- COMMAND...
# Runs COMMAND once every MODULE is installed under DIR/node_modules; until then it says which one
# is missing and exits with 77, which ctest counts as a skipped test. So a build configured before
# 'npm ci' ran (scripts/install-deps.sh --test runs it) runs the browser tests as soon as it has.
dir=$1
shift
missing=
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  [ -d "$dir/node_modules/$1" ] || missing="$missing $1"
  shift
done
[ "$#" -gt 0 ] && shift
if [ -n "$missing" ]; then
  echo "skipped: not installed:$missing (run 'npm ci' in $dir)"
  exit 77
fi
exec "$@"
