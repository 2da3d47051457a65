#!/usr/bin/env bash
# Builds the FFmpeg libraries the self-contained bundle carries and prints the folder that holds
# them (libavutil.so.57, libavcodec.so.59, libswresample.so.4).
#
# Tavelko needs very little of FFmpeg: the native "aac" encoder (MixStep) and swresample's
# built-in resampler (Mixer, StreamingMix). It writes the MPEG-4 file itself (M4aWriter) and
# reads its captures with libsndfile, so no muxer, demuxer, decoder, parser, filter, protocol or
# libavformat is needed. Debian's own FFmpeg drags in 43 libraries (x264, x265, aom, rsvg, ...,
# 93 MB, GPL); this build is the same source with only those three libraries and that one encoder:
# LGPL, no external libraries, no programs, no network.
#
# The source is Debian 12's ffmpeg source package at exactly the version whose -dev packages the
# program was linked against, fetched by apt from a private list of deb-src lines (the host's
# own apt configuration is not touched): apt checks the files against the archive's signed
# index, dpkg-source against the .dsc. The same configure defaults Debian uses give the same
# sonames and symbol versions (LIBAVCODEC_59, ...), so the program linked against Debian's
# libraries loads these in their place; the build checks that before it is kept.
#
# The result is kept in ${TAVELKO_RELEASE_CACHE:-/var/cache/tavelko-release}/ffmpeg-VERSION/
# (lib/: the libraries under their sonames; copyright, configuration: the bundle's notices)
# and built again only when that folder is missing or was built with other options.
#   packaging/ffmpeg.sh            -> prints .../ffmpeg-5.1.9-0+deb12u1/lib
# Needs root (the cache folder, apt), a compiler, nasm, dpkg-dev and the Debian mirror
# (TAVELKO_DEBIAN_MIRROR, as the package tests use).
set -euo pipefail

cache=${TAVELKO_RELEASE_CACHE:-/var/cache/tavelko-release}
mirror=${TAVELKO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${TAVELKO_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}

say() { echo "ffmpeg.sh: $*" >&2; }

# The version the program is built against; its headers must match the libraries it loads.
version=$(dpkg-query -W -f='${source:Version}' libavcodec-dev 2>/dev/null || true)
[ -n "$version" ] || { say "libavcodec-dev is not installed (scripts/deps installs it)"; exit 1; }
plain=${version#*:}     # 5.1.9-0+deb12u1: no epoch, fit for a file name
revision=${plain##*-}   # 0+deb12u1, FFmpeg's --extra-version as Debian sets it
. /etc/os-release
suite=${VERSION_CODENAME:?no VERSION_CODENAME in /etc/os-release}

options=(
  --prefix=/usr
  --arch=amd64
  --toolchain=hardened
  --extra-version="$revision"
  --enable-shared --disable-static
  --disable-programs --disable-doc --disable-debug --disable-network
  # Nothing found on the build machine may creep in (zlib, vaapi, xlib, ...).
  --disable-autodetect
  --disable-everything
  --disable-avformat --disable-avdevice --disable-avfilter --disable-swscale --disable-postproc
  --enable-encoder=aac
  --enable-swresample
)
# The sonames of the -dev packages' libraries (libavcodec.so.59, ...): the program asks for those.
multiarch=x86_64-linux-gnu # the bundle is for amd64 only (--arch below)
libraries=()
for l in avutil avcodec swresample; do
  soname=$(readelf -d "/usr/lib/$multiarch/lib$l.so" 2>/dev/null | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ -n "$soname" ] || { say "lib$l-dev is not installed (scripts/deps installs it)"; exit 1; }
  libraries+=("$soname")
done

folder="$cache/ffmpeg-$plain"
stamp="$folder/.stamp"
wanted=$(printf '%s\n' "$version" "${options[@]}")
cached() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] || return 1
  local l
  for l in "${libraries[@]}"; do [ -f "$folder/lib/$l" ] || return 1; done
}

if cached; then
  echo "$folder/lib"
  exit 0
fi

mkdir -p "$cache"
# One build at a time; a second caller waits and then finds the result.
exec 9>"$cache/ffmpeg.lock"
flock 9
if cached; then
  echo "$folder/lib"
  exit 0
fi

command -v nasm >/dev/null || { say "nasm is missing (scripts/deps installs it)"; exit 1; }
command -v dpkg-source >/dev/null || { say "dpkg-dev is missing (scripts/deps installs it)"; exit 1; }

started=$(date +%s)
work=$(mktemp -d "$cache/ffmpeg-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
log="$work/build.log"
fail() {
  tail -n 30 "$log" >&2 || true
  say "$*"
  exit 1
}

# --- the source, through apt ------------------------------------------------------------------

say "fetching Debian's ffmpeg $version source"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/download"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$work/apt/sources.list" <<SOURCES
deb-src [signed-by=$keyring] $mirror $suite main
deb-src [signed-by=$keyring] $mirror $suite-updates main
deb-src [signed-by=$keyring] $security $suite-security main
SOURCES
apt_private=(
  -o "Dir::Etc::SourceList=$work/apt/sources.list"
  -o "Dir::Etc::SourceParts=$work/apt/none"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
)
# apt's download sandbox user must be able to write where the files land.
chown _apt "$work/download" "$work/apt/lists/partial" 2>/dev/null || true
apt-get -q "${apt_private[@]}" update >"$log" 2>&1 || fail "apt-get update of the deb-src lines failed"
(cd "$work/download" && apt-get -q "${apt_private[@]}" source --download-only "ffmpeg=$version") \
  >>"$log" 2>&1 ||
  fail "Debian's archive no longer has ffmpeg $version: upgrade the host's libavcodec-dev and build again"
dsc=$(ls "$work/download"/ffmpeg_*.dsc)
dpkg-source -x "$dsc" "$work/source" >>"$log" 2>&1 || fail "dpkg-source could not unpack $dsc"

# --- the build --------------------------------------------------------------------------------

say "configuring and building (log: $folder/build.log)"
mkdir -p "$work/build"
(cd "$work/build" && "$work/source/configure" "${options[@]}") >>"$log" 2>&1 || fail "configure failed"
grep -q '#define FFMPEG_LICENSE "LGPL version 2.1 or later"' "$work/build/config.h" ||
  fail "the configuration is not LGPL"
make -C "$work/build" -j"$(nproc)" >>"$log" 2>&1 || fail "make failed"

mkdir -p "$work/result/lib"
for l in "${libraries[@]}"; do
  built=$(find "$work/build" -name "$l" | head -n 1)
  [ -n "$built" ] || fail "$l was not built"
  # The real file under its soname: the bundle holds no links.
  cp -L "$built" "$work/result/lib/$l"
  strip --strip-unneeded "$work/result/lib/$l"
  chmod 0644 "$work/result/lib/$l"
  # The program looks each symbol up by its version (avcodec_open2@LIBAVCODEC_59): the
  # version nodes must be Debian's.
  soname=$(objdump -p "$work/result/lib/$l" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = "$l" ] || fail "$l has the soname $soname"
  system=/usr/lib/$multiarch/$l
  if [ -e "$system" ]; then
    ours=$(objdump -p "$work/result/lib/$l" | sed -n '/^Version definitions:/,/^$/p' | awk 'NF == 4 {print $4}' | sort)
    theirs=$(objdump -p "$system" | sed -n '/^Version definitions:/,/^$/p' | awk 'NF == 4 {print $4}' | sort)
    [ "$ours" = "$theirs" ] || fail "$l defines the versions [$ours], Debian's [$theirs]"
  fi
done
cp "$work/source/debian/copyright" "$work/result/copyright"
{
  echo "FFmpeg from Debian's source package ffmpeg $version, built with:"
  printf '  %s\n' "${options[@]}"
} >"$work/result/configuration"
cp "$log" "$work/result/build.log"
printf '%s\n' "$wanted" >"$work/result/.stamp"

rm -rf "$folder"
mv "$work/result" "$folder"
say "built in $(($(date +%s) - started)) s: $(du -cb "$folder"/lib/*.so.* | awk 'END {print $1}') bytes"
echo "$folder/lib"
