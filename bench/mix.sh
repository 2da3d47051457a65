#!/usr/bin/env bash
# bench/mix.sh [MINUTES...]   (default: 10 60)
#
# For each length: generates a capture as a recording leaves it (microphone: mono 48 kHz float
# CAF; system audio: stereo 48 kHz float CAF), mixes it to a stereo .m4a with
# build/bin/tavelko-mix, and does the same job with the ffmpeg command line (system audio
# down-mixed, the two tracks joined to stereo, native AAC at 128 kbit/s). Each side runs
# BENCH_RUNS times (default 3), alternating, from a warm page cache; the best time and the
# largest peak memory (/usr/bin/time -v) count.
#
# Targets: our wall time <= 0.9 x ffmpeg's; our peak memory <= 64 MB, and within 10 % between
# the shortest and the longest length. Exit status 1 when a target is missed.
# The captures need about 3.5 GB per hour; they go to BENCH_DIR (default the per-user cache
# folder, which is on disk) and are removed afterwards.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVELKO_BUILD_DIR:-$root/build}"
runs="${BENCH_RUNS:-3}"
minutes=("$@")
[ ${#minutes[@]} -eq 0 ] && minutes=(10 60)

for tool in ffmpeg ffprobe /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench/mix.sh: $tool is missing (scripts/deps)" >&2; exit 2; }
done
cmake --build "$build" --target tavelko-mix bench_mix_gen >/dev/null
mix="$build/bin/tavelko-mix"
gen="$build/bench/bench_mix_gen"

base="${BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/Tavelko}"
mkdir -p "$base"
work=$(mktemp -d "$base/bench-mix.XXXXXX")
trap 'rm -rf "$work"' EXIT

# measure OUT CMD...: runs CMD under /usr/bin/time -v; prints "wall_s cpu_s maxrss_kb".
measure() {
  local out=$1
  shift
  if ! /usr/bin/time -v -o "$out" "$@" >"$out.stdout" 2>"$out.stderr"; then
    echo "bench/mix.sh: failed: $*" >&2
    cat "$out.stderr" "$out" >&2
    exit 2
  fi
  awk -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = (n == 3) ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2] }
    /User time \(seconds\)/ { user = $2 }
    /System time \(seconds\)/ { sys = $2 }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%.2f %.2f %d\n", wall, user + sys, rss }' "$out"
}

min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 < b + 0) ? a : b }'; }
max() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a + 0 > b + 0) ? a : b }'; }

filter='[1:a]pan=mono|c0=0.5*c0+0.5*c1[sys];[0:a][sys]join=inputs=2:channel_layout=stereo:map=0.0-FL|1.0-FR[out]'
status=0
rss_all=()
printf '%-8s | %-28s | %-28s | %s\n' "length" "tavelko-mix wall/cpu/rss" "ffmpeg wall/cpu/rss" "wall ratio (cpu ratio)"
for m in "${minutes[@]}"; do
  seconds=$((m * 60))
  "$gen" "$seconds" "$work/mic.caf" "$work/system.caf"
  cat "$work/mic.caf" "$work/system.caf" >/dev/null # warm the page cache for both sides
  ours_wall="" ours_cpu="" ours_rss="" ff_wall="" ff_cpu="" ff_rss=""
  for ((r = 1; r <= runs; r++)); do
    read -r w c k < <(measure "$work/ours.time" "$mix" "$work/ours.m4a" "$work/mic.caf" "$work/system.caf")
    ours_wall=$(min "$w" "$ours_wall") ours_cpu=$(min "$c" "$ours_cpu") ours_rss=$(max "$k" "$ours_rss")
    read -r w c k < <(measure "$work/ff.time" ffmpeg -nostdin -hide_banner -loglevel error -y \
      -i "$work/mic.caf" -i "$work/system.caf" -filter_complex "$filter" -map '[out]' \
      -c:a aac -b:a 128k "$work/ffmpeg.m4a")
    ff_wall=$(min "$w" "$ff_wall") ff_cpu=$(min "$c" "$ff_cpu") ff_rss=$(max "$k" "$ff_rss")
  done
  # Both results must be what was asked for: stereo, the full length.
  for f in ours ffmpeg; do
    read -r ch dur < <(ffprobe -v error -select_streams a:0 -show_entries stream=channels:format=duration \
      -of default=nw=1:nk=1 "$work/$f.m4a" | paste -sd' ')
    awk -v d="$dur" -v s="$seconds" -v c="$ch" 'BEGIN { exit !(c == 2 && d > s - 0.05 && d < s + 0.05) }' ||
      { echo "bench/mix.sh: $f.m4a has $ch channels, $dur s (expected 2, $seconds s)" >&2; status=1; }
  done
  ratio=$(awk -v a="$ours_wall" -v b="$ff_wall" 'BEGIN { printf "%.2f", a / b }')
  cpu_ratio=$(awk -v a="$ours_cpu" -v b="$ff_cpu" 'BEGIN { printf "%.2f", a / b }')
  printf '%-8s | %7.2f s %7.2f s %6.1f MB | %7.2f s %7.2f s %6.1f MB | %s (%s)\n' "$m min" \
    "$ours_wall" "$ours_cpu" "$(awk -v k="$ours_rss" 'BEGIN { print k / 1024 }')" \
    "$ff_wall" "$ff_cpu" "$(awk -v k="$ff_rss" 'BEGIN { print k / 1024 }')" "$ratio" "$cpu_ratio"
  if awk -v r="$ratio" 'BEGIN { exit !(r > 0.9) }'; then
    echo "  MISSED: wall time ratio $ratio > 0.9"
    status=1
  fi
  if [ "$ours_rss" -gt $((64 * 1024)) ]; then
    echo "  MISSED: peak memory $ours_rss kB > 64 MB"
    status=1
  fi
  rss_all+=("$ours_rss")
  rm -f "$work"/*.caf "$work"/*.m4a
done

if [ ${#rss_all[@]} -gt 1 ]; then
  lo=$(printf '%s\n' "${rss_all[@]}" | sort -n | head -1)
  hi=$(printf '%s\n' "${rss_all[@]}" | sort -n | tail -1)
  spread=$(awk -v lo="$lo" -v hi="$hi" 'BEGIN { printf "%.1f", (hi - lo) * 100 / lo }')
  echo "peak memory spread across lengths: $spread %"
  if awk -v s="$spread" 'BEGIN { exit !(s > 10) }'; then
    echo "  MISSED: peak memory differs by more than 10 %"
    status=1
  fi
fi
exit $status
