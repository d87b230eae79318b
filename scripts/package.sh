#!/usr/bin/env bash
# Builds the Debian package queue-server_<version>_<arch>.deb: both executables, the hardened
# service, the backup service and its timer, the settings file (a conffile) and the nginx site
# as an example.
#
#   scripts/package.sh [--build-dir DIR] [--out DIR]
#
# Without --build-dir it installs what is missing and builds the release preset; with it, the
# executables come from that build (the package test packs its own sanitizer build). The
# package lands in --out, by default build/package; its path is the last line printed.
set -euo pipefail
cd "$(dirname "$0")/.."

build=""
out=build/package
while (($#)); do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: scripts/package.sh [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
done
if [[ -z $build ]]; then
  scripts/install-deps.sh --package
  cmake --preset release >/dev/null
  cmake --build --preset release --target queue-server queue-store
  build=build/release
fi
server=$build/server/main/queue-server
tool=$build/server/tool/queue-store
for f in "$server" "$tool"; do
  [[ -x $f ]] || { echo "no executable $f: build it first" >&2; exit 1; }
done

version=$("$server" --version | awk '{print $2}')
arch=$(dpkg --print-architecture)
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
chmod 0755 "$stage"

install -D -m 0755 -s "$server" "$stage/usr/bin/queue-server"
install -D -m 0755 -s "$tool" "$stage/usr/bin/queue-store"
# The units as deploy/ has them, with the executables where the package puts them and without
# the hand-install notes at their top.
units=$stage/lib/systemd/system
install -d -m 0755 "$units"
for u in queue-server.service queue-server-backup.service queue-server-backup.timer; do
  {
    echo "# Installed by the queue-server package; override with 'systemctl edit ${u}'."
    sed -e '1,/^\[Unit\]$/{/^#/d}' -e 's#/usr/local/bin/#/usr/bin/#g' "deploy/$u"
  } >"$units/$u"
  chmod 0644 "$units/$u"
done
install -D -m 0644 deploy/env.example "$stage/etc/queue-server/env"
doc=$stage/usr/share/doc/queue-server
install -D -m 0644 deploy/nginx/queue-server.conf "$doc/examples/nginx/queue-server.conf"
install -D -m 0644 README.md "$doc/README.md"
cat >"$doc/README.Debian" <<'TEXT'
queue-server for Debian
=======================

The service runs as a dynamic user with its store in /var/lib/queue-server/queues.db.
A first install enables and starts queue-server.service and queue-server-backup.timer.

- Settings: /etc/queue-server/env (APP_URL first of all), then
  'systemctl restart queue-server' (a restart empties every queue).
- Backups: every hour into /var/lib/queue-server-backup/queues.db, checked with
  'queue-store check' before they replace the previous one.
- TLS proxy: the nginx site is in examples/nginx/queue-server.conf here; see
  README.md ("Deploying").
- Upgrades leave the running server alone; restart it at a quiet time.
- 'apt remove' keeps the store and the backups; 'apt purge' deletes them.
TEXT
chmod 0644 "$doc/README.Debian"
cat >"$doc/copyright" <<'TEXT'
queue-server: self-organised electronic queues.
Copyright: the queue-server developers.
TEXT
chmod 0644 "$doc/copyright"

# Library dependencies as the executables need them, and curl for the backup.
shlib=$(mktemp -d)
mkdir "$shlib/debian"
printf 'Source: queue-server\n\nPackage: queue-server\nArchitecture: any\n' >"$shlib/debian/control"
depends=$(cd "$shlib" && dpkg-shlibdeps --warnings=0 -O "$stage/usr/bin/queue-server" "$stage/usr/bin/queue-store" \
            2> >(grep -v "should already be installed in their package's directory" >&2) |
          sed -n 's/^shlibs:Depends=//p')
rm -rf "$shlib"

install -d -m 0755 "$stage/DEBIAN"
cat >"$stage/DEBIAN/control" <<TEXT
Package: queue-server
Version: $version
Architecture: $arch
Maintainer: queue-server developers <hello@example.org>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: ${depends:+$depends, }curl
Section: net
Priority: optional
Description: self-organised electronic queues
 People waiting in a physical line open a queue's page on their phones, take a
 number and see their place live. One HTTP service on 127.0.0.1:8080 (behind a
 TLS proxy), with an hourly online backup of its store.
TEXT
echo /etc/queue-server/env >"$stage/DEBIAN/conffiles"
for s in postinst prerm postrm; do install -m 0755 "deploy/debian/$s" "$stage/DEBIAN/$s"; done

deb=$out/queue-server_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
