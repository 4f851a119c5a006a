#!/usr/bin/env bash
# The install test of the Debian packages that scripts/package.sh left in
# build/packages/: for each architecture there, its three packages are
# installed into a throw-away root with dpkg, then
#   - each installed program answers --version (an ARM one under qemu-user),
#   - the unit files pass `systemd-analyze verify`, and the services are
#     enabled to start at boot,
#   - the settings files are the packages' conffiles and man pages are there,
#   - the packet dissector is in the Lua plugin folder of the architecture's
#     Wireshark,
#   - a purge leaves nothing behind.
#
# The root is a bare folder tree, not a Debian system made by debootstrap: that
# would fetch and unpack a few hundred packages on every run to check what dpkg
# does with three. So dpkg runs the maintainer scripts outside the root with
# DPKG_ROOT set (--force-script-chrootless), as Debian's own systemd helpers
# support, and installs without the packages' dependencies (--force-depends).
# Needs root, as dpkg does.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(pacewire cuebell pacewire-cuebell-tools)
services=(pacewire cuebell)
declare -A runner_of=([amd64]="" [arm64]=qemu-aarch64 [armhf]=qemu-arm)

if [ "$(id -u)" -ne 0 ]; then
  echo "test-packages.sh: skipped: dpkg needs root to install into a throw-away root"
  exit 0
fi

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "FAILED: $what" >&2
    failed=$((failed + 1))
  fi
}

# The first line of `PROGRAM --version` is "PROGRAM VERSION".
answers_version() {
  local runner=$1 program=$2 line
  line=$($runner "$program" --version | head -n 1) || return 1
  echo "  $line"
  [[ $line == "$(basename "$program") "?* ]]
}

enabled_at_boot() {
  [ -L "$1/etc/systemd/system/multi-user.target.wants/$2.service" ]
}

is_conffile() {
  dpkg --root="$1" --status "$2" | sed -n '/^Conffiles:/,/^[^ ]/p' | grep -q "^ /etc/default/$2 "
}

# The dissector where the architecture's Wireshark loads Lua plugins by itself.
dissector_in_plugin_folder() {
  local multiarch
  multiarch=$(dpkg-architecture -a "$2" -qDEB_HOST_MULTIARCH 2>/dev/null)
  [ -f "$1/usr/lib/$multiarch/wireshark/plugins/pacewire-cuebell.lua" ]
}

# No file or link is left in the root but dpkg's own database. (Empty folders
# may be: those the systemd helpers made, which a real system has anyway.)
left_clean() {
  local left
  left=$(cd "$1" && find . -not -type d -not -path './var/lib/dpkg/*')
  [ -z "$left" ] || { echo "left behind:" $left >&2; return 1; }
}

# The unit's own settings and its program. The root has no systemd, so the
# targets a unit is ordered against are missing there (--recursive-errors=no),
# and `man` would look on this machine (the man pages are checked apart).
unit_verifies() {
  systemd-analyze verify --root="$1" --recursive-errors=no --man=no "/lib/systemd/system/$2.service"
}

# dpkg on the root; what it says is shown only when it fails (it warns of every
# dependency that --force-depends lets pass).
dpkg_in() {
  local root=$1 said
  shift
  said=$(dpkg --root="$root" --force-script-chrootless --force-depends "$@" 2>&1) ||
    { echo "$said" >&2; return 1; }
}

shopt -s nullglob
found=0
for architecture in amd64 arm64 armhf; do
  debs=()
  for package in "${packages[@]}"; do
    debs+=(build/packages/"${package}"_*_"${architecture}".deb)
  done
  [ ${#debs[@]} -gt 0 ] || continue
  found=1
  echo "=== $architecture: ${debs[*]##*/}"
  check "$architecture: all three packages built" [ ${#debs[@]} -eq ${#packages[@]} ]

  root=$(mktemp -d "${TMPDIR:-/tmp}/pw-package-root.XXXXXX")
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  touch "$root/var/lib/dpkg/status"
  [ "$architecture" = "$(dpkg --print-architecture)" ] ||
    dpkg --root="$root" --add-architecture "$architecture"

  check "$architecture: install" dpkg_in "$root" --install "${debs[@]}"
  for program in "$root"/usr/bin/*; do
    check "$architecture: $(basename "$program") --version" \
      answers_version "${runner_of[$architecture]}" "$program"
    check "$architecture: man page of $(basename "$program")" \
      gzip -t "$root/usr/share/man/man1/$(basename "$program").1.gz"
  done
  for service in "${services[@]}"; do
    check "$architecture: $service.service verifies" \
      unit_verifies "$root" "$service"
    check "$architecture: $service.service enabled at boot" enabled_at_boot "$root" "$service"
    check "$architecture: /etc/default/$service is a conffile" is_conffile "$root" "$service"
  done

  check "$architecture: dissector in Wireshark's Lua plugin folder" \
    dissector_in_plugin_folder "$root" "$architecture"

  check "$architecture: purge" dpkg_in "$root" --purge "${packages[@]}"
  check "$architecture: nothing left after the purge" left_clean "$root"
  rm -rf "$root"
  trap - EXIT
done

if [ $found -eq 0 ]; then
  echo "test-packages.sh: no packages in build/packages (scripts/package.sh makes them)" >&2
  exit 1
fi
echo "packages: $passed passed, $failed failed"
[ $failed -eq 0 ]
