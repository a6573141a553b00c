#!/usr/bin/env bash
# Builds from a fresh clone and runs every test:
#   1. the whole suite in the ASan + UBSan build (warnings are errors),
#   2. the concurrency tests (label "concurrency") in the ThreadSanitizer build,
#   3. every libFuzzer target, built with clang, for a few seconds each;
# before them, clang's thread-safety analysis checks the annotated lock rules.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${FUZZ_SECONDS:-5}

echo "== clang's thread-safety analysis of the lock rules"
bash scripts/thread-safety-check.sh

echo "== ASan + UBSan build and the whole suite"
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --preset ci -j "$jobs" --timeout 300

echo "== ThreadSanitizer build and the concurrency tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --preset tsan -j "$jobs" --timeout 300 --no-tests=ignore

echo "== libFuzzer targets, ${fuzz_seconds}s each"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
shopt -s nullglob
for target in build/fuzz/tests/fuzz/*_fuzz; do
  name=$(basename "$target")
  corpus=tests/fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "-- $name"
  ASAN_OPTIONS=detect_leaks=1 "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 \
    -artifact_prefix="$work/" "$work" >"$work/log" 2>&1 || { tail -50 "$work/log"; exit 1; }
  rm -rf "$work"
done
echo "== all tests passed"
