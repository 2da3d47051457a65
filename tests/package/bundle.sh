#!/usr/bin/env bash
# tests/package/bundle.sh OUT BIN: the release's self-contained bundle (OUT/linux.json names its
# archive) on a clean Debian 12 that has no Qt and no FFmpeg, only what a desktop always has.
#   - unpacked by hand into the per-user Applications folder, it is the signed release;
#   - every library its program and plugins need is found, and those it carries are its own;
#   - `tavelko --version` names the build it was signed as, and --snapshot draws its pictures
#     (the bundle's offscreen platform, SVG and font stack);
#   - Qt's TLS backend loads the system's OpenSSL, the same copy the program links;
#   - --selftest records both tracks from a PulseAudio with null devices, and mixes them with the
#     bundle's FFmpeg;
#   - --selftest-update installs a newer release signed with the same key (OUT/keys) from
#     BIN/tavelko-service, and the relaunched new version runs from the swapped bundle.
# The sound server, the session bus and the service are the test's own tools and run on the
# host, with their sockets inside the root, so nothing they need can stand in for a library the
# bundle lacks.
set -euo pipefail

out=${1:?usage: bundle.sh OUT BIN}
bin=${2:?usage: bundle.sh OUT BIN}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=root.sh
. "$here/root.sh"
root_require

fail() { echo "FAIL: $*"; exit 1; }
[ -f "$out/linux.json" ] || fail "no linux.json in $out"
build=$(grep -o '"build": *[0-9]*' "$out/linux.json" | grep -o '[0-9]*$' || true)
url=$(grep -o '"url": *"[^"]*"' "$out/linux.json" | sed 's/.*"\([^"]*\)"$/\1/' || true)
archive="$out/$(basename "$url")"
key="$out/keys/release-key.pem"
[ -n "$build" ] && [ -f "$archive" ] || fail "$out/linux.json names no archive in $out"
[ -f "$key" ] || fail "no release key $key"
for tool in tavelko-release tavelko-service; do
  [ -x "$bin/$tool" ] || fail "$bin/$tool is not built"
done
command -v sox >/dev/null || { echo "SKIP: sox is missing (scripts/deps installs it)"; exit 77; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelko-bundle-test.XXXXXX")
host_pids=() # what the test starts on the host: session bus, sound server, players, service
root_open
trap 'kill "${host_pids[@]}" 2>/dev/null || true; root_close; rm -rf "$work"' EXIT
now_ms() { echo $(($(date +%s%N) / 1000000)); }
seconds_since() { awk -v ms=$(($(now_ms) - $1)) 'BEGIN { printf "%.1f", ms / 1000 }'; }
started=$(now_ms)


# --- a desktop's base, without Qt or FFmpeg --------------------------------------------------

# What the bundle leaves to the system (packaging/bundle.sh, from_system), as a desktop has it:
# OpenGL through libglvnd (with Mesa, as every desktop), the X client libraries, fontconfig
# with a font, freetype and harfbuzz, GLib, D-Bus's library and OpenSSL; procps for the /bin/kill
# the relaunch script waits with. The rest (glibc, libstdc++, zlib, systemd, ...) is already in
# the base system.
desktop=(libgl1 libegl1 libopengl0 libx11-6 libx11-xcb1 libxcb1 libsm6 libice6
  libfontconfig1 fonts-dejavu-core libfreetype6 libharfbuzz0b libpng16-16 libglib2.0-0
  libdbus-1-3 libssl3 procps)
start=$(now_ms)
root_apt install -y --no-install-recommends "${desktop[@]}" || fail "installing the desktop's base"
echo "desktop base installed in $(seconds_since "$start") s"
qt_or_ffmpeg=$(in_root dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' |
  awk '$1 ~ /^.i/ && $2 ~ /^(libqt6|qt6-|libav(codec|format|util|filter|device)|libsw(resample|scale)|ffmpeg)/ {print $2}')
[ -z "$qt_or_ffmpeg" ] || fail "the root has packages of Qt or FFmpeg: $qt_or_ffmpeg"
# -xdev: the root's own file system, not the shared package archive mounted into it.
strays=$(find "$ROOT" -xdev \( -name 'libQt6*' -o -name 'libav*.so*' -o -name 'libswresample*' \) | head -n 3)
[ -z "$strays" ] || fail "the root has libraries of Qt or FFmpeg: $strays"
echo "the root has no Qt and no FFmpeg"

apps=/root/.local/share/tavelko
app="$apps/Tavelko.app"
mkdir -p "$ROOT$apps"
cp "$archive" "$ROOT/tmp/release.tar.gz"
in_root tar -xzf /tmp/release.tar.gz -C "$apps" || fail "the archive does not unpack"
public=$("$bin/tavelko-release" key "$key")
"$bin/tavelko-release" verify "$ROOT$app" "$public" >/dev/null ||
  fail "the unpacked bundle is not the release signed with $key"

# Every ELF file of the bundle finds each library it needs. The program, and each plugin as it
# is loaded into the program, take the libraries the bundle carries from the bundle (the RUNPATHs
# win over the system's copies).
cat >"$ROOT/tmp/links.sh" <<'SCRIPT'
app=$1
declare -A loaded # what the program itself loads: a plugin finds those already there
check() { # check ELF FROM-BUNDLE
  ldd "$1" | while read -r name arrow path rest; do
    [ "$arrow" = "=>" ] || continue
    if [ "$path" = not ]; then
      echo "${1#$app/} needs $name: not found"
    elif [ "$2" = yes ] && [ -z "${loaded[$name]:-}" ] && [ -f "$app/lib/$name" ] &&
      [ "$(readlink -f "$path")" != "$app/lib/$name" ]; then
      echo "${1#$app/} loads $name from $path, not the bundle"
    fi
  done
}
check "$app/bin/tavelko" yes
while read -r name arrow path rest; do
  [ "$arrow" = "=>" ] && loaded[$name]=1
done < <(ldd "$app/bin/tavelko")
for f in "$app"/plugins/*/*.so; do check "$f" yes; done
for f in "$app"/lib/*; do check "$f" no; done
SCRIPT
problems=$(in_root bash /tmp/links.sh "$app")
[ -z "$problems" ] || fail "libraries: $problems"
echo "libraries: all found, the bundle's own from the bundle ($(ls "$ROOT$app/lib" | wc -l) carried)"

expected_version="(build $build)"
shown=$(in_root "$app/bin/tavelko" --version) || fail "--version fails"
[[ $shown == *"$expected_version" ]] || fail "--version says '$shown'; the release is signed as build $build"
echo "--version: $shown"

# The one step after unpacking: the desktop learns the bundle (menu entry, sign-in link, icons),
# here without xdg-utils, as on a bare system.
in_root sh "$app/share/tavelko/register.sh" >/dev/null || fail "register.sh failed"
grep -qx "Exec=$app/bin/tavelko %u" "$ROOT/root/.local/share/applications/tavelko.desktop" ||
  fail "register.sh wrote no menu entry for $app"
grep -qx 'x-scheme-handler/tavelko-helper=tavelko.desktop' "$ROOT/root/.config/mimeapps.list" ||
  fail "register.sh did not make Tavelko the tavelko-helper: handler"
[ -f "$ROOT/root/.local/share/icons/hicolor/symbolic/apps/tavelko-symbolic.svg" ] ||
  fail "register.sh installed no tray icon"
echo "register.sh: menu entry, tavelko-helper: handler and icons"

# Qt's TLS backend finds libssl by itself: it must take the system's, beside the libcrypto the
# program already loaded, not a second copy of either. An update check against an address
# where nothing listens loads it.
mkdir -p "$ROOT/root/.config/tavelko" "$ROOT/tmp/run" "$ROOT/tmp/pictures"
chmod 700 "$ROOT/tmp/run"
printf '{"server": "https://127.0.0.1:9"}\n' >"$ROOT/root/.config/tavelko/defaults.json"
in_root XDG_RUNTIME_DIR=/tmp/run QT_QPA_PLATFORM=offscreen LD_DEBUG=libs "$app/bin/tavelko" \
  --selftest-update >"$work/tls.log" 2>&1 || true
grep -qx 'no update' "$work/tls.log" || { tail -n 20 "$work/tls.log"; fail "the update check over TLS"; }
openssl=$(sed -n 's/.*calling init: \(.*lib\(ssl\|crypto\)\.so.*\)/\1/p' "$work/tls.log" | sort -u)
[ "$(grep -c libssl <<<"$openssl")" -eq 1 ] && [ "$(grep -c libcrypto <<<"$openssl")" -eq 1 ] ||
  fail "OpenSSL as loaded for TLS:" $openssl
echo "TLS backend: one OpenSSL," $openssl

in_root XDG_RUNTIME_DIR=/tmp/run QT_QPA_PLATFORM=offscreen "$app/bin/tavelko" --snapshot /tmp/pictures \
  >"$work/snapshot.log" 2>&1 || { cat "$work/snapshot.log"; fail "--snapshot failed"; }
pictures=$(find "$ROOT/tmp/pictures" -name '*.png' -size +1k | wc -l)
[ "$pictures" -eq 11 ] || { cat "$work/snapshot.log"; fail "--snapshot drew $pictures pictures, not 11"; }
echo "--snapshot: 11 pictures"

# --- the test's tools, on the host ----------------------------------------------------------

# The session bus and the sound server run on the host with their sockets inside the root:
# Debian's pulseaudio package would bring FFmpeg into the root (through libasound2-plugins) and
# the bundle's own PulseAudio client library could no longer be told from the system's. The
# devices are those of scripts/testenv: a microphone fed by a null sink, kept running by a
# loopback as a real one is, and null speakers.
mkdir -p "$work/home" "$work/run" "$ROOT/tmp/run/pulse"
chmod 700 "$work/run" "$ROOT/tmp/run/pulse"
{
  echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$ROOT/tmp/run/pulse/native"
  root_pulse_devices
} >"$work/default.pa"
host=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
  PULSE_RUNTIME_PATH="$work/run/pulse" PULSE_SERVER="unix:$ROOT/tmp/run/pulse/native")
"${host[@]}" dbus-daemon --session --address="unix:path=$ROOT/tmp/run/bus" --nofork >/dev/null 2>&1 &
host_pids+=($!)
"${host[@]}" pulseaudio -n -F "$work/default.pa" --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --log-target=file:"$work/pulse.log" >/dev/null 2>&1 &
host_pids+=($!)
for _ in $(seq 1 100); do
  [ -S "$ROOT/tmp/run/bus" ] && "${host[@]}" pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
"${host[@]}" pactl info >/dev/null 2>&1 || { cat "$work/pulse.log"; fail "the sound server did not start"; }
[ -S "$ROOT/tmp/run/bus" ] || fail "the session bus did not start"
session=(XDG_RUNTIME_DIR=/tmp/run DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/run/bus
  PULSE_SERVER=unix:/tmp/run/pulse/native QT_QPA_PLATFORM=offscreen LANGUAGE=en)

# --- recording -------------------------------------------------------------------------------

sox -n -r 48000 -c 1 "$work/mic.wav" synth 30 sine 440 vol 0.5
sox -n -r 48000 -c 1 "$work/speakers.wav" synth 30 sine 1000 vol 0.5
# The players complain on stderr when the sound server ends before them, at the test's end.
"${host[@]}" paplay --device=micfeed "$work/mic.wav" 2>/dev/null &
host_pids+=($!)
"${host[@]}" paplay --device=speakers "$work/speakers.wav" 2>/dev/null &
host_pids+=($!)
# Both tones are playing before the recording starts.
sleep 0.5
mkdir -p "$ROOT/tmp/selftest"
start=$(now_ms)
in_root "${session[@]}" timeout 120 "$app/bin/tavelko" --selftest /tmp/selftest 2 \
  >"$work/selftest.log" 2>&1 || true
report="$ROOT/tmp/selftest/selftest.txt"
[ -f "$report" ] || { cat "$work/selftest.log"; fail "--selftest wrote no report"; }
echo "--selftest in $(seconds_since "$start") s: $(paste -sd' ' "$report")"
grep -qx 'system_heard=true' "$report" || fail "--selftest did not hear the speakers"
grep -qx 'system_error=none' "$report" || fail "--selftest reports a system capture error"
# The mono check mix's peak of each track: both tones are there, encoded by the bundle's FFmpeg.
awk -F'[][, ]+' '/^peaks=/ { ok = NF == 4 && $2 > 0.1 && $3 > 0.1 } END { exit !ok }' "$report" ||
  fail "--selftest did not hear both tones"
[ -s "$ROOT/tmp/selftest/selftest.m4a" ] || fail "--selftest left no mixed recording"

# --- the update ------------------------------------------------------------------------------

# The same bundle again as the next build, signed with the same key, with a file that tells the
# two apart.
next=$((build + 1))
mkdir -p "$work/stage" "$work/releases"
tar -xzf "$archive" -C "$work/stage"
mkdir -p "$work/stage/Tavelko.app/share/tavelko"
printf 'build %s\n' "$next" >"$work/stage/Tavelko.app/share/tavelko/release.txt"
"$bin/tavelko-release" publish "$key" "$work/stage/Tavelko.app" "$work/releases" --build "$next" \
  --version "test-$next" --notes-en "The next build, for the bundle's test" >/dev/null ||
  fail "publishing build $next"
# On the host: the root shares its network.
"$bin/tavelko-service" --port 0 --data "$work/service" --release "$work/releases" >"$work/service.log" 2>&1 &
host_pids+=($!)
service_url=
for _ in $(seq 1 100); do
  service_url=$(sed -n 's/^listening on //p' "$work/service.log" | head -n 1)
  [ -n "$service_url" ] && break
  sleep 0.1
done
[ -n "$service_url" ] || fail "the reference service did not start"
printf '{"server": "%s"}\n' "$service_url" >"$ROOT/root/.config/tavelko/defaults.json"

start=$(now_ms)
set +e
in_root "${session[@]}" timeout 120 "$app/bin/tavelko" --selftest-update >"$work/update.log" 2>&1
status=$?
set -e
[ $status -eq 0 ] || { cat "$work/update.log"; fail "--selftest-update ended with $status"; }
# The relaunch script swaps the bundle once the old process has gone, then starts the new one.
new_pid=
for _ in $(seq 1 150); do
  if [ -f "$ROOT$app/share/tavelko/release.txt" ]; then
    for p in /proc/[0-9]*; do
      [ "$(readlink "$p/exe" 2>/dev/null)" = "$ROOT$app/bin/tavelko" ] && new_pid=${p#/proc/} && break
    done
    [ -n "$new_pid" ] && break
  fi
  sleep 0.2
done
[ -f "$ROOT$app/share/tavelko/release.txt" ] || { cat "$work/update.log"; fail "the bundle was not swapped"; }
"$bin/tavelko-release" verify "$ROOT$app" "$public" >/dev/null || fail "the swapped bundle's signature"
grep -q "^build $next\$" "$ROOT$app/signature/manifest" || fail "the swapped bundle is not build $next"
[ ! -e "$ROOT$app.old" ] || fail "the old bundle was left beside the new one"
[ -n "$new_pid" ] && kill -0 "$new_pid" 2>/dev/null || fail "the new version is not running"
echo "--selftest-update in $(seconds_since "$start") s: build $build swapped for build $next," \
  "which runs as pid $new_pid"

echo "PASS in $(seconds_since "$started") s"
