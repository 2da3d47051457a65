#!/usr/bin/env bash
# tests/package/release.sh OUT: the release the package tests install, made by scripts/release
# as a vendor would (build 2, version 0.1.2) with throw-away keys of its own:
#   OUT/keys/release-key.pem       the vendor's bundle key (OUT/keys links to a folder outside
#                                  the source tree)
#   OUT/keys/gnupg                 GNUPGHOME holding the apt archive key, its fingerprint in
#                                  OUT/keys/archive-key.fpr
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
out=$1
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the package tests need root"
  exit 77
fi
# The private test environment gives the tests a HOME of their own: the compiler cache stays the
# user's, so a release build after the first one compiles only what changed.
export CCACHE_DIR=${CCACHE_DIR:-$(getent passwd "$(id -un)" | cut -d: -f6)/.cache/ccache}
# Private keys never live in the source tree (tavelko-release refuses): OUT/keys links to a
# folder of its own outside, replaced on every run.
[ -L "$out/keys" ] && rm -rf "$(readlink "$out/keys")"
rm -rf "$out"
mkdir -p "$out"
ln -s "$(mktemp -d "${TMPDIR:-/tmp}/tavelko-test-keys.XXXXXX")" "$out/keys"
bin="${TAVELKO_BUILD_DIR:-$root/build}/bin"
"$bin/tavelko-release" key "$out/keys/release-key.pem" >/dev/null
export GNUPGHOME="$out/keys/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key "Tavelko test archive <archive@tavelko.test>" \
  ed25519 sign never 2>/dev/null
gpg --batch --with-colons --list-secret-keys | awk -F: '$1 == "fpr" { print $10; exit }' \
  >"$out/keys/archive-key.fpr"
# Signing starts an agent in the throw-away GNUPGHOME; it ends with the release.
trap 'gpgconf --kill gpg-agent 2>/dev/null || true' EXIT
TAVELKO_RELEASE_KEY="$out/keys/release-key.pem" TAVELKO_ARCHIVE_KEY=$(cat "$out/keys/archive-key.fpr") \
  "$root/scripts/release" "$out" --build 2 --version 0.1.2 \
  --notes-en "The release the package tests install" --notes-zh "打包测试安装的版本"
