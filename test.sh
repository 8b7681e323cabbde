#!/usr/bin/env bash
# Checks everything CI checks: the C++ formatting; a build of everything (benchmarks included) with
# AddressSanitizer and UndefinedBehaviorSanitizer and warnings as errors, and every test, the
# longest first; the concurrency stress test under ThreadSanitizer; the pages against the program.
set -euo pipefail
cd "$(dirname "$0")"
ROOT="$PWD"
BUILD="$ROOT/build-test"
JOBS="$(nproc)"

scripts/install-deps
scripts/check-format

# Line tables (-g1) are all a sanitizer's report needs, and cost a good part less to compile than
# full debug information.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DORVANTA_SANITIZE=ON -DORVANTA_WERROR=ON -DORVANTA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"$JOBS"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# Many tests spend their time waiting on the programs they start, so CTest runs two more at once
# than there are cores; the longest start first (cmake/TestCosts.cmake).
ctest --test-dir "$BUILD" --output-on-failure -j"$((JOBS + 2))"

# The concurrency stress tests once more, under ThreadSanitizer: the race engine's and the
# closing path's. Only those programs and the libraries they link are built; -O1 keeps the
# instrumented code fast enough to run and quick to compile.
TSAN_BUILD="$ROOT/build-tsan"
cmake -S "$ROOT" -B "$TSAN_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DORVANTA_SANITIZE_THREAD=ON \
  -DORVANTA_WERROR=ON -DORVANTA_BUILD_TESTS=ON >/dev/null
cmake --build "$TSAN_BUILD" -j"$JOBS" --target bridge_race_engine_stress_test \
  core_app_close_stress_test
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
"$TSAN_BUILD/src/bridge/bridge_race_engine_stress_test"
"$TSAN_BUILD/src/core/core_app_close_stress_test"

# Every page loads under its Content-Security-Policy and matches the program's bridge.
pages/dev/check-pages
