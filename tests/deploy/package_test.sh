#!/usr/bin/env bash
# The Debian package, built by scripts/package.sh from this build's executables, installed into
# an empty root with dpkg (maintainer scripts run outside a chroot, on that root): its files and
# modes, no user of its own (the units use a dynamic user), systemd's own checks of the
# installed units with an exposure of at most 2.0 each, then removal, which keeps the store and
# the settings, and purge, which deletes both.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

deb=$("$src/scripts/package.sh" --build-dir "$build" --out "$work/out" | tail -1)
version=$("$build/server/main/queue-server" --version | awk '{print $2}')
[[ $(basename "$deb") == "queue-server_${version}_$(dpkg --print-architecture).deb" ]] || fail "package named $deb"

root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
dpkg_root() {
  # The root holds no libraries, shell or curl for the package's dependencies.
  dpkg --root="$root" --force-script-chrootless --force-depends --log=/dev/null "$@"
}
dpkg_root -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }

# Files, owners and modes.
while read -r mode path; do
  [[ -e $root/$path ]] || fail "missing /$path"
  got=$(stat -c '%a %U:%G' "$root/$path")
  [[ $got == "$mode root:root" ]] || fail "/$path is $got, not $mode root:root"
done <<'LIST'
755 usr/bin/queue-server
755 usr/bin/queue-store
644 lib/systemd/system/queue-server.service
644 lib/systemd/system/queue-server-backup.service
644 lib/systemd/system/queue-server-backup.timer
644 etc/queue-server/env
644 usr/share/doc/queue-server/examples/nginx/queue-server.conf
644 usr/share/doc/queue-server/README.Debian
LIST
grep -qxF /etc/queue-server/env "$root/var/lib/dpkg/info/queue-server.conffiles" || fail "env is not a conffile"
cmp -s "$src/deploy/env.example" "$root/etc/queue-server/env" || fail "env differs from deploy/env.example"
"$root/usr/bin/queue-server" --version | grep -qx "queue-server $version (revision .*)" || fail "installed queue-server --version"
"$root/usr/bin/queue-store" --version | grep -qx "queue-store $version (revision .*)" || fail "installed queue-store --version"

# No user of its own: both services run as a dynamic user, and the store and the backups are
# private to it.
[[ ! -e $root/etc/passwd ]] || fail "the package wrote /etc/passwd"
for u in queue-server.service queue-server-backup.service; do
  f=$root/lib/systemd/system/$u
  for line in DynamicUser=yes UMask=0077 StateDirectoryMode=0700 ProtectSystem=strict; do
    grep -qxF "$line" "$f" || fail "$u lacks $line"
  done
done
grep -qx 'StateDirectory=queue-server' "$root/lib/systemd/system/queue-server.service" || fail "no StateDirectory"
grep -qx 'StateDirectory=queue-server-backup' "$root/lib/systemd/system/queue-server-backup.service" ||
  fail "backup: no StateDirectory"

# systemd's checks of the installed units. verify looks for the executables on this host, so a
# copy of each unit names them inside the root.
check=$work/units
mkdir "$check"
for u in queue-server.service queue-server-backup.service queue-server-backup.timer; do
  sed "s#=/usr/bin/queue-#=$root/usr/bin/queue-#" "$root/lib/systemd/system/$u" >"$check/$u"
done
out=$(cd "$check" && systemd-analyze verify ./queue-server.service ./queue-server-backup.service \
      ./queue-server-backup.timer 2>&1) || fail "systemd-analyze verify: $out"
[[ -z $out ]] || fail "systemd-analyze verify: $out"
for u in queue-server.service queue-server-backup.service; do
  score=$(systemd-analyze security --offline=yes "$root/lib/systemd/system/$u" 2>&1 |
          sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  [[ -n $score ]] || fail "no exposure level for $u"
  awk -v s="$score" 'BEGIN { exit !(s <= 2.0) }' || fail "$u: exposure $score, above 2.0"
  echo "$u: exposure $score"
done

# A store and a backup as the running services leave them (the state directories of a dynamic
# user live under /var/lib/private).
for d in queue-server queue-server-backup; do
  install -d -m 0700 "$root/var/lib/private/$d"
  echo data >"$root/var/lib/private/$d/queues.db"
  ln -s "private/$d" "$root/var/lib/$d"
done
echo "APP_URL=https://queue.example.org" >>"$root/etc/queue-server/env"

dpkg_root -r queue-server >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
for gone in usr/bin/queue-server usr/bin/queue-store lib/systemd/system/queue-server.service \
            lib/systemd/system/queue-server-backup.timer usr/share/doc/queue-server; do
  [[ ! -e $root/$gone ]] || fail "/$gone is still there after removal"
done
[[ -f $root/var/lib/queue-server/queues.db && -f $root/var/lib/queue-server-backup/queues.db ]] ||
  fail "removal deleted the store or the backup"
grep -q '^APP_URL=https://queue.example.org$' "$root/etc/queue-server/env" || fail "removal lost the edited settings"

dpkg_root -P queue-server >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg -P"; }
for gone in var/lib/queue-server var/lib/private/queue-server var/lib/queue-server-backup \
            var/lib/private/queue-server-backup etc/queue-server; do
  [[ ! -e $root/$gone && ! -L $root/$gone ]] || fail "/$gone is still there after purge"
done
status=$(dpkg --root="$root" -s queue-server 2>&1 || true)
grep -q '^Status: install ok installed' <<<"$status" && fail "still installed after purge"
echo "package: $(basename "$deb") installs, removes and purges"
