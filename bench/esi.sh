#!/usr/bin/env bash
# An ESI page served from a cache, three ways, in one run, against the same
# loopback back end (tolvaro-demo-appserver --esi-bench) and the same page (an
# ESI page of three cached fragments, about 4 KiB assembled):
#   plugin      - Apache httpd 2.4 with the plug-in, the page assembled from its ESI cache
#   modcache    - Apache's mod_cache with mod_cache_socache (shmcb) in front of
#                 mod_proxy, serving the whole page (assembled by the back end) cached
#   varnish     - Debian's Varnish with ESI on, the page and its fragments cached
# and the plug-in's pass-through of a plain 4 KiB response (no Surrogate-Control):
#   plugin on /bench/plain     - the plug-in with ESI on (every response goes through the processor)
#   plugin-off on /bench/plain - the same set-up with esiEnable false
# 8 and 64 client connections; requests per second, p50/p99 latency and the
# CPU time of the server's processes per request, as a Markdown table.
#
#   bench/esi.sh [--duration SECONDS] [--connections "8 64"] [--out FILE]
#
# Environment: BENCH_THREADS (wrk threads, default 4), TOLVARO_BENCH_NO_BUILD=1
# to use the existing build, TOLVARO_BENCH_BUILD_DIR (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${BENCH_DURATION:-10}
wrk_threads=${BENCH_THREADS:-4}
connections="8 64"
out=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument: $1" >&2; exit 64 ;;
  esac
done
note() { printf 'bench: %s\n' "$*" >&2; }

bash scripts/install-deps.sh
bash scripts/install-deps.sh wrk varnish
build_dir=$(realpath -m "${TOLVARO_BENCH_BUILD_DIR:-build/release}")
if [ "${TOLVARO_BENCH_NO_BUILD:-0}" != 1 ]; then
  note "building the release preset in $build_dir"
  cmake --preset release -B "$build_dir" >/dev/null
  cmake --build "$build_dir" --target mod_app_server_http24 tolvaro-demo-appserver >&2
fi
module=$build_dir/src/apache24/mod_app_server_http24.so
appserver=$build_dir/tools/tolvaro-demo-appserver
apache=/usr/sbin/apache2
modules=/usr/lib/apache2/modules
varnishd=/usr/sbin/varnishd

work=$(mktemp -d /tmp/tolvaro-esi-bench.XXXXXX)
chmod a+rx "$work"
pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${TOLVARO_BENCH_KEEP:-0}" = 1 ]; then note "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((10000 + RANDOM % 20000))
    port_in_use "$p" || { echo "$p"; return 0; }
  done
  return 1
}
wait_serving() {  # pid port path
  for _ in $(seq 150); do
    kill -0 "$1" 2>/dev/null || return 1
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$2$3" && return 0
    sleep 0.1
  done
  return 1
}

# ---- the back end
"$appserver" --port 0 --name bench --esi-bench >"$work/backend.out" 2>&1 &
backend=$!
pids+=("$backend")
backend_port=""
for _ in $(seq 100); do
  backend_port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/backend.out")
  [ -n "$backend_port" ] && break
  sleep 0.05
done
[ -n "$backend_port" ] || { note "the back end did not start"; exit 1; }
expected=$(curl -s "http://127.0.0.1:$backend_port/bench/whole")

run_as=""
if [ "$(id -u)" -eq 0 ]; then run_as=$'User www-data\nGroup www-data'; fi

# Every Apache peer: the event MPM with one child of 80 threads (one ESI
# cache, one shmcb cache), client keep-alive without limit, no access log.
apache_conf() {
  local name=$1 port=$2
  cat <<EOF
ServerRoot "$work/$name"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$work/$name/httpd.pid"
DefaultRuntimeDir "$work/$name"
ErrorLog "$work/$name/error.log"
LogLevel warn
$run_as
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
StartServers 1
ServerLimit 1
ThreadLimit 80
ThreadsPerChild 80
MaxRequestWorkers 80
MinSpareThreads 1
MaxSpareThreads 160
MaxConnectionsPerChild 0
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 15
Timeout 30
EOF
  case "$name" in
    plugin|plugin-off)
      echo "LoadModule app_server_http_module $module"
      echo "TolvaroPluginConfig \"$work/$name/plugin-cfg.xml\""
      {
        echo '<?xml version="1.0" encoding="ISO-8859-1"?>'
        echo '<Config RefreshInterval="-1">'
        echo "   <Log LogLevel=\"Error\" Name=\"$work/$name/plugin.log\"/>"
        if [ "$name" = plugin-off ]; then echo '   <Property Name="esiEnable" Value="false"/>'; fi
        echo '   <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>'
        echo '   <ServerCluster Name="c"><Server Name="b" ServerIOTimeout="30">'
        echo "      <Transport Hostname=\"127.0.0.1\" Port=\"$backend_port\" Protocol=\"http\"/>"
        echo '   </Server></ServerCluster>'
        echo '   <UriGroup Name="u"><Uri Name="/bench/*"/></UriGroup>'
        echo '   <Route VirtualHostGroup="any" UriGroup="u" ServerCluster="c"/>'
        echo '</Config>'
      } >"$work/$name/plugin-cfg.xml"
      ;;
    modcache)
      for m in proxy proxy_http cache cache_socache socache_shmcb; do
        echo "LoadModule ${m}_module $modules/mod_$m.so"
      done
      echo "CacheSocache shmcb:$work/$name/cache(4194304)"
      echo "CacheSocacheMaxSize 102400"
      echo "CacheEnable socache /bench/"
      echo "CacheQuickHandler on"
      echo "ProxyPass \"/bench/\" \"http://127.0.0.1:$backend_port/bench/\" timeout=30"
      ;;
  esac
}

declare -A peer_port peer_pid
start_apache() {
  local name=$1 port
  mkdir -p "$work/$name"
  port=$(free_port)
  apache_conf "$name" "$port" >"$work/$name/httpd.conf"
  chmod -R a+rwX "$work/$name"
  "$apache" -f "$work/$name/httpd.conf" -DFOREGROUND >"$work/$name/apache.out" 2>&1 &
  peer_pid[$name]=$!
  pids+=("$!")
  peer_port[$name]=$port
  wait_serving "$!" "$port" /bench/plain || { note "$name did not start"; cat "$work/$name/"*.out "$work/$name/error.log" >&2; exit 1; }
}
start_varnish() {
  local port
  mkdir -p "$work/varnish"
  port=$(free_port)
  cat >"$work/varnish/default.vcl" <<EOF
vcl 4.1;
backend default { .host = "127.0.0.1"; .port = "$backend_port"; }
sub vcl_backend_response {
  if (bereq.url == "/bench/page") { set beresp.do_esi = true; }
  set beresp.ttl = 1h;
}
EOF
  "$varnishd" -F -n "$work/varnish/state" -a "127.0.0.1:$port" -f "$work/varnish/default.vcl" \
    -s malloc,64m -p thread_pools=1 -p thread_pool_min=80 >"$work/varnish/varnish.out" 2>&1 &
  peer_pid[varnish]=$!
  pids+=("$!")
  peer_port[varnish]=$port
  wait_serving "$!" "$port" /bench/plain || { note "varnish did not start"; cat "$work/varnish/varnish.out" >&2; exit 1; }
}

# user+system clock ticks of a process and all its descendants
tree_ticks() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
    { pid = $1; match($0, /.*\) /); split(substr($0, RLENGTH + 1), f, " ")
      ppid[pid] = f[2]; ticks[pid] = f[12] + f[13] }
    END { total = 0
          for (p in ticks) { q = p; while (q != "" && q != root && q != 0 && q != 1) q = ppid[q]
                             if (q == root) total += ticks[p] }
          print total }'
}

start_apache plugin
start_apache plugin-off
start_apache modcache
if [ -x "$varnishd" ]; then start_varnish; else note "no varnishd: the varnish row is left out"; fi

check() {  # name path
  local body
  body=$(curl -s "http://127.0.0.1:${peer_port[$1]}$2")
  [ "$body" = "$expected" ] || { note "$1 $2 did not answer the assembled page"; exit 1; }
}
check plugin /bench/page
check modcache /bench/whole
if [ -n "${peer_port[varnish]:-}" ]; then check varnish /bench/page; fi

hz=$(getconf CLK_TCK)
rows=()
measure() {  # peer path connections
  local name=$1 path=$2 c=$3 url="http://127.0.0.1:${peer_port[$1]}$2"
  wrk -t "$wrk_threads" -c "$c" -d 1s "$url" >/dev/null 2>&1 || true  # warm-up, fills the caches
  local before after report
  before=$(tree_ticks "${peer_pid[$name]}")
  report=$(wrk -t "$wrk_threads" -c "$c" -d "${duration}s" --latency "$url")
  after=$(tree_ticks "${peer_pid[$name]}")
  local rps p50 p99 requests cpu errors
  rps=$(printf '%s\n' "$report" | awk '/^Requests\/sec:/ {print $2}')
  requests=$(printf '%s\n' "$report" | awk '/requests in/ {print $1}')
  p50=$(printf '%s\n' "$report" | awk '$1 == "50%" {print $2}')
  p99=$(printf '%s\n' "$report" | awk '$1 == "99%" {print $2}')
  errors=$(printf '%s\n' "$report" | awk '/Non-2xx|Socket errors/ {n += $NF} END {print n + 0}')
  cpu=$(awk -v t=$((after - before)) -v n="$requests" -v hz="$hz" 'BEGIN { if (n > 0) printf "%.1f", t / hz / n * 1e6; else print "-" }')
  rows+=("| $name | $path | $c | $rps | $p50 | $p99 | $cpu | $errors |")
  note "$name $path c=$c: $rps req/s"
}

for c in $connections; do
  measure plugin /bench/page "$c"
  measure modcache /bench/whole "$c"
  if [ -n "${peer_port[varnish]:-}" ]; then measure varnish /bench/page "$c"; fi
  measure plugin /bench/plain "$c"
  measure plugin-off /bench/plain "$c"
done

table=$(
  echo "| peer | path | connections | req/s | p50 | p99 | CPU µs/request | errors |"
  echo "|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
)
printf '%s\n' "$table"
if [ -n "$out" ]; then printf '%s\n' "$table" >"$out"; fi
