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

out=""
filter='^$'
while [ "$#" -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --google) filter='.'; shift ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "route_index: unknown argument: $1" >&2; exit 64 ;;
  esac
done

note() { printf 'route_index: %s\n' "$*" >&2; }

bash scripts/install-deps.sh
build_dir=$(realpath -m "${TOLVARO_BENCH_BUILD_DIR:-build/release}")
if [ "${TOLVARO_BENCH_NO_BUILD:-0}" != 1 ]; then
  note "building the release preset in $build_dir"
  cmake --preset release -B "$build_dir" -DTOLVARO_BENCH=ON >/dev/null
  cmake --build "$build_dir" --target route_lookup_bench >&2
fi
lookup=$build_dir/bench/route_lookup_bench
[ -x "$lookup" ] || { note "missing $lookup"; exit 1; }

work=$(mktemp -d /tmp/tolvaro-route-index.XXXXXX)
cleanup() {
  if [ "${TOLVARO_BENCH_KEEP:-0}" = 1 ]; then note "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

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
} | if [ -n "$out" ]; then tee "$out"; else cat; fi
