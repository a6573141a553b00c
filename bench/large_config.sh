#!/usr/bin/env bash
# How long a large plugin-cfg.xml takes to read, and one route lookup in it.
# Generates the file (bench/gen_large_config.py: 300 clusters, 300 virtual host
# groups, 300 URI groups, 3000 routes by default), checks that the tool reads
# it as generated, then measures:
#   check   - `tolvaro-plugin check FILE`, the whole process (hyperfine)
#   route   - `tolvaro-plugin route FILE HOST PORT URI`, the whole process
#   reading - one reading of the file inside a process (route_lookup_bench)
#   lookup  - one tolvaroFindServerGroup / tolvaroShouldHandleRequest over the
#             loaded Config, per probe (route_lookup_bench, Google Benchmark)
#
#   bench/large_config.sh [--runs N] [--out FILE] [-- GENERATOR ARGS...]
#
# e.g. bench/large_config.sh -- --clusters 600 --routes 6000
# Environment: TOLVARO_BENCH_NO_BUILD=1 to use the existing build,
# TOLVARO_BENCH_BUILD_DIR (default build/release), TOLVARO_BENCH_KEEP=1 to keep
# the generated files.
set -euo pipefail
cd "$(dirname "$0")/.."

bench_name=large_config
. bench/lib.sh

runs=20
out=""
bench_parse_args "runs out --" 19 "$@"
gen_args=("${bench_rest[@]}")

bench_install_deps
bash scripts/install-deps.sh hyperfine || note "hyperfine could not be installed; timing with a loop"
bench_build -DTOLVARO_BENCH=ON tolvaro-plugin route_lookup_bench
tool=$build_dir/tools/tolvaro-plugin
lookup=$build_dir/bench/route_lookup_bench
bench_need "$tool" "$lookup"

bench_workdir tolvaro-large-config

cfg=$work/plugin-cfg.xml
python3 bench/gen_large_config.py "$cfg" "${gen_args[@]}" >&2

# what is timed must be a correct reading; the generator's summary predates the
# balancing, clone ID, virtual host and URI details, so only the lines it knows
# are compared (the route probes below check the routes' matching)
"$tool" check "$cfg" |
  grep -v -e '^  balancing: ' -e '^  virtual hosts: ' -e '^  uris (in matching order): ' |
  sed -e 's/, clone ID [^,]*$//' >"$work/check.out"
if ! cmp -s "$work/check.out" "$cfg.summary"; then
  note "check does not give the expected summary:"
  diff "$work/check.out" "$cfg.summary" | head -n 20 >&2
  exit 1
fi
IFS=$'\t' read -r p_host p_port p_uri p_cluster _ <"$cfg.probes"
got=$("$tool" route "$cfg" "$p_host" "$p_port" "$p_uri" | sed -n 's/^server group: //p')
if [ "$got" != "$p_cluster" ]; then
  note "route $p_host:$p_port$p_uri gives '$got', not '$p_cluster'"
  exit 1
fi

# mean and standard deviation in milliseconds of a command, "MEAN SD"
time_command() {
  local name=$1; shift
  if command -v hyperfine >/dev/null; then
    hyperfine --warmup 3 --runs "$runs" -N --export-json "$work/$name.json" \
      "$(printf '%q ' "$@")" >&2
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.2f %.2f" % (r["mean"]*1e3, (r["stddev"] or 0)*1e3))' "$work/$name.json"
  else
    local samples=() s e
    for _ in $(seq "$runs"); do
      s=$(date +%s%N); "$@" >/dev/null 2>&1; e=$(date +%s%N)
      samples+=($(( e - s )))
    done
    printf '%s\n' "${samples[@]}" | awk '{ x[NR] = $1 / 1e6; t += x[NR] }
      END { m = t / NR; for (i = 1; i <= NR; i++) v += (x[i] - m) ^ 2
            printf "%.2f %.2f\n", m, (NR > 1 ? sqrt(v / (NR - 1)) : 0) }'
  fi
}

note "timing check ($runs runs)"
read -r check_ms check_sd < <(time_command check "$tool" check "$cfg")
note "timing route ($runs runs)"
read -r route_ms route_sd < <(time_command route "$tool" route "$cfg" "$p_host" "$p_port" "$p_uri")
note "timing the reading and the lookups in one process"
"$lookup" --benchmark_min_time=0.5 --benchmark_out="$work/lookup.json" \
  --benchmark_out_format=json "$cfg" "$cfg.probes" >&2

{
  counts=$(awk '{ printf "%s%s %s", (NR > 1 ? ", " : ""), $1, $2 }' "$cfg.counts")
  echo "plugin-cfg.xml of $(stat -c %s "$cfg") bytes: $counts; $(nproc) CPUs"
  echo
  bench_table_head lr what time
  echo "| tolvaro-plugin check (process) | $check_ms ms ± $check_sd |"
  echo "| tolvaro-plugin route (process) | $route_ms ms ± $route_sd |"
  python3 - "$work/lookup.json" <<'EOF'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
def us(b):
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
    return b["real_time"] * scale
read = [us(b) for b in runs if b["name"] == "ReadConfig"]
if read:
    print("| one reading of the file (in process) | %.2f ms |" % (read[0] / 1e3))
for kind in ("FindServerGroup", "ShouldHandleRequest"):
    t = sorted(us(b) for b in runs if b["name"].startswith(kind + "/"))
    if t:
        print("| %s, %d probes: median (min - max) | %.1f µs (%.1f - %.1f) |"
              % (kind, len(t), t[len(t) // 2], t[0], t[-1]))
EOF
} | bench_emit
