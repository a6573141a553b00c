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

bench_name=bench
. bench/lib.sh

bench_wrk_defaults
peers="plugin balancer static"
sizes="1024 65536"
ref_module=""
bench_parse_args "duration peers sizes connections out ref-module rounds" 25 "$@"
if [ -n "$ref_module" ]; then ref_module=$(realpath -m "$ref_module"); fi
if [ -n "$ref_module" ] && [[ " $peers " != *" plugin-ref "* ]]; then peers="$peers plugin-ref"; fi

bench_install_deps wrk
extra_targets=()
if [[ " $peers " == *" plugin-metrics "* ]]; then extra_targets+=(arm_agent_whole); fi
bench_build mod_app_server_http24 tolvaro-demo-appserver "${extra_targets[@]}"
appserver=$build_dir/tools/tolvaro-demo-appserver
bench_need "$appserver"
if [ -n "$ref_module" ] && [ ! -f "$ref_module" ]; then note "missing $ref_module"; exit 1; fi

bench_workdir tolvaro-bench
declare -A peer_pid peer_port

# ---- one back end per body size; every URI gets the same body
declare -A backend_port backend_pid
for size in $sizes; do
  bench_start_server "$work/backend-$size.out" "$appserver" --port 0 --name "backend-$size" --body-size "$size"
  backend_pid[$size]=$started_pid
  backend_port[$size]=$started_port
  # the static peer serves the very same bytes
  mkdir -p "$work/htdocs/s$size"
  curl -s "http://127.0.0.1:$started_port/" -o "$work/htdocs/s$size/body"
done

# The part every peer shares: MPM, keep-alive, logging. Two children with
# enough threads for 64 connections; no child is ever replaced during a run.
common_conf() {
  bench_httpd_conf "$work/$1" "$2" "$bench_mpm_two_children"
  cat <<EOF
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
        bench_plugin_cfg_head "$work/$name/plugin.log"
        if [ "$name" = plugin-metrics ]; then
          echo '   <RequestMetrics rmEnabled="true" armEnabled="true" loggingEnabled="true" traceLevel="HOPS">'
          echo '      <filters type="URI" enable="true"><filterValues value="/s*" enable="true"/></filters>'
          echo '   </RequestMetrics>'
        fi
        bench_plugin_vhosts
        for size in $sizes; do
          bench_plugin_cluster "c$size" "b$size" "${backend_port[$size]}"
          bench_plugin_route "u$size" "/s$size/*" "c$size"
        done
        echo '</Config>'
      } >"$work/$name/plugin-cfg.xml"
      ;;
    balancer)
      bench_balancer_modules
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

# the files are read by httpd's children, which run as www-data under root
bench_apache_prepare() {
  chmod -R a+rX "$work"
  if [ -n "$bench_run_as" ]; then chown -R www-data:www-data "$work/$1"; fi
}

bench_wrk_report

# ---- every peer runs from the start, so that the peers can take turns in each cell
declare -A state  # peer|size -> ok, or why it has no numbers
for name in $peers; do
  note "starting Apache: $name"
  bench_apache_env=()
  if [ "$name" = plugin-metrics ]; then
    # the test agent, found as an ARM agent is: on the loader's path; silent without ARM_TEST_RECORD
    bench_apache_env=(env -u ARM_TEST_RECORD LD_LIBRARY_PATH="$build_dir/tests/support/arm_agent/whole")
  fi
  if ! bench_start_apache "$name" peer_conf; then
    for size in $sizes; do state[$name|$size]="did not start"; done
    continue
  fi
  peer_pid[$name]=$started_pid
  peer_port[$name]=$started_port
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
for round in $(seq "$rounds"); do
  for size in $sizes; do
    for c in $connections; do
      for name in $peers; do
        key="$name|$size|$c"
        [ "${state[$name|$size]}" = ok ] || continue
        url="http://127.0.0.1:${peer_port[$name]}/s$size/body"
        note "round $round/$rounds: $name, $size bytes, $c connections: ${duration}s"
        bench_wrk_warmup "$url" "$c"
        before=$(apache_ticks "${peer_pid[$name]}")
        backend_before=$(process_ticks "${backend_pid[$size]}")
        result=$(bench_wrk_run "$url" "$c")
        after=$(apache_ticks "${peer_pid[$name]}")
        backend_after=$(process_ticks "${backend_pid[$size]}")
        if [ -z "$result" ]; then
          note "$name: wrk failed"
          continue
        fi
        read -r _ requests duration_us p50 p99 socket_errors status_errors _ <<<"$result"
        m_rps[$key]+=" $(bench_rps "$requests" "$duration_us")"
        m_p50[$key]+=" $p50"
        m_p99[$key]+=" $p99"
        m_cpu[$key]+=" $(bench_us_per_request $((after - before)) "$requests")"
        m_backend[$key]+=" $(bench_us_per_request $((backend_after - backend_before)) "$requests")"
        m_errors[$key]=$((${m_errors[$key]:-0} + socket_errors + status_errors))
      done
    done
  done
done
bench_stop "${peer_pid[@]}"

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
  echo "$(bench_apache_version), event MPM, wrk ${duration}s per cell" \
       "($wrk_threads threads at most), medians of $rounds round(s), $(nproc) CPUs"
  echo
  bench_table_head llrrrrrrr peer body connections requests/s p50 p99 "Apache CPU / request" \
    "back-end CPU / request" errors
  printf '%s\n' "${rows[@]}"
} | bench_emit
