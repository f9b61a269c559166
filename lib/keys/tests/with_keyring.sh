#!/bin/sh
# Runs a program against a real, unlocked gnome-keyring on a private session bus, with a fresh
# home folder, so that the test neither needs a desktop session nor touches the user's keyring.
# Works as root, with no terminal and with no standard input (CI).
#   with_keyring.sh <program> [arguments...]
set -eu

work=$(mktemp -d "${TMPDIR:-/tmp}/bramble-keyring.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"

export HOME="$work/home"
export XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
# Nothing of an outer session may leak in: no display (so D-Bus cannot autolaunch), no bus.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK || true

# Inside the private bus: start the daemon with a password on its standard input (an empty
# input would make it try to prompt), wait until it owns the Secret Service name, run the
# program, then stop the daemon.
dbus-run-session -- sh -c '
  set -eu
  printf "%s" "bramble-test-password" |
    gnome-keyring-daemon --unlock --components=secrets --daemonize >"$XDG_RUNTIME_DIR/keyring.env"
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
        grep -q "boolean true"; do
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ]; then
      echo "with_keyring.sh: gnome-keyring did not register the Secret Service" >&2
      exit 1
    fi
    sleep 0.1
  done
  status=0
  "$@" || status=$?
  pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
        sed -n "s/^ *uint32 //p")
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  exit "$status"
' sh "$@" </dev/null
