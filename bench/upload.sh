#!/usr/bin/env bash
# bench/upload.sh [SIZE_MB]: uploads a SIZE_MB (default 300) file to the reference service on
# loopback, once through the application's client (build/bench/bench_upload) and once with curl
# sending the same form, RUNS times each (default 3), alternating. Reports the client's memory
# growth and both throughputs; passes when the growth is at most 16 MB and the client's best
# throughput is at least half of curl's best. Needs build/bin/tavelko-service and
# build/bench/bench_upload (scripts/build).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVELKO_BUILD_DIR:-$root/build}"
size_mb="${1:-300}"
runs="${RUNS:-3}"
service="$build/bin/tavelko-service"
bench="$build/bench/bench_upload"
for program in "$service" "$bench"; do
  [ -x "$program" ] || { echo "upload.sh: $program is not built (scripts/build)" >&2; exit 1; }
done

# On disk, not in a RAM /tmp: the service keeps each upload and the client stages its form.
work=$(mktemp -d "${TMPDIR:-/var/tmp}/tavelko-bench.XXXXXX")
service_pid=""
cleanup() {
  [ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/out"
"$service" --port 0 --data "$work/data" --job-seconds 0 >"$work/out" &
service_pid=$!
read -r line <"$work/out"
url=${line#listening on }
echo "service: $url"

code=$(curl -sf -H 'Content-Type: application/json' -d '{}' "$url/admin/code" | sed 's/.*"code":"\([^"]*\)".*/\1/')
token=$(curl -sf -H 'Content-Type: application/json' -d "{\"code\":\"$code\",\"name\":\"bench\"}" \
  "$url/api/devices/claim" | sed 's/.*"token":"\([^"]*\)".*/\1/')
[ -n "$token" ] || { echo "upload.sh: no device token" >&2; exit 1; }

file="$work/recording.m4a"
head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
export XDG_CACHE_HOME="$work/cache"

best_client=0 best_curl=0 worst_growth=0
for run in $(seq 1 "$runs"); do
  out=$("$bench" --server "$url" --token "$token" --file "$file")
  client=$(awk '/^client_mb_per_s/ {print $2}' <<<"$out")
  growth=$(awk '/^rss_growth_mb/ {print $2}' <<<"$out")
  peak=$(awk '/^rss_peak_mb/ {print $2}' <<<"$out")
  rm -f "$work"/data/uploads/*

  seconds=$(curl -sf -o /dev/null -w '%{time_total}' -H 'Expect:' \
    -H "Authorization: Device $token" -F name=Bench -F language=auto -F started=1764579600 \
    -F "file=@$file;filename=recording.m4a;type=audio/mp4" "$url/api/jobs")
  curl_rate=$(awk -v b="$bytes" -v s="$seconds" 'BEGIN {printf "%.1f", b / 1e6 / s}')
  rm -f "$work"/data/uploads/*

  printf 'run %d: client %s MB/s (memory +%s MB, peak %s MB), curl %s MB/s\n' \
    "$run" "$client" "$growth" "$peak" "$curl_rate"
  best_client=$(awk -v a="$best_client" -v b="$client" 'BEGIN {print (b > a) ? b : a}')
  best_curl=$(awk -v a="$best_curl" -v b="$curl_rate" 'BEGIN {print (b > a) ? b : a}')
  worst_growth=$(awk -v a="$worst_growth" -v b="$growth" 'BEGIN {print (b > a) ? b : a}')
done

ratio=$(awk -v a="$best_client" -v b="$best_curl" 'BEGIN {printf "%.2f", a / b}')
echo "size: $size_mb MiB; best client $best_client MB/s, best curl $best_curl MB/s, ratio $ratio;" \
  "largest memory growth $worst_growth MB"
ok=1
awk -v g="$worst_growth" 'BEGIN {exit !(g <= 16)}' || { echo "FAIL: memory grew by more than 16 MB"; ok=0; }
awk -v r="$ratio" 'BEGIN {exit !(r >= 0.5)}' || { echo "FAIL: less than half of curl's throughput"; ok=0; }
[ "$ok" = 1 ] && echo "PASS"
[ "$ok" = 1 ]
