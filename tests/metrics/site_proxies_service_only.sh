#!/usr/bin/env bash
# The TLS proxy's site must hand the public nothing but the service on :8080: every upstream
# server is 127.0.0.1:8080 and every location passes to that upstream, so the operator's
# listener (metrics, health, backups of the store) is never reachable through it.
# Usage: site_proxies_service_only.sh SITE_FILE
set -euo pipefail
site=$1
# Directives only, comments dropped.
body=$(sed -e 's/#.*//' "$site")
bad=0
while read -r target; do
  [[ -z $target ]] && continue
  if [[ $target != "http://queue_server;" ]]; then
    echo "proxies to $target"
    bad=1
  fi
done < <(grep -oE '\b(proxy_pass|fastcgi_pass|uwsgi_pass|scgi_pass|grpc_pass)\s+\S+' <<<"$body" | awk '{print $2}')
while read -r server; do
  [[ -z $server ]] && continue
  # Parameters after the address (weight=, max_fails=) are fine.
  if [[ ${server%;} != "127.0.0.1:8080" ]]; then
    echo "upstream server $server"
    bad=1
  fi
done < <(awk '/upstream[ \t]/{u=1} u&&/^[ \t]*server[ \t]/{print $2} u&&/}/{u=0}' <<<"$body")
grep -q 'proxy_pass' <<<"$body" || { echo "no proxy_pass at all in $site"; bad=1; }
((bad == 0)) && echo "$(basename "$site"): proxies only the service on 127.0.0.1:8080"
exit $bad
