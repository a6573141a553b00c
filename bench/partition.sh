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

duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-1}
wrk_threads=${BENCH_THREADS:-4}
connections="8 64"
peers="partition clone balancer"
pairs=10000
servers=4
rounds=1
out=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "partition: unknown argument: $1" >&2; exit 64 ;;
  esac
done
note() { printf 'partition: %s\n' "$*" >&2; }

bash scripts/install-deps.sh
bash scripts/install-deps.sh wrk
build_dir=$(realpath -m "${TOLVARO_BENCH_BUILD_DIR:-build/release}")
if [ "${TOLVARO_BENCH_NO_BUILD:-0}" != 1 ]; then
  note "building the release preset in $build_dir"
  cmake --preset release -B "$build_dir" -DTOLVARO_BENCH=ON >/dev/null
  cmake --build "$build_dir" --target mod_app_server_http24 partition_tool >&2
fi
module=$build_dir/src/apache24/mod_app_server_http24.so
tool=$build_dir/bench/partition_tool
apache=/usr/sbin/apache2
modules=/usr/lib/apache2/modules
[ -x "$tool" ] || { note "missing $tool"; exit 1; }

work=$(mktemp -d /tmp/tolvaro-partition.XXXXXX)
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
clone_of() { printf 'C%05d' "$1"; }

# ---- the application servers: s<i> is clone C0000<i>, every one serves the same table
declare -A backend_port
for i in $(seq "$servers"); do
  log=$work/s$i.out
  "$tool" --port 0 --name "s$i" --pairs "$pairs" --servers "$servers" >"$log" 2>&1 &
  pids+=("$!")
  p=""
  for _ in $(seq 100); do
    p=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [ -n "$p" ] && break
    sleep 0.05
  done
  [ -n "$p" ] || { note "s$i did not start"; cat "$log" >&2; exit 1; }
  backend_port[$i]=$p
done

run_as=""
if [ "$(id -u)" -eq 0 ]; then run_as=$'User www-data\nGroup www-data'; fi

apache_conf() {
  local name=$1 port=$2 i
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
StartServers 2
ServerLimit 2
ThreadsPerChild 64
MaxRequestWorkers 128
MinSpareThreads 1
MaxSpareThreads 256
MaxConnectionsPerChild 0
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 15
Timeout 30
EOF
  case "$name" in
    partition|clone)
      echo "LoadModule app_server_http_module $module"
      echo "TolvaroPluginConfig \"$work/$name/plugin-cfg.xml\""
      local dwlm=""
      [ "$name" = partition ] && dwlm=' GetDWLMTable="true"'
      {
        echo '<?xml version="1.0" encoding="ISO-8859-1"?>'
        echo '<Config RefreshInterval="-1">'
        echo "   <Log LogLevel=\"Error\" Name=\"$work/$name/plugin.log\"/>"
        echo '   <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>'
        echo "   <ServerCluster Name=\"app\"$dwlm>"
        for i in $(seq "$servers"); do
          echo "      <Server Name=\"s$i\" CloneID=\"$(clone_of "$i")\" ServerIOTimeout=\"30\">"
          echo "         <Transport Hostname=\"127.0.0.1\" Port=\"${backend_port[$i]}\" Protocol=\"http\"/>"
          echo "      </Server>"
        done
        echo '   </ServerCluster>'
        echo '   <UriGroup Name="u"><Uri Name="/app/*"/></UriGroup>'
        echo '   <Route VirtualHostGroup="any" UriGroup="u" ServerCluster="app"/>'
        echo '</Config>'
      } >"$work/$name/plugin-cfg.xml"
      ;;
    balancer)
      for m in slotmem_shm proxy proxy_http proxy_balancer lbmethod_byrequests; do
        echo "LoadModule ${m}_module $modules/mod_$m.so"
      done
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
  for _ in $(seq 150); do
    kill -0 "${peer_pid[$name]}" 2>/dev/null || break
    # any answer will do: Apache is serving
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/" && return 0
    sleep 0.1
  done
  note "$name did not start"
  cat "$work/$name/apache.out" "$work/$name/error.log" >&2 2>/dev/null || true
  exit 1
}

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
  start_apache "$name"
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
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.0f %.0f %d %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
EOF
done

# user+system clock ticks of Apache's parent and its children, from /proc
apache_ticks() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v parent="$1" '
    { pid = $1
      match($0, /.*\) /); split(substr($0, RLENGTH + 1), f, " ")
      if (pid == parent || f[2] == parent) total += f[12] + f[13] }
    END { printf "%d\n", total }'
}
hz=$(getconf CLK_TCK)
fmt_ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }

# the median of the numbers given (the mean of the middle two for an even count)
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
declare -A m_rps m_p50 m_p99 m_cpu m_errors
for round in $(seq "$rounds"); do
  for c in $connections; do
    t=$wrk_threads; [ "$c" -lt "$t" ] && t=$c
    for name in $peers; do
      key="$name|$c"
      url="http://127.0.0.1:${peer_port[$name]}/app/page"
      note "round $round/$rounds: $name, $c connections: ${duration}s"
      [ "$warmup" -gt 0 ] && wrk -t"$t" -c"$c" -d"${warmup}s" -s "$work/$name/wrk.lua" "$url" >/dev/null 2>&1 || true
      before=$(apache_ticks "${peer_pid[$name]}")
      result=$(wrk -t"$t" -c"$c" -d"${duration}s" --timeout 10s -s "$work/$name/wrk.lua" "$url" | grep '^RESULT ' || true)
      after=$(apache_ticks "${peer_pid[$name]}")
      if [ -z "$result" ]; then note "$name: wrk failed"; continue; fi
      read -r _ requests duration_us p50 p99 socket_errors status_errors <<<"$result"
      rps=$(awk -v n="$requests" -v us="$duration_us" 'BEGIN { printf "%.0f", n / (us / 1e6) }')
      m_rps[$key]+=" $rps"
      m_p50[$key]+=" $p50"
      m_p99[$key]+=" $p99"
      m_cpu[$key]+=" $(awk -v d=$((after - before)) -v n="$requests" -v hz="$hz" 'BEGIN { if (n > 0) printf "%.2f", d / hz / n * 1e6; else print "-" }')"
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
  echo "Apache httpd $($apache -v | sed -n 's/^Server version: //p'), event MPM (2 children of 64 threads)," \
       "wrk ${duration}s per cell ($wrk_threads threads at most), medians of $rounds round(s), $servers servers," \
       "$pairs-pair table, $(nproc) CPUs"
  echo
  echo "| peer | connections | requests/s | p50 | p99 | Apache CPU / request | errors | / clone |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Partition table requests the servers answered: $fetches"
} | if [ -n "$out" ]; then tee "$out"; else cat; fi
