#!/usr/bin/env bash
# A chaos run through Apache httpd 2.4, as an operator would meet it, against
# two proxies in turn: the Tolvaro plug-in and stock mod_proxy_balancer.
#
#   bench/chaos.sh                      # 3 minutes of chaos + 1 minute of reload storm per proxy
#   DURATION=65 STORM=20 bench/chaos.sh # a quick run (one graceful restart)
#
# Apache (event MPM, 4 children of 32 threads) in front of three back ends
# (bench/chaos_tool.cpp backend), 64 client connections (chaos_tool client)
# sending GETs, 8 KiB POSTs whose digest the back end echoes, and GETs in a
# session. During the chaos phase, every second on a fixed schedule:
#   - every 5 s one back end is killed with SIGKILL, restarted 3 s later;
#   - every 3 s new weights (plug-in: plugin-cfg.xml rewritten through a
#     rename; balancer: balancer-manager);
#   - every 30 s a broken plugin-cfg.xml (cut inside a cluster), which the
#     next weights repair (the balancer has no file to break);
#   - every 60 s a graceful restart (SIGUSR1), just after the broken file.
# Then the storm phase: no kills, plugin-cfg.xml rewritten every 100 ms.
# One table: requests, errors by kind, non-2xx, avoidable failures (some back
# end was up for the whole request), session moves away from a live owner,
# RSS and descriptors per child at the start and end of each phase, TIME-WAIT
# sockets towards the back ends (most seen, storm), reloads, crashes.
#
# Environment: DURATION (seconds, default 180), STORM (default 60, 0 for
# none), CONNECTIONS (64), PROXIES ("plugin balancer"), TOLVARO_BENCH_BUILD_DIR
# (default build/release), TOLVARO_BENCH_NO_BUILD=1, TOLVARO_BENCH_KEEP=1
# (keep the working directory with every log and the failure list).
set -euo pipefail
cd "$(dirname "$0")/.."

bench_name=chaos
. bench/lib.sh

duration=${DURATION:-180}
storm=${STORM:-60}
connections=${CONNECTIONS:-64}
proxies=${PROXIES:-plugin balancer}
case "${1:-}" in -h|--help) bench_usage 27; exit 0 ;; esac

bash scripts/install-deps.sh cmake ninja-build g++ apache2 curl iproute2
bench_build mod_app_server_http24
[ -f "$module" ] || { note "missing $module"; exit 1; }
# A sanitizer build names the runtimes httpd must load before the module.
preload_file=$build_dir/src/apache24/sanitizer-preload.txt
if [ -s "$preload_file" ]; then
  bench_apache_env=(env "LD_PRELOAD=$(paste -sd: "$preload_file")" ASAN_OPTIONS=detect_leaks=0
              UBSAN_OPTIONS=print_stacktrace=1)
fi

bench_workdir tolvaro-chaos
chmod 755 "$work"  # httpd's children (www-data when run as root) read the files in it
tool=$work/chaos_tool
note "building the chaos tool"
g++ -O2 -std=c++20 -pthread -Itests/support bench/chaos_tool.cpp tests/support/test_app_server.cpp -o "$tool"

declare -A backend_pid backend_port
apache_pid=""
client_pid=""
# the back ends come and go during the run: they are not in bench_pids
bench_before_cleanup() {
  [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null || true
  for name in "${!backend_pid[@]}"; do kill -KILL "${backend_pid[$name]}" 2>/dev/null || true; done
  for name in "${!backend_pid[@]}"; do wait "${backend_pid[$name]}" 2>/dev/null || true; done
}

now_ms() { date +%s%3N; }

backends="b1 b2 b3"
# Starts (or restarts on its port) one back end and waits until it listens.
start_backend() {
  local name=$1 port=${backend_port[$1]:-0} log=$work/$1.out
  "$tool" backend --port "$port" --name "$name" >"$log" 2>&1 &
  backend_pid[$name]=$!
  if port=$(bench_log_port "$log" 0.02); then backend_port[$name]=$port; return 0; fi
  note "back end $name did not start"; cat "$log" >&2; return 1
}
for b in $backends; do start_backend "$b"; done

# plugin-cfg.xml with the given weights (three numbers), whole or cut short.
plugin_cfg() {
  local dir=$1 weights=($2) broken=${3:-} i=0 text
  text=$(
    echo '<?xml version="1.0" encoding="ISO-8859-1"?>'
    echo '<Config RefreshInterval="1">'
    echo "  <Log LogLevel=\"Warn\" Name=\"$dir/plugin.log\"/>"
    echo '  <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>'
    echo '  <UriGroup Name="app"><Uri Name="/app/*"/></UriGroup>'
    echo '  <ServerCluster Name="chaos" RetryInterval="5">'
    for b in $backends; do
      echo "    <Server Name=\"$b\" CloneID=\"$b\" LoadBalanceWeight=\"${weights[$i]}\" ConnectTimeout=\"2\" ServerIOTimeout=\"30\">"
      echo "      <Transport Hostname=\"127.0.0.1\" Port=\"${backend_port[$b]}\" Protocol=\"http\"/>"
      echo "    </Server>"
      i=$((i + 1))
    done
    echo '  </ServerCluster>'
    echo '  <Route VirtualHostGroup="any" UriGroup="app" ServerCluster="chaos"/>'
    echo '</Config>')
  if [ -n "$broken" ]; then
    # cut inside the cluster, written in place: what a half-done copy leaves
    printf '%s' "${text%%<Transport*}" >"$dir/plugin-cfg.xml"
  else
    printf '%s\n' "$text" >"$dir/plugin-cfg.xml.new"
    mv -f "$dir/plugin-cfg.xml.new" "$dir/plugin-cfg.xml"
  fi
}

apache_conf() {
  local proxy=$1 dir=$2 port=$3
  bench_httpd_conf "$dir" "$port" \
    $'StartServers 4\nServerLimit 8\nThreadsPerChild 32\nMaxRequestWorkers 128\nMinSpareThreads 1\nMaxSpareThreads 128'
  if [ "$proxy" = plugin ]; then
    echo "LoadModule app_server_http_module $module"
    echo "TolvaroPluginConfig \"$dir/plugin-cfg.xml\""
  else
    bench_balancer_modules
    echo '<Proxy "balancer://chaos">'
    for b in $backends; do
      echo "  BalancerMember \"http://127.0.0.1:${backend_port[$b]}\" route=$b retry=5 connectiontimeout=2 timeout=30"
    done
    echo '  ProxySet lbmethod=byrequests stickysession=JSESSIONID stickysessionsep=:'
    echo '</Proxy>'
    echo 'ProxyPass "/balancer-manager" "!"'
    echo 'ProxyPass "/app/" "balancer://chaos/app/"'
    echo '<Location "/balancer-manager">'
    echo '  SetHandler balancer-manager'
    echo '  Require all granted'  # Listen is on loopback only
    echo '</Location>'
  fi
}

# the whole httpd.conf of the proxy $1 on port $2, and its first plugin-cfg.xml
proxy_conf() {
  [ "$1" = plugin ] && plugin_cfg "$work/$1" "1 1 1"
  apache_conf "$1" "$work/$1" "$2"
}

random_weights() { echo "$((RANDOM % 5 + 1)) $((RANDOM % 5 + 1)) $((RANDOM % 5 + 1))"; }

# New weights through balancer-manager (its form wants the page's nonce and Referer).
balancer_weights() {
  local port=$1 weights=($2) i=0 nonce page=http://127.0.0.1:$1/balancer-manager
  nonce=$(curl -s --max-time 2 "$page" | sed -n 's/.*nonce=\([0-9a-f-]*\).*/\1/p' | head -n 1)
  [ -n "$nonce" ] || return 0
  for b in $backends; do
    curl -s -o /dev/null --max-time 2 -H "Referer: $page" \
      --data "b=chaos&w=http://127.0.0.1:${backend_port[$b]}&w_lf=${weights[$i]}&nonce=$nonce" "$page" || true
    i=$((i + 1))
  done
}

# "rss_min-rss_max fd_min-fd_max" over the parent's children.
child_figures() {
  local parent=$1 pid rss fds rmin="" rmax="" fmin="" fmax=""
  for pid in $(ps -o pid= --ppid "$parent" 2>/dev/null); do
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || continue
    [ -n "$rss" ] || continue
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    [ -z "$rmin" ] || [ "$rss" -lt "$rmin" ] && rmin=$rss
    [ -z "$rmax" ] || [ "$rss" -gt "$rmax" ] && rmax=$rss
    [ -z "$fmin" ] || [ "$fds" -lt "$fmin" ] && fmin=$fds
    [ -z "$fmax" ] || [ "$fds" -gt "$fmax" ] && fmax=$fds
  done
  echo "${rmin:-?}-${rmax:-?} ${fmin:-?}-${fmax:-?}"
}
time_wait() {
  local filter="" b
  for b in $backends; do filter+="${filter:+ or }dport = :${backend_port[$b]}"; done
  ss -Htan state time-wait "( $filter )" 2>/dev/null | wc -l
}
# sleep until `start` + `t` seconds (fractions allowed)
sleep_until() {
  local wait
  wait=$(awk -v s="$1" -v t="$2" -v n="$(now_ms)" 'BEGIN { w = s / 1000 + t - n / 1000; print (w > 0 ? w : 0) }')
  sleep "$wait"
}

declare -a rows
run_proxy() {
  local proxy=$1 dir=$work/$1 port events result figures_start figures_end
  if ! bench_start_apache "$proxy" proxy_conf http /app/ready; then
    rows+=("| $proxy | - | did not start |")
    return 0
  fi
  apache_pid=$started_pid
  port=$started_port

  # ---- chaos
  events=$dir/events
  : >"$events"
  figures_start=$(child_figures "$apache_pid")
  note "$proxy: chaos for ${duration}s"
  "$tool" client --port "$port" --connections "$connections" --duration "$duration" \
    --events "$events" --backends "$backends" >"$dir/chaos.result" 2>"$dir/chaos.failures" &
  client_pid=$!
  local start t victim restart_at="" restart_who=""
  start=$(now_ms)
  for t in $(seq 1 "$duration"); do
    sleep_until "$start" "$t"
    if [ -n "$restart_at" ] && [ "$t" -ge "$restart_at" ]; then
      start_backend "$restart_who" && echo "$(now_ms) up $restart_who" >>"$events"
      restart_at=""
    fi
    if [ $((t % 5)) -eq 0 ]; then
      victim=b$(((t / 5) % 3 + 1))
      echo "$(now_ms) down $victim" >>"$events"
      kill -KILL "${backend_pid[$victim]}" 2>/dev/null || true
      wait "${backend_pid[$victim]}" 2>/dev/null || true
      restart_at=$((t + 3)) restart_who=$victim
    fi
    if [ $((t % 3)) -eq 0 ]; then
      if [ "$proxy" = plugin ]; then plugin_cfg "$dir" "$(random_weights)"; else balancer_weights "$port" "$(random_weights)"; fi
    fi
    [ $((t % 30)) -eq 0 ] && [ "$proxy" = plugin ] && plugin_cfg "$dir" "1 1 1" broken
    # not on the last second: the end figures are of children that served the phase
    if [ $((t % 60)) -eq 0 ] && [ "$t" -lt "$duration" ]; then
      sleep 0.3
      kill -USR1 "$apache_pid" 2>/dev/null || true
    fi
  done
  wait "$client_pid" || true
  client_pid=""
  if [ -n "$restart_at" ]; then start_backend "$restart_who" && echo "$(now_ms) up $restart_who" >>"$events"; fi
  [ "$proxy" = plugin ] && plugin_cfg "$dir" "1 1 1"
  sleep 2  # children of the last generation settle
  figures_end=$(child_figures "$apache_pid")
  add_row "$proxy" chaos "$dir/chaos.result" "$figures_start" "$figures_end" "-"

  # ---- reload storm
  if [ "$storm" -gt 0 ] && kill -0 "$apache_pid" 2>/dev/null; then
    note "$proxy: storm for ${storm}s"
    : >"$events"
    figures_start=$(child_figures "$apache_pid")
    local reloads_before tw_max=0 tw i
    reloads_before=$(grep -c "successfully reloaded" "$dir/plugin.log" 2>/dev/null || true)
    "$tool" client --port "$port" --connections "$connections" --duration "$storm" \
      --events "$events" --backends "$backends" >"$dir/storm.result" 2>"$dir/storm.failures" &
    client_pid=$!
    start=$(now_ms)
    for i in $(seq 1 $((storm * 10))); do
      sleep_until "$start" "$(awk -v i="$i" 'BEGIN { print i / 10 }')"
      [ "$proxy" = plugin ] && plugin_cfg "$dir" "$(random_weights)"
      if [ $((i % 10)) -eq 0 ]; then
        tw=$(time_wait)
        [ "$tw" -gt "$tw_max" ] && tw_max=$tw
      fi
    done
    wait "$client_pid" || true
    client_pid=""
    sleep 1
    figures_end=$(child_figures "$apache_pid")
    add_row "$proxy" storm "$dir/storm.result" "$figures_start" "$figures_end" "$tw_max"
  fi

  bench_stop "$apache_pid"
  apache_pid=""
}

field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" "$1"; }
add_row() {
  local proxy=$1 phase=$2 result=$3 fs=($4) fe=($5) tw=$6 dir=$work/$1 crashes reloads primary
  if ! grep -q '^RESULT ' "$result"; then rows+=("| $proxy | $phase | client failed |"); return; fi
  sed -i 's/^RESULT /RESULT  /; s/$/ /' "$result"
  crashes=$(cat "$dir/error.log" "$dir/apache.out" 2>/dev/null | grep -cE "exit signal|AddressSanitizer|runtime error" || true)
  reloads="-"; primary="-"
  if [ "$proxy" = plugin ]; then
    reloads=$(grep -c "successfully reloaded" "$dir/plugin.log" 2>/dev/null || true)
    primary=$(grep -c "PrimaryServer tag missing" "$dir/plugin.log" 2>/dev/null || true)
  fi
  local errors
  errors="$(field "$result" connect)/$(field "$result" reset)/$(field "$result" timeout)/$(field "$result" truncated)/$(field "$result" corrupt)"
  rows+=("| $proxy | $phase | $(field "$result" requests) | $errors | $(field "$result" non2xx) ($(field "$result" statuses)) | $(field "$result" avoidable) | $(field "$result" stale_retries) | $(field "$result" moves_from_live_owner)/$(field "$result" session_moves) | ${fs[0]} → ${fe[0]} | ${fs[1]} → ${fe[1]} | $tw | $reloads | $primary | $crashes |")
}

for proxy in $proxies; do run_proxy "$proxy"; done

echo
echo "Chaos run: ${duration}s chaos, ${storm}s storm, $connections client connections, Apache event MPM (4 children), 3 back ends"
echo
bench_table_head llllllllllllll proxy phase requests "errors connect/reset/timeout/truncated/corrupt" \
  "non-2xx (statuses)" avoidable "client retries (stale keep-alive)" "session moves from a live owner / all" \
  "RSS per child KiB (start → end)" "fds per child (start → end)" "TIME-WAIT max" "reloads (total)" \
  '"PrimaryServer" lines (total)' crashes
for row in "${rows[@]}"; do echo "$row"; done
