#!/usr/bin/env bash
# The page channel benchmark (bench/page_channel_bench.mjs): stdio against
# WebSocket in one run, on the release build, inside a private network
# namespace so that its datagrams stay on this machine. Options go to the
# benchmark (--seconds 5, --json).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset release >/dev/null
nice -n 5 cmake --build --preset release --target cuebell-host -j 2 >/dev/null
exec tests/web/in-private-netns.sh node bench/page_channel_bench.mjs build/release/host/cuebell-host "$@"
