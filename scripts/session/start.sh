# Sourced by scripts/testenv inside the private session bus: starts a real desktop session
# and ends it. session_start KIND exports what clients need (DISPLAY, WAYLAND_DISPLAY, ...) or,
# when the session does not come up, TAVELKO_SESSION_ERROR with the reason. Every process
# started here is a job of the calling shell, ended by session_stop (and by its EXIT trap).
# The start-up time goes to $TAVELKO_TESTENV_DIR/session-ready-ms.

session_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
session_comp=

session_wait() { # session_wait TENTHS CMD...: true once CMD succeeds
  local n=$1
  shift
  for _ in $(seq "$n"); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

session_fail() {
  export TAVELKO_SESSION_ERROR="$*"
  echo "testenv: $*" >&2
}

session_has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q true
}

session_xvfb() { # the environment's Xvfb display, with openbox
  local d="$TAVELKO_TESTENV_DIR" w=${TAVELKO_SESSION_SIZE%x*} h=${TAVELKO_SESSION_SIZE#*x}
  local n=${TAVELKO_SESSION_MONITORS:-1} i
  exec 7>"$d/xvfb.display"
  Xvfb -displayfd 7 -screen 0 "$((w * n))x${h}x24" -nolisten tcp >"$d/xvfb.log" 2>&1 &
  exec 7>&-
  session_wait 50 test -s "$d/xvfb.display" || return 1
  export DISPLAY=":$(head -n 1 "$d/xvfb.display")"
  openbox >"$d/openbox.log" 2>&1 &
  session_wait 50 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' || return 1
  # More monitors: RandR monitors side by side on the one screen, once openbox holds the display
  # (Xvfb forgets them when its last client leaves) and before the panel reads them (GTK does not
  # notice monitors set later). The first keeps the screen's output.
  if [ "$n" -gt 1 ]; then
    for i in $(seq 0 $((n - 1))); do
      xrandr --setmonitor "MONITOR-$((i + 1))" "${w}/$((w * 254 / 960))x${h}/$((h * 254 / 960))+$((i * w))+0" \
        "$([ "$i" -eq 0 ] && echo screen || echo none)" >/dev/null || return 1
    done
  fi
}

session_start_xfce() {
  local d="$TAVELKO_TESTENV_DIR" conf="$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
  export XDG_CURRENT_DESKTOP=XFCE XDG_SESSION_TYPE=x11
  session_xvfb || { session_fail "Xvfb or openbox did not start"; return; }
  # One panel along the top: a spacer, then the notification area (the StatusNotifierItem host).
  mkdir -p "$conf"
  cat >"$conf/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
        <value type="int" value="2"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="separator">
      <property name="expand" type="bool" value="true"/>
      <property name="style" type="uint" value="0"/>
    </property>
    <property name="plugin-2" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
  </property>
</channel>
XML
  xfce4-panel --disable-wm-check >"$d/xfce4-panel.log" 2>&1 &
  session_comp=$!
  /usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd >"$d/xfce4-notifyd.log" 2>&1 &
  session_wait 100 session_has_name org.kde.StatusNotifierWatcher ||
    { session_fail "xfce4-panel's notification area did not start"; return; }
  session_wait 50 session_has_name org.freedesktop.Notifications ||
    session_fail "xfce4-notifyd did not start"
}

session_start_sway() {
  local d="$TAVELKO_TESTENV_DIR" w=${TAVELKO_SESSION_SIZE%x*} h=${TAVELKO_SESSION_SIZE#*x}
  local n=${TAVELKO_SESSION_MONITORS:-1}
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
  export WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman WLR_HEADLESS_OUTPUTS=$n
  cat >"$d/sway.conf" <<CONF
$(for i in $(seq 1 "$n"); do echo "output HEADLESS-$i mode ${w}x${h} position $(((i - 1) * w)),0"; done)
xwayland enable
focus_follows_mouse no
seat seat0 fallback true
bar {
  id top
  position top
  tray_output *
  tray_padding 2
}
exec sh -c 'env > "$d/sway.env"'
CONF
  sway -c "$d/sway.conf" >"$d/sway.log" 2>&1 &
  session_comp=$!
  session_wait 100 test -s "$d/sway.env" || { session_fail "sway did not start: $(tail -n 3 "$d/sway.log")"; return; }
  eval "$(grep -E '^(WAYLAND_DISPLAY|DISPLAY|SWAYSOCK)=' "$d/sway.env" | sed 's/^/export /')"
  session_wait 50 session_has_name org.kde.StatusNotifierWatcher ||
    { session_fail "swaybar's tray did not start"; return; }
  # No input devices headless: a virtual pointer gives the seat a pointer and clients events.
  mkfifo "$d/vptr.fifo"
  python3 "$session_here/vptr.py" "$d/vptr.fifo" "$w" "$h" >"$d/vptr.log" 2>&1 &
  session_wait 50 grep -q ready "$d/vptr.log" || session_fail "the virtual pointer did not start"
}

session_start_gnome() {
  local d="$TAVELKO_TESTENV_DIR"
  export XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome
  export GSETTINGS_BACKEND=keyfile
  # The test extension turns on unsafe mode, so Eval and Screenshot answer the helpers.
  mkdir -p "$XDG_DATA_HOME/gnome-shell/extensions"
  cp -r "$session_here/gnome-testenv@tavelko.app" "$XDG_DATA_HOME/gnome-shell/extensions/"
  gsettings set org.gnome.shell disable-user-extensions false
  gsettings set org.gnome.shell enabled-extensions "['ubuntu-appindicators@ubuntu.com', 'gnome-testenv@tavelko.app']"
  gsettings set org.gnome.shell welcome-dialog-last-shown-version '999'
  gsettings set org.gnome.desktop.interface enable-animations false
  # gnome-shell asks logind on the system bus and dies without one: an empty private bus
  # answers those calls with errors instead.
  dbus-daemon --session --nofork --address="unix:path=$XDG_RUNTIME_DIR/system_bus" >/dev/null 2>&1 &
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/system_bus"
  session_wait 50 test -S "$XDG_RUNTIME_DIR/system_bus"
  local monitors=() i
  for i in $(seq 1 "${TAVELKO_SESSION_MONITORS:-1}"); do monitors+=(--virtual-monitor "$TAVELKO_SESSION_SIZE"); done
  gnome-shell --headless --wayland "${monitors[@]}" >"$d/gnome-shell.log" 2>&1 &
  session_comp=$!
  session_wait 300 sh -c '[ "$(tavelko-session eval 1)" = 1 ]' ||
    { session_fail "gnome-shell did not start: $(tail -n 3 "$d/gnome-shell.log")"; return; }
  WAYLAND_DISPLAY=$(tavelko-session eval 'imports.gi.GLib.getenv("WAYLAND_DISPLAY")')
  DISPLAY=$(tavelko-session eval 'imports.gi.GLib.getenv("DISPLAY")')
  XAUTHORITY=$(tavelko-session eval 'imports.gi.GLib.getenv("XAUTHORITY")')
  export WAYLAND_DISPLAY DISPLAY XAUTHORITY
  session_wait 100 session_has_name org.kde.StatusNotifierWatcher ||
    { session_fail "the AppIndicator extension did not start"; return; }
  session_wait 100 sh -c '[ "$(tavelko-session eval "Main.layoutManager._startingUp")" = false ]'
  # Start on the desktop, not the overview, without the "unsafe mode" banner.
  tavelko-session eval 'Main.overview.hide(); Main.messageTray.getSources().forEach(s => s.destroy()); 1' >/dev/null
}

session_start() {
  local t0
  t0=$(date +%s%N)
  export PATH="$session_here/bin:$PATH" QT_QPA_PLATFORM=xcb NO_AT_BRIDGE=1 GTK_A11Y=none
  # The application's icons as an installed application has them (scripts/install), where
  # the tray host and Qt both look.
  mkdir -p "$TAVELKO_TESTENV_DIR/share/icons/hicolor/symbolic/apps"
  cp "$session_here/../../src/ui/icons/tavelko-symbolic.svg" "$TAVELKO_TESTENV_DIR/share/icons/hicolor/symbolic/apps/"
  export XDG_DATA_DIRS="$TAVELKO_TESTENV_DIR/share:/usr/local/share:/usr/share"
  unset TAVELKO_SESSION_ERROR
  case "$1" in
  xfce) session_start_xfce ;;
  sway) session_start_sway ;;
  gnome) session_start_gnome ;;
  *) session_fail "unknown session $1" ;;
  esac
  export TAVELKO_X11_DISPLAY="${DISPLAY:-}"
  echo $(( ($(date +%s%N) - t0) / 1000000 )) >"$TAVELKO_TESTENV_DIR/session-ready-ms"
}

session_stop() {
  local p
  for p in $(jobs -p); do [ "$p" = "$session_comp" ] || kill "$p" 2>/dev/null || true; done
  if [ -n "$session_comp" ]; then
    kill "$session_comp" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$session_comp" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$session_comp" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  # The session's logs go with the artefacts.
  mkdir -p "$TAVELKO_ARTEFACTS/logs"
  cp "$TAVELKO_TESTENV_DIR"/*.log "$TAVELKO_TESTENV_DIR/session-ready-ms" "$TAVELKO_ARTEFACTS/logs/" 2>/dev/null
  return 0
}
