#!/usr/bin/env bash
# Runs a desktop test (its path and arguments follow the checkout's) from a checkout only its
# owner can read, as one in a home folder of mode 700 is: the session runs as a user of its
# own, which must still reach the scripts and the test. The checkout's mode is put back after.
set -euo pipefail
root=$1
shift
mode=$(stat -c %a "$root")
trap 'chmod "$mode" "$root"' EXIT
chmod 700 "$root"
# Ended before ctest's own limit (whose kill would skip the trap), so the mode is always put
# back.
timeout --kill-after=10 150 "$root/scripts/testenv" --xfce "$@"
