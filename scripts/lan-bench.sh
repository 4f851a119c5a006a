#!/usr/bin/env bash
# The real-network benchmark (bench/pw_lan_bench.cc): a sync group of
# pacewire-host devices in network namespaces the benchmark makes and removes,
# measured as their pages see it. Builds what it needs first; needs root.
# Options go to the benchmark (--devices 8, --seconds 60, --json FILE,
# --pacewire-host PATH to measure another build; --help lists them all).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
nice -n 5 cmake --build build/release --target pw-lan-bench -j 2 >/dev/null
exec build/release/bench/pw-lan-bench "$@"
