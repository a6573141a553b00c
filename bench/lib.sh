# shellcheck shell=bash disable=SC2034  # the variables are the sourcing scripts'
# Shared pieces of the benchmark scripts in bench/, sourced by each of them
# after it has changed to the repository's root:
#
#   bench_name=partition   # the prefix of its notes and errors (default "bench")
#   . bench/lib.sh
#
# Sourcing only sets variables (and asks id and getconf for two of them).

bench_name=${bench_name:-bench}
# httpd's children run as www-data when the scripts run as root
bench_run_as=""
if [ "$(id -u)" -eq 0 ]; then bench_run_as=$'User www-data\nGroup www-data'; fi
apache=/usr/sbin/apache2
modules=/usr/lib/apache2/modules
hz=$(getconf CLK_TCK)
bench_pids=()

# A line of progress on stderr, prefixed with the script's name.
note() { printf '%s: %s\n' "$bench_name" "$*" >&2; }

# The usage: the script's header comment, lines 2 to $1.
bench_usage() { sed -n "2,$1p" "$0" | sed 's/^# \{0,1\}//'; }

# Parses the command line: "--NAME VALUE" for every NAME of the list $1 sets
# the variable NAME (dashes as underscores), "--NAME" for every "NAME!" of it
# sets NAME=1, and with "--" in the list the words after a "--" go to the
# array bench_rest; -h/--help prints the usage of header lines 2 to $2.
bench_parse_args() {
  local names=" $1 " help_end=$2 opt var
  shift 2
  bench_rest=()
  while [ "$#" -gt 0 ]; do
    opt=${1#--}
    var=${opt//-/_}
    case "$1" in
      -h|--help) bench_usage "$help_end"; exit 0 ;;
      --) if [[ "$names" == *" -- "* ]]; then shift; bench_rest=("$@"); return 0; fi ;;
      --*!*) ;;
      --*)
        if [[ "$names" == *" $opt! "* ]]; then printf -v "$var" 1; shift; continue; fi
        if [[ "$names" == *" $opt "* ]]; then
          [ "$#" -ge 2 ] || { echo "$bench_name: $1 wants a value" >&2; exit 64; }
          printf -v "$var" '%s' "$2"
          shift 2
          continue
        fi
        ;;
    esac
    echo "$bench_name: unknown argument: $1" >&2
    exit 64
  done
}

# The defaults of the options the wrk-driven scripts share: BENCH_DURATION
# (seconds per cell, 10), BENCH_WARMUP (1), BENCH_THREADS (wrk threads, 4).
bench_wrk_defaults() {
  duration=${BENCH_DURATION:-10}
  warmup=${BENCH_WARMUP:-1}
  wrk_threads=${BENCH_THREADS:-4}
  connections="8 64"
  rounds=1
  out=""
}

# Installs the project's dependencies and the Debian packages named.
bench_install_deps() {
  bash scripts/install-deps.sh
  if [ "$#" -gt 0 ]; then bash scripts/install-deps.sh "$@"; fi
}

# Builds the release preset in $build_dir (TOLVARO_BENCH_BUILD_DIR, default
# build/release) unless TOLVARO_BENCH_NO_BUILD=1: words starting with -D go to
# the configure step, the others are the targets. Sets build_dir and module.
bench_build() {
  local defs=() targets=() word
  for word in "$@"; do
    if [[ "$word" == -D* ]]; then defs+=("$word"); else targets+=("$word"); fi
  done
  build_dir=$(realpath -m "${TOLVARO_BENCH_BUILD_DIR:-build/release}")
  module=$build_dir/src/apache24/mod_app_server_http24.so
  if [ "${TOLVARO_BENCH_NO_BUILD:-0}" != 1 ]; then
    note "building the release preset in $build_dir"
    cmake --preset release -B "$build_dir" "${defs[@]}" >/dev/null
    cmake --build "$build_dir" --target "${targets[@]}" >&2
  fi
}

# Exits unless every file named exists and is executable.
bench_need() {
  local f
  for f in "$@"; do [ -x "$f" ] || { note "missing $f"; exit 1; }; done
}

# Makes the working directory $work (mktemp template /tmp/$1.XXXXXX) and the
# traps that, on any exit, stop every process in bench_pids and remove $work
# (kept with TOLVARO_BENCH_KEEP=1). A script's bench_before_cleanup, when
# defined, runs first.
bench_workdir() {
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
bench_cleanup() {
  trap - EXIT INT TERM
  if declare -F bench_before_cleanup >/dev/null; then bench_before_cleanup || true; fi
  bench_stop "${bench_pids[@]}"
  wait 2>/dev/null || true
  if [ "${TOLVARO_BENCH_KEEP:-0}" = 1 ]; then note "kept $work"; else rm -rf "$work"; fi
}

# Stops the processes named: SIGTERM to all, then, waiting up to 10 s for
# each in turn, SIGKILL to any still there.
bench_stop() {
  local pid
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# A free loopback port below the usual ephemeral range, so that no client
# socket holds it.
free_port() {
  local p
  for _ in $(seq 200); do
    p=$((10000 + RANDOM % 20000))
    port_in_use "$p" || { echo "$p"; return 0; }
  done
  return 1
}

# The port of the "... listening on 127.0.0.1:PORT" line a server writes to
# the log $1, waited for up to 100 times $2 seconds (default 0.05).
bench_log_port() {
  local p
  for _ in $(seq 100); do
    p=$(sed -n 's/.* listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
    [ -n "$p" ] && { echo "$p"; return 0; }
    sleep "${2:-0.05}"
  done
  return 1
}

# Starts a server (the command after the log file $1) in the background, its
# output in the log, and waits for its port. Sets started_pid and
# started_port; the process joins bench_pids. Exits if it does not start.
bench_start_server() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  started_pid=$!
  bench_pids+=("$started_pid")
  started_port=$(bench_log_port "$log") || { note "$(basename "$log" .out) did not start"; cat "$log" >&2; exit 1; }
}

# The head of every httpd.conf: the files under the directory $1, Listen on
# loopback port $2, the event MPM sized by the lines $3, client keep-alive
# without a request limit, no access log; ServerName $4 (default 127.0.0.1).
bench_httpd_conf() {
  cat <<EOF
ServerRoot "$1"
ServerName ${4:-127.0.0.1}
Listen 127.0.0.1:$2
PidFile "$1/httpd.pid"
DefaultRuntimeDir "$1"
ErrorLog "$1/error.log"
LogLevel warn
$bench_run_as
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
$3
MaxConnectionsPerChild 0
KeepAlive On
MaxKeepAliveRequests 0
KeepAliveTimeout 15
Timeout 30
EOF
}
# Two children with enough threads for 64 connections; none is ever replaced.
bench_mpm_two_children=$'StartServers 2\nServerLimit 2\nThreadsPerChild 64\nMaxRequestWorkers 128\nMinSpareThreads 1\nMaxSpareThreads 256'
# One child of 80 threads (one ESI cache); ThreadLimit, as httpd caps
# ThreadsPerChild at 64 without it.
bench_mpm_one_child=$'StartServers 1\nServerLimit 1\nThreadLimit 80\nThreadsPerChild 80\nMaxRequestWorkers 80\nMinSpareThreads 1\nMaxSpareThreads 160'

# The start of a plugin-cfg.xml that is never re-read: its log at $1 with
# the level $2 (default Error).
bench_plugin_cfg_head() {
  echo '<?xml version="1.0" encoding="ISO-8859-1"?>'
  echo '<Config RefreshInterval="-1">'
  echo "   <Log LogLevel=\"${2:-Error}\" Name=\"$1\"/>"
}
# A virtual host group "any" that takes every host.
bench_plugin_vhosts() { echo '   <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>'; }
# A cluster $1 of one plain-HTTP server $2 on loopback port $3.
bench_plugin_cluster() {
  echo "   <ServerCluster Name=\"$1\"><Server Name=\"$2\" ServerIOTimeout=\"30\">"
  echo "      <Transport Hostname=\"127.0.0.1\" Port=\"$3\" Protocol=\"http\"/>"
  echo "   </Server></ServerCluster>"
}
# A URI group $1 of the pattern $2 and its route to the cluster $3.
bench_plugin_route() {
  echo "   <UriGroup Name=\"$1\"><Uri Name=\"$2\"/></UriGroup>"
  echo "   <Route VirtualHostGroup=\"any\" UriGroup=\"$1\" ServerCluster=\"$3\"/>"
}

# The LoadModule lines of mod_proxy_balancer with the byrequests method.
bench_balancer_modules() {
  local m
  for m in slotmem_shm proxy proxy_http proxy_balancer lbmethod_byrequests; do
    echo "LoadModule ${m}_module $modules/mod_$m.so"
  done
}

# Starts httpd for the peer $1 from $work/$1/httpd.conf, which "$2 NAME PORT"
# writes for a free port, and waits until the URL path $4 answers over the
# scheme $3 (http or https); tries up to three ports. bench_apache_prepare
# NAME (a script may redefine it) sets the files' modes before each start; the
# command is prefixed with the array bench_apache_env. Sets started_pid and
# started_port, the process joins bench_pids; returns 1 if it never serves.
bench_apache_prepare() { chmod -R a+rwX "$work/$1"; }
bench_start_apache() {
  local name=$1 conf=$2 scheme=${3:-http} path=${4:-/} dir=$work/$1 port
  mkdir -p "$dir"
  for _ in 1 2 3; do
    port=$(free_port)
    "$conf" "$name" "$port" >"$dir/httpd.conf"
    bench_apache_prepare "$name"
    "${bench_apache_env[@]}" "$apache" -f "$dir/httpd.conf" -DFOREGROUND >"$dir/apache.out" 2>&1 &
    started_pid=$!
    started_port=$port
    bench_pids+=("$started_pid")
    if bench_wait_serving "$started_pid" "$scheme://127.0.0.1:$port$path"; then return 0; fi
    note "$name: Apache did not start on $port:"
    cat "$dir/apache.out" "$dir/error.log" >&2 2>/dev/null || true
    bench_stop "$started_pid"
  done
  return 1
}
bench_apache_env=()
# Waits up to 15 s until the URL $2 gives any answer while the process $1 lives.
bench_wait_serving() {
  for _ in $(seq 150); do
    kill -0 "$1" 2>/dev/null || return 1
    curl -sk -o /dev/null --max-time 2 "$2" && return 0
    sleep 0.1
  done
  return 1
}
# "Apache httpd" and its version, for a table's caption.
bench_apache_version() { echo "Apache httpd $($apache -v | sed -n 's/^Server version: //p')"; }

# user+system clock ticks of the process $1 and its children, from /proc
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
# the same for a process and all its descendants
tree_ticks() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v root="$1" '
    { pid = $1; match($0, /.*\) /); split(substr($0, RLENGTH + 1), f, " ")
      ppid[pid] = f[2]; ticks[pid] = f[12] + f[13] }
    END { total = 0
          for (p in ticks) { q = p; while (q != "" && q != root && q != 0 && q != 1) q = ppid[q]
                             if (q == root) total += ticks[p] }
          print total }'
}
# Clock ticks $1 over $2 requests as µs per request, in the printf format $3
# (default %.2f); "-" for no requests.
bench_us_per_request() {
  awk -v d="$1" -v hz="$hz" -v n="$2" -v f="${3:-%.2f}" 'BEGIN { if (n > 0) printf f, d / hz / n * 1e6; else print "-" }'
}

# The done() of a wrk script: one line "RESULT requests duration_us p50_us
# p99_us socket_errors non2xx connect read write timeout".
bench_wrk_done_lua() {
  cat <<'EOF'
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.0f %.0f %d %d %d %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status, e.connect, e.read, e.write, e.timeout))
end
EOF
}
# wrk's threads for $1 connections: wrk_threads, at most one per connection.
bench_wrk_threads() { if [ "$1" -lt "$wrk_threads" ]; then echo "$1"; else echo "$wrk_threads"; fi; }
# wrk for $warmup seconds (if any) on $2 connections to the URL $1, the wrk
# script $3 if given; the output is dropped.
bench_wrk_warmup() {
  local t script=()
  t=$(bench_wrk_threads "$2")
  [ -n "${3:-}" ] && script=(-s "$3")
  [ "$warmup" -gt 0 ] && wrk -t"$t" -c"$2" -d"${warmup}s" "${script[@]}" "$1" >/dev/null 2>&1 || true
}
# wrk for $duration seconds on $2 connections to the URL $1 with the wrk
# script $3 (default $work/report.lua, which bench_wrk_report writes): prints
# its RESULT line, nothing if wrk failed.
bench_wrk_run() {
  local t
  t=$(bench_wrk_threads "$2")
  wrk -t"$t" -c"$2" -d"${duration}s" --timeout 10s -s "${3:-$work/report.lua}" "$1" | grep '^RESULT ' || true
}
# Writes $work/report.lua, a wrk script of only the RESULT line.
bench_wrk_report() { bench_wrk_done_lua >"$work/report.lua"; }
# Requests per second of $1 requests in $2 µs, rounded.
bench_rps() { awk -v n="$1" -v us="$2" 'BEGIN { printf "%.0f", n / (us / 1e6) }'; }

fmt_ms() { awk -v us="$1" 'BEGIN { printf "%.2f ms", us / 1000 }'; }
fmt_us() { awk -v us="$1" 'BEGIN { if (us == "-") print "-"; else printf "%.1f µs", us }'; }
# the median of the numbers given (the mean of the middle two for an even count)
median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# A body size in bytes as "N KiB", or "N B" when not a whole number of KiB.
size_label() { if [ $(($1 % 1024)) -eq 0 ]; then echo "$(($1 / 1024)) KiB"; else echo "$1 B"; fi; }

# A Markdown table's header: the column names after $1, whose letters tell
# each column's alignment (l or r).
bench_table_head() {
  local align=$1 head="|" rule="|" i=0
  shift
  for col in "$@"; do
    head+=" $col |"
    if [ "${align:$i:1}" = r ]; then rule+="---:|"; else rule+="---|"; fi
    i=$((i + 1))
  done
  echo "$head"
  echo "$rule"
}
# Copies stdin to stdout and, when $out is set, to that file.
bench_emit() { if [ -n "${out:-}" ]; then tee "$out"; else cat; fi; }
