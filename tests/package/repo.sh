#!/usr/bin/env bash
# tests/package/repo.sh OUT BIN: the release's apt repository (OUT/apt), served by
# BIN/tavelko-service at /download/apt as the service serves it, used from a clean Debian 12:
#   - with the user's one-time steps (the keyring and tavelko.sources fetched from the service),
#     `apt-get update && apt-get install tavelko` installs the published build;
#   - the next build, packed by packaging/deb.sh and published by packaging/apt-repo.sh with the
#     archive key (OUT/keys), reaches it through `apt-get update && apt-get upgrade`, and the
#     older package stays published for systems that are behind;
#   - an index signed by any other key is refused: the installed build and the index apt had
#     stay as they were.
# The published release is not touched: the test serves and republishes a copy of it.
set -euo pipefail

out=${1:?usage: repo.sh OUT BIN}
bin=${2:?usage: repo.sh OUT BIN}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
packaging="$here/../../packaging"
# shellcheck source=root.sh
. "$here/root.sh"
root_require

for needed in "$out/apt/dists/stable/InRelease" "$out/keys/gnupg" "$out/keys/archive-key.fpr" \
  "$bin/tavelko-service" "$bin/tavelko"; do
  [ -e "$needed" ] || { echo "FAIL: $needed is missing (scripts/release makes it)"; exit 1; }
done
command -v curl >/dev/null || { echo "SKIP: curl is missing (scripts/deps installs it)"; exit 77; }
published=$(sed -n 's/^Version: //p' "$out/apt/dists/stable/main/binary-amd64/Packages" | sort -V | tail -n 1)
[ -n "$published" ] || { echo "FAIL: the published index lists no tavelko"; exit 1; }
upstream=${published%-*} build=${published##*-}

work=$(mktemp -d "${TMPDIR:-/tmp}/tavelko-repo-test.XXXXXX")
service=
cleanup() {
  [ -z "$service" ] || kill "$service" 2>/dev/null || true
  for home in "$work/gnupg" "$work/other"; do
    if [ -d "$home" ]; then GNUPGHOME=$home gpgconf --kill gpg-agent 2>/dev/null || true; fi
  done
  root_close
  rm -rf "$work"
}
fail() { echo "FAIL: $*"; exit 1; }

root_open
trap cleanup EXIT
mkdir -p "$work/release" "$work/data" "$work/gnupg"
cp -a "$out/apt" "$work/release/apt"
# The archive key is used from a copy (without the agent's sockets): gpg writes into its home.
chmod 700 "$work/gnupg"
tar -C "$out/keys/gnupg" --exclude='S.*' -cf - . | tar -C "$work/gnupg" -xf -
archive_key=$(cat "$out/keys/archive-key.fpr")

"$bin/tavelko-service" --port 0 --data "$work/data" --release "$work/release" >"$work/service.log" 2>&1 &
service=$!
for _ in $(seq 1 50); do grep -q '^listening on ' "$work/service.log" && break; sleep 0.1; done
url="$(sed -n 's/^listening on //p' "$work/service.log")/download/apt"
[ "$url" != /download/apt ] || { cat "$work/service.log"; fail "tavelko-service did not start"; }

# apt-get update and upgrade see the Tavelko source alone: the root's Debian lists stay as
# cached, and its Debian packages as they are.
tavelko_only=(-o Dir::Etc::SourceList=/dev/null -o APT::Get::List-Cleanup=0)
update() { in_root apt-get update "${tavelko_only[@]}" >"$work/update.log" 2>&1; }
installed() { in_root dpkg-query -W -f='${Version}' tavelko 2>/dev/null || true; }
candidate() { in_root apt-cache policy tavelko | sed -n 's/^ *Candidate: //p'; }
publish() { # GNUPGHOME KEY DEB: publishes DEB into the served repository
  GNUPGHOME=$1 TAVELKO_ARCHIVE_KEY=$2 "$packaging/apt-repo.sh" --url "$url" "$work/release/apt" "$3"
}
next_deb() { # BUILD: the next package, packed from the build's binary; prints its path
  "$packaging/deb.sh" "$(dirname "$bin")" "$work/debs" "$upstream" "$1"
}

# --- the user's one-time steps, then the first installation ---------------------------------

install -d -m 0755 "$ROOT/etc/apt/keyrings"
curl -fsS "$url/tavelko-archive-keyring.gpg" -o "$ROOT/etc/apt/keyrings/tavelko-archive-keyring.gpg"
curl -fsS "$url/tavelko.sources" | sed "s|^URIs: .*|URIs: $url|" >"$ROOT/etc/apt/sources.list.d/tavelko.sources"
chmod 0644 "$ROOT/etc/apt/keyrings/tavelko-archive-keyring.gpg" "$ROOT/etc/apt/sources.list.d/tavelko.sources"

update || { cat "$work/update.log"; fail "apt-get update with the Tavelko source"; }
if grep -E '^(W|E|Err):' "$work/update.log"; then fail "apt-get update complains about the repository"; fi
start=$(date +%s)
root_apt install -y --no-install-recommends tavelko || fail "apt-get install tavelko"
[ "$(installed)" = "$published" ] || fail "apt installed '$(installed)', not the published $published"
echo "apt-get install tavelko: $published from $url in $(($(date +%s) - start)) s"

# --- the next build ------------------------------------------------------------------------

next=$((build + 1))
publish "$work/gnupg" "$archive_key" "$(next_deb "$next")"
[ -f "$work/release/apt/pool/main/t/tavelko/tavelko_${published}_amd64.deb" ] ||
  fail "publishing the next build removed the published package"
update || { cat "$work/update.log"; fail "apt-get update after the next build"; }
root_apt upgrade -y "${tavelko_only[@]}" || fail "apt-get upgrade"
[ "$(installed)" = "$upstream-$next" ] || fail "apt-get upgrade left '$(installed)', not $upstream-$next"
echo "apt-get upgrade: $upstream-$next"

# --- an index signed by another key --------------------------------------------------------

mkdir -m 700 "$work/other"
GNUPGHOME="$work/other" gpg --batch --quiet --passphrase '' \
  --quick-gen-key "Not the Tavelko archive <other@tavelko.invalid>" ed25519 sign never 2>/dev/null
other_key=$(GNUPGHOME="$work/other" gpg --batch --with-colons --list-secret-keys 2>/dev/null | awk -F: '/^fpr/ { print $10; exit }')
publish "$work/other" "$other_key" "$(next_deb $((next + 1)))"
curl -fsS "$url/dists/stable/main/binary-amd64/Packages" -o "$work/Packages"
grep -qx "Version: $upstream-$((next + 1))" "$work/Packages" ||
  fail "the service does not serve the index of build $((next + 1))"
update || true
if ! grep -qE 'NO_PUBKEY|not signed' "$work/update.log"; then
  cat "$work/update.log"
  fail "apt-get update did not refuse the index signed by another key"
fi
grep -E 'NO_PUBKEY|not signed' "$work/update.log" | head -n 2 | sed 's/^/refused: /'
[ "$(candidate)" = "$upstream-$next" ] || fail "apt's candidate became '$(candidate)' after the refused index"
root_apt upgrade -y "${tavelko_only[@]}" || true
[ "$(installed)" = "$upstream-$next" ] || fail "the installed build changed to '$(installed)'"
echo "another key's index refused; $upstream-$next stays installed and the candidate"

echo PASS
