#!/usr/bin/env bash
# The sandbox's outside parts: V8 from Debian's libnode108/libnode-dev, unpacked into
# third_party/cache/libnode (this machine's Node.js may come from elsewhere, so the packages are
# downloaded rather than installed), and the Python artifacts, built once into a cache outside
# the work tree and linked as third_party/cache/python-wasi.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

libnode="$root/third_party/cache/libnode"
if [ ! -f "$libnode/root/usr/include/node/v8.h" ] || [ ! -f "$libnode/root/usr/lib/x86_64-linux-gnu/libnode.so.108" ]; then
  mkdir -p "$libnode/debs"
  # Stale package lists name files the mirror no longer has: refresh them once and retry.
  (cd "$libnode/debs" && { apt-get download -qq libnode108 libnode-dev ||
    { apt-get update -qq && apt-get download -qq libnode108 libnode-dev; }; })
  rm -rf "$libnode/root"
  for deb in "$libnode"/debs/libnode108_*.deb "$libnode"/debs/libnode-dev_*.deb; do
    dpkg-deb -x "$deb" "$libnode/root"
  done
fi

artifacts=$(bash "$root/lib/wasm-exec/artifacts/build-python-wasi.sh" | tail -1)
ln -sfn "$artifacts" "$root/third_party/cache/python-wasi"
