#!/usr/bin/env bash
# Installs the Debian packages (and, with --test, the npm packages) the project needs,
# skipping whatever is already there. --package adds what scripts/package.sh uses.
set -euo pipefail
cd "$(dirname "$0")/.."

build_pkgs=(g++ cmake ninja-build pkg-config libboost1.81-dev libboost-json1.81-dev zlib1g-dev libpng-dev libssl-dev)
test_pkgs=(googletest libgtest-dev libgmock-dev libbenchmark-dev zbar-tools libzbar-dev poppler-utils chromium nginx-light openssl systemd clang clang-format prometheus dpkg-dev curl)
bench_pkgs=(libbenchmark-dev wrk liblmdb-dev libqrencode-dev nginx-light prometheus-cpp-dev)

want=("${build_pkgs[@]}")
case ${1:-} in
  --test)
    want+=("${test_pkgs[@]}")
    # The browser tests need node and npm; a machine that has them from elsewhere keeps them.
    command -v node >/dev/null && command -v npm >/dev/null || want+=(nodejs npm)
    ;;
  --package)
    want+=(dpkg-dev)
    ;;
  --bench)
    want+=("${bench_pkgs[@]}")
    # The fan-out peers run on Node and on Bun, both from npm.
    command -v node >/dev/null && command -v npm >/dev/null || want+=(nodejs npm)
    ;;
esac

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
  if [[ ! -d e2e/node_modules/playwright-core || ! -d e2e/node_modules/axe-core ]]; then
    (cd e2e && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi

if [[ ${1:-} == --bench ]]; then
  if [[ ! -d bench/hub/node_modules/ws || ! -x bench/hub/node_modules/.bin/bun ]]; then
    (cd bench/hub && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
