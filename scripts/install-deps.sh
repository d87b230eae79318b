#!/usr/bin/env bash
# Installs the Debian packages (and, with --test, the npm packages) the project needs,
# skipping whatever is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev zlib1g-dev libpng-dev)
test_pkgs=(googletest libgtest-dev libgmock-dev zbar-tools chromium nodejs npm nginx-light openssl clang)

want=("${build_pkgs[@]}")
if [[ ${1:-} == --test ]]; then want+=("${test_pkgs[@]}"); fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ ${1:-} == --test ]]; then
  if [[ ! -d e2e/node_modules/playwright-core ]]; then
    (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
