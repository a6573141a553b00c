#!/usr/bin/env bash
# The lock rules the compiler can check: every source of the core and of the
# ESI processor through clang's -Wthread-safety, warnings of that group as
# errors, syntax only (nothing is built).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
ls src/common/*.cpp src/common/esi/*.cpp |
  xargs -P "$jobs" -n 1 clang++ -std=c++20 -fsyntax-only -D_GNU_SOURCE \
    -Isrc/common -Isrc/common/esi -Wthread-safety -Werror=thread-safety
echo "thread-safety check: clean"
