# The plug-in's layers, lowest first, each with its modules (a module is a
# file's base name: its .h and .cpp). The build makes one library per layer
# from these lists, and the layer test (check_layers.cmake) fails on any
# #include from a layer to a higher one, or on a file no layer owns.
#
# A layer may use every layer below it, unless TOLVARO_LAYER_<name>_USES
# lists the ones it may use; TOLVARO_LAYER_<name>_HEADERS then adds single
# headers of other layers it may include.

set(TOLVARO_LAYERS foundation socket http model reader selection forward esi handler hosts)

# Clock and OS calls, the log, lists, pools, text utilities, mutexes, the
# status codes, the host callback table and the record the host fills, the
# request-metrics detail, the XML parser, the ARM agent's loader, status slots.
set(TOLVARO_LAYER_foundation
  arm4 lib_arm lib_thread_safety lib_util lib_util_mutex mpool lib_pattern
  lib_sxp lib_sxp_lexer qv_list qv_log qv_os qv_status_codes qv_host
  qv_request_info qv_reqmetrics qv_reqmetrics_correlator qv_status_slots)

# Buffered socket I/O, streams and the TLS toolkit's loader.
set(TOLVARO_LAYER_socket lib_rio lib_stream lib_security lib_security_abi lib_security_config)

# HTTP/1.1 syntax, the request writer, the response reader, the client pair.
set(TOLVARO_LAYER_http lib_http_syntax lib_htrequest lib_htresponse lib_htclient)

# The configuration's objects, the configuration references, the request
# record, and the workload-management library's loader with the transports
# made for the servers it names.
set(TOLVARO_LAYER_model
  qv_property qv_config qv_common_config qv_server qv_server_group qv_transport
  qv_transport_security qv_route qv_route_index qv_uri qv_uri_group qv_vhost
  qv_vhost_group qv_trusted_proxy qv_trusted_proxy_group qv_request qv_wlm
  qv_transport_cache)

# The configuration reader.
set(TOLVARO_LAYER_reader
  qv_config_check qv_config_parser qv_config_parser_internal qv_config_parser_echo
  qv_config_parser_resolve qv_config_parser_values)

# Choosing a server: balancing, affinity lookups, partition tables.
set(TOLVARO_LAYER_selection
  qv_server_group_balance qv_server_group_affinity qv_server_group_partition)

# Forwarding: headers, affinity, transports, execute with failover, relay,
# partition-table fetches, the workload-management library, ARM, the status page.
set(TOLVARO_LAYER_forward
  qv_common_headers qv_common_affinity qv_common_transport qv_common_execute
  qv_common_relay qv_common_partition qv_common_wlm qv_arm qv_status_page)

# The ESI processor (src/common/esi): it reaches the core through its callback
# table, and calls the relay directly.
set(TOLVARO_LAYER_esi_DIR esi)
set(TOLVARO_LAYER_esi_USES foundation)
set(TOLVARO_LAYER_esi_HEADERS qv_common_relay)

# The request handlers, the core's side of ESI, reloads, route matching with
# the hosts' early check (which reloads a changed file), the lifecycle, and
# the request constructors (they take Config references and end requests).
set(TOLVARO_LAYER_handler
  qv_common_handler qv_esi qv_common_refresh qv_common_route qv_common_lifecycle qv_common
  qv_request_lifecycle)

# hosts: the web-server adapters (src/apache, src/apache24), their shared
# helpers (src/host_common) and the tools (tools/). They may use anything below
# and build outside src/common, so no module list names them.

# The TLS toolkit is a shared library of its own: it shares only the ABI header.
set(TOLVARO_TOOLKIT_DIR src/vsc8)
set(TOLVARO_TOOLKIT_HEADERS lib_security_abi)
