#!/usr/bin/env bash
# packaging/apt-repo.sh [--url URL] REPO DEB...: adds the packages to the signed apt repository
# in REPO (made when missing) and publishes its index again.
#
# Signs with the archive key whose fingerprint is in TAVELKO_ARCHIVE_KEY, from the caller's
# GNUPGHOME; refuses to run without it. Besides the repository it writes what a user needs once:
#   REPO/tavelko-archive-keyring.gpg   the public key (binary OpenPGP) for /etc/apt/keyrings
#   REPO/tavelko.sources               the deb822 source, URIs: URL (default: the service's
#                                      https://tavelko.app/download/apt)
#
# The layout, and the Release file's Origin, Label, Suite, Codename, Components and
# Architectures, are fixed from the first release on: every installed system's apt looks for
# exactly these, and a change would strand it.
#   REPO/pool/main/t/tavelko/tavelko_VERSION_amd64.deb
#   REPO/dists/stable/{InRelease,Release,Release.gpg}
#   REPO/dists/stable/main/binary-amd64/Packages{,.gz,.xz}
# Published packages are never removed or changed: systems that are behind still fetch them,
# and apt refuses a file whose content differs from the index it was given.
set -euo pipefail

url=https://tavelko.app/download/apt
if [ "${1:-}" = --url ]; then
  url=${2:?--url needs a URL}
  shift 2
fi
if [ $# -lt 2 ]; then
  echo "usage: packaging/apt-repo.sh [--url URL] REPO DEB..." >&2
  exit 64
fi
repo=$1
shift

key=${TAVELKO_ARCHIVE_KEY:-}
if [ -z "$key" ]; then
  echo "apt-repo.sh: TAVELKO_ARCHIVE_KEY (the archive key's fingerprint) is not set" >&2
  exit 65
fi
if ! gpg --batch --list-secret-keys "$key" >/dev/null 2>&1; then
  echo "apt-repo.sh: the secret key $key is not in ${GNUPGHOME:-~/.gnupg}" >&2
  exit 65
fi
for tool in apt-ftparchive dpkg-deb gpgv xz; do
  command -v "$tool" >/dev/null || { echo "apt-repo.sh: $tool is missing (scripts/deps installs it)" >&2; exit 69; }
done

suite=stable component=main arch=amd64
pool="$repo/pool/$component/t/tavelko"
dist="$repo/dists/$suite"
index="$dist/$component/binary-$arch"
mkdir -p "$pool" "$index"
umask 022
# One publisher at a time.
exec 9<"$repo"
flock 9

# --- the pool ------------------------------------------------------------------------------

for deb in "$@"; do
  fields=$(dpkg-deb --show --showformat='${Package} ${Version} ${Architecture}' "$deb")
  read -r package version architecture <<<"$fields"
  if [ "$package" != tavelko ] || [ "$architecture" != "$arch" ]; then
    echo "apt-repo.sh: $deb is $package for $architecture, not tavelko for $arch" >&2
    exit 65
  fi
  name="${package}_${version#*:}_$architecture.deb"
  if [ -e "$pool/$name" ]; then
    cmp -s "$deb" "$pool/$name" && continue
    echo "apt-repo.sh: $name is already published with other content; give the build a new number" >&2
    exit 65
  fi
  cp "$deb" "$pool/.$name.new"
  mv "$pool/.$name.new" "$pool/$name"
done

# --- the index -----------------------------------------------------------------------------

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelko-apt.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Paths in Packages are relative to the repository's root.
(cd "$repo" && apt-ftparchive packages "pool/$component") >"$work/Packages"
gzip -9n <"$work/Packages" >"$work/Packages.gz"
xz -9 <"$work/Packages" >"$work/Packages.xz"

# Each index is also kept under its hash (Acquire-By-Hash): a client that read the previous
# InRelease still finds the Packages it names while this one is being published.
by_hash="$index/by-hash/SHA256"
mkdir -p "$by_hash"
for file in Packages Packages.gz Packages.xz; do
  sum=$(sha256sum "$work/$file" | cut -d' ' -f1)
  [ -e "$by_hash/$sum" ] || cp "$work/$file" "$by_hash/$sum"
  touch "$by_hash/$sum"
done
# Older indexes only serve clients caught in the middle of an update.
find "$by_hash" -type f -mtime +1 -delete

mkdir -p "$work/dist/$component/binary-$arch"
cp "$work"/Packages* "$work/dist/$component/binary-$arch/"
(cd "$work/dist" && apt-ftparchive \
  -o APT::FTPArchive::Release::Origin=Tavelko \
  -o APT::FTPArchive::Release::Label=Tavelko \
  -o APT::FTPArchive::Release::Suite="$suite" \
  -o APT::FTPArchive::Release::Codename="$suite" \
  -o APT::FTPArchive::Release::Components="$component" \
  -o APT::FTPArchive::Release::Architectures="$arch" \
  -o APT::FTPArchive::Release::Description="Tavelko for Debian and Ubuntu" \
  -o APT::FTPArchive::Release::Acquire-By-Hash=yes \
  release .) >"$work/Release"

sign=(gpg --batch --yes --quiet --no-auto-check-trustdb --local-user "$key" --digest-algo SHA512)
"${sign[@]}" --clearsign --output "$work/InRelease" "$work/Release"
"${sign[@]}" --armor --detach-sign --output "$work/Release.gpg" "$work/Release"
gpg --batch --yes --quiet --no-auto-check-trustdb --export --export-options export-minimal "$key" >"$work/keyring.gpg"
# What apt will check, checked first: the index verifies with the keyring users are given.
gpgv --quiet --keyring "$work/keyring.gpg" "$work/InRelease" 2>/dev/null ||
  { echo "apt-repo.sh: the new InRelease does not verify with the exported key" >&2; exit 70; }

# Put in place index first, InRelease last: a client sees either the old or the new release.
publish() { cp "$1" "$2.new" && mv "$2.new" "$2"; }
for file in Packages Packages.gz Packages.xz; do publish "$work/$file" "$index/$file"; done
publish "$work/Release" "$dist/Release"
publish "$work/Release.gpg" "$dist/Release.gpg"
publish "$work/InRelease" "$dist/InRelease"
publish "$work/keyring.gpg" "$repo/tavelko-archive-keyring.gpg"
cat >"$work/tavelko.sources" <<SOURCES
Types: deb
URIs: $url
Suites: $suite
Components: $component
Architectures: $arch
Signed-By: /etc/apt/keyrings/tavelko-archive-keyring.gpg
SOURCES
publish "$work/tavelko.sources" "$repo/tavelko.sources"
