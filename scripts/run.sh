#!/usr/bin/env bash
# Installs what is missing, builds queue-server in Release and runs it on :8080.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target queue-server
echo "queue-server: open ${APP_URL:-http://localhost:8080}/ in a browser (Ctrl-C stops it)"
exec build/release/server/main/queue-server
