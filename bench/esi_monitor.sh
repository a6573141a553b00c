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

bench_name=esi_monitor
. bench/lib.sh

bench_wrk_defaults
entries=10000
bench_parse_args "duration connections rounds entries out" 25 "$@"

bench_install_deps wrk
bench_build -DTOLVARO_BENCH=ON mod_app_server_http24 esi_monitor_tool
tool=$build_dir/bench/esi_monitor_tool
bench_need "$tool"

bench_workdir tolvaro-esi-monitor
chmod a+rx "$work"
backend_port=""
# no gather under way while the servers stop
bench_before_cleanup() {
  [ -n "$backend_port" ] && curl -s -o /dev/null --max-time 15 "http://127.0.0.1:$backend_port/_servlet/off"
}

# ---- the application server and its servlet
bench_start_server "$work/backend.out" "$tool" --port 0
backend_port=$started_port
servlet() { curl -s --max-time 30 "http://127.0.0.1:$backend_port/_servlet/$1"; }
expected=$(curl -s "http://127.0.0.1:$backend_port/bench/whole")

# ---- Apache with the plug-in: one child, so one ESI cache and one monitor
plugin_conf() {
  bench_httpd_conf "$work/$1" "$2" "$bench_mpm_one_child"
  echo "LoadModule app_server_http_module $module"
  echo "TolvaroPluginConfig \"$work/$1/plugin-cfg.xml\""
  # 64 MiB of response cache: the 10 000 entries are never evicted
  {
    bench_plugin_cfg_head "$work/$1/plugin.log" Warn
    echo '   <Property Name="esiEnable" Value="true"/>'
    echo '   <Property Name="esiInvalidationMonitor" Value="true"/>'
    echo '   <Property Name="esiMaxCacheSize" Value="65536"/>'
    bench_plugin_vhosts
    bench_plugin_cluster c b "$backend_port"
    bench_plugin_route u "/bench/*" c
    echo '</Config>'
  } >"$work/$1/plugin-cfg.xml"
}
bench_start_apache plugin plugin_conf || exit 1
apache_pid=$started_pid
url="http://127.0.0.1:$started_port/bench/page"
port=$started_port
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

bench_wrk_report
gathers() { servlet stats | awk '{ print $4 }'; }

modes="idle gathering"
declare -A m_rps m_p50 m_p99 m_cpu m_gps m_errors
m_kinds=""
for round in $(seq "$rounds"); do
  for c in $connections; do
    for mode in $modes; do
      key="$mode|$c"
      if [ "$mode" = gathering ]; then servlet on >/dev/null; else servlet off >/dev/null; fi
      note "round $round/$rounds: $mode, $c connections: ${duration}s"
      bench_wrk_warmup "$url" "$c"
      g0=$(gathers)
      before=$(apache_ticks "$apache_pid")
      result=$(bench_wrk_run "$url" "$c")
      after=$(apache_ticks "$apache_pid")
      g1=$(gathers)
      if [ -z "$result" ]; then note "$mode: wrk failed"; continue; fi
      read -r _ requests duration_us p50 p99 socket_errors status_errors e_connect e_read e_write e_timeout <<<"$result"
      if [ $((socket_errors + status_errors)) -gt 0 ]; then
        m_kinds+=" $mode/$c: connect $e_connect read $e_read write $e_write timeout $e_timeout non-2xx $status_errors;"
      fi
      rps=$(bench_rps "$requests" "$duration_us")
      m_rps[$key]+=" $rps"
      m_p50[$key]+=" $p50"
      m_p99[$key]+=" $p99"
      m_cpu[$key]+=" $(bench_us_per_request $((after - before)) "$requests")"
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
  echo "$(bench_apache_version), event MPM (1 child of 80 threads)," \
       "wrk ${duration}s per cell ($wrk_threads threads at most), medians of $rounds round(s)," \
       "$held cache entries, $(nproc) CPUs"
  echo
  bench_table_head lrrrrrrrrr servlet connections requests/s p50 p99 "Apache CPU / request" gathers/s errors \
    "requests/s / idle" "p99 / idle"
  printf '%s\n' "${rows[@]}"
  echo
  echo "After the run a gather listed $held_after entries; servlet: $stats"
  if [ -n "$m_kinds" ]; then echo; echo "Errors by kind:$m_kinds"; fi
} | bench_emit
