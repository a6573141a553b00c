#!/usr/bin/env bash
# Route matching through the route index against the walk over every route,
# at three generated configurations measured in one run of route_lookup_bench:
#   small  - 10 routes
#   large  - the large configuration of large_config.sh (3000 routes)
#   x8     - eight times as large (24 000 routes, 2400 clusters)
# For each: the reading time (and the index build within it), the memory of
# the Config with and without its index, and the median and 99th percentile
# of one tolvaroFindServerGroup and one tolvaroShouldHandleRequest over the
# generator's probes, walk and index. Every probe's answer is checked with
# both before anything is timed.
#
#   bench/route_index.sh [--out FILE] [--google]
#
# --google also runs the Google Benchmark rows (one per probe, both ways).
# Environment: TOLVARO_BENCH_NO_BUILD=1 to use the existing build,
# TOLVARO_BENCH_BUILD_DIR (default build/release), TOLVARO_BENCH_KEEP=1 to keep
# the generated files.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_name=route_index
. bench/lib.sh

out=""
google=0
bench_parse_args "out google!" 19 "$@"
filter='^$'
if [ "$google" = 1 ]; then filter='.'; fi

bench_install_deps
bench_build -DTOLVARO_BENCH=ON route_lookup_bench
lookup=$build_dir/bench/route_lookup_bench
bench_need "$lookup"

bench_workdir tolvaro-route-index

python3 bench/gen_large_config.py "$work/small.xml" --clusters 3 --vhost-groups 3 \
  --uri-groups 4 --routes 10 --overrides 1 >&2
python3 bench/gen_large_config.py "$work/large.xml" >&2
python3 bench/gen_large_config.py "$work/x8.xml" --clusters 2400 --vhost-groups 2400 \
  --uri-groups 2400 --routes 24000 --overrides 40 >&2

{
  echo "$(nproc) CPUs; $(uname -m)"
  echo
  "$lookup" --benchmark_filter="$filter" \
    "$work/small.xml" "$work/small.xml.probes" \
    "$work/large.xml" "$work/large.xml.probes" \
    "$work/x8.xml" "$work/x8.xml.probes"
} | bench_emit
