#!/usr/bin/env bash
# Builds the Debian packages into build/packages/:
#
#   scripts/package.sh [amd64|arm64|armhf|all]    (default: amd64)
#
# pacewire (pacewire-host and its service), cuebell (cuebell-host and its
# service) and pacewire-cuebell-tools (pacewire-monitor, cuebell-event,
# lansim), versioned by the CMake project's version. The programs come from the
# preset of each architecture (release, arm64, armhf), of which only they are
# built here; packaging/ says what each package installs. Made with dpkg-deb
# from a staged tree, not dpkg-buildpackage: the programs are already built by
# the presets the tests use (the cross ones included), so a second build under
# debian/rules would only cost time.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

declare -A preset_of=([amd64]=release [arm64]=arm64 [armhf]=armhf)
# How to run a program of the architecture on this machine.
declare -A runner_of=([amd64]="" [arm64]=qemu-aarch64 [armhf]=qemu-arm)
packages=(pacewire cuebell pacewire-cuebell-tools)
programs=(pacewire-host cuebell-host pacewire-monitor cuebell-event lansim)

architectures=("${1:-amd64}")
if [ "${architectures[0]}" = all ]; then
  architectures=(amd64 arm64 armhf)
fi
for architecture in "${architectures[@]}"; do
  if [ -z "${preset_of[$architecture]+set}" ]; then
    echo "package.sh: no architecture '$architecture' (amd64, arm64, armhf or all)" >&2
    exit 2
  fi
done

out=build/packages
mkdir -p "$out"

# The man page of PROGRAM (run through RUNNER, if any) into DIR, from its
# --help and --version.
write_man_page() {
  local runner=$1 program=$2 dir=$3 name
  name=$(awk -v program="$(basename "$program")" '$1 == program { $1 = ""; sub(/^ +/, ""); print }' \
    packaging/man-names)
  local command=$program
  if [ -n "$runner" ]; then
    # help2man runs one file: a wrapper of the program's own name.
    command=$dir/wrapper/$(basename "$program")
    mkdir -p "$dir/wrapper"
    printf '#!/bin/sh\nexec %s %s "$@"\n' "$runner" "$(realpath "$program")" >"$command"
    chmod +x "$command"
  fi
  help2man --no-info --section 1 --name "$name" --output "$dir/$(basename "$program").1" "$command"
  gzip -9n "$dir/$(basename "$program").1"
  rm -rf "$dir/wrapper"
}

# One package of one architecture, staged in WORK/debian/PACKAGE.
build_package() {
  local architecture=$1 build=$2 work=$3 package=$4 version=$5
  local stage=$work/debian/$package
  rm -rf "$stage"
  DESTDIR=$stage cmake --install "$build" --component "$package" --prefix /usr --strip >/dev/null

  local man=$stage/usr/share/man/man1
  mkdir -p "$man"
  local program
  for program in "$stage"/usr/bin/*; do
    write_man_page "${runner_of[$architecture]}" "$program" "$man"
  done

  mkdir -p "$stage/DEBIAN"
  local depends binaries=()
  for program in "$(realpath "$stage")"/usr/bin/*; do binaries+=(-e "$program"); done
  # (Its warning about the package's directory concerns the libraries found, not ours.)
  depends=$(cd "$work" && dpkg-shlibdeps -O "${binaries[@]}" 2> >(grep -v "package's directory" >&2) |
    sed -n 's/^shlibs:Depends=//p')
  if [ -f "$stage/lib/systemd/system/$package.service" ]; then
    depends="$depends, init-system-helpers (>= 1.54~)"
    for script in postinst prerm postrm; do
      sed "s/@UNIT@/$package.service/g" "packaging/service/$script.in" >"$stage/DEBIAN/$script"
      chmod 755 "$stage/DEBIAN/$script"
    done
  fi
  if [ -d "$stage/etc" ]; then
    (cd "$stage" && find etc -type f -printf '/%p\n' | sort) >"$stage/DEBIAN/conffiles"
  fi
  {
    grep -v '^Description:\|^ ' "packaging/control/$package"
    echo "Version: $version"
    echo "Architecture: $architecture"
    echo "Maintainer: Pacewire and Cuebell developers <devel@pacewire.invalid>"
    echo "Depends: $depends"
    echo "Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)"
    sed -n '/^Description:/,$p' "packaging/control/$package"
  } >"$stage/DEBIAN/control"
  dpkg-deb --root-owner-group -Zxz --build "$stage" \
    "$out/${package}_${version}_${architecture}.deb" >/dev/null
  echo "package.sh: $out/${package}_${version}_${architecture}.deb"
}

for architecture in "${architectures[@]}"; do
  preset=${preset_of[$architecture]}
  build=build/$preset
  cmake --preset "$preset" >/dev/null
  nice -n 5 cmake --build --preset "$preset" -j 2 --target "${programs[@]}"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  work=$out/$architecture
  rm -f "$out"/*_"$architecture".deb  # those of another version, say
  mkdir -p "$work/debian"
  # dpkg-shlibdeps reads the package names from here.
  printf 'Source: pacewire-cuebell\n\n' >"$work/debian/control"
  for package in "${packages[@]}"; do
    printf 'Package: %s\nArchitecture: any\n\n' "$package" >>"$work/debian/control"
  done
  for package in "${packages[@]}"; do
    build_package "$architecture" "$build" "$work" "$package" "$version"
  done
done
