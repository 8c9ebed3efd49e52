#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine for building and testing xzboot.
# Idempotent: a second run installs and downloads nothing new.
#
# The two dependencies are built from Debian's source packages, never
# committed: libfdt (device-tree-compiler) and XZ Embedded (its verbatim
# upstream copy inside the thunderbird source package). Their sources land in
# a cache outside the work tree and are checked against scripts/deps.sha256.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${XZBOOT_CACHE:-/var/cache/xzboot}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

packages=(
  gcc-arm-none-eabi binutils-arm-none-eabi libstdc++-arm-none-eabi-newlib
  qemu-system-arm qemu-efi-arm device-tree-compiler libfdt-dev mtools
  dosfstools xz-utils swtpm swtpm-tools qemu-utils dpkg-dev
  cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev liblzma-dev python3 qemu-user
)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The machine's own archive URI for the main suite, read from its deb822 or
# one-line sources, so that no mirror's address is written into the project.
archive_uri() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '/^URIs:/{u=$2} /^Suites:/{ if ($0 ~ /(^| )bookworm( |$)/ && u != "") { print u; exit } }' "$f"
  done | head -n 1
  if [ -f /etc/apt/sources.list ]; then
    awk '$1=="deb" && $3=="bookworm" {print $2; exit}' /etc/apt/sources.list
  fi
}

# A private APT configuration with deb-src entries for bookworm and trixie:
# the system's own sources and lists stay as they are.
apt_private() {
  local uri
  uri=$(archive_uri | head -n 1)
  [ -n "$uri" ] || { echo "setup: no bookworm archive in the APT sources" >&2; exit 1; }
  mkdir -p "$cache/apt/parts" "$cache/apt/lists/partial" "$cache/apt/archives/partial"
  cat >"$cache/apt/parts/xzboot-src.sources" <<SRC
Types: deb-src
URIs: $uri
Suites: bookworm trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$cache/apt/parts"
            -o "Dir::State::Lists=$cache/apt/lists" -o "Dir::Cache::Archives=$cache/apt/archives"
            -o "APT::Get::List-Cleanup=false")
  if ! ls "$cache/apt/lists/"*Sources* >/dev/null 2>&1; then
    apt-get "${apt_opts[@]}" update -qq
  fi
}

# Downloads the upstream tarball of a source package of the given suite into
# $cache/src/NAME through APT's own transport, checked against the SHA256 that
# the signed source index gives. Only the orig tarball is used: the Debian
# packaging files are not needed and were seen missing from the mirror.
fetch_source() {
  local name=$1 suite=$2 line uri file hash
  mkdir -p "$cache/src/$name"
  ls "$cache/src/$name/"*.orig.tar.* >/dev/null 2>&1 && return
  line=$(apt-get "${apt_opts[@]}" --print-uris source --only-source "$name/$suite" \
         | grep -F '.orig.tar.' | grep -v -F -- '.orig-' | head -n 1)
  [ -n "$line" ] || { echo "setup: no source package $name in $suite" >&2; exit 1; }
  read -r uri file _ hash <<<"$line"
  uri=${uri//\'/}
  echo "setup: downloading $file"
  /usr/lib/apt/apt-helper download-file "$uri" "$cache/src/$name/$file.part" "${hash/SHA256:/SHA256:}"
  mv "$cache/src/$name/$file.part" "$cache/src/$name/$file"
}

extract_libfdt() {
  local dst=$cache/libfdt
  [ -f "$dst/libfdt.h" ] && return
  local tarball
  tarball=$(ls "$cache/src/device-tree-compiler/"*.orig.tar.* | head -n 1)
  mkdir -p "$dst.tmp"
  tar -xf "$tarball" -C "$dst.tmp" --wildcards --strip-components=2 '*/libfdt/*'
  rm -rf "$dst" && mv "$dst.tmp" "$dst"
}

# Only these files of XZ Embedded are built; its own configuration header is
# left out on purpose, so that the project's decompress/xz_config.h is used.
xz_files=(xz.h xz_private.h xz_stream.h xz_lzma2.h xz_crc32.c xz_dec_stream.c xz_dec_lzma2.c xz_dec_bcj.c)

extract_xz_embedded() {
  local dst=$cache/xz-embedded
  [ -f "$dst/xz.h" ] && return
  local tarball
  tarball=$(ls "$cache/src/thunderbird/"*.orig.tar.* | grep -v -- '-l10n\|orig-' | head -n 1)
  mkdir -p "$dst.tmp"
  local f patterns=()
  for f in "${xz_files[@]}"; do patterns+=("*/modules/xz-embedded/src/$f"); done
  tar -xf "$tarball" -C "$dst.tmp" --wildcards --strip-components=4 "${patterns[@]}"
  rm -rf "$dst" && mv "$dst.tmp" "$dst"
}

verify() {
  (cd "$cache" && sha256sum --quiet -c "$here/deps.sha256")
}

install_packages
if [ -f "$here/deps.sha256" ] && verify 2>/dev/null; then
  echo "setup: dependencies present in $cache"
  exit 0
fi
apt_private
fetch_source device-tree-compiler trixie
extract_libfdt
fetch_source thunderbird bookworm
extract_xz_embedded
if [ -f "$here/deps.sha256" ]; then
  verify || { echo "setup: dependency sources in $cache do not match scripts/deps.sha256" >&2; exit 1; }
fi
echo "setup: dependencies ready in $cache"
