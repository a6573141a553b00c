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

bench_name=bench
. bench/lib.sh

bench_wrk_defaults
peers="plugin proxy"
sizes="1024 65536"
bench_parse_args "duration peers sizes connections out" 19 "$@"

bench_install_deps wrk
bench_build mod_app_server_http24 vsc8ssl vsc8km
[ -f "$module" ] && [ -f "$build_dir/vsc8/vsc8_64/libvsc8ssl_64.so" ] || { note "missing the module or the toolkit in $build_dir"; exit 1; }

bench_workdir tolvaro-bench-https
declare -A pid_of port_of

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

# What every Apache shares: MPM and keep-alive.
common_conf() {
  local name=$1 port=$2
  bench_httpd_conf "$work/$name" "$port" "$bench_mpm_two_children" localhost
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
        bench_plugin_cfg_head "$work/$name/plugin.log"
        echo "   <Property Name=\"PluginInstallRoot\" Value=\"$build_dir\"/>"
        bench_plugin_vhosts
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

# the files are read by httpd's children, which run as www-data under root
bench_apache_prepare() {
  chmod -R a+rX "$work"
  chmod 600 "$pki/keys.sth"  # the toolkit refuses a stash that others may read
  if [ -n "$bench_run_as" ]; then chown -R www-data:www-data "$work/$1" "$pki"; fi
}
start() {  # name scheme
  bench_start_apache "$1" conf_for "$2" / || return 1
  pid_of[$1]=$started_pid
  port_of[$1]=$started_port
}

new_connections() { grep -c '^0$' "$work/backend/connections.log" 2>/dev/null || echo 0; }

bench_wrk_report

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
    for name in $peers; do
      label="| $name | $((size / 1024)) KiB | $c |"
      if [ -z "${ok[$name]:-}" ]; then rows+=("$label did not work | | | | | |"); continue; fi
      url="http://127.0.0.1:${port_of[$name]}/s$size/body"
      note "$name, $size bytes, $c connections: ${duration}s"
      bench_wrk_warmup "$url" "$c"
      front_before=$(apache_ticks "${pid_of[$name]}")
      back_before=$(apache_ticks "${pid_of[backend]}")
      new_before=$(new_connections)
      result=$(bench_wrk_run "$url" "$c")
      front_after=$(apache_ticks "${pid_of[$name]}")
      back_after=$(apache_ticks "${pid_of[backend]}")
      new_after=$(new_connections)
      if [ -z "$result" ]; then rows+=("$label wrk failed | | | | | |"); continue; fi
      read -r _ requests duration_us _ p99 socket_errors status_errors _ <<<"$result"
      rps=$(bench_rps "$requests" "$duration_us")
      per1000=$(awk -v d="$((new_after - new_before))" -v n="$requests" 'BEGIN { if (n > 0) printf "%.2f", d * 1000 / n; else print "-" }')
      rows+=("$label $rps | $(fmt_ms "$p99") | $(bench_us_per_request $((front_after - front_before)) "$requests" "%.1f µs") | $(bench_us_per_request $((back_after - back_before)) "$requests" "%.1f µs") | $per1000 | $((socket_errors + status_errors)) |")
    done
  done
done

{
  echo "$(bench_apache_version), event MPM, TLS back end: Apache + mod_ssl (static bodies)," \
       "wrk ${duration}s per cell ($wrk_threads threads at most), $(nproc) CPUs"
  echo
  bench_table_head llrrrrrrr peer body connections requests/s p99 "Apache CPU / request" "back-end CPU / request" \
    "new back-end TLS connections / 1000 requests" errors
  printf '%s\n' "${rows[@]}"
} | bench_emit
