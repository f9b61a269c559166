#!/usr/bin/env bash
# Builds the four Python sandbox artifacts (CPython for WASI, its standard library as a stored
# ZIP archive, and the openpyxl and et_xmlfile wheels) from Debian 13 sources with Debian 12's
# clang-19 toolchain. The result is cached outside the work tree, keyed by a hash of this
# script, so that a machine builds it once and every later call only prints the folder.
#
# Usage: build-python-wasi.sh [--print-dir]
#   prints the artifacts folder on its last line of standard output.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
key=$(cat "$here/build-python-wasi.sh" | sha256sum | cut -c1-16)

cache_root=${TIDEMARK_PYTHON_WASI_CACHE:-/var/cache/tidemark/python-wasi}
if ! mkdir -p "$cache_root" 2>/dev/null || [ ! -w "$cache_root" ]; then
  cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/tidemark/python-wasi
  mkdir -p "$cache_root"
fi
out="$cache_root/$key"
if [ "${1:-}" = "--print-dir" ]; then echo "$out"; exit 0; fi
if [ -f "$out/.complete" ]; then echo "$out"; exit 0; fi

PY_VERSION=3.13.5
PY_SHORT=313
OPENPYXL_VERSION=3.1.5
ET_XMLFILE_VERSION=2.0.0
WASI_LIBC_VERSION=0.0~git20241209
MIRROR=${TIDEMARK_DEBIAN_MIRROR:-http://deb.debian.org/debian}
jobs=$(nproc)

log() { echo "build-python-wasi: $*" >&2; }

# One build at a time per cache folder.
exec 9>"$cache_root/.build.lock"
flock 9
if [ -f "$out/.complete" ]; then echo "$out"; exit 0; fi

# Interrupted builds resume: the unpacked sources and the native build Python are kept.
work="$cache_root/$key.build"
mkdir -p "$work"

# --- private apt configuration for trixie: the system's apt state is never touched ---------
apt_dir="$cache_root/apt-trixie"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$apt_dir/prefs"
cat > "$apt_dir/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR trixie main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $MIRROR trixie main
SRC
apt_opts=(
  -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=$apt_dir/parts"
  -o "Dir::Etc::preferencesparts=$apt_dir/prefs"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::pkgcache=$apt_dir/cache/pkgcache.bin"
  -o "Dir::Cache::srcpkgcache=$apt_dir/cache/srcpkgcache.bin"
  -o "APT::Default-Release=trixie"
  -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=root"
)
refresh_lists() {
  log "updating the private trixie package lists"
  apt-get "${apt_opts[@]}" update -qq
  touch "$apt_dir/lists/.updated"
}
[ -f "$apt_dir/lists/.updated" ] || refresh_lists

dl="$apt_dir/downloads"
mkdir -p "$dl"
fetch_source() { # package, pattern of the orig tarball
  local attempt
  for attempt in 1 2; do
    ls "$dl"/$2 >/dev/null 2>&1 && break
    # Lists kept from an earlier build may name files the mirror no longer has.
    [ "$attempt" = 2 ] && refresh_lists
    log "downloading source of $1"
    # Only the orig tarball is used; a missing .dsc or Debian tarball on the mirror is no loss.
    (cd "$dl" && apt-get "${apt_opts[@]}" source --download-only -qq "$1") || true
  done
  ls "$dl"/$2 | head -1
}
py_orig=$(fetch_source python3.13 "python3.13_${PY_VERSION}.orig.tar.*")
openpyxl_orig=$(fetch_source openpyxl "openpyxl_${OPENPYXL_VERSION}*.orig.tar.*")
etxml_orig=$(fetch_source python-et-xmlfile "python-et-xmlfile_${ET_XMLFILE_VERSION}*.orig.tar.*")
download_wasi_libc() {
  (cd "$dl" && apt-get "${apt_opts[@]}" download -qq "wasi-libc=$(apt-cache "${apt_opts[@]}" policy wasi-libc | awk '/Candidate:/ {print $2}')")
}
if ! ls "$dl"/wasi-libc_${WASI_LIBC_VERSION}*_all.deb >/dev/null 2>&1; then
  log "downloading wasi-libc"
  download_wasi_libc || { refresh_lists; download_wasi_libc; }
fi
wasi_deb=$(ls "$dl"/wasi-libc_${WASI_LIBC_VERSION}*_all.deb | head -1)
log "sources: $(basename "$py_orig") $(basename "$openpyxl_orig") $(basename "$etxml_orig") $(basename "$wasi_deb")"

# --- a WASI-SDK look-alike made of wrapper scripts around Debian's clang-19 ------------------
sdk="$work/wasi-sdk"
rm -rf "$sdk" "$work/wasi-libc"
mkdir -p "$sdk/bin" "$sdk/share"
dpkg-deb -x "$wasi_deb" "$work/wasi-libc"
sysroot="$sdk/share/wasi-sysroot"
mkdir -p "$sysroot/include" "$sysroot/lib"
for d in "$work"/wasi-libc/usr/include/*; do ln -s "$d" "$sysroot/include/"; done
for d in "$work"/wasi-libc/usr/lib/wasm32-wasi*; do ln -s "$d" "$sysroot/lib/"; done
[ -e "$sysroot/include/wasm32-wasi" ] || { log "wasi-libc layout not understood"; ls -R "$work/wasi-libc" | head -40 >&2; exit 1; }
resdir=$(clang-19 -print-resource-dir)
for tool in clang clang++; do
  real=clang-19; [ "$tool" = clang++ ] && real=clang++-19
  printf '#!/bin/sh\nexec %s --target=wasm32-wasi --sysroot=%s -resource-dir=%s "$@"\n' "$real" "$sysroot" "$resdir" > "$sdk/bin/$tool"
done
# Debian's clang-19 skips the link step altogether when given --no-wasm-opt, so wasm-opt is
# kept out instead: the driver finds this stub first on PATH and the module stays as linked
# (running wasm-opt makes configure take many minutes).
printf '#!/bin/sh\nexit 0\n' > "$sdk/bin/wasm-opt"
cat > "$sdk/bin/clang-cpp" <<WRAP
#!/bin/sh
exec clang-cpp-19 --target=wasm32-wasi --sysroot=$sysroot "\$@"
WRAP
for pair in llvm-ar:llvm-ar-19 ar:llvm-ar-19 llvm-ranlib:llvm-ranlib-19 ranlib:llvm-ranlib-19 llvm-nm:llvm-nm-19 nm:llvm-nm-19 wasm-ld:wasm-ld-19 llvm-strip:llvm-strip-19 strip:llvm-strip-19; do
  printf '#!/bin/sh\nexec %s "$@"\n' "${pair#*:}" > "$sdk/bin/${pair%%:*}"
done
chmod +x "$sdk"/bin/*
echo "24.0" > "$sdk/VERSION"

# --- CPython: a native build Python of the same version, then the WASI host build ----------
log "unpacking $(basename "$py_orig")"
if [ ! -f "$work/src/.unpacked" ]; then
  rm -rf "$work/src"; mkdir -p "$work/src"
  tar -xf "$py_orig" -C "$work/src"
  touch "$work/src/.unpacked"
fi
pysrc=$(ls -d "$work"/src/Python-* | head -1)
export WASI_SDK_PATH="$sdk"
cd "$pysrc"
log "building the native build Python"
build_python="$pysrc/cross-build/build/python"
if [ ! -x "$build_python" ]; then
  rm -rf cross-build/build; mkdir -p cross-build/build
  (cd cross-build/build && ../../configure -q >/dev/null && make -s -j"$jobs" all >/dev/null 2>&1)
fi
log "configuring CPython for wasm32-wasi"
rm -rf cross-build/wasm32-wasi; mkdir -p cross-build/wasm32-wasi
cd cross-build/wasm32-wasi
# zlib and the other optional libraries are absent on purpose: the guest has none of them.
CONFIG_SITE="$pysrc/Tools/wasm/config.site-wasm32-wasi" \
  "$pysrc/Tools/wasm/wasi-env" "$pysrc/configure" -q \
  --host=wasm32-unknown-wasi --build="$("$pysrc/config.guess")" \
  --with-build-python="$build_python" --disable-test-modules >/dev/null 2>"$work/configure-wasi.log" \
  || { tail -30 "$work/configure-wasi.log" >&2; tail -40 config.log >&2; exit 1; }
log "building python.wasm"
make -s -j"$jobs" all >/dev/null 2>"$work/make-wasi.log" || { tail -30 "$work/make-wasi.log" >&2; exit 1; }
wasm="$PWD/python.wasm"
[ -f "$wasm" ] || { log "python.wasm was not produced"; exit 1; }

stage="$work/out"
mkdir -p "$stage"
cp "$wasm" "$stage/python-${PY_VERSION}-wasi.wasm"

# --- the standard library as one stored archive, compiled ahead (unchecked hash-based pycs,
# so the read-only guest never recompiles) ------------------------------------------------
sysconfig_dir=$(cat pybuilddir.txt)
"$build_python" - "$pysrc/Lib" "$PWD/$sysconfig_dir" "$stage/python${PY_SHORT}-stdlib.zip" <<'PY'
import os, sys, zipfile, py_compile, importlib.util, marshal
lib, extra, dest = sys.argv[1:4]
skip_top = {"test", "idlelib", "tkinter", "turtledemo", "ensurepip", "venv", "lib2to3",
            "pydoc_data", "__phello__", "site-packages", "config-3.13-x86_64-linux-gnu"}
fixed = (2000, 1, 1, 0, 0, 0)
def add(zf, arc, data):
    info = zipfile.ZipInfo(arc, fixed)
    info.compress_type = zipfile.ZIP_STORED
    info.external_attr = 0o644 << 16
    zf.writestr(info, data)
def add_py(zf, arc, path):
    src = open(path, "rb").read()
    add(zf, arc, src)
    try:
        code = compile(src, "/inputs/.runtime/lib/python313.zip/" + arc, "exec", dont_inherit=True, optimize=0)
    except SyntaxError:
        return
    source_hash = importlib.util.source_hash(src)
    flags = 0b01  # hash-based, unchecked
    pyc = importlib.util.MAGIC_NUMBER + flags.to_bytes(4, "little") + source_hash + marshal.dumps(code)
    add(zf, arc[:-3] + ".pyc", pyc)
entries = []
for root, dirs, files in os.walk(lib):
    rel = os.path.relpath(root, lib)
    top = rel.split(os.sep)[0]
    if top in skip_top or "__pycache__" in rel.split(os.sep) or (rel != "." and any(p in ("test", "tests", "idle_test") for p in rel.split(os.sep))):
        dirs[:] = []
        continue
    dirs.sort()
    for f in sorted(files):
        if f.endswith(".py"):
            entries.append((os.path.normpath(os.path.join(rel, f)), os.path.join(root, f)))
for f in sorted(os.listdir(extra)):
    if f.endswith(".py"):
        entries.append((f, os.path.join(extra, f)))
with zipfile.ZipFile(dest, "w", zipfile.ZIP_STORED) as zf:
    for arc, path in sorted(entries):
        add_py(zf, arc.replace(os.sep, "/"), path)
PY

# --- the two pure-Python wheels, packed from the orig tarballs ------------------------------
pack_wheel() { # orig tarball, package folder name, distribution, version, wheel tag, requires
  local tarball=$1 pkg=$2 dist=$3 version=$4 tag=$5 requires=$6
  local dir="$work/wheel-$dist"
  mkdir -p "$dir"
  tar -xf "$tarball" -C "$dir"
  local top; top=$(ls -d "$dir"/*/ | head -1)
  "$build_python" - "$top" "$pkg" "$dist" "$version" "$tag" "$requires" "$stage" <<'PY'
import base64, hashlib, os, sys, zipfile, importlib.util, marshal
top, pkg, dist, version, tag, requires, stage = sys.argv[1:8]
fixed = (2000, 1, 1, 0, 0, 0)
name = f"{dist}-{version}-{tag}.whl"
files = []
base = os.path.join(top, pkg)
for root, dirs, fs in os.walk(base):
    dirs[:] = sorted(d for d in dirs if d not in ("__pycache__", "tests"))
    for f in sorted(fs):
        if f.endswith(".py") or f.endswith(".typed"):
            files.append(os.path.relpath(os.path.join(root, f), top))
records = []
def put(zf, arc, data):
    info = zipfile.ZipInfo(arc, fixed)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    zf.writestr(info, data)
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    records.append(f"{arc},sha256={digest},{len(data)}")
info_dir = f"{dist}-{version}.dist-info"
with zipfile.ZipFile(os.path.join(stage, name), "w") as zf:
    for rel in sorted(files):
        arc = rel.replace(os.sep, "/")
        src = open(os.path.join(top, rel), "rb").read()
        put(zf, arc, src)
        if arc.endswith(".py"):
            # Unchecked hash-based caches: the guest's package folder is read-only.
            code = compile(src, "/inputs/.runtime/site-packages/" + arc, "exec", dont_inherit=True)
            pyc = importlib.util.MAGIC_NUMBER + (1).to_bytes(4, "little") + importlib.util.source_hash(src) + marshal.dumps(code)
            d, f = arc.rsplit("/", 1)
            put(zf, f"{d}/__pycache__/{f[:-3]}.{sys.implementation.cache_tag}.pyc", pyc)
    meta = f"Metadata-Version: 2.1\nName: {dist}\nVersion: {version}\n"
    for r in filter(None, requires.split(",")):
        meta += f"Requires-Dist: {r}\n"
    put(zf, f"{info_dir}/METADATA", meta.encode())
    put(zf, f"{info_dir}/WHEEL", f"Wheel-Version: 1.0\nGenerator: tidemark-build-python-wasi\nRoot-Is-Purelib: true\nTag: {tag}\n".encode())
    put(zf, f"{info_dir}/top_level.txt", f"{pkg}\n".encode())
    records.append(f"{info_dir}/RECORD,,")
    info = zipfile.ZipInfo(f"{info_dir}/RECORD", fixed)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o644 << 16
    zf.writestr(info, "\n".join(records) + "\n")
PY
}
pack_wheel "$openpyxl_orig" openpyxl openpyxl "$OPENPYXL_VERSION" py2.py3-none-any "et_xmlfile"
pack_wheel "$etxml_orig" et_xmlfile et_xmlfile "$ET_XMLFILE_VERSION" py3-none-any ""

(cd "$stage" && sha256sum python-* openpyxl-* et_xmlfile-* > SHA256SUMS)
touch "$stage/.complete"
rm -rf "$out"
mv "$stage" "$out"
cd /
rm -rf "$work"
log "artifacts ready in $out"
echo "$out"
