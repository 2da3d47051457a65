# Sourced by the package tests: a clean Debian 12 root to install releases into.
#
# The root is made once with `debootstrap --variant=minbase bookworm` (with its package lists)
# and cached in $TAVELKO_PACKAGE_CACHE (default /var/cache/tavelko-tests). It is made again when
# it is older than a week, when its stamp is missing (a root whose making was cut short), or
# when the cache folder is removed by hand. Each test works in a throw-away overlay on top of
# it, so nothing a test installs reaches the cache; the packages apt downloads are kept in the
# cache's own archive folder, shared by every overlay, so only the first run downloads them.
#
# Needs root (debootstrap, mount, chroot) and the Debian mirror.
#   root_require          skips the test (exit 77) where root or the mirror is missing
#   root_open             makes a fresh overlay; sets ROOT (its file tree) and ROOT_WORK
#   in_root CMD...        runs CMD in ROOT (chroot, C.UTF-8, PATH of the root, HOME=/root)
#   root_apt ARGS...      apt-get ARGS in ROOT, its output in ROOT_APT_LOG (shown on failure)
#   root_pulse_devices    prints the sound devices every test's null-sink PulseAudio loads
#   root_close            unmounts and removes the overlay (also run at exit)

cache=${TAVELKO_PACKAGE_CACHE:-/var/cache/tavelko-tests}
mirror=${TAVELKO_DEBIAN_MIRROR:-http://deb.debian.org/debian}
base="$cache/bookworm-minbase"
ROOT=
ROOT_WORK=
ROOT_APT_LOG=

root_require() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: the package tests need root (debootstrap, mount, chroot)"
    exit 77
  fi
  if ! command -v debootstrap >/dev/null || ! command -v chroot >/dev/null; then
    echo "SKIP: debootstrap is missing (scripts/deps installs it)"
    exit 77
  fi
  root_cached || root_make
}

root_cached() {
  [ -f "$base/.tavelko-stamp" ] && [ -z "$(find "$base/.tavelko-stamp" -mtime +7)" ]
}

root_make() {
  echo "Making the cached Debian 12 root in $base (once a week)"
  rm -rf "$base" "$base.new"
  mkdir -p "$cache/archives/partial"
  debootstrap --variant=minbase --cache-dir="$cache/archives" bookworm "$base.new" "$mirror" \
    >"$cache/debootstrap.log" 2>&1 || {
    tail -n 20 "$cache/debootstrap.log"
    echo "debootstrap failed (the log is $cache/debootstrap.log)"
    return 1
  }
  cat >"$base.new/etc/apt/sources.list" <<SOURCES
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
SOURCES
  # Downloads stay in the shared archive folder; the root keeps none of its own.
  printf 'APT::Keep-Downloaded-Packages "true";\n' >"$base.new/etc/apt/apt.conf.d/10keep"
  rm -f "$base.new"/var/cache/apt/archives/*.deb
  ROOT="$base.new" root_mount_system
  chroot "$base.new" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin apt-get update -q \
    >>"$cache/debootstrap.log" 2>&1
  local status=$?
  ROOT="$base.new" root_unmount_system
  [ $status -eq 0 ] || { echo "apt-get update in the new root failed"; return 1; }
  date -u >"$base.new/.tavelko-stamp"
  mv "$base.new" "$base"
}

# The kernel file systems and the shared package archive, mounted into $ROOT.
root_mount_system() {
  mount -t proc proc "$ROOT/proc"
  mount --rbind /dev "$ROOT/dev"
  mount --make-rslave "$ROOT/dev"
  mount -t tmpfs tmpfs "$ROOT/run"
  mount -t tmpfs tmpfs "$ROOT/tmp"
  mkdir -p "$cache/archives/partial"
  mount --bind "$cache/archives" "$ROOT/var/cache/apt/archives"
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
}

root_unmount_system() {
  local m
  for m in var/cache/apt/archives tmp run dev proc; do
    umount -R "$ROOT/$m" 2>/dev/null || umount -lR "$ROOT/$m" 2>/dev/null || true
  done
}

root_open() {
  ROOT_WORK=$(mktemp -d /tmp/tavelko-root.XXXXXX)
  mkdir -p "$ROOT_WORK/upper" "$ROOT_WORK/work" "$ROOT_WORK/root"
  mount -t overlay overlay \
    -o "lowerdir=$base,upperdir=$ROOT_WORK/upper,workdir=$ROOT_WORK/work" "$ROOT_WORK/root"
  ROOT="$ROOT_WORK/root"
  ROOT_APT_LOG="$ROOT_WORK/apt.log"
  root_mount_system
  # A throw-away root need not wait for dpkg's fsyncs.
  echo force-unsafe-io >"$ROOT/etc/dpkg/dpkg.cfg.d/tavelko-test"
  trap root_close EXIT
}

# The package archive is shared by the roots of every package test: while another test's apt
# holds its lock, this one waits (up to 4 minutes). When the cached root's package lists name
# files the mirror has replaced since, they are fetched again, once.
root_apt() {
  local updated=
  for _ in $(seq 1 120); do
    in_root apt-get -q "$@" >"$ROOT_APT_LOG" 2>&1 && return 0
    if grep -q 'Could not get lock' "$ROOT_APT_LOG"; then sleep 2; continue; fi
    if [ -z "$updated" ] && grep -q 'Failed to fetch\|Unable to fetch' "$ROOT_APT_LOG"; then
      updated=1
      in_root apt-get update -q >/dev/null 2>&1 || true
      continue
    fi
    break
  done
  tail -n 30 "$ROOT_APT_LOG"
  return 1
}

# The devices of the private test environment (scripts/testenv): the default output
# "speakers", and the default input "mic" fed by the sink "micfeed" and kept running by a
# loopback, as a real microphone is.
root_pulse_devices() {
  cat <<'PA'
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed
load-module module-remap-source source_name=mic master=micfeed.monitor source_properties=device.description=Microphone
load-module module-null-sink sink_name=micsink sink_properties=device.description=MicSink
load-module module-loopback source=mic sink=micsink latency_msec=20
set-default-sink speakers
set-default-source mic
PA
}

root_close() {
  [ -n "$ROOT_WORK" ] || return 0
  # Whatever a test started in the root (a sound server, Xvfb) ends with it.
  local pid
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    if [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$ROOT" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  done
  root_unmount_system
  umount "$ROOT" 2>/dev/null || umount -l "$ROOT" 2>/dev/null || true
  rm -rf "$ROOT_WORK"
  ROOT_WORK=
}

in_root() {
  chroot "$ROOT" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
