#!/usr/bin/env bash
# tests/package/lint.sh OUT BIN: the release's Debian package passes Debian's own checks:
# lintian with no error and no warning (its informational and pedantic notes are printed, not
# judged), and its desktop entry and AppStream metainfo validate.
set -euo pipefail

out=${1:?usage: lint.sh OUT BIN}
for tool in lintian desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is missing (scripts/deps installs it)"; exit 77; }
done
debs=("$out"/tavelko_*_amd64.deb)
[ -f "${debs[0]}" ] || { echo "FAIL: no tavelko_*_amd64.deb in $out"; exit 1; }
# A kept release folder holds earlier builds too: the newest is the release.
deb=$(printf '%s\n' "${debs[@]}" | sort -V | tail -n 1)
failed=0

echo "== lintian $(basename "$deb")"
report=$(lintian --pedantic --info --display-experimental --tag-display-limit 0 "$deb" 2>&1 |
  grep -v '^running with root privileges' || true)
printf '%s\n' "${report:-(nothing)}"
if grep -qE '^[EW]: ' <<<"$report"; then
  echo "FAIL: lintian reports errors or warnings"
  failed=1
fi

files=$(mktemp -d "${TMPDIR:-/tmp}/tavelko-lint.XXXXXX")
trap 'rm -rf "$files"' EXIT
dpkg-deb -x "$deb" "$files"

echo "== desktop-file-validate"
for entry in "$files"/usr/share/applications/*.desktop; do
  desktop-file-validate "$entry" || { echo "FAIL: $(basename "$entry") does not validate"; failed=1; }
done

echo "== appstreamcli validate"
metainfo=("$files"/usr/share/metainfo/*.metainfo.xml)
[ -f "${metainfo[0]}" ] || { echo "FAIL: no metainfo in the package"; failed=1; }
for file in "${metainfo[@]}"; do
  [ -f "$file" ] || continue
  appstreamcli validate --no-net --pedantic "$file" || { echo "FAIL: $(basename "$file") does not validate"; failed=1; }
  # Software centres find the application through the desktop entry the metainfo names.
  launchable=$(sed -n 's:.*<launchable type="desktop-id">\(.*\)</launchable>.*:\1:p' "$file")
  [ -f "$files/usr/share/applications/$launchable" ] ||
    { echo "FAIL: the metainfo names $launchable, which the package does not install"; failed=1; }
done

[ $failed -eq 0 ] && echo "PASS"
exit $failed
