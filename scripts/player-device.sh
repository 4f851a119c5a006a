#!/usr/bin/env bash
# One synchronised player device on this machine, in one command: builds
# pacewire-host, serves the example player page on ADDR:PORT (default
# 127.0.0.1:47480) and opens it in Chromium. The page gives the module the
# door's address as the device's, so with a 127.0.0.x address the sync
# packets stay on the loopback interface. Run it twice with 127.0.0.2:47480
# and 127.0.0.3:47480 to watch two screens keep in step.
#
# Without a display, the page is shown headless for 8 s and a screenshot is
# kept in build/player-device.png.
set -euo pipefail
cd "$(dirname "$0")/.."

door=${1:-127.0.0.1:47480}
case "$door" in
  127.*) ;;
  *) echo "player-device.sh: use a 127.0.0.x address here, so that sync stays on this machine" >&2
     exit 2 ;;
esac

scripts/setup.sh
cmake --preset release >/dev/null
nice -n 5 cmake --build --preset release --target pacewire-host >/dev/null

build/release/host/pacewire-host --websocket "$door" &
host=$!
trap 'kill -TERM $host 2>/dev/null; wait $host' EXIT
url="http://$door/?sync=7"
profile=$(mktemp -d)
quiet=(--no-first-run --disable-background-networking --disable-component-update --disable-sync
       --disable-quic --user-data-dir="$profile")
sleep 0.5

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  chromium "${quiet[@]}" --app="$url" || true
else
  mkdir -p build
  echo "player-device.sh: no display; showing $url headless for 8 s" >&2
  { sleep 8; echo '{"id":1,"screenshot":"build/player-device.png"}'; sleep 1; } |
    node tests/web/lib/page_driver.mjs "$url" >/dev/null
  echo "player-device.sh: screenshot in build/player-device.png" >&2
fi
rm -rf "$profile"
