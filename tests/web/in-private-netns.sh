#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so
# that nothing it sends can leave the machine. Needs root; without it the
# command is skipped (status 77, which CTest counts as skipped).
if [ "$(id -u)" != 0 ]; then
  echo "skipped: a private network namespace needs root" >&2
  exit 77
fi
exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
