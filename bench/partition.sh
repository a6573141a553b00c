#!/usr/bin/env bash
# Session requests through Apache httpd 2.4, routed three ways in one run,
# against the same four loopback application servers (bench/partition_tool):
#   partition - the plug-in, a GetDWLMTable cluster: every request's session
#               names a partition ("0000<session>:P01234"), looked up in the
#               10 000-pair table the servers publish
#   clone     - the plug-in, the same cluster without GetDWLMTable: the session
#               names the owner's clone ID ("0000<session>:C00002")
#   balancer  - mod_proxy + mod_proxy_balancer (byrequests) with
#               stickysession=JSESSIONID and stickysessionsep=: on the same
#               clone-ID sessions, reusing back-end connections
# Every peer gets the same sequence of owners (each client thread its own
# permutation of the 10 000 partitions, the clone peers the partitions'
# owners). The same MPM and keep-alive settings as bench/run.sh; 8 and 64
# client connections. Reports requests per second, p50/p99 latency and the CPU
# time of Apache's processes per request as a Markdown table, with each
# cell's partition / clone ratio (the target is at least 0.95).
#
#   bench/partition.sh [--duration SECONDS] [--connections "8 64"] [--rounds N]
#                      [--peers "partition clone balancer"] [--pairs N] [--out FILE]
#
# --rounds N measures every cell N times, the peers taking turns within each
# round, and reports the medians: on a busy machine that compares the peers
# under the same load far better than one long cell each. Before anything is
# measured every peer must send sessions of each owner to that owner.
#
# Environment: BENCH_WARMUP (seconds, default 1), BENCH_THREADS (wrk threads,
# default 4), TOLVARO_BENCH_NO_BUILD=1 to use the existing build,
# TOLVARO_BENCH_BUILD_DIR (default build/release), TOLVARO_BENCH_KEEP=1 to keep
# the working directory (configurations and logs).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_name=partition
. bench/lib.sh

bench_wrk_defaults
peers="partition clone balancer"
pairs=10000
servers=4
bench_parse_args "duration connections peers pairs rounds out" 30 "$@"

bench_install_deps wrk
bench_build -DTOLVARO_BENCH=ON mod_app_server_http24 partition_tool
tool=$build_dir/bench/partition_tool
bench_need "$tool"

bench_workdir tolvaro-partition
chmod a+rx "$work"

clone_of() { printf 'C%05d' "$1"; }

# ---- the application servers: s<i> is clone C0000<i>, every one serves the same table
declare -A backend_port
for i in $(seq "$servers"); do
  bench_start_server "$work/s$i.out" "$tool" --port 0 --name "s$i" --pairs "$pairs" --servers "$servers"
  backend_port[$i]=$started_port
done

apache_conf() {
  local name=$1 port=$2 i
  bench_httpd_conf "$work/$name" "$port" "$bench_mpm_two_children"
  case "$name" in
    partition|clone)
      echo "LoadModule app_server_http_module $module"
      echo "TolvaroPluginConfig \"$work/$name/plugin-cfg.xml\""
      local dwlm=""
      [ "$name" = partition ] && dwlm=' GetDWLMTable="true"'
      {
        bench_plugin_cfg_head "$work/$name/plugin.log"
        bench_plugin_vhosts
        echo "   <ServerCluster Name=\"app\"$dwlm>"
        for i in $(seq "$servers"); do
          echo "      <Server Name=\"s$i\" CloneID=\"$(clone_of "$i")\" ServerIOTimeout=\"30\">"
          echo "         <Transport Hostname=\"127.0.0.1\" Port=\"${backend_port[$i]}\" Protocol=\"http\"/>"
          echo "      </Server>"
        done
        echo '   </ServerCluster>'
        bench_plugin_route u "/app/*" app
        echo '</Config>'
      } >"$work/$name/plugin-cfg.xml"
      ;;
    balancer)
      bench_balancer_modules
      echo '<Proxy "balancer://app">'
      for i in $(seq "$servers"); do
        echo "  BalancerMember \"http://127.0.0.1:${backend_port[$i]}\" route=$(clone_of "$i") disablereuse=Off timeout=30"
      done
      echo '  ProxySet lbmethod=byrequests stickysession=JSESSIONID stickysessionsep=:'
      echo '</Proxy>'
      echo 'ProxyPass "/app/" "balancer://app/app/"'
      ;;
  esac
}

declare -A peer_port peer_pid

# The session route a peer's client sends for partition k, and its owner.
route_for() {  # peer k
  if [ "$1" = partition ]; then printf 'P%05d' "$2"; else clone_of $(($2 % servers + 1)); fi
}
check_peer() {  # every owner, a few partitions each, answers its own sessions
  local name=$1 k owner got
  for k in 0 1 2 3 17 4242 $((pairs - 1)) $((pairs - 2)) $((pairs / 2)) $((pairs / 2 + 1)); do
    owner="s$((k % servers + 1))"
    got=$(curl -s -o /dev/null -w '%{http_code} %header{x-backend}' --max-time 10 \
      -H "Cookie: JSESSIONID=0000check$k:$(route_for "$name" "$k")" \
      "http://127.0.0.1:${peer_port[$name]}/app/page" || echo "000")
    if [ "$got" != "200 $owner" ]; then
      note "$name: the session of partition $k answered '$got' instead of '200 $owner'"
      tail -n 5 "$work/$name/error.log" "$work/$name/plugin.log" >&2 2>/dev/null || true
      exit 1
    fi
  done
}

for name in $peers; do
  note "starting Apache: $name"
  # any answer will do: Apache is serving
  bench_start_apache "$name" apache_conf || exit 1
  peer_pid[$name]=$started_pid
  peer_port[$name]=$started_port
  check_peer "$name"
done

# One wrk script per peer: each thread builds its 10 000 requests once (its own
# permutation of the partitions, session IDs of one length) and sends them in turn.
for name in $peers; do
  kind=C
  [ "$name" = partition ] && kind=P
  cat >"$work/$name/wrk.lua" <<EOF
local kind, pairs, servers = "$kind", $pairs, $servers
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end
local requests, count, at = {}, 0, 0
function init(args)
  for k = 0, pairs - 1 do
    local j = (k * 7919 + tid * 2503) % pairs
    local route
    if kind == "P" then route = string.format("P%05d", j) else route = string.format("C%05d", j % servers + 1) end
    requests[k + 1] = wrk.format("GET", "/app/page",
      { Cookie = string.format("JSESSIONID=0000%02d%010d:%s", tid, k, route) })
  end
  count = pairs
end
function request()
  at = at % count + 1
  return requests[at]
end
EOF
  bench_wrk_done_lua >>"$work/$name/wrk.lua"
done

declare -A m_rps m_p50 m_p99 m_cpu m_errors
for round in $(seq "$rounds"); do
  for c in $connections; do
    for name in $peers; do
      key="$name|$c"
      url="http://127.0.0.1:${peer_port[$name]}/app/page"
      note "round $round/$rounds: $name, $c connections: ${duration}s"
      bench_wrk_warmup "$url" "$c" "$work/$name/wrk.lua"
      before=$(apache_ticks "${peer_pid[$name]}")
      result=$(bench_wrk_run "$url" "$c" "$work/$name/wrk.lua")
      after=$(apache_ticks "${peer_pid[$name]}")
      if [ -z "$result" ]; then note "$name: wrk failed"; continue; fi
      read -r _ requests duration_us p50 p99 socket_errors status_errors _ <<<"$result"
      rps=$(bench_rps "$requests" "$duration_us")
      m_rps[$key]+=" $rps"
      m_p50[$key]+=" $p50"
      m_p99[$key]+=" $p99"
      m_cpu[$key]+=" $(bench_us_per_request $((after - before)) "$requests")"
      m_errors[$key]=$((${m_errors[$key]:-0} + socket_errors + status_errors))
      note "$name c=$c: $rps req/s"
    done
  done
done

# word splitting wanted below: the lists are blank-separated numbers
# shellcheck disable=SC2086
rows=()
for c in $connections; do
  clone_rps=""
  [ -n "${m_rps[clone|$c]:-}" ] && clone_rps=$(median ${m_rps[clone|$c]})
  for name in $peers; do
    key="$name|$c"
    if [ -z "${m_rps[$key]:-}" ]; then rows+=("| $name | $c | wrk failed | | | | | |"); continue; fi
    rps=$(median ${m_rps[$key]})
    ratio="-"
    if [ "$name" != clone ] && [ -n "$clone_rps" ]; then
      ratio=$(awk -v a="$rps" -v b="$clone_rps" 'BEGIN { printf "%.2f", a / b }')
    fi
    rows+=("| $name | $c | $(printf '%.0f' "$rps") | $(fmt_ms "$(median ${m_p50[$key]})") | $(fmt_ms "$(median ${m_p99[$key]})") | $(printf '%.1f µs' "$(median ${m_cpu[$key]})") | ${m_errors[$key]} | $ratio |")
  done
done

# table requests the servers answered (one per Apache child is expected)
fetches=0
for i in $(seq "$servers"); do
  f=$(curl -s --max-time 5 "http://127.0.0.1:${backend_port[$i]}/_stats" | awk '{ print $2 }')
  fetches=$((fetches + ${f:-0}))
done

{
  echo "$(bench_apache_version), event MPM (2 children of 64 threads)," \
       "wrk ${duration}s per cell ($wrk_threads threads at most), medians of $rounds round(s), $servers servers," \
       "$pairs-pair table, $(nproc) CPUs"
  echo
  bench_table_head lrrrrrrr peer connections requests/s p50 p99 "Apache CPU / request" errors "/ clone"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Partition table requests the servers answered: $fetches"
} | bench_emit
