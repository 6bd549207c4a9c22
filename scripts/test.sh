#!/usr/bin/env bash
# Sets up the machine and runs every test: the sanitizer build (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, with libFuzzer's coverage hooks) with the unit suites, the end-to-end suite, the
# service double's suite and the fuzz targets; then the unit suites again in the shipped configuration (the
# release preset with GCC and warnings as errors: optimised, utf8proc linked in, the link checks). Each
# phase's time is printed as it ends and again in a table at the end, so
# that a change that slows CI shows.
set -euo pipefail
cd "$(dirname "$0")/.."

# phase <name> <command>...: runs the command and notes how long it took, on the clock and in processor time
# (the time of all its processes, which a busy machine disturbs less).
timings=()
children_cpu() { # sets cpu to the processor seconds of this shell's finished children (no subshell: they
  local user sys t  # would count their own children)
  times >"$cpu_file"
  { read -r _ _; read -r user sys; } <"$cpu_file"
  cpu=0
  for t in "$user" "$sys"; do
    t=${t%.*}  # 1m2.345s: whole seconds are enough
    cpu=$((cpu + ${t%%m*} * 60 + 10#${t#*m}))
  done
}
cpu_file=$(mktemp)
phase() {
  local name=$1 start=$SECONDS cpu cpu_start took
  shift
  children_cpu
  cpu_start=$cpu
  echo "== $name"
  "$@"
  took=$((SECONDS - start))
  children_cpu
  cpu=$((cpu - cpu_start))
  timings+=("$(printf '%-22s %3d:%02d %6ds' "$name" $((took / 60)) $((took % 60)) "$cpu")")
  echo "== $name: ${took}s (processor ${cpu}s)"
}
report_timings() {
  local status=$? cpu
  children_cpu
  rm -f "$cpu_file"
  echo "== phase times on $(nproc) cores (min:s, then processor seconds):"
  printf '   %s\n' "${timings[@]}"
  printf '   %-22s %3d:%02d %6ds\n' "total" $((SECONDS / 60)) $((SECONDS % 60)) "$cpu"
  return "$status"
}
trap report_timings EXIT

if [ "$(id -u)" = 0 ]; then
  phase "packages" bash scripts/install-deps.sh
fi

jobs=$(nproc)
# The compiler cache lives outside the clone, so that a machine's earlier builds (of any checkout: paths are
# taken relative to the base directory) warm CI's.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
werror=OFF
if [ "${CI:-}" = "true" ]; then werror=ON; fi
# No debugger runs in CI: line tables are enough for the sanitizers' and libFuzzer's reports, and the builds
# compile and link faster without full debug information.
ci_debug_info=(-DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1)
# Unity builds (see cmake/BrevPackage.cmake): most of a source's compile time goes to the headers it shares
# with its neighbours and the templates they instantiate; compiled in batches, a batch does that once for all
# its sources. Each source still compiles on its own in one of the two builds, so that a missing include still
# fails CI: the sanitizer build batches the package libraries, the release build (the shipped configuration,
# whose libraries stay compiled file by file) the unit suites. One batch per target costs least (cold, on four
# cores: the sanitizer build's libraries took 896 processor seconds file by file, 426 in batches of eight, 249
# in one batch each; the release build's unit suites 830, 361 and 309), and the largest batch, about half a
# minute, still leaves enough batches to keep two cores busy.
ci_unity_libs=(-DBREV_UNITY_LIBS=ON -DBREV_UNITY_BATCH_SIZE=0)
ci_unity_tests=(-DBREV_UNITY_TESTS=ON -DBREV_UNITY_BATCH_SIZE=0)
# Each unit suite's program runs once with all its cases (GoogleTest reports each case), instead of once per
# case: a sanitizer program's start alone costs a fifth of a second of processor time or more.
ci_unit_runs=(-DBREV_TEST_EACH_CASE=OFF)

# One clang build serves the sanitizer tests and the fuzz targets: its libraries carry libFuzzer's coverage
# hooks as well as the sanitizers, so the unit suites, brev and the fuzz targets link the same objects (a
# separate fuzz build compiled every library a second time). GCC's warnings are checked by the release build.
# The tests' own sources carry no debug information (their failures name file and line themselves); the
# code under test keeps its line tables for the sanitizers' reports. The larger unit suites compile from a
# precompiled header of GoogleTest and nlohmann-json (clang only; see cmake/BrevPackage.cmake).
CC=clang-16 CXX=clang++-16 cmake -S . -B build/ci-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBREV_SANITIZE=ON \
  -DBREV_FUZZ=ON -DBREV_WERROR="$werror" -DBREV_TESTS=ON -DBREV_TEST_HOOKS=ON "${ci_debug_info[@]}" \
  -DBREV_TEST_COMPILE_OPTIONS=-g0 -DBREV_TEST_PCH=ON "${ci_unit_runs[@]}" "${ci_unity_libs[@]}" >/dev/null
phase "sanitizer build" cmake --build build/ci-sanitize -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
phase "sanitizer tests" ctest --test-dir build/ci-sanitize -LE fuzz -j "$jobs" --output-on-failure --timeout 600
# Each libFuzzer target for a few seconds.
phase "fuzz runs" ctest --test-dir build/ci-sanitize -L fuzz -j "$jobs" --output-on-failure --timeout 120

# The shipped configuration: the release preset's settings with the unit suites built in, in a directory of
# its own so that the demo's release build stays as the preset makes it. The end-to-end suites and the
# cross-checks ran above, so only brev, the unit suites and the benchmark programs (so that they keep
# building; they are run by hand) are built; the tests' own sources are compiled without optimisation, the
# libraries they test keep the preset's flags.
cmake --preset release -B build/release-tests -DBREV_TESTS=ON -DBREV_WERROR="$werror" \
  -DBREV_TEST_COMPILE_OPTIONS=-O0 "${ci_unit_runs[@]}" "${ci_unity_tests[@]}" >/dev/null
phase "release build" cmake --build build/release-tests --target brev brev_unit_tests brev_masker_bench \
  brev_e2ee_bench bench_hello_static -j "$jobs"
phase "release unit tests" ctest --test-dir build/release-tests -L unit -j "$jobs" --output-on-failure --timeout 600
