#!/usr/bin/env bash
# tests/package/deb.sh OUT BIN: the release's package (OUT/tavelko_*_amd64.deb) on a clean
# Debian 12, where nothing is installed but what the package pulls in.
#   - apt installs it without Recommends: its Depends alone resolve everything it needs;
#   - `tavelko --version` shows the package's version and build;
#   - --snapshot draws pictures identical, byte for byte, to those the same binary draws on this
#     machine (whose fonts are the ones scripts/deps installs), in English and in Chinese: the
#     package's fonts, icon engine and Qt plugins are the reference's;
#   - the tavelko-helper: links open the application (xdg-mime);
#   - under Xvfb the tray item carries the themed symbolic icon, which needs the hicolor theme
#     and Qt's SVG icon engine;
#   - --selftest records both tracks from a PulseAudio with null devices in the root.
# The sound server, Xvfb and a session bus are the test's own tools, installed after the
# package's checks so they cannot stand in for a missing dependency.
set -euo pipefail

out=${1:?usage: deb.sh OUT BIN}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=root.sh
. "$here/root.sh"
root_require

debs=("$out"/tavelko_*_amd64.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no tavelko_*_amd64.deb in $out"; exit 1; }
# A kept release folder holds earlier builds too: the newest is the release.
deb=$(printf '%s\n' "${debs[@]}" | sort -V | tail -n 1)
version=$(dpkg-deb --show --showformat='${Version}' "$deb")
command -v sox >/dev/null || { echo "SKIP: sox is missing (scripts/deps installs it)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelko-deb-test.XXXXXX")
root_open
trap 'root_close; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds_since() { awk -v ms=$(($(now_ms) - $1)) 'BEGIN { printf "%.1f", ms / 1000 }'; }


# --- the package and its dependencies ------------------------------------------------------

cp "$deb" "$ROOT/tmp/"
start=$(now_ms)
root_apt install -y --no-install-recommends "/tmp/$(basename "$deb")" || fail "apt-get install of the package"
echo "installed $(basename "$deb") in $(seconds_since "$start") s: $(grep -E 'newly installed' "$ROOT_APT_LOG")"
[ "$(in_root dpkg-query -W -f='${Status} ${Version}' tavelko)" = "install ok installed $version" ] ||
  fail "tavelko $version is not installed"
missing=$(in_root ldd /usr/bin/tavelko | grep 'not found' || true)
[ -z "$missing" ] || fail "libraries not found: $missing"

expected="Tavelko ${version%-*} (build ${version##*-})"
shown=$(in_root tavelko --version)
[ "$shown" = "$expected" ] || fail "--version says '$shown', not '$expected'"
echo "--version: $shown"

# --- pictures ------------------------------------------------------------------------------

dpkg-deb -x "$deb" "$work/pkg"
mkdir -p "$work/home" "$work/run" "$ROOT/tmp/run"
chmod 700 "$work/run" "$ROOT/tmp/run"
host_snapshot() { # LANG FOLDER
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" LANG="$1" \
    QT_QPA_PLATFORM=offscreen "$work/pkg/usr/bin/tavelko" --snapshot "$2" >/dev/null 2>&1
}
root_snapshot() { # LANG FOLDER (in the root)
  in_root XDG_RUNTIME_DIR=/tmp/run LANG="$1" QT_QPA_PLATFORM=offscreen \
    tavelko --snapshot "$2" >/dev/null 2>&1
}
# Both draw once first, so the font caches exist and both draw the countdowns equally fast.
mkdir -p "$work/warm" "$ROOT/tmp/warm"
host_snapshot C.UTF-8 "$work/warm"
root_snapshot C.UTF-8 /tmp/warm
compare_snapshots() { # LANG: prints the pictures that differ
  local lang=$1 host="$work/host-$1" inside="$ROOT/tmp/root-$1" picture
  rm -rf "$host" "$inside"
  mkdir -p "$host" "$inside"
  host_snapshot "$lang" "$host"
  root_snapshot "$lang" "/tmp/root-$lang"
  [ "$(ls "$host" | wc -l)" -eq 11 ] || echo "host: $(ls "$host" | wc -l) pictures, not 11"
  for picture in "$host"/*.png; do
    cmp -s "$picture" "$inside/$(basename "$picture")" || basename "$picture"
  done
}
for lang in C.UTF-8 zh_CN.UTF-8; do
  differ=$(compare_snapshots "$lang")
  # The countdown pictures show the whole seconds left since the run started: a run slow
  # enough to lose one there draws them once more.
  [ -z "$differ" ] || differ=$(compare_snapshots "$lang")
  if [ -n "$differ" ]; then
    keep=$(mktemp -d /tmp/tavelko-snapshots.XXXXXX)
    cp -r "$work/host-$lang" "$ROOT/tmp/root-$lang" "$keep/"
    fail "LANG=$lang: pictures differ from the host's: ${differ//$'\n'/ } (both sets in $keep)"
  fi
  echo "LANG=$lang: 11 pictures identical to the host's"
done

# --- desktop integration -------------------------------------------------------------------

handler=$(in_root xdg-mime query default x-scheme-handler/tavelko-helper)
[ "$handler" = tavelko.desktop ] || fail "tavelko-helper: opens '$handler', not tavelko.desktop"
echo "tavelko-helper: opens $handler"
# Every icon folder of the package is one the hicolor theme's index names.
for dir in $(in_root dpkg -L tavelko | sed -n 's:^/usr/share/icons/hicolor/\(.*/apps\)/.*:\1:p' | sort -u); do
  in_root grep -qE "^(Scaled)?Directories=(.*,)?$dir(,|$)" /usr/share/icons/hicolor/index.theme ||
    fail "hicolor's index.theme does not name $dir"
done

start=$(now_ms)
root_apt install -y --no-install-recommends pulseaudio pulseaudio-utils dbus-daemon dbus-bin xvfb || fail "installing the test's tools"
echo "the test's tools installed in $(seconds_since "$start") s"

# The application as a desktop starts it: on X11, with a session bus and no tray host. Its
# StatusNotifierItem names the theme icon only when the theme lookup found it.
cat >"$ROOT/tmp/icon.sh" <<'SCRIPT'
exec 7>/tmp/display
Xvfb -displayfd 7 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
exec 7>&-
for _ in $(seq 1 50); do [ -s /tmp/display ] && break; sleep 0.1; done
DISPLAY=":$(head -n 1 /tmp/display)" QT_QPA_PLATFORM=xcb tavelko >/tmp/app.log 2>&1 &
app=$!
# The item is on one of the application's connections (no watcher here to name it).
icon_name() {
  local name
  for name in $(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames | sed -n 's/.*string "\(:[0-9.]*\)"/\1/p'); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:"$name" 2>/dev/null |
      grep -qx "   uint32 $app" || continue
    dbus-send --session --print-reply --dest="$name" /StatusNotifierItem \
      org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierItem string:IconName \
      2>/dev/null | sed -n 's/.*string "\(.*\)"/\1/p'
  done
}
icon=
for _ in $(seq 1 100); do
  icon=$(icon_name)
  [ -n "$icon" ] && break
  sleep 0.1
done
echo "$icon"
kill "$app" 2>/dev/null
wait "$app"
SCRIPT
icon=$(in_root XDG_RUNTIME_DIR=/tmp/run timeout 60 dbus-run-session -- bash /tmp/icon.sh 2>/dev/null || true)
[ "$icon" = tavelko-symbolic ] ||
  { cat "$ROOT/tmp/app.log"; fail "the tray item's icon name is '$icon', not the theme's tavelko-symbolic"; }
echo "tray icon under Xvfb: $icon"

# --- recording -----------------------------------------------------------------------------

sox -n -r 48000 -c 1 "$ROOT/tmp/mic.wav" synth 30 sine 440 vol 0.5
sox -n -r 48000 -c 1 "$ROOT/tmp/speakers.wav" synth 30 sine 1000 vol 0.5
{
  echo load-module module-native-protocol-unix
  root_pulse_devices
} >"$ROOT/tmp/default.pa"
cat >"$ROOT/tmp/selftest.sh" <<'SCRIPT'
export PULSE_RUNTIME_PATH=/tmp/run/pulse PULSE_SERVER=unix:/tmp/run/pulse/native
pulseaudio -n -F /tmp/default.pa --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --log-target=file:/tmp/pulse.log >/dev/null 2>&1 &
for _ in $(seq 1 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1
paplay --device=micfeed /tmp/mic.wav &
paplay --device=speakers /tmp/speakers.wav &
sleep 0.5
QT_QPA_PLATFORM=offscreen LANGUAGE=en tavelko --selftest /tmp/selftest 2
kill $(jobs -p) 2>/dev/null
SCRIPT
mkdir -p "$ROOT/tmp/selftest"
in_root XDG_RUNTIME_DIR=/tmp/run timeout 120 bash /tmp/selftest.sh >"$work/selftest.log" 2>&1 || true
report="$ROOT/tmp/selftest/selftest.txt"
[ -f "$report" ] || { cat "$work/selftest.log"; fail "--selftest wrote no report"; }
echo "--selftest: $(paste -sd' ' "$report")"
grep -qx 'system_heard=true' "$report" || fail "--selftest did not hear the speakers"
grep -qx 'system_error=none' "$report" || fail "--selftest reports a system capture error"
grep -qE '^seconds=(1\.[6-9]|2\.[0-4])$' "$report" || fail "--selftest did not record 2 seconds"
# The mono check mix's peak of each track: both tones are there.
awk -F'[][, ]+' '/^peaks=/ { ok = NF == 4 && $2 > 0.1 && $3 > 0.1 } END { exit !ok }' "$report" ||
  fail "--selftest did not hear both tones"
[ -s "$ROOT/tmp/selftest/selftest.m4a" ] || fail "--selftest left no mixed recording"

echo PASS
