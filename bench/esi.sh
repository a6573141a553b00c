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

bench_name=bench
. bench/lib.sh

bench_wrk_defaults
bench_parse_args "duration connections out" 18 "$@"

bench_install_deps wrk varnish
bench_build mod_app_server_http24 tolvaro-demo-appserver
appserver=$build_dir/tools/tolvaro-demo-appserver
varnishd=/usr/sbin/varnishd

bench_workdir tolvaro-esi-bench
chmod a+rx "$work"

# ---- the back end
bench_start_server "$work/backend.out" "$appserver" --port 0 --name bench --esi-bench
backend_port=$started_port
expected=$(curl -s "http://127.0.0.1:$backend_port/bench/whole")

# Every Apache peer: the event MPM with one child of 80 threads (one ESI
# cache, one shmcb cache), client keep-alive without limit, no access log.
apache_conf() {
  local name=$1 port=$2
  bench_httpd_conf "$work/$name" "$port" "$bench_mpm_one_child"
  case "$name" in
    plugin|plugin-off)
      echo "LoadModule app_server_http_module $module"
      echo "TolvaroPluginConfig \"$work/$name/plugin-cfg.xml\""
      {
        bench_plugin_cfg_head "$work/$name/plugin.log"
        if [ "$name" = plugin-off ]; then echo '   <Property Name="esiEnable" Value="false"/>'; fi
        bench_plugin_vhosts
        bench_plugin_cluster c b "$backend_port"
        bench_plugin_route u "/bench/*" c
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
  bench_start_apache "$1" apache_conf http /bench/plain || { note "$1 did not start"; exit 1; }
  peer_pid[$1]=$started_pid
  peer_port[$1]=$started_port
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
  bench_pids+=("$!")
  peer_port[varnish]=$port
  bench_wait_serving "$!" "http://127.0.0.1:$port/bench/plain" || { note "varnish did not start"; cat "$work/varnish/varnish.out" >&2; exit 1; }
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
  cpu=$(bench_us_per_request $((after - before)) "$requests" %.1f)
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

{
  bench_table_head llllllll peer path connections req/s p50 p99 "CPU µs/request" errors
  printf '%s\n' "${rows[@]}"
} | bench_emit
