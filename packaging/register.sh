#!/bin/sh
# register.sh [APP]: makes the application bundle APP (default: the bundle this script lies in,
# Tavelko.app/share/tavelko/register.sh) known to the user's desktop: the menu entry, the
# tavelko-helper: link the browser uses to finish signing in, and the icons. Run once after
# unpacking a downloaded bundle (scripts/install runs it for a developer's build). An update
# keeps the bundle's path, so the entry stays right.
# Plain sh, and only what every desktop has: it runs on systems without the build tools.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
app=${1:-$(cd "$here/../.." && pwd)}
icons="$here/icons"
[ -d "$icons" ] || icons="$here/../src/ui/icons" # from a checkout: packaging/register.sh
[ -x "$app/bin/tavelko" ] || { echo "register.sh: $app/bin/tavelko is missing" >&2; exit 1; }
data=${XDG_DATA_HOME:-$HOME/.local/share}

# The executable path as the Exec key's first argument: in double quotes only when it holds a
# character the desktop-entry specification reserves (xdg-open's generic opener, used where no
# desktop is detected, runs an empty command for a quoted path), "%" doubled, and the file
# format's backslash escape on top. Same rule as XdgAutostart::execArgument.
exec_argument() {
  case $1 in
    *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
      arg="\"$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g')\"" ;;
    *) arg=$1 ;;
  esac
  printf '%s' "$arg" | sed -e 's/%/%%/g' -e 's/\\/\\\\/g'
}

mkdir -p "$data/applications"
entry="$data/applications/tavelko.desktop"
cat >"$entry" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tavelko
Comment=Records meetings and turns them into notes
Exec=$(exec_argument "$app/bin/tavelko") %u
Icon=tavelko
Terminal=false
Categories=AudioVideo;Audio;Recorder;
MimeType=x-scheme-handler/tavelko-helper;
StartupNotify=false
DESKTOP

# The application icon in the hicolor theme: the SVG, and pictures at the usual sizes for menus
# and window lists that do not scale SVGs (rendered here from the SVG where rsvg-convert is).
hicolor="$data/icons/hicolor"
mkdir -p "$hicolor/scalable/apps" "$hicolor/symbolic/apps"
cp "$icons/tavelko.svg" "$hicolor/scalable/apps/tavelko.svg"
if command -v rsvg-convert >/dev/null 2>&1; then
  for size in 16 22 24 32 48 64 128 256; do
    mkdir -p "$hicolor/${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "$icons/tavelko.svg" -o "$hicolor/${size}x${size}/apps/tavelko.png"
  done
fi
# The idle tray icon: a symbolic icon the desktop recolours for light and dark panels.
cp "$icons/tavelko-symbolic.svg" "$hicolor/symbolic/apps/tavelko-symbolic.svg"
if command -v gtk-update-icon-cache >/dev/null 2>&1; then
  gtk-update-icon-cache -q -t "$hicolor" 2>/dev/null || true
fi

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$data/applications" || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default tavelko.desktop x-scheme-handler/tavelko-helper || true
else
  # No xdg-utils: record the handler in mimeapps.list directly.
  list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
  mkdir -p "$(dirname "$list")"
  touch "$list"
  if ! grep -q '^x-scheme-handler/tavelko-helper=' "$list"; then
    if grep -q '^\[Default Applications\]' "$list"; then
      sed -i '/^\[Default Applications\]/a x-scheme-handler/tavelko-helper=tavelko.desktop' "$list"
    else
      printf '[Default Applications]\nx-scheme-handler/tavelko-helper=tavelko.desktop\n' >>"$list"
    fi
  fi
fi
echo "Registered $app/bin/tavelko and the tavelko-helper: link in $entry"
