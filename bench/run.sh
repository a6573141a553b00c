#!/usr/bin/env bash
# Side-by-side throughput of Apache httpd 2.4 in three set-ups, in one run:
#   plugin   - the Tolvaro plug-in forwarding to a loopback application server
#   balancer - mod_proxy + mod_proxy_balancer (byrequests) to the same server,
#              with back-end keep-alive (connection reuse)
#   static   - the same bodies served as static files (the ceiling)
#   plugin-metrics - (ask for it with --peers) "plugin" with request metrics
#              (correlators, filters, a trace line per request) and ARM through
#              the silent test agent
#   plugin-noslots - (ask for it with --peers) "plugin" with TolvaroStatusSlots
#              Off: what the shared status table costs per request
# Identical MPM (event) and keep-alive settings; 1 KiB and 64 KiB bodies; 8 and
# 64 client connections. Reports requests per second, p50/p99 latency and the
# CPU time Apache's processes and the back end spent per request, as a
# Markdown table.
#
#   bench/run.sh [--duration SECONDS] [--peers "plugin balancer static"]
#                [--sizes "1024 65536"] [--connections "8 64"] [--out FILE]
#                [--ref-module FILE] [--rounds N]
#
# --ref-module adds the peer "plugin-ref": the same set-up as "plugin" with
# another build of the module (say, the previous revision's), for an A/B
# comparison within one run. --rounds N measures every cell N times, the
# peers taking turns within each cell, and reports the medians: on a busy
# machine that compares the peers under the same load far better than one
# long cell each.
#
# Environment: BENCH_DURATION, BENCH_WARMUP (seconds, default 1), BENCH_THREADS
# (wrk threads, default 4), TOLVARO_BENCH_NO_BUILD=1 to use the existing build,
# TOLVARO_BENCH_BUILD_DIR (default build/release) for the release build's place.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-1}
wrk_threads=${BENCH_THREADS:-4}
peers="plugin balancer static"
sizes="1024 65536"
connections="8 64"
out=""
ref_module=""
rounds=1
while [ "$#" -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --ref-module) ref_module=$(realpath -m "$2"); shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument: $1" >&2; exit 64 ;;
  esac
done
if [ -n "$ref_module" ] && [[ " $peers " != *" plugin-ref "* ]]; then peers="$peers plugin-ref"; fi

note() { printf 'bench: %s\n' "$*" >&2; }

bash scripts/install-deps.sh
bash scripts/install-deps.sh wrk
build_dir=$(realpath -m "${TOLVARO_BENCH_BUILD_DIR:-build/release}")
if [ "${TOLVARO_BENCH_NO_BUILD:-0}" != 1 ]; then
  note "building the release preset in $build_dir"
  cmake --preset release -B "$build_dir" >/dev/null
  cmake --build "$build_dir" --target mod_app_server_http24 tolvaro-demo-appserver >&2
  if [[ " $peers " == *" plugin-metrics "* ]]; then cmake --build "$build_dir" --target arm_agent_whole >&2; fi
fi
module=$build_dir/src/apache24/mod_app_server_http24.so
appserver=$build_dir/tools/tolvaro-demo-appserver
apache=/usr/sbin/apache2
modules=/usr/lib/apache2/modules
[ -x "$appserver" ] || { note "missing $appserver"; exit 1; }
if [ -n "$ref_module" ] && [ ! -f "$ref_module" ]; then note "missing $ref_module"; exit 1; fi

work=$(mktemp -d /tmp/tolvaro-bench.XXXXXX)
backend_pids=()
apache_pid=""
declare -A peer_pid peer_port
stop_apache() {
  [ -n "$apache_pid" ] || return 0
  kill -TERM "$apache_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$apache_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$apache_pid" 2>/dev/null || true
  wait "$apache_pid" 2>/dev/null || true
  apache_pid=""
}
stop_peers() {
  local name
  for name in "${!peer_pid[@]}"; do
    apache_pid=${peer_pid[$name]}
    stop_apache
    unset "peer_pid[$name]"
  done
}
cleanup() {
  trap - EXIT INT TERM
  stop_apache
  stop_peers
  for pid in "${backend_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ "${TOLVARO_BENCH_KEEP:-0}" = 1 ]; then note "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# below the usual ephemeral range, so that no client socket holds the port
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((10000 + RANDOM % 20000))
    port_in_use "$p" || { echo "$p"; return 0; }
  done
  return 1
}

# ---- one back end per body size; every URI gets the same body
declare -A backend_port backend_pid
for size in $sizes; do
  log=$work/backend-$size.out
  "$appserver" --port 0 --name "backend-$size" --body-size "$size" >"$log" 2>&1 &
  backend_pids+=($!)
  backend_pid[$size]=$!
  p=""
  for _ in $(seq 100); do
    p=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [ -n "$p" ] && break
    sleep 0.05
  done
  [ -n "$p" ] || { note "back end for $size bytes did not start"; cat "$log" >&2; exit 1; }
  backend_port[$size]=$p
  # the static peer serves the very same bytes
  mkdir -p "$work/htdocs/s$size"
  curl -s "http://127.0.0.1:$p/" -o "$work/htdocs/s$size/body"
done

run_as=""
if [ "$(id -u)" -eq 0 ]; then run_as=$'User www-data\nGroup www-data'; fi

# The part every peer shares: MPM, keep-alive, logging. Two children with
# enough threads for 64 connections; no child is ever replaced during a run.
common_conf() {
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
# static files go out with sendfile, not a fresh mmap per request
EnableSendfile On
EnableMMAP Off
DocumentRoot "$work/htdocs"
<Directory "$work/htdocs">
  Require all granted
</Directory>
EOF
}

peer_conf() {
  local name=$1 port=$2 size
  common_conf "$name" "$port"
  case "$name" in
    plugin|plugin-ref|plugin-metrics|plugin-noslots)
      if [ "$name" = plugin-ref ]; then
        echo "LoadModule app_server_http_module $ref_module"
      else
        echo "LoadModule app_server_http_module $module"
      fi
      echo "TolvaroPluginConfig \"$work/$name/plugin-cfg.xml\""
      if [ "$name" = plugin-noslots ]; then echo "TolvaroStatusSlots Off"; fi
      {
        echo '<?xml version="1.0" encoding="ISO-8859-1"?>'
        echo '<Config RefreshInterval="-1">'
        echo "   <Log LogLevel=\"Error\" Name=\"$work/$name/plugin.log\"/>"
        if [ "$name" = plugin-metrics ]; then
          echo '   <RequestMetrics rmEnabled="true" armEnabled="true" loggingEnabled="true" traceLevel="HOPS">'
          echo '      <filters type="URI" enable="true"><filterValues value="/s*" enable="true"/></filters>'
          echo '   </RequestMetrics>'
        fi
        echo '   <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>'
        for size in $sizes; do
          echo "   <ServerCluster Name=\"c$size\"><Server Name=\"b$size\" ServerIOTimeout=\"30\">"
          echo "      <Transport Hostname=\"127.0.0.1\" Port=\"${backend_port[$size]}\" Protocol=\"http\"/>"
          echo "   </Server></ServerCluster>"
          echo "   <UriGroup Name=\"u$size\"><Uri Name=\"/s$size/*\"/></UriGroup>"
          echo "   <Route VirtualHostGroup=\"any\" UriGroup=\"u$size\" ServerCluster=\"c$size\"/>"
        done
        echo '</Config>'
      } >"$work/$name/plugin-cfg.xml"
      ;;
    balancer)
      for m in slotmem_shm proxy proxy_http proxy_balancer lbmethod_byrequests; do
        echo "LoadModule ${m}_module $modules/mod_$m.so"
      done
      for size in $sizes; do
        # connections to the member are pooled and reused (disablereuse=Off)
        echo "<Proxy \"balancer://b$size\">"
        echo "  BalancerMember \"http://127.0.0.1:${backend_port[$size]}\" disablereuse=Off timeout=30"
        echo "  ProxySet lbmethod=byrequests"
        echo "</Proxy>"
        echo "ProxyPass \"/s$size/\" \"balancer://b$size/\""
      done
      ;;
    static) ;;
  esac
}

start_peer() {
  local name=$1 port
  mkdir -p "$work/$name"
  for _ in 1 2 3; do
    port=$(free_port)
    peer_conf "$name" "$port" >"$work/$name/httpd.conf"
    chmod -R a+rX "$work"
    if [ -n "$run_as" ]; then chown -R www-data:www-data "$work/$name"; fi
    if [ "$name" = plugin-metrics ]; then
      # the test agent, found as an ARM agent is: on the loader's path; silent without ARM_TEST_RECORD
      env -u ARM_TEST_RECORD LD_LIBRARY_PATH="$build_dir/tests/support/arm_agent/whole" \
        "$apache" -f "$work/$name/httpd.conf" -DFOREGROUND >"$work/$name/apache.out" 2>&1 &
    else
      "$apache" -f "$work/$name/httpd.conf" -DFOREGROUND >"$work/$name/apache.out" 2>&1 &
    fi
    apache_pid=$!
    for _ in $(seq 100); do
      kill -0 "$apache_pid" 2>/dev/null || break
      if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then
        started_port=$port
        return 0
      fi
      sleep 0.1
    done
    note "$name: Apache did not start on $port:"
    cat "$work/$name/apache.out" "$work/$name/error.log" >&2 2>/dev/null || true
    stop_apache
  done
  return 1
}

# user+system clock ticks of Apache's parent and its children, from /proc
# (cat goes on past a process that has just gone; the command name may hold blanks)
apache_ticks() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v parent="$1" '
    { pid = $1
      match($0, /.*\) /); split(substr($0, RLENGTH + 1), f, " ")
      # after the command name: f[1] state, f[2] ppid, f[12] utime, f[13] stime
      if (pid == parent || f[2] == parent) total += f[12] + f[13] }
    END { printf "%d\n", total }'
}
# the same for one process (all its threads)
process_ticks() {
  { cat "/proc/$1/stat" 2>/dev/null || true; } | awk '
    { match($0, /.*\) /); split(substr($0, RLENGTH + 1), f, " "); total += f[12] + f[13] }
    END { printf "%d\n", total }'
}

cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.0f %.0f %d %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
EOF

ticks_per_second=$(getconf CLK_TCK)
fmt_ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }
fmt_us() { awk -v us="$1" 'BEGIN { if (us == "-") print "-"; else printf "%.1f µs", us }'; }
# the median of the numbers given (the mean of the middle two for an even count)
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
size_label() { if [ $(($1 % 1024)) -eq 0 ]; then echo "$(($1 / 1024)) KiB"; else echo "$1 B"; fi; }

# ---- every peer runs from the start, so that the peers can take turns in each cell
declare -A state  # peer|size -> ok, or why it has no numbers
for name in $peers; do
  note "starting Apache: $name"
  apache_pid=""
  if ! start_peer "$name"; then
    for size in $sizes; do state[$name|$size]="did not start"; done
    continue
  fi
  peer_pid[$name]=$apache_pid
  peer_port[$name]=$started_port
  apache_pid=""
  for size in $sizes; do
    url="http://127.0.0.1:${peer_port[$name]}/s$size/body"
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 10 "$url" || echo "000 0")
    if [ "$got" = "200 $size" ]; then
      state[$name|$size]=ok
    else
      note "$name: $url answered '$got' instead of '200 $size'"
      tail -n 5 "$work/$name/error.log" >&2 2>/dev/null || true
      state[$name|$size]="failed ($got)"
    fi
  done
done

# ---- per round, per cell, every peer in turn
declare -A m_rps m_p50 m_p99 m_cpu m_backend m_errors
per_request() {  # ticks, requests -> µs per request
  awk -v d="$1" -v hz="$ticks_per_second" -v n="$2" 'BEGIN { if (n > 0) printf "%.2f", d / hz / n * 1e6; else print "-" }'
}
for round in $(seq "$rounds"); do
  for size in $sizes; do
    for c in $connections; do
      t=$wrk_threads; [ "$c" -lt "$t" ] && t=$c
      for name in $peers; do
        key="$name|$size|$c"
        [ "${state[$name|$size]}" = ok ] || continue
        url="http://127.0.0.1:${peer_port[$name]}/s$size/body"
        note "round $round/$rounds: $name, $size bytes, $c connections: ${duration}s"
        [ "$warmup" -gt 0 ] && wrk -t"$t" -c"$c" -d"${warmup}s" "$url" >/dev/null 2>&1 || true
        before=$(apache_ticks "${peer_pid[$name]}")
        backend_before=$(process_ticks "${backend_pid[$size]}")
        result=$(wrk -t"$t" -c"$c" -d"${duration}s" --timeout 10s -s "$work/report.lua" "$url" | grep '^RESULT ' || true)
        after=$(apache_ticks "${peer_pid[$name]}")
        backend_after=$(process_ticks "${backend_pid[$size]}")
        if [ -z "$result" ]; then
          note "$name: wrk failed"
          continue
        fi
        read -r _ requests duration_us p50 p99 socket_errors status_errors <<<"$result"
        m_rps[$key]+=" $(awk -v n="$requests" -v us="$duration_us" 'BEGIN { printf "%.0f", n / (us / 1e6) }')"
        m_p50[$key]+=" $p50"
        m_p99[$key]+=" $p99"
        m_cpu[$key]+=" $(per_request $((after - before)) "$requests")"
        m_backend[$key]+=" $(per_request $((backend_after - backend_before)) "$requests")"
        m_errors[$key]=$((${m_errors[$key]:-0} + socket_errors + status_errors))
      done
    done
  done
done
stop_peers

rows=()
for name in $peers; do
  for size in $sizes; do
    for c in $connections; do
      key="$name|$size|$c"
      label="| $name | $(size_label "$size") | $c |"
      if [ "${state[$name|$size]}" != ok ]; then
        rows+=("$label ${state[$name|$size]} | | | | | |")
      elif [ -z "${m_rps[$key]:-}" ]; then
        rows+=("$label wrk failed | | | | | |")
      else
        # word splitting wanted: the lists are blank-separated numbers
        # shellcheck disable=SC2086
        rows+=("$label $(median ${m_rps[$key]} | awk '{ printf "%.0f", $1 }') | $(fmt_ms "$(median ${m_p50[$key]})") | $(fmt_ms "$(median ${m_p99[$key]})") | $(fmt_us "$(median ${m_cpu[$key]})") | $(fmt_us "$(median ${m_backend[$key]})") | ${m_errors[$key]} |")
      fi
    done
  done
done

{
  echo "Apache httpd $($apache -v | sed -n 's/^Server version: //p'), event MPM, wrk ${duration}s per cell" \
       "($wrk_threads threads at most), medians of $rounds round(s), $(nproc) CPUs"
  echo
  echo "| peer | body | connections | requests/s | p50 | p99 | Apache CPU / request | back-end CPU / request | errors |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
} | if [ -n "$out" ]; then tee "$out"; else cat; fi
