#!/usr/bin/env bash
# packaging/deb.sh BUILD_DIR OUT VERSION BUILD: packs the already-built application
# (BUILD_DIR/bin/tavelko, a Release build) as a Debian 12 package and prints its path,
#   OUT/tavelko_VERSION-BUILD_amd64.deb
#
# The package version is VERSION-BUILD: the build number is the Debian revision, so apt orders
# packages as the updater orders builds, and two builds of one VERSION never share a file name
# in the apt repository's pool. VERSION must not decrease from one build to the next.
#
# What Debian's own tools cannot see is named by hand in Depends: the SVG icon engine (the
# tray's symbolic icon exists only as SVG), the hicolor theme (without its index no themed icon
# is found), xdg-utils (opening links and the sign-in page) and a CJK font (Chinese text is
# boxes without one). The rest comes from dpkg-shlibdeps.
#
# The package also installs /usr/share/tavelko/installed-from ("deb"): the application reads it
# and leaves updates to apt.
set -euo pipefail

if [ $# -ne 4 ]; then
  echo "usage: packaging/deb.sh BUILD_DIR OUT VERSION BUILD" >&2
  exit 64
fi
build_dir=$1 out=$2 version=$3 build=$4
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
icons="$here/../src/ui/icons"
binary="$build_dir/bin/tavelko"

[[ $version =~ ^[0-9][0-9A-Za-z.+~]*$ ]] || { echo "deb.sh: VERSION '$version' is not a Debian upstream version without '-'" >&2; exit 64; }
[[ $build =~ ^[0-9]+$ ]] || { echo "deb.sh: BUILD '$build' is not a number" >&2; exit 64; }
[ -x "$binary" ] || { echo "deb.sh: $binary is missing (build first)" >&2; exit 66; }
for tool in dpkg-deb dpkg-shlibdeps rsvg-convert strip; do
  command -v "$tool" >/dev/null || { echo "deb.sh: $tool is missing (scripts/deps installs it)" >&2; exit 69; }
done

package_version="$version-$build"
# Reproducible: every date in the package is SOURCE_DATE_EPOCH's when the caller sets one.
epoch=${SOURCE_DATE_EPOCH:-$(date +%s)}
export SOURCE_DATE_EPOCH=$epoch

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelko-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 022
# dpkg-shlibdeps expects the package tree at debian/<package> (with its DEBIAN folder) beside
# a debian/control.
mkdir -p "$work/debian"
printf 'Source: tavelko\n\nPackage: tavelko\nArchitecture: amd64\n' >"$work/debian/control"
stage="$work/debian/tavelko"

# --- files ---------------------------------------------------------------------------------

# Stripped the way dh_strip does it: the .note.gnu.build-id section stays, so crash reports
# and debug symbols can still be matched to the binary.
install -d "$stage/usr/bin"
strip --remove-section=.comment --remove-section=.note -o "$stage/usr/bin/tavelko" "$binary"
chmod 0755 "$stage/usr/bin/tavelko"

install -D -m 0644 "$here/tavelko.desktop" "$stage/usr/share/applications/tavelko.desktop"

install -d "$stage/usr/share/metainfo"
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -u -d "@$epoch" +%F)/" \
  "$here/app.tavelko.Tavelko.metainfo.xml" >"$stage/usr/share/metainfo/app.tavelko.Tavelko.metainfo.xml"

hicolor="$stage/usr/share/icons/hicolor"
install -D -m 0644 "$icons/tavelko.svg" "$hicolor/scalable/apps/tavelko.svg"
install -D -m 0644 "$icons/tavelko-symbolic.svg" "$hicolor/symbolic/apps/tavelko-symbolic.svg"
# Pictures at the usual sizes for menus and window lists that do not scale SVGs.
for size in 16 22 24 32 48 64 128 256; do
  install -d "$hicolor/${size}x$size/apps"
  rsvg-convert -w "$size" -h "$size" "$icons/tavelko.svg" -o "$hicolor/${size}x$size/apps/tavelko.png"
done

install -d "$stage/usr/share/man/man1"
gzip -9n <"$here/tavelko.1" >"$stage/usr/share/man/man1/tavelko.1.gz"

doc="$stage/usr/share/doc/tavelko"
install -D -m 0644 "$here/deb/copyright" "$doc/copyright"
cat <<CHANGELOG | gzip -9n >"$doc/changelog.Debian.gz"
tavelko ($package_version) bookworm; urgency=medium

  * Tavelko $version, build $build.

 -- Tavelko <linux@tavelko.app>  $(date -u -R -d "@$epoch")
CHANGELOG

install -d "$stage/usr/share/tavelko"
echo deb >"$stage/usr/share/tavelko/installed-from"

# --- control -------------------------------------------------------------------------------

install -d "$stage/DEBIAN"
shlibs=$(cd "$work" && dpkg-shlibdeps -O debian/tavelko/usr/bin/tavelko)
shlibs=${shlibs#shlibs:Depends=}
depends="$shlibs, libqt6svg6, hicolor-icon-theme, xdg-utils, fonts-noto-cjk | fonts-wqy-microhei"
size=$(du -sk --apparent-size "$stage/usr" | cut -f1)

sed -e "s/@VERSION@/$package_version/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  "$here/deb/control" >"$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"
# Every date inside the archive is the one of the changelog.
find "$stage" -exec touch -h -d "@$epoch" {} +

mkdir -p "$out"
deb="$out/tavelko_${package_version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
