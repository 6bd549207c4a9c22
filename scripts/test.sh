#!/usr/bin/env bash
# Sets up the machine and runs every test: the sanitizer build (AddressSanitizer and
# UndefinedBehaviorSanitizer) with the unit suites, the end-to-end suite and the service double's suite; the
# unit suites again in the shipped configuration (the release preset: optimised, static libcrypto, the link
# check); and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
fi

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREV_SANITIZE=ON -DBREV_WERROR="$werror" \
  -DBREV_TESTS=ON -DBREV_TEST_HOOKS=ON >/dev/null
cmake --build build/test -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir build/test -j "$jobs" --output-on-failure --timeout 600

# The shipped configuration: the release preset's settings with the unit suites built in, in a directory of
# its own so that the demo's release build stays as the preset makes it. The end-to-end suites ran above.
cmake --preset release -B build/release-tests -DBREV_TESTS=ON -DBREV_BENCH=OFF -DBREV_WERROR="$werror" >/dev/null
cmake --build build/release-tests -j "$jobs"
ctest --test-dir build/release-tests -L unit -j "$jobs" --output-on-failure --timeout 600

# Each libFuzzer target for a few seconds under AddressSanitizer, in a clang build of its own that builds
# only the fuzz targets and the libraries they need.
CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREV_FUZZ=ON \
  -DBREV_TESTS=OFF >/dev/null
cmake --build build/fuzz --target brev_fuzz_all -j "$jobs"
ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure --timeout 120
