#!/usr/bin/env bash
# bench/stream.sh [MINUTES...]   (default: 10 60)
#
# Stop → queued with the streaming mix, against the offline mix of the same capture. For each
# length: generates a capture as a recording leaves it (build/bench/bench_mix_gen), feeds it
# through the streaming path at full speed (build/bench/bench_stream), times what is left at
# the stop (the last step, the encoder's flush, the move), then mixes the same capture files
# offline in the same process. The two results must be the same file.
#
# Targets: stop → queued <= 2 s at every length, and flat with length (the longest within 0.5 s
# of the shortest); the resident set while the stream is fed within 10 % from the second tenth
# of the recording to its end. Exit status 1 when a target is missed. The stop is judged by the
# CPU time of the thread that runs it (getrusage), which a machine busy with other work does not
# inflate; the wall time is shown beside it.
# The captures need about 2 GB per hour; they go to BENCH_DIR (default the per-user cache
# folder) and are removed afterwards.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${TAVELKO_BUILD_DIR:-$root/build}"
minutes=("$@")
[ ${#minutes[@]} -eq 0 ] && minutes=(10 60)

cmake --build "$build" --target bench_stream bench_mix_gen >/dev/null
gen="$build/bench/bench_mix_gen"
stream="$build/bench/bench_stream"

base="${BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/Tavelko}"
mkdir -p "$base"
work=$(mktemp -d "$base/bench-stream.XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
stops=()
printf '%-7s | %-22s | %-22s | %-22s | %-17s | %s\n' "length" "stop → queued wall/cpu" \
  "offline mix wall/cpu" "streaming feed wall/cpu" "RSS while fed MB" "same file"
for m in "${minutes[@]}"; do
  seconds=$((m * 60))
  "$gen" "$seconds" "$work/mic.caf" "$work/system.caf"
  read -r _ sw sc mw mc fw fc lo hi same < <("$stream" "$seconds" "$work/mic.caf" "$work/system.caf" || true)
  printf '%-7s | %8.3f s %8.3f s | %8.2f s %8.2f s | %8.1f s %8.2f s | %6.1f .. %6.1f | %s\n' \
    "$m min" "$sw" "$sc" "$mw" "$mc" "$fw" "$fc" "$(awk -v k="$lo" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$hi" 'BEGIN { print k / 1024 }')" "$([ "$same" = 1 ] && echo yes || echo NO)"
  [ "$same" = 1 ] || status=1
  if awk -v s="$sc" 'BEGIN { exit !(s > 2) }'; then
    echo "  MISSED: stop → queued $sc s CPU > 2 s"
    status=1
  fi
  if awk -v lo="$lo" -v hi="$hi" 'BEGIN { exit !((hi - lo) * 100 > 10 * lo) }'; then
    echo "  MISSED: resident set grew by more than 10 % while fed"
    status=1
  fi
  stops+=("$sc")
  rm -f "$work"/*.caf "$work"/*.m4a
done
if [ ${#stops[@]} -gt 1 ]; then
  lo=$(printf '%s\n' "${stops[@]}" | sort -g | head -1)
  hi=$(printf '%s\n' "${stops[@]}" | sort -g | tail -1)
  if awk -v lo="$lo" -v hi="$hi" 'BEGIN { exit !(hi - lo > 0.5) }'; then
    echo "  MISSED: stop → queued not flat with length ($lo s .. $hi s)"
    status=1
  fi
fi
exit $status
