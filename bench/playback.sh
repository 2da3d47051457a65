#!/usr/bin/env bash
# bench/playback.sh [SECONDS]   (default 20)
#
# What capturing the computer's sound costs with 1, 3 and 10 playback streams followed, against
# one plain capture of the default output's monitor: the capture's CPU and memory, and the
# sound server's. Run it on both servers:
#   scripts/testenv bench/playback.sh
#   scripts/testenv --pipewire bench/playback.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVELKO_BUILD_DIR:-$root/build}"
seconds="${1:-20}"
[ "${TAVELKO_TESTENV:-}" = 1 ] || { echo "bench/playback.sh: run it through scripts/testenv" >&2; exit 2; }
server=$(pgrep -n -x pipewire-pulse || pgrep -n -x pulseaudio)
echo "server: $(cat /proc/$server/comm) (pid $server), $seconds s each"
clients=()
stop_clients() { for p in "${clients[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; clients=(); }
trap stop_clients EXIT
for n in 1 3 10; do
  for i in $(seq 1 "$n"); do
    sink=speakers; [ $((i % 2)) = 0 ] && sink=bluetooth
    "$build/tests/tavelko-playclient" --sink "$sink" --freq $((200 + 50 * i)) --name "Client $i" >/dev/null &
    clients+=($!)
  done
  sleep 3
  printf '%2d streams: ' "$n"; "$build/bench/bench_playback" follow "$seconds" "$server"
  printf '%2d streams: ' "$n"; "$build/bench/bench_playback" monitor "$seconds" "$server"
  stop_clients
  sleep 2
done
