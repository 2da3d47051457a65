#!/usr/bin/env bash
# packaging/bundle.sh BUILD_DIR STAGE: lays out the self-contained application bundle a Linux
# user downloads, unsigned, in STAGE (a folder named Tavelko.app, made afresh):
#   bin/tavelko      BUILD_DIR/bin/tavelko, RUNPATH $ORIGIN/../lib
#   bin/qt.conf      points Qt at the bundle's own plugins
#   lib/             every library the program and its plugins need that a desktop without Qt
#                    lacks, as real files under their sonames (the signed bundle holds no
#                    links), RUNPATH $ORIGIN; FFmpeg is the minimal build of packaging/ffmpeg.sh
#   plugins/         the Qt plugins the application uses, RUNPATH $ORIGIN/../../lib
#   share/tavelko/   register.sh (run once after unpacking: menu entry, sign-in link handler,
#                    icons) and the icons it installs
#   share/doc/SRC/   the copyright file of each Debian source package a library was taken from
#                    (ffmpeg's with the configuration it was built with)
# Everything is stripped. Sign and pack it with tavelko-release (sign/pack/publish).
#
# What stays with the system (the list in from_system below) is what every Debian 12 or newer
# desktop has and what must match the machine rather than the build: glibc and the compiler's
# runtime (the program's floor is Debian 12's glibc 2.36 and libstdc++), Debian's base libraries
# (zlib, zstd, systemd, ...: present on every installation), GLib and D-Bus (GIO loads the
# system's own modules into the process), OpenSSL 3 (see from_system), OpenGL and the X client
# libraries (the GPU's drivers are the system's and bring their libxcb extensions), and
# fontconfig/freetype/harfbuzz (they read the system's fonts and configuration). Newer releases
# keep these backward compatible under the same sonames. Everything else comes along: Qt, ICU,
# QCoro, PulseAudio's client, libsndfile, libsecret with libgcrypt, libarchive, Kerberos,
# libproxy, and what Qt alone loads here from the X side (the xcb-util libraries, the render,
# shape and xkb extensions, xkbcommon): a second copy of those cannot disagree with anything the
# system loads into the process.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ $# -ne 2 ]; then
  echo "usage: packaging/bundle.sh BUILD_DIR STAGE (STAGE: a folder named Tavelko.app)" >&2
  exit 64
fi
build=$(cd "$1" && pwd)
stage=$2
program="$build/bin/tavelko"
[ -x "$program" ] || { echo "bundle.sh: $program is not built" >&2; exit 1; }
# STAGE is removed and made again: only ever a bundle folder.
[ "$(basename "$stage")" = Tavelko.app ] || { echo "bundle.sh: STAGE must be named Tavelko.app" >&2; exit 64; }
for tool in patchelf strip readelf ldd dpkg-query; do
  command -v "$tool" >/dev/null || { echo "bundle.sh: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

qt_plugins=$(qtpaths6 --query QT_INSTALL_PLUGINS 2>/dev/null || echo /usr/lib/x86_64-linux-gnu/qt6/plugins)
plugins=(
  platforms/libqxcb.so          # X11 and XWayland sessions (the application asks for xcb there)
  platforms/libqoffscreen.so    # --snapshot and other headless runs
  xcbglintegrations/libqxcb-glx-integration.so
  xcbglintegrations/libqxcb-egl-integration.so
  iconengines/libqsvgicon.so    # the theme's symbolic tray icon is an SVG
  imageformats/libqsvg.so       # SVG theme icons drawn as pictures
  tls/libqopensslbackend.so     # HTTPS to the service
)

from_system() {
  case "$1" in
  # glibc and the compiler's runtime
  ld-linux-x86-64.so.2 | libc.so.6 | libm.so.6 | libpthread.so.0 | libdl.so.2 | librt.so.1 | \
    libresolv.so.2 | libutil.so.1 | libanl.so.1 | libmvec.so.1 | libcrypt.so.1 | \
    libstdc++.so.6 | libgcc_s.so.1) return 0 ;;
  # the base system of Debian 12 and of Debian 13 (both: 13 dropped libgcrypt and com_err)
  libz.so.1 | libzstd.so.1 | liblzma.so.5 | liblz4.so.1 | libbz2.so.1.0 | libacl.so.1 | \
    libattr.so.1 | libnettle.so.8 | libhogweed.so.6 | libgmp.so.10 | libsystemd.so.0 | \
    libudev.so.1 | libuuid.so.1 | libselinux.so.1 | libmount.so.1 | libblkid.so.1 | \
    libpcre2-8.so.0 | libcap.so.2 | libmd.so.0) return 0 ;;
  # the session: GLib (with the system's GIO modules) and D-Bus
  libglib-2.0.so.0 | libgobject-2.0.so.0 | libgio-2.0.so.0 | libgmodule-2.0.so.0 | \
    libffi.so.8 | libdbus-1.so.3) return 0 ;;
  # OpenSSL 3: Qt's TLS backend opens libssl by searching the system's folders and those of the
  # libraries already loaded, so one copy of libcrypto serves both it and the signature checks
  # only when that copy is the system's; it also keeps TLS on the system's security updates.
  libcrypto.so.3 | libssl.so.3) return 0 ;;
  # OpenGL through libglvnd, the X client side and the libxcb extensions its drivers use
  libGL.so.1 | libEGL.so.1 | libGLX.so.0 | libOpenGL.so.0 | libGLdispatch.so.0 | \
    libX11.so.6 | libX11-xcb.so.1 | libXau.so.6 | libXdmcp.so.6 | libXext.so.6 | \
    libXrender.so.1 | libXfixes.so.3 | libXi.so.6 | libSM.so.6 | libICE.so.6 | \
    libxcb.so.1 | libxcb-glx.so.0 | libxcb-randr.so.0 | libxcb-shm.so.0 | libxcb-sync.so.1 | \
    libxcb-xfixes.so.0 | libxcb-dri2.so.0 | libxcb-dri3.so.0 | libxcb-present.so.0) return 0 ;;
  # fonts and text shaping, with the system's fonts and their configuration
  libfontconfig.so.1 | libfreetype.so.6 | libharfbuzz.so.0 | libpng16.so.16 | \
    libbrotlicommon.so.1 | libbrotlidec.so.1 | libbrotlienc.so.1 | libexpat.so.1) return 0 ;;
  esac
  return 1
}

ffmpeg=$("$here/ffmpeg.sh")

rm -rf "$stage"
mkdir -p "$stage/bin" "$stage/lib" "$stage/share/doc"
for p in "${plugins[@]}"; do mkdir -p "$stage/plugins/$(dirname "$p")"; done

# --- which libraries, from where ----------------------------------------------------------------

# Where the host's loader finds each soname, with the minimal FFmpeg in place of Debian's.
declare -A where
resolve() {
  local name arrow path rest
  while read -r name arrow path rest; do
    [ "$arrow" = "=>" ] || continue
    [ "$path" != not ] || { echo "bundle.sh: $name, needed by $1, is not installed" >&2; exit 1; }
    where[$name]=$path
  done < <(LD_LIBRARY_PATH="$ffmpeg" ldd "$1")
}
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

declare -A bundled # soname -> the host file it was copied from
take() { # take SONAME NEEDED-BY: copies one library and, in turn, what it needs
  local name=$1 source
  [ -z "${bundled[$name]:-}" ] || return 0
  source=${where[$name]:-}
  [ -n "$source" ] || { echo "bundle.sh: no $name for $2" >&2; exit 1; }
  bundled[$name]=$source
  cp -L "$source" "$stage/lib/$name"
  walk "$source"
}
walk() { # walk ELF: takes every library ELF needs that the system does not provide
  local n
  for n in $(needed "$1"); do
    from_system "$n" || take "$n" "$1"
  done
}

install -m 0755 "$program" "$stage/bin/tavelko"
resolve "$program"
for p in "${plugins[@]}"; do
  [ -f "$qt_plugins/$p" ] || { echo "bundle.sh: the Qt plugin $qt_plugins/$p is not installed" >&2; exit 1; }
  install -m 0644 "$qt_plugins/$p" "$stage/plugins/$p"
  resolve "$qt_plugins/$p"
done
walk "$program"
for p in "${plugins[@]}"; do walk "$qt_plugins/$p"; done

# --- stripped, and each finding the others -----------------------------------------------------

chmod 0644 "$stage"/lib/*
strip --strip-unneeded "$stage/bin/tavelko" "$stage"/lib/* "$stage"/plugins/*/*.so
patchelf --set-rpath '$ORIGIN/../lib' "$stage/bin/tavelko"
for l in "$stage"/lib/*; do patchelf --set-rpath '$ORIGIN' "$l"; done
for p in "$stage"/plugins/*/*.so; do patchelf --set-rpath '$ORIGIN/../../lib' "$p"; done

# Relative to this file: the prefix is the bundle, so Qt looks nowhere on the system for plugins.
cat >"$stage/bin/qt.conf" <<'CONF'
[Paths]
Prefix = ..
Libraries = lib
Plugins = plugins
CONF
chmod 0644 "$stage/bin/qt.conf"

# --- notices ------------------------------------------------------------------------------------

# Each library's licence travels with it, as its Debian source package states it (one file for
# the five Qt base libraries, not five copies).
files=()
for source in "${bundled[@]}" $(for p in "${plugins[@]}"; do echo "$qt_plugins/$p"; done); do
  case "$source" in "$ffmpeg"/*) continue ;; esac
  real=$(realpath "$source")
  # dpkg knows a file by the path its package installed it as, /lib or /usr/lib.
  files+=("$real" "${real#/usr}")
done
declare -A owner # file -> binary package
while IFS= read -r line; do
  owner[${line#*: }]=${line%%:*}
done < <(dpkg-query -S "${files[@]}" 2>/dev/null || true)
declare -A sources # binary package -> source package
for ((i = 0; i < ${#files[@]}; i += 2)); do
  pkg=${owner[${files[i]}]:-${owner[${files[i + 1]}]:-}}
  [ -n "$pkg" ] || { echo "bundle.sh: no Debian package owns ${files[i]}" >&2; exit 1; }
  sources[$pkg]=
done
while read -r pkg src; do sources[$pkg]=$src; done \
  < <(dpkg-query -W -f='${Package} ${source:Package}\n' "${!sources[@]}")
for pkg in "${!sources[@]}"; do
  install -D -m 0644 "/usr/share/doc/$pkg/copyright" "$stage/share/doc/${sources[$pkg]}/copyright"
done
install -D -m 0644 "$ffmpeg/../copyright" "$stage/share/doc/ffmpeg/copyright"
install -m 0644 "$ffmpeg/../configuration" "$stage/share/doc/ffmpeg/configuration"

# What a user runs once after unpacking: the menu entry, the sign-in link handler and icons.
install -D -m 0755 "$here/register.sh" "$stage/share/tavelko/register.sh"
install -D -m 0644 "$here/../src/ui/icons/tavelko.svg" "$stage/share/tavelko/icons/tavelko.svg"
install -m 0644 "$here/../src/ui/icons/tavelko-symbolic.svg" "$stage/share/tavelko/icons/"

find "$stage" -type d -exec chmod 0755 {} +

# --- the result holds together ------------------------------------------------------------------

# Every library an ELF file of the bundle needs is either in lib/ or one the system provides.
status=0
while IFS= read -r -d '' f; do
  for n in $(needed "$f"); do
    if [ ! -f "$stage/lib/$n" ] && ! from_system "$n"; then
      echo "bundle.sh: ${f#"$stage"/} needs $n, which is neither bundled nor the system's" >&2
      status=1
    fi
  done
done < <(find "$stage/bin/tavelko" "$stage/lib" "$stage/plugins" -type f ! -name '*.conf' -print0)
[ $status -eq 0 ] || exit 1
if [ -n "$(find "$stage" ! -type f ! -type d)" ]; then
  echo "bundle.sh: the bundle holds something other than files and folders" >&2
  exit 1
fi

echo "bundle.sh: staged $stage: $(du -sb "$stage" | cut -f1) bytes, ${#bundled[@]} libraries," \
  "${#plugins[@]} plugins" >&2
