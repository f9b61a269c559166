#!/bin/sh
# Runs a window test against a real keyring (lib/keys/tests/with_keyring.sh) on an Xvfb display.
# The program's session bus may start the document portal, which mounts a FUSE folder in the
# runtime folder; it is unmounted before the keyring wrapper removes its folders.
#   with_keyring_display.sh <program> [arguments...]
set -eu
here=$(dirname "$0")
exec "$here/../../../lib/keys/tests/with_keyring.sh" sh -c '
  status=0
  xvfb-run -a -s "-screen 0 1600x1000x24" "$@" || status=$?
  if [ -d "$XDG_RUNTIME_DIR/doc" ]; then fusermount -u -z "$XDG_RUNTIME_DIR/doc" 2>/dev/null || true; fi
  exit "$status"
' sh "$@"
