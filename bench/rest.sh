#!/usr/bin/env bash
# bench/rest.sh [SECONDS]   (default 60)
#
# The tray application at rest: signed in (a token in the private keyring), watching meetings,
# nothing detected, its tray icon registered with the test environment's StatusNotifierItem
# host on the private X display. After a 5 s settling time it measures, over SECONDS, the CPU
# of the process (user + system, in % of one core) and its resident memory at the end.
#
# Targets: CPU <= 0.3 % of one core; resident memory <= 70 MB. Exit status 1 when one is missed.
# Run it through the test environment: scripts/testenv bench/rest.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVELKO_BUILD_DIR:-$root/build}"
seconds="${1:-60}"
[ "${TAVELKO_TESTENV:-}" = 1 ] || { echo "bench/rest.sh: run it as scripts/testenv bench/rest.sh" >&2; exit 2; }

printf 'bench-token' | secret-tool store --label=Tavelko service app.tavelko.mac account device-token
mkdir -p "$XDG_CONFIG_HOME/tavelko"
# An unreachable service: nothing is pending, so nothing is sent anyway.
printf '{"onboarded": true, "watchMeetings": true, "server": "http://127.0.0.1:9"}\n' \
  > "$XDG_CONFIG_HOME/tavelko/defaults.json"

if [ -n "${TAVELKO_X11_DISPLAY:-}" ]; then
  DISPLAY="$TAVELKO_X11_DISPLAY" QT_QPA_PLATFORM=xcb "$build/bin/tavelko" &
else
  "$build/bin/tavelko" &
fi
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
sleep 5
tck=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
t0=$(ticks)
start=$(date +%s.%N)
sleep "$seconds"
t1=$(ticks)
end=$(date +%s.%N)
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
cpu=$(awk -v a="$t0" -v b="$t1" -v s="$start" -v e="$end" -v t="$tck" 'BEGIN {printf "%.3f", (b - a) / t / (e - s) * 100}')
rss_mb=$(awk -v k="$rss_kb" 'BEGIN {printf "%.1f", k / 1024}')
registered=$(grep -c '"op":"item"' "${TAVELKO_TRAY_LOG:-/dev/null}" 2>/dev/null || true)
echo "seconds=$seconds"
echo "cpu_percent_of_one_core=$cpu"
echo "rss_mb=$rss_mb"
echo "tray_item_seen=$([ "${registered:-0}" -gt 0 ] && echo true || echo false)"
ok=$(awk -v c="$cpu" -v r="$rss_mb" 'BEGIN {print (c <= 0.3 && r <= 70) ? "met" : "missed"}')
echo "target=$ok (cpu <= 0.3 %, rss <= 70 MB)"
[ "$ok" = met ]
