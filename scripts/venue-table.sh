#!/usr/bin/env bash
# The venue table of docs/PERFORMANCE.md: lansim runs 10, 100 and 1000 devices
# in 1, 10 and 100 sync groups (where there are at least as many devices as
# groups) and this prints, as a Markdown table, what each device receives and
# posts to its page, what the LAN carries in broadcasts, and what the receiving
# costs a device's CPU at the real host's cost per received datagram.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: scripts/venue-table.sh [options]

Runs lansim once per venue (10, 100 and 1000 devices in 1, 10 and 100 groups)
and prints a Markdown table of the steady load (the second half of each run).

Options:
  --lansim PATH           the lansim program (default build/release/tools/lansim/lansim)
  --duration TIME         virtual time per run (default 60s)
  --seed SEED             lansim's seed (default 1)
  --us-per-datagram US[,US...]
                          the real host's CPU per received datagram in a sync
                          group, in microseconds; one CPU column each
                          (default 13.5)
  -h, --help              this text
EOF
}

lansim=build/release/tools/lansim/lansim
duration=60s
seed=1
us_per_datagram=13.5
while [[ $# -gt 0 ]]; do
  case "$1" in
    --lansim) lansim="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    --us-per-datagram) us_per_datagram="$2"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "venue-table.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
if [[ ! -x "$lansim" ]]; then
  echo "venue-table.sh: no lansim at $lansim (build it, or give --lansim)" >&2
  exit 1
fi
if ! [[ "$us_per_datagram" =~ ^[0-9]+([.][0-9]+)?(,[0-9]+([.][0-9]+)?)*$ ]]; then
  echo "venue-table.sh: --us-per-datagram takes numbers of microseconds, comma-separated" >&2
  exit 2
fi

IFS=, read -r -a costs <<<"$us_per_datagram"
header="| devices | groups | datagrams received per device /s | page messages posted per device /s | broadcasts on the LAN /s | broadcast bytes /s (Ethernet frames) | broadcast Mbit/s |"
rule="|---:|---:|---:|---:|---:|---:|---:|"
for cost in "${costs[@]}"; do
  header+=" host CPU per device at $cost µs per datagram |"
  rule+="---:|"
done
echo "$header"
echo "$rule"
empty_cpu=$(printf ' |%.0s' "${costs[@]}")
for devices in 10 100 1000; do
  for groups in 1 10 100; do
    ((groups <= devices)) || continue
    if (((devices + groups - 1) / groups > 254)); then
      echo "| $devices | $groups | no such venue: a sync group keeps to one /24 (at most 254 devices) | | | | |$empty_cpu"
      continue
    fi
    started_ns=$(date +%s%N)
    "$lansim" --devices "$devices" --groups "$groups" --duration "$duration" --seed "$seed" \
      --json -q |
      jq -r --argjson devices "$devices" --argjson groups "$groups" \
        --argjson costs "[$us_per_datagram]" '
        def mean(f): ([.devices[] | f] | add / length);
        def most(f): ([.devices[] | f] | max);
        def one(x): (x * 10 | round / 10);
        (mean(.load.received_per_s)) as $received
        | "| \($devices) | \($groups) | \(one($received)) (max \(one(most(.load.received_per_s))))"
          + " | \(one(mean(.load.posted_per_s))) (max \(one(most(.load.posted_per_s))))"
          + " | \(one(.load.broadcasts_per_s)) | \(.load.broadcast_frame_bytes_per_s | round)"
          + " | \(.load.broadcast_frame_bytes_per_s * 8 / 1e6 * 1000 | round / 1000)"
          + " |" + ([$costs[] | " \($received * . / 1e4 * 100 | round / 100) % of a core |"] | add)'
    echo "$devices devices in $groups groups: $((($(date +%s%N) - started_ns) / 1000000)) ms of wall time" >&2
  done
done
