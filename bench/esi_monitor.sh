#!/usr/bin/env bash
# Cached ESI pages through Apache httpd 2.4 and the plug-in with the
# invalidation monitor on, in two modes taking turns in one run, against the
# same loopback application server (bench/esi_monitor_tool), whose servlet
# holds the monitor's exchange:
#   idle      - the servlet sends no command
#   gathering - the servlet sends gathers with mask 0x1000 (every cache
#               entry) in a loop, the next one as soon as a reply has ended
# The response cache holds 10 000 entries besides the page and its three
# fragments (about 4 KiB assembled), filled before the first measurement.
# One Apache child (one ESI cache, one monitor) of 80 threads, the MPM and
# keep-alive settings of bench/esi.sh; 8 and 64 client connections. Reports
# requests per second, p50/p99 latency and the CPU time of Apache's processes
# per request as a Markdown table, with gathers per second and each gathering
# row's requests per second and p99 over the idle row's (the target: within
# 10 %, that is at least 0.90 and at most 1.10).
#
#   bench/esi_monitor.sh [--duration SECONDS] [--connections "8 64"]
#                        [--rounds N] [--entries N] [--out FILE]
#
# --rounds N measures every cell N times, the modes in turn within each
# round, and reports the medians. Environment: BENCH_WARMUP (seconds, default
# 1), BENCH_THREADS (wrk threads, default 4), TOLVARO_BENCH_NO_BUILD=1 to use
# the existing build, TOLVARO_BENCH_BUILD_DIR (default build/release),
# TOLVARO_BENCH_KEEP=1 to keep the working directory.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-1}
wrk_threads=${BENCH_THREADS:-4}
connections="8 64"
rounds=1
entries=10000
out=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --entries) entries=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "esi_monitor: unknown argument: $1" >&2; exit 64 ;;
  esac
done
note() { printf 'esi_monitor: %s\n' "$*" >&2; }

bash scripts/install-deps.sh
bash scripts/install-deps.sh wrk
build_dir=$(realpath -m "${TOLVARO_BENCH_BUILD_DIR:-build/release}")
if [ "${TOLVARO_BENCH_NO_BUILD:-0}" != 1 ]; then
  note "building the release preset in $build_dir"
  cmake --preset release -B "$build_dir" -DTOLVARO_BENCH=ON >/dev/null
  cmake --build "$build_dir" --target mod_app_server_http24 esi_monitor_tool >&2
fi
module=$build_dir/src/apache24/mod_app_server_http24.so
tool=$build_dir/bench/esi_monitor_tool
apache=/usr/sbin/apache2
modules=/usr/lib/apache2/modules
[ -x "$tool" ] || { note "missing $tool"; exit 1; }

work=$(mktemp -d /tmp/tolvaro-esi-monitor.XXXXXX)
chmod a+rx "$work"
pids=()
backend_port=""
cleanup() {
  trap - EXIT INT TERM
  local pid
  # no gather under way while the servers stop
  [ -n "$backend_port" ] && curl -s -o /dev/null --max-time 15 "http://127.0.0.1:$backend_port/_servlet/off" || true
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

# ---- the application server and its servlet
"$tool" --port 0 >"$work/backend.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  backend_port=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/backend.out")
  [ -n "$backend_port" ] && break
  sleep 0.05
done
[ -n "$backend_port" ] || { note "the back end did not start"; cat "$work/backend.out" >&2; exit 1; }
servlet() { curl -s --max-time 30 "http://127.0.0.1:$backend_port/_servlet/$1"; }
expected=$(curl -s "http://127.0.0.1:$backend_port/bench/whole")

run_as=""
if [ "$(id -u)" -eq 0 ]; then run_as=$'User www-data\nGroup www-data'; fi

# ---- Apache with the plug-in: one child, so one ESI cache and one monitor
port=$(free_port)
mkdir -p "$work/plugin"
cat >"$work/plugin/httpd.conf" <<EOF
ServerRoot "$work/plugin"
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile "$work/plugin/httpd.pid"
DefaultRuntimeDir "$work/plugin"
ErrorLog "$work/plugin/error.log"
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
LoadModule app_server_http_module $module
TolvaroPluginConfig "$work/plugin/plugin-cfg.xml"
EOF
# 64 MiB of response cache: the 10 000 entries are never evicted
cat >"$work/plugin/plugin-cfg.xml" <<EOF
<?xml version="1.0" encoding="ISO-8859-1"?>
<Config RefreshInterval="-1">
   <Log LogLevel="Warn" Name="$work/plugin/plugin.log"/>
   <Property Name="esiEnable" Value="true"/>
   <Property Name="esiInvalidationMonitor" Value="true"/>
   <Property Name="esiMaxCacheSize" Value="65536"/>
   <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>
   <ServerCluster Name="c"><Server Name="b" ServerIOTimeout="30">
      <Transport Hostname="127.0.0.1" Port="$backend_port" Protocol="http"/>
   </Server></ServerCluster>
   <UriGroup Name="u"><Uri Name="/bench/*"/></UriGroup>
   <Route VirtualHostGroup="any" UriGroup="u" ServerCluster="c"/>
</Config>
EOF
chmod -R a+rwX "$work/plugin"
"$apache" -f "$work/plugin/httpd.conf" -DFOREGROUND >"$work/plugin/apache.out" 2>&1 &
apache_pid=$!
pids+=("$apache_pid")
url="http://127.0.0.1:$port/bench/page"
started=""
for _ in $(seq 150); do
  kill -0 "$apache_pid" 2>/dev/null || break
  if [ "$(curl -s --max-time 2 "$url" || true)" = "$expected" ]; then started=1; break; fi
  sleep 0.1
done
[ -n "$started" ] || { note "Apache did not serve the assembled page"; cat "$work/plugin/"*.out "$work/plugin/error.log" >&2; exit 1; }

# the first ESI request started the monitor; its exchange reaches the servlet
for _ in $(seq 100); do
  [ "$(servlet stats | awk '{ print $2 }')" -ge 1 ] && break
  sleep 0.1
done
[ "$(servlet stats | awk '{ print $2 }')" -ge 1 ] || { note "no monitor reached the servlet"; tail -n 20 "$work/plugin/plugin.log" >&2; exit 1; }

# ---- the cache entries: one keep-alive curl over every URL
note "filling the response cache with $entries entries"
curl -s -o /dev/null --max-time 300 "http://127.0.0.1:$port/bench/fill?k=[0-$((entries - 1))]"
curl -s -o /dev/null "$url"
held=$(servlet once)
if [ "${held:--1}" -lt "$entries" ]; then
  note "a gather lists $held cache entries, fewer than $entries"
  tail -n 20 "$work/plugin/plugin.log" >&2
  exit 1
fi
note "a gather lists $held cache entries"

cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.0f %.0f %d %d %d %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status, e.connect, e.read, e.write, e.timeout))
end
EOF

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
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
gathers() { servlet stats | awk '{ print $4 }'; }

modes="idle gathering"
declare -A m_rps m_p50 m_p99 m_cpu m_gps m_errors
m_kinds=""
for round in $(seq "$rounds"); do
  for c in $connections; do
    t=$wrk_threads; [ "$c" -lt "$t" ] && t=$c
    for mode in $modes; do
      key="$mode|$c"
      if [ "$mode" = gathering ]; then servlet on >/dev/null; else servlet off >/dev/null; fi
      note "round $round/$rounds: $mode, $c connections: ${duration}s"
      [ "$warmup" -gt 0 ] && wrk -t"$t" -c"$c" -d"${warmup}s" "$url" >/dev/null 2>&1 || true
      g0=$(gathers)
      before=$(apache_ticks "$apache_pid")
      result=$(wrk -t"$t" -c"$c" -d"${duration}s" --timeout 10s -s "$work/report.lua" "$url" | grep '^RESULT ' || true)
      after=$(apache_ticks "$apache_pid")
      g1=$(gathers)
      if [ -z "$result" ]; then note "$mode: wrk failed"; continue; fi
      read -r _ requests duration_us p50 p99 socket_errors status_errors e_connect e_read e_write e_timeout <<<"$result"
      if [ $((socket_errors + status_errors)) -gt 0 ]; then
        m_kinds+=" $mode/$c: connect $e_connect read $e_read write $e_write timeout $e_timeout non-2xx $status_errors;"
      fi
      rps=$(awk -v n="$requests" -v us="$duration_us" 'BEGIN { printf "%.0f", n / (us / 1e6) }')
      m_rps[$key]+=" $rps"
      m_p50[$key]+=" $p50"
      m_p99[$key]+=" $p99"
      m_cpu[$key]+=" $(awk -v d=$((after - before)) -v n="$requests" -v hz="$hz" 'BEGIN { if (n > 0) printf "%.2f", d / hz / n * 1e6; else print "-" }')"
      m_gps[$key]+=" $(awk -v g=$((g1 - g0)) -v us="$duration_us" 'BEGIN { printf "%.1f", g / (us / 1e6) }')"
      m_errors[$key]=$((${m_errors[$key]:-0} + socket_errors + status_errors))
      note "$mode c=$c: $rps req/s, $((g1 - g0)) gathers"
    done
  done
done
servlet off >/dev/null
# the page is still the assembled one, and the cache still holds every entry
[ "$(curl -s "$url")" = "$expected" ] || note "WARNING: the page changed during the run"
held_after=$(servlet once)
stats=$(servlet stats)

# word splitting wanted below: the lists are blank-separated numbers
# shellcheck disable=SC2086
rows=()
for c in $connections; do
  for mode in $modes; do
    key="$mode|$c"
    if [ -z "${m_rps[$key]:-}" ]; then rows+=("| $mode | $c | wrk failed | | | | | | | |"); continue; fi
    rps=$(median ${m_rps[$key]})
    p99=$(median ${m_p99[$key]})
    rps_ratio="-"
    p99_ratio="-"
    if [ "$mode" = gathering ] && [ -n "${m_rps[idle|$c]:-}" ]; then
      rps_ratio=$(awk -v a="$rps" -v b="$(median ${m_rps[idle|$c]})" 'BEGIN { printf "%.2f", a / b }')
      p99_ratio=$(awk -v a="$p99" -v b="$(median ${m_p99[idle|$c]})" 'BEGIN { printf "%.2f", a / b }')
    fi
    rows+=("| $mode | $c | $(printf '%.0f' "$rps") | $(fmt_ms "$(median ${m_p50[$key]})") | $(fmt_ms "$p99") | $(printf '%.1f µs' "$(median ${m_cpu[$key]})") | $(median ${m_gps[$key]}) | ${m_errors[$key]} | $rps_ratio | $p99_ratio |")
  done
done

{
  echo "Apache httpd $($apache -v | sed -n 's/^Server version: //p'), event MPM (1 child of 80 threads)," \
       "wrk ${duration}s per cell ($wrk_threads threads at most), medians of $rounds round(s)," \
       "$held cache entries, $(nproc) CPUs"
  echo
  echo "| servlet | connections | requests/s | p50 | p99 | Apache CPU / request | gathers/s | errors | requests/s / idle | p99 / idle |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "After the run a gather listed $held_after entries; servlet: $stats"
  if [ -n "$m_kinds" ]; then echo; echo "Errors by kind:$m_kinds"; fi
} | if [ -n "$out" ]; then tee "$out"; else cat; fi
