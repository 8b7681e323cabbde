#!/usr/bin/env bash
# Builds Orvanta with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then
# runs the concurrency stress test under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")"
ROOT="$PWD"
BUILD="$ROOT/build-test"

scripts/install-deps
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"

# The race engine's concurrency stress test once more, under ThreadSanitizer.
TSAN_BUILD="$ROOT/build-tsan"
cmake -S "$ROOT" -B "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_SANITIZE_THREAD=ON \
  -DORVANTA_BUILD_TESTS=ON >/dev/null
cmake --build "$TSAN_BUILD" -j"$(nproc)" --target bridge_race_engine_stress_test
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}" \
  "$TSAN_BUILD/src/bridge/bridge_race_engine_stress_test"
