#!/usr/bin/env bash
# The call test of the layers: check_layer_symbols.sh LIB... (lowest layer first).
# Fails when an object of one layer's library needs a symbol that only a
# higher layer's library defines: a call from a lower layer up, which would
# close a circle of calls between layers (the libraries then link in layer
# order only by chance).
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 LIB..." >&2; exit 2; }
nm_tool=${NM:-nm}
{
  rank=0
  for lib in "$@"; do
    name=$(basename "$lib" .a)
    "$nm_tool" -g --defined-only "$lib" 2>/dev/null |
      awk -v r=$rank -v n="$name" 'NF >= 3 { print "D", r, n, $3 }'
    "$nm_tool" -u "$lib" 2>/dev/null |
      awk -v r=$rank -v n="$name" 'NF >= 2 && $1 == "U" { print "U", r, n, $2 }'
    rank=$((rank + 1))
  done
} | awk '
  $1 == "D" { if (!($4 in low) || $2 < low[$4]) { low[$4] = $2; owner[$4] = $3 } ; next }
  $1 == "U" { need[++count] = $2 " " $3 " " $4 }
  END {
    faults = 0
    for (i = 1; i <= count; i++) {
      split(need[i], f, " ")
      if ((f[3] in low) && low[f[3]] > f[1]) {
        key = f[2] " -> " owner[f[3]] ": " f[3]
        if (!(key in seen)) { seen[key] = 1; print "upward call: " key; faults++ }
      }
    }
    if (faults > 0) { print faults " upward call(s)"; exit 1 }
    print "layer symbols: no call goes up"
  }'
