#!/usr/bin/env bash
# Chaos runs on real kernels: pacewire-lab-chaos over N seeds, each run a LAN of network
# namespaces with the real module programs, a fault phase and a quiet phase, then the
# invariants checked from outside (see pacewire-lab-chaos --help). Needs root.
#
#   scripts/lab-chaos.sh [--runs N] [--seconds S] [--first-seed X] [--preset P] [--jobs J]
#                        [-- MORE ARGUMENTS FOR pacewire-lab-chaos]
#
#   --runs N        seeds to run (default 10), from --first-seed X (default 1)
#   --seconds S     length of each run (default 60)
#   --preset P      the build to run: release (default), clang, asan-ubsan, tsan...
#   --jobs J        runs at a time (default 1); each run has namespaces of its own
#
# It builds the programs in build/P, at most two compile jobs under nice. Failing runs keep
# their folders in build/P/lab-chaos-runs; each is printed with the command that replays it. A run
# whose only violations are timing bounds broken while the machine held the harness itself up for
# longer than the delay allowance is "inconclusive": kept and counted apart, not failed.
# Exit status: 0 when no run failed, 1 otherwise, 77 when namespaces cannot be made here.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10
seconds=60
first=1
preset=release
jobs=1
passed=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --first-seed) first=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --) shift; passed=("$@"); break ;;
    -h|--help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "lab-chaos.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
for number in "$runs" "$seconds" "$first" "$jobs"; do
  if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "lab-chaos.sh: not a whole number: $number (see --help)" >&2
    exit 2
  fi
done

build=build/$preset
if [ ! -f "$build/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
echo "lab-chaos.sh: building pacewire-lab-chaos in $build"
if ! nice -n 5 cmake --build "$build" --target pacewire-lab-chaos -j 2 >"$build/lab-chaos-build.log" 2>&1; then
  tail -n 30 "$build/lab-chaos-build.log" >&2
  exit 1
fi
program=$build/tools/lab_chaos/pacewire-lab-chaos

# A sanitizer build runs several times slower: its ticks and its sends come later, and its
# allocator keeps freed memory aside for a while. Under AddressSanitizer the clock preload
# (libfaketime 0.9.10) hangs in its own start-up, so those runs leave the device clocks alone.
allowances=()
case "$preset" in
  asan-ubsan) allowances=(--delay-allowance-ms 50 --late-ticks-allowance-ms 6000 --rss-allowance-kib 16384 --no-wall-clocks) ;;
  tsan) allowances=(--delay-allowance-ms 80 --late-ticks-allowance-ms 8000 --rss-allowance-kib 32768) ;;
esac
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
started=$(date +%s)
last=$((first + runs - 1))
status=0

run_one() {
  local seed=$1
  local result=0
  # Not under nice: the runs take little processor time but must get it when their timers fire,
  # ahead of the builds that share the machine.
  "$program" --first-seed "$seed" --runs 1 --seconds "$seconds" \
    --runs-dir "$build/lab-chaos-runs" ${allowances[@]+"${allowances[@]}"} \
    ${passed[@]+"${passed[@]}"} >"$work/$seed.txt" 2>&1 || result=$?
  echo "$result" >"$work/$seed.status"
}

for ((seed = first; seed <= last; seed += jobs)); do
  for ((k = 0; k < jobs && seed + k <= last; ++k)); do
    run_one $((seed + k)) &
  done
  wait
  for ((k = 0; k < jobs && seed + k <= last; ++k)); do
    s=$((seed + k))
    result=$(cat "$work/$s.status")
    if [ "$result" -eq 77 ]; then
      cat "$work/$s.txt"
      exit 77
    fi
    grep -E '^(group|cuebell|highest|longest|  )' "$work/$s.txt" | sed "s/^/seed $s: /" >>"$work/figures.txt" || true
    if [ "$result" -ne 0 ]; then
      status=1
      cat "$work/$s.txt"
      echo "  replay: scripts/lab-chaos.sh --preset $preset --first-seed $s --runs 1 --seconds $seconds"
    else
      tail -n 2 "$work/$s.txt" | head -n 1
    fi
  done
  printf 'lab-chaos.sh: %d/%d runs, %ds\n' "$((seed + jobs - first < runs ? seed + jobs - first : runs))" \
    "$runs" "$(($(date +%s) - started))" >&2
done
if [ -s "$work/figures.txt" ]; then
  echo "lab-chaos.sh: figures of every run:"
  cat "$work/figures.txt"
fi
exit $status
