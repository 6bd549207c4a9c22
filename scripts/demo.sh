#!/usr/bin/env bash
# Sets up the machine, builds the optimised brev and runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
fi

export CCACHE_DIR="${CCACHE_DIR:-$PWD/.cache/ccache}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREV_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

echo "+ brev help"
./build/release/brev help
