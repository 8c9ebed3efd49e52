#!/usr/bin/env bash
# Prepares a fresh Debian 12 machine for building and testing xzboot.
# Idempotent: a second run installs and downloads nothing new.
#
# The two dependencies are built from Debian's source packages, never
# committed: libfdt (device-tree-compiler) and XZ Embedded (its verbatim
# upstream copy inside the thunderbird source package). Their files land in a
# cache outside the work tree and are checked against scripts/deps.sha256;
# the cache keeps only the files listed there. A missing or changed file is
# fetched again from its package, which is removed again once its files are
# extracted and checked.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
hashes=$here/deps.sha256
cache=${XZBOOT_CACHE:-/var/cache/xzboot}
# Set-up removes whatever in the cache it does not keep: the mark says that
# a directory is one set-up made, and nobody else's files lie in it.
mark=$cache/.xzboot-cache
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
# This set-up as the user runs it again, for the remedies below.
again="${sudo:+sudo }${XZBOOT_CACHE:+XZBOOT_CACHE=$(printf %q "$cache") }bash $(printf %q "$0")"
offline_remedy="connect this machine to the network and run '$again' again"

fail() {
  echo "setup: $*" >&2
  exit 1
}

case $cache in
  /*) ;;
  *) fail "XZBOOT_CACHE must be an absolute path, not '$cache': the build reads it from another directory" ;;
esac

# The first of apt's errors (else warnings) in FILE, for a one-line message.
first_error() {
  { grep -m 1 '^E:' "$1" || grep -m 1 '^W:' "$1" || head -n 1 "$1"; } | sed 's/^[EW]: //; s/  */ /g'
}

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
  { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
      $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } ||
    fail "could not install ${missing[*]}: $offline_remedy"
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

# A private APT configuration with deb-src entries for bookworm and trixie,
# its source index read afresh: the system's own sources and lists stay as
# they are. Set up once per run, when something must be fetched.
apt_private() {
  [ -z "${uri:-}" ] || return 0
  uri=$(archive_uri | head -n 1)
  [ -n "$uri" ] || fail "no bookworm archive in the APT sources: add Debian 12's archive to /etc/apt/sources.list and run '$again'"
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
  apt-get "${apt_opts[@]}" --error-on=any update -qq >"$cache/apt/update.log" 2>&1 ||
    fail "cannot read the source index of $uri ($(first_error "$cache/apt/update.log")): $offline_remedy"
}

# Downloads the upstream tarball of a source package of the given suite into
# $cache/src/NAME through APT's own transport, checked against the SHA256 that
# the signed source index gives. Only the orig tarball is used: the Debian
# packaging files are not needed and were seen missing from the mirror.
fetch_source() {
  local name=$1 suite=$2 line url file size hash
  apt_private
  mkdir -p "$cache/src/$name"
  line=$(apt-get "${apt_opts[@]}" --print-uris source --only-source "$name/$suite" 2>"$cache/apt/source.log" \
         | grep -F '.orig.tar.' | grep -v -F -- '.orig-' | head -n 1) || true
  [ -n "$line" ] || fail "no source package $name in $suite at $uri ($(first_error "$cache/apt/source.log")): check the archive in the APT sources and run '$again'"
  read -r url file size hash <<<"$line"
  url=${url//\'/}
  if [ "$size" -ge 1000000 ]; then size="$((size / 1000000)) MB"; else size="$((size / 1000)) kB"; fi
  echo "setup: downloading $file ($size)"
  /usr/lib/apt/apt-helper download-file "$url" "$cache/src/$name/$file.part" "$hash" \
      >"$cache/apt/download.log" 2>&1 ||
    fail "downloading $file failed ($(first_error "$cache/apt/download.log")): $offline_remedy"
  mv "$cache/src/$name/$file.part" "$cache/src/$name/$file"
}

# The files of DIR in the cache that scripts/deps.sha256 lists, one a line.
listed() {
  local want name
  while read -r want name; do
    [ "${name%%/*}" != "$1" ] || echo "${name#*/}"
  done <"$hashes"
}

# The files of DIR that are missing or differ from scripts/deps.sha256, as
# "NAME missing" or "NAME changed", one a line.
unsound() {
  local want name have
  while read -r want name; do
    [ "${name%%/*}" = "$1" ] || continue
    if [ ! -f "$cache/$name" ]; then
      echo "${name#*/} missing"
    else
      have=$(sha256sum <"$cache/$name")
      [ "${have%% *}" = "$want" ] || echo "${name#*/} changed"
    fi
  done <"$hashes"
}

# The cached orig tarball of PACKAGE, left by a run that stopped after it.
cached_tarball() {
  local f
  for f in "$cache/src/$1/"*.orig.tar.*; do
    case $f in *.part) continue ;; esac
    [ -f "$f" ] && echo "$f" && return
  done
  return 0
}

# Extracts the listed files of DIR from TARBALL, where they lie in INNER;
# fails, leaving DIR as it was, when the tarball lacks one of them.
extract() {
  local dir=$1 tarball=$2 inner=$3 name patterns=() slashes
  while read -r name; do patterns+=("*/$inner/$name"); done < <(listed "$dir")
  slashes=${inner//[!\/]/}
  rm -rf "$cache/$dir.tmp"
  mkdir -p "$cache/$dir.tmp"
  if ! tar -xf "$tarball" -C "$cache/$dir.tmp" --wildcards --strip-components=$((${#slashes} + 2)) \
       "${patterns[@]}" 2>/dev/null; then
    rm -rf "$cache/$dir.tmp"
    return 1
  fi
  rm -rf "${cache:?}/$dir"
  mv "$cache/$dir.tmp" "$cache/$dir"
}

# LINES joined into one, for a message.
listing() {
  paste -s -d, - <<<"$1" | sed 's/,/, /g'
}

fetched=""

# Makes the files of DIR sound: from a tarball a stopped run left, else from
# PACKAGE of SUITE, fetched again.
dependency() {
  local dir=$1 package=$2 suite=$3 inner=$4 bad tarball
  bad=$(unsound "$dir")
  [ -n "$bad" ] || return 0
  if [ "$(echo "$bad" | grep -c ' missing$')" -eq "$(listed "$dir" | wc -l)" ]; then
    echo "setup: $dir is not in $cache yet: getting it from Debian's $package source package"
  else
    echo "setup: $dir in $cache is incomplete or changed ($(listing "$bad")): getting it again from Debian's $package source package"
  fi
  fetched=yes
  tarball=$(cached_tarball "$package")
  if [ -n "$tarball" ]; then
    extract "$dir" "$tarball" "$inner" && [ -z "$(unsound "$dir")" ] && return 0
    rm -f "$tarball"
  fi
  fetch_source "$package" "$suite"
  tarball=$(cached_tarball "$package")
  if extract "$dir" "$tarball" "$inner"; then bad=$(unsound "$dir"); else bad="some files not in it"; fi
  [ -z "$bad" ] || fail "$dir from $(basename "$tarball") does not match scripts/deps.sha256 ($(listing "$bad")): Debian's package has changed; check its files and update scripts/deps.sha256 to them"
}

# Removes what the build does not need: the packages, APT's lists and every
# file of the two directories that scripts/deps.sha256 does not list.
prune() {
  local dir f keep
  rm -rf "$cache/src" "$cache/apt" "$cache/libfdt.tmp" "$cache/xz-embedded.tmp"
  shopt -s dotglob nullglob
  for dir in libfdt xz-embedded; do
    keep=$(listed "$dir")
    for f in "$cache/$dir"/*; do
      grep -qxF "$(basename "$f")" <<<"$keep" || rm -rf "$f"
    done
  done
  shopt -u dotglob nullglob
}

# Makes sure that the cache is set-up's own before anything in it is
# removed: a new or empty directory is marked, and so is one that an
# earlier set-up filled before caches were marked (nothing in it but what
# set-up writes, the two dependency directories among it). Anything else
# is someone's directory, named by mistake: it is left as it is.
claim_cache() {
  local f any=""
  [ -f "$mark" ] && return 0
  [ ! -e "$cache" ] || [ -d "$cache" ] || fail "$cache is not a directory: name a new or empty directory in XZBOOT_CACHE"
  mkdir -p "$cache"
  shopt -s dotglob nullglob
  for f in "$cache"/*; do
    case ${f##*/} in
      libfdt | xz-embedded | src | apt | libfdt.tmp | xz-embedded.tmp) any=yes ;;
      *) fail "$cache holds files that set-up did not write (such as ${f##*/}), and set-up removes what it does not keep: name a new or empty directory in XZBOOT_CACHE" ;;
    esac
  done
  shopt -u dotglob nullglob
  [ -z "$any" ] || [ -d "$cache/libfdt" ] || [ -d "$cache/xz-embedded" ] ||
    fail "$cache is not empty and holds no earlier set-up's dependencies, and set-up removes what it does not keep: name a new or empty directory in XZBOOT_CACHE"
  : >"$mark"
}

install_packages
claim_cache
dependency libfdt device-tree-compiler trixie libfdt
# XZ Embedded's own configuration header is not listed on purpose, so that
# the project's decompress/xz_config.h is used.
dependency xz-embedded thunderbird bookworm modules/xz-embedded/src
prune
if [ -n "$fetched" ]; then
  echo "setup: dependencies ready in $cache"
else
  echo "setup: dependencies present in $cache"
fi
