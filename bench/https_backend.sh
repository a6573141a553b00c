#!/usr/bin/env bash
# HTTPS to the application server, side by side in one run: Apache httpd 2.4
# with the Tolvaro plug-in (an HTTPS transport through its TLS toolkit)
# against Apache with mod_proxy and SSLProxyEngine (SSLProxyVerify require,
# SSLProxyCheckPeerName on), both forwarding to the same TLS back end (Apache
# with mod_ssl serving the bodies as static files, TLS 1.3) with the same
# event MPM and keep-alive settings. 1 KiB and 64 KiB bodies, 8 and 64 client
# connections. Reports requests per second, p99, CPU per request of the front
# Apache and of the back end, and the new back-end TLS connections per 1000
# requests (what the connection pools save in handshakes), as a Markdown table.
#
#   bench/https_backend.sh [--duration SECONDS] [--peers "plugin proxy"]
#                          [--sizes "1024 65536"] [--connections "8 64"] [--out FILE]
#
# Environment: BENCH_WARMUP (seconds, default 1), BENCH_THREADS (wrk threads,
# default 4), TOLVARO_BENCH_BUILD_DIR (default build/release),
# TOLVARO_BENCH_NO_BUILD=1, TOLVARO_BENCH_KEEP=1 (keep the working directory).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${BENCH_DURATION:-10}
warmup=${BENCH_WARMUP:-1}
wrk_threads=${BENCH_THREADS:-4}
peers="plugin proxy"
sizes="1024 65536"
connections="8 64"
out=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --duration) duration=$2; shift 2 ;;
    --peers) peers=$2; shift 2 ;;
    --sizes) sizes=$2; shift 2 ;;
    --connections) connections=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown argument: $1" >&2; exit 64 ;;
  esac
done

note() { printf 'bench: %s\n' "$*" >&2; }

bash scripts/install-deps.sh
bash scripts/install-deps.sh wrk
build_dir=$(realpath -m "${TOLVARO_BENCH_BUILD_DIR:-build/release}")
if [ "${TOLVARO_BENCH_NO_BUILD:-0}" != 1 ]; then
  note "building the release preset in $build_dir"
  cmake --preset release -B "$build_dir" >/dev/null
  cmake --build "$build_dir" --target mod_app_server_http24 vsc8ssl vsc8km >&2
fi
module=$build_dir/src/apache24/mod_app_server_http24.so
[ -f "$module" ] && [ -f "$build_dir/vsc8/vsc8_64/libvsc8ssl_64.so" ] || { note "missing the module or the toolkit in $build_dir"; exit 1; }
apache=/usr/sbin/apache2
modules=/usr/lib/apache2/modules

work=$(mktemp -d /tmp/tolvaro-bench-https.XXXXXX)
declare -A pid_of port_of
stop_all() {
  local name pid
  for name in "${!pid_of[@]}"; do
    pid=${pid_of[$name]}
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    unset "pid_of[$name]"
  done
}
cleanup() {
  trap - EXIT INT TERM
  stop_all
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

# ---- a CA, the back end's certificate for localhost, the key database and stash
pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
  -keyout "$pki/server.key" -out "$pki/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost\n' >"$pki/san.ext"
openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/san.ext" -out "$pki/server.pem" 2>/dev/null
(umask 077; printf '%s\n' "bench-$RANDOM-$RANDOM" >"$pki/keys.sth")
openssl pkcs12 -export -nokeys -in "$pki/ca.pem" -out "$pki/keys.p12" -passout "file:$pki/keys.sth"
for size in $sizes; do
  mkdir -p "$work/htdocs/s$size"
  printf '%*s' "$size" '' | tr ' ' 'x' >"$work/htdocs/s$size/body"
done

run_as=""
if [ "$(id -u)" -eq 0 ]; then run_as=$'User www-data\nGroup www-data'; fi

# What every Apache shares: MPM and keep-alive.
common_conf() {
  local name=$1 port=$2
  cat <<EOF
ServerRoot "$work/$name"
ServerName localhost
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
}

conf_for() {
  local name=$1 port=$2 size
  common_conf "$name" "$port"
  case "$name" in
    backend)
      # %k is 0 for the first request of a connection: one line per new TLS connection
      cat <<EOF
LoadModule socache_shmcb_module $modules/mod_socache_shmcb.so
LoadModule ssl_module $modules/mod_ssl.so
SSLSessionCache shmcb:$work/$name/ssl_cache(512000)
SSLEngine on
SSLProtocol -all +TLSv1.2 +TLSv1.3
SSLCertificateFile $pki/server.pem
SSLCertificateKeyFile $pki/server.key
EnableSendfile Off
DocumentRoot "$work/htdocs"
<Directory "$work/htdocs">
  Require all granted
</Directory>
LogFormat "%k" firsts
CustomLog "$work/$name/connections.log" firsts
EOF
      ;;
    plugin)
      echo "LoadModule app_server_http_module $module"
      echo "TolvaroPluginConfig \"$work/$name/plugin-cfg.xml\""
      {
        echo '<?xml version="1.0" encoding="ISO-8859-1"?>'
        echo '<Config RefreshInterval="-1">'
        echo "   <Log LogLevel=\"Error\" Name=\"$work/$name/plugin.log\"/>"
        echo "   <Property Name=\"PluginInstallRoot\" Value=\"$build_dir\"/>"
        echo '   <VirtualHostGroup Name="any"><VirtualHost Name="*:*"/></VirtualHostGroup>'
        echo '   <UriGroup Name="all"><Uri Name="/s*"/></UriGroup>'
        echo '   <ServerCluster Name="tls"><Server Name="b1" ServerIOTimeout="30">'
        echo "      <Transport Hostname=\"localhost\" Port=\"${port_of[backend]}\" Protocol=\"https\" ConnectionTTL=\"0\">"
        echo "        <Property Name=\"Keyring\" Value=\"$pki/keys.p12\"/>"
        echo "        <Property Name=\"Stashfile\" Value=\"$pki/keys.sth\"/>"
        echo '      </Transport>'
        echo '   </Server></ServerCluster>'
        echo '   <Route VirtualHostGroup="any" UriGroup="all" ServerCluster="tls"/>'
        echo '</Config>'
      } >"$work/$name/plugin-cfg.xml"
      ;;
    proxy)
      cat <<EOF
LoadModule socache_shmcb_module $modules/mod_socache_shmcb.so
LoadModule ssl_module $modules/mod_ssl.so
LoadModule proxy_module $modules/mod_proxy.so
LoadModule proxy_http_module $modules/mod_proxy_http.so
SSLProxyEngine on
SSLProxyVerify require
SSLProxyCheckPeerName on
SSLProxyCACertificateFile $pki/ca.pem
ProxyPass "/" "https://localhost:${port_of[backend]}/" timeout=30
EOF
      ;;
  esac
}

start() {
  local name=$1 scheme=$2 port
  mkdir -p "$work/$name"
  for _ in 1 2 3; do
    port=$(free_port)
    port_of[$name]=$port
    conf_for "$name" "$port" >"$work/$name/httpd.conf"
    chmod -R a+rX "$work"
    chmod 600 "$pki/keys.sth"  # the toolkit refuses a stash that others may read
    if [ -n "$run_as" ]; then chown -R www-data:www-data "$work/$name" "$pki"; fi
    "$apache" -f "$work/$name/httpd.conf" -DFOREGROUND >"$work/$name/apache.out" 2>&1 &
    pid_of[$name]=$!
    for _ in $(seq 100); do
      kill -0 "${pid_of[$name]}" 2>/dev/null || break
      if curl -sk -o /dev/null --max-time 2 "$scheme://127.0.0.1:$port/"; then return 0; fi
      sleep 0.1
    done
    note "$name: Apache did not start on $port"
    cat "$work/$name/apache.out" "$work/$name/error.log" >&2 2>/dev/null || true
    kill -KILL "${pid_of[$name]}" 2>/dev/null || true
    unset "pid_of[$name]"
  done
  return 1
}

apache_ticks() {
  { cat /proc/[0-9]*/stat 2>/dev/null || true; } | awk -v parent="$1" '
    { pid = $1
      match($0, /.*\) /); split(substr($0, RLENGTH + 1), f, " ")
      if (pid == parent || f[2] == parent) total += f[12] + f[13] }
    END { printf "%d\n", total }'
}
new_connections() { grep -c '^0$' "$work/backend/connections.log" 2>/dev/null || echo 0; }

cat >"$work/report.lua" <<'EOF'
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %.0f %d %d\n", summary.requests, summary.duration,
    latency:percentile(99), e.connect + e.read + e.write + e.timeout, e.status))
end
EOF
hz=$(getconf CLK_TCK)
per_request() { awk -v d="$1" -v hz="$hz" -v n="$2" 'BEGIN { if (n > 0) printf "%.1f µs", d / hz / n * 1e6; else print "-" }'; }

start backend https || { note "the TLS back end did not start"; exit 1; }
declare -A ok
for name in $peers; do
  note "starting Apache: $name"
  if ! start "$name" http; then continue; fi
  ok[$name]=1
  for size in $sizes; do
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' --max-time 10 \
      "http://127.0.0.1:${port_of[$name]}/s$size/body" || echo "000 0")
    if [ "$got" != "200 $size" ]; then
      note "$name: /s$size/body answered '$got'"
      tail -n 5 "$work/$name/error.log" "$work/$name/plugin.log" >&2 2>/dev/null || true
      unset "ok[$name]"
    fi
  done
done

rows=()
for size in $sizes; do
  for c in $connections; do
    t=$wrk_threads; [ "$c" -lt "$t" ] && t=$c
    for name in $peers; do
      label="| $name | $((size / 1024)) KiB | $c |"
      if [ -z "${ok[$name]:-}" ]; then rows+=("$label did not work | | | | | |"); continue; fi
      url="http://127.0.0.1:${port_of[$name]}/s$size/body"
      note "$name, $size bytes, $c connections: ${duration}s"
      [ "$warmup" -gt 0 ] && wrk -t"$t" -c"$c" -d"${warmup}s" "$url" >/dev/null 2>&1 || true
      front_before=$(apache_ticks "${pid_of[$name]}")
      back_before=$(apache_ticks "${pid_of[backend]}")
      new_before=$(new_connections)
      result=$(wrk -t"$t" -c"$c" -d"${duration}s" --timeout 10s -s "$work/report.lua" "$url" | grep '^RESULT ' || true)
      front_after=$(apache_ticks "${pid_of[$name]}")
      back_after=$(apache_ticks "${pid_of[backend]}")
      new_after=$(new_connections)
      if [ -z "$result" ]; then rows+=("$label wrk failed | | | | | |"); continue; fi
      read -r _ requests duration_us p99 socket_errors status_errors <<<"$result"
      rps=$(awk -v n="$requests" -v us="$duration_us" 'BEGIN { printf "%.0f", n / (us / 1e6) }')
      per1000=$(awk -v d="$((new_after - new_before))" -v n="$requests" 'BEGIN { if (n > 0) printf "%.2f", d * 1000 / n; else print "-" }')
      rows+=("$label $rps | $(awk -v us="$p99" 'BEGIN { printf "%.2f ms", us / 1000 }') | $(per_request $((front_after - front_before)) "$requests") | $(per_request $((back_after - back_before)) "$requests") | $per1000 | $((socket_errors + status_errors)) |")
    done
  done
done

{
  echo "Apache httpd $($apache -v | sed -n 's/^Server version: //p'), event MPM, TLS back end: Apache + mod_ssl (static bodies)," \
       "wrk ${duration}s per cell ($wrk_threads threads at most), $(nproc) CPUs"
  echo
  echo "| peer | body | connections | requests/s | p99 | Apache CPU / request | back-end CPU / request | new back-end TLS connections / 1000 requests | errors |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
} | if [ -n "$out" ]; then tee "$out"; else cat; fi
