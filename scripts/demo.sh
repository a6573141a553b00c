#!/usr/bin/env bash
# The Tolvaro demo: Apache httpd 2.4 with the plug-in in front of three stand-in
# application servers on loopback, with weighted round robin, session affinity
# and failover to watch from curl or a browser.
#
#   scripts/demo.sh [--port N]
#
# Installs what it needs, builds the release preset, starts everything, prints
# what to try and waits; Ctrl-C (or SIGTERM) stops everything it started.
# Set TOLVARO_DEMO_KEEP=1 to keep the working directory (logs, configuration).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)

port=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --port) port=${2:?--port needs a number}; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument: $1 (usage: scripts/demo.sh [--port N])" >&2; exit 64 ;;
  esac
done

say() { printf 'demo: %s\n' "$*"; }

# ---- install and build
bash scripts/install-deps.sh
say "building the release preset"
cmake --preset release >/dev/null
cmake --build --preset release --target mod_app_server_http24 tolvaro-demo-appserver
module=$top/build/release/src/apache24/mod_app_server_http24.so
appserver=$top/build/release/tools/tolvaro-demo-appserver
apache=/usr/sbin/apache2
modules=/usr/lib/apache2/modules
for f in "$module" "$appserver" "$apache" "$modules/mod_mpm_event.so"; do
  [ -e "$f" ] || { say "missing $f"; exit 1; }
done

# ---- everything the demo starts, stopped on any exit
work=$(mktemp -d /tmp/tolvaro-demo.XXXXXX)
server_pids=()
apache_pid=""
cleanup() {
  trap - EXIT INT TERM
  echo
  say "stopping"
  if [ -n "$apache_pid" ] && kill -0 "$apache_pid" 2>/dev/null; then
    kill -TERM "$apache_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$apache_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$apache_pid" 2>/dev/null || true
  fi
  for pid in "${server_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${TOLVARO_DEMO_KEEP:-0}" = 1 ]; then
    say "kept $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# true when something accepts connections on 127.0.0.1:$1
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# ---- three application servers on free loopback ports
names=(alpha beta gamma)
clones=(c1 c2 c3)
weights=(2 1 1)
ports=()
for i in 0 1 2; do
  out=$work/${names[$i]}.out
  "$appserver" --port 0 --name "${names[$i]}" --clone-id "${clones[$i]}" >"$out" 2>&1 &
  server_pids+=($!)
  p=""
  for _ in $(seq 100); do
    p=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")
    [ -n "$p" ] && break
    kill -0 "${server_pids[$i]}" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$p" ] || { say "${names[$i]} did not start:"; cat "$out"; exit 1; }
  ports+=("$p")
done

# ---- the web server's port: the one asked for, else 8080 or the first free one after it
if [ -z "$port" ]; then
  port=8080
  while port_in_use "$port"; do port=$((port + 1)); done
elif port_in_use "$port"; then
  say "port $port is in use"; exit 1
fi

# ---- plugin-cfg.xml
cat >"$work/plugin-cfg.xml" <<EOF
<?xml version="1.0" encoding="ISO-8859-1"?>
<!-- The demo's plug-in configuration: every URI on the web server's port goes
     to one cluster of three servers. Edit it while the demo runs: the plug-in
     reads it again within RefreshInterval seconds of a change. -->
<Config RefreshInterval="10">
   <Log LogLevel="${TOLVARO_DEMO_LOG_LEVEL:-Detail}" Name="$work/plugin.log"/>
   <VirtualHostGroup Name="demo_hosts">
      <VirtualHost Name="*:$port"/>
   </VirtualHostGroup>
   <ServerCluster Name="demo_cluster" LoadBalance="Round Robin" RetryInterval="10">
      <Server Name="${names[0]}" CloneID="${clones[0]}" LoadBalanceWeight="${weights[0]}" ConnectTimeout="2" ServerIOTimeout="30">
         <Transport Hostname="127.0.0.1" Port="${ports[0]}" Protocol="http"/>
      </Server>
      <Server Name="${names[1]}" CloneID="${clones[1]}" LoadBalanceWeight="${weights[1]}" ConnectTimeout="2" ServerIOTimeout="30">
         <Transport Hostname="127.0.0.1" Port="${ports[1]}" Protocol="http"/>
      </Server>
      <Server Name="${names[2]}" CloneID="${clones[2]}" LoadBalanceWeight="${weights[2]}" ConnectTimeout="2" ServerIOTimeout="30">
         <Transport Hostname="127.0.0.1" Port="${ports[2]}" Protocol="http"/>
      </Server>
   </ServerCluster>
   <UriGroup Name="demo_uris">
      <Uri Name="/*" AffinityCookie="JSESSIONID" AffinityURLIdentifier="jsessionid"/>
   </UriGroup>
   <Route VirtualHostGroup="demo_hosts" UriGroup="demo_uris" ServerCluster="demo_cluster"/>
</Config>
EOF

# ---- httpd.conf: one child process, so that one round-robin cursor serves every request
mkdir -p "$work/htdocs" "$work/run"
run_as=""
if [ "$(id -u)" -eq 0 ]; then
  run_as=$'User www-data\nGroup www-data'
fi
cat >"$work/httpd.conf" <<EOF
ServerRoot "$work"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$work/run/httpd.pid"
DefaultRuntimeDir "$work/run"
ErrorLog "$work/error.log"
LogLevel warn
$run_as
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule app_server_http_module $module
StartServers 1
ServerLimit 1
ThreadsPerChild 25
MaxRequestWorkers 25
MinSpareThreads 1
MaxSpareThreads 50
KeepAlive On
DocumentRoot "$work/htdocs"
<Directory "$work/htdocs">
  Require all granted
</Directory>
TolvaroPluginConfig "$work/plugin-cfg.xml"
EOF
: >"$work/plugin.log"
chmod 755 "$work"
chmod -R a+rX "$work"
if [ -n "$run_as" ]; then chown -R www-data:www-data "$work"; fi

# ---- Apache in the foreground of a background job, so that its pid is ours
"$apache" -f "$work/httpd.conf" -DFOREGROUND >"$work/apache.out" 2>&1 &
apache_pid=$!
up=""
for _ in $(seq 100); do
  if ! kill -0 "$apache_pid" 2>/dev/null; then break; fi
  if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then up=1; break; fi
  sleep 0.1
done
if [ -z "$up" ]; then
  say "Apache did not start; its output and error log:"
  cat "$work/apache.out" "$work/error.log" 2>/dev/null || true
  exit 1
fi

# ---- a first look: eight requests without a session
url=http://127.0.0.1:$port
answered=()
for _ in 1 2 3 4 5 6 7 8; do
  page=$(curl -s --max-time 5 "$url/") || true
  name=$(printf '%s\n' "$page" | sed -n 's/^Answered by //p' | head -n 1)
  answered+=("${name:-(no answer)}")
done
say "eight requests without a session were answered by: ${answered[*]}"
esi_page=$(curl -s --max-time 5 "$url/esi") || true
say "the ESI page $url/esi, assembled by the plug-in:"
printf '%s\n' "$esi_page"

echo
echo "Tolvaro demo is running."
echo "  Apache httpd 2.4 with the plug-in: $url/  (pid $apache_pid)"
echo "  cluster demo_cluster, round robin, weights ${weights[0]}:${weights[1]}:${weights[2]}:"
for i in 0 1 2; do
  printf '    %-6s clone %s  127.0.0.1:%-5s  pid %s\n' "${names[$i]}" "${clones[$i]}" "${ports[$i]}" "${server_pids[$i]}"
done
cat <<EOF

Try, in another terminal:
  # balancing: requests without a session rotate over the servers, and ${names[0]}
  # (weight ${weights[0]}) gets about twice as many as each of the others
  for i in 1 2 3 4 5 6 7 8; do curl -s $url/ | head -n 1; done

  # affinity: a session whose identifier ends in ':${clones[1]}' stays on ${names[1]}
  for i in 1 2 3; do curl -s -b 'JSESSIONID=demo:${clones[1]}' $url/ | head -n 1; done

  # the whole page: request line, session, the private \$QV... headers the plug-in added
  curl -s -b 'JSESSIONID=demo:${clones[1]}' '$url/shop/cart?item=7'

  # failover: stop ${names[1]}; its session moves to another server, which sees
  # "\$QVFO: TRUE" and takes the session over (Set-Cookie with its own clone ID)
  kill ${server_pids[1]}
  curl -si -b 'JSESSIONID=demo:${clones[1]}' $url/

  # bring ${names[1]} back on its port (this one is yours to stop); the plug-in
  # tries it again once RetryInterval (10 s) has passed
  $appserver --port ${ports[1]} --name ${names[1]} --clone-id ${clones[1]} &

  # ESI: /esi is assembled by the plug-in from a shared header fragment it caches
  # (its time stays put for 30 s) and a per-session fragment fetched every time;
  # each Apache child process keeps a cache of its own
  curl -s -b 'JSESSIONID=demo:${clones[1]}' $url/esi; sleep 1; curl -s -b 'JSESSIONID=demo:${clones[1]}' $url/esi
  # the cache hits in the plug-in log
  grep 'ESI: getResponseFromCache: cache hit' $work/plugin.log | tail -n 4

Files: $work/plugin-cfg.xml (edit it live), $work/plugin.log, $work/error.log
Ctrl-C stops everything the demo started.
EOF

# ---- wait until interrupted, or until Apache stops by itself
while kill -0 "$apache_pid" 2>/dev/null; do
  wait "$apache_pid" 2>/dev/null || true
done
say "Apache stopped by itself; its error log:"
tail -n 20 "$work/error.log" 2>/dev/null || true
apache_pid=""
exit 1
