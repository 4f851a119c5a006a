#!/usr/bin/env bash
# Installs, once, every Debian package the project needs beyond the base image.
# Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang lld libclang-rt-14-dev clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev nlohmann-json3-dev libcli11-dev libboost-dev
  iproute2 procps
  chromium
  # ARM builds, and qemu-user to run them against the ARM run-time libraries as
  # packages (which also tell dpkg-shlibdeps the ARM programs' dependencies).
  g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user
  libgtest-dev:arm64 libgmock-dev:arm64 libgtest-dev:armhf libgmock-dev:armhf
  libstdc++6:arm64 libstdc++6:armhf
  # The Debian packages: man pages from --help, the package tools, unit checks.
  help2man dpkg-dev systemd
  # The real-network benchmark and the lab's chaos runs: device clocks offset and
  # stepped (libfaketime), packet filters inside namespaces (nftables), and
  # captures decoded by the packet dissector's test (tshark).
  faketime libfaketime nftables tshark
)
# Node may come from elsewhere (with its own npm): ask Debian only for what is missing.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

# The ARM test libraries come from Debian's multiarch packages.
added_architecture=
for architecture in arm64 armhf; do
  if ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
    added_architecture=yes
  fi
done

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

# The npm packages of the page tests (playwright-core drives Debian's chromium;
# no browser is ever downloaded), from the lock file, once per change of it.
install_npm_packages() {
  local dir
  dir="$(dirname "$0")/../tests/web"
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-package-lock.json"; then
    return 0
  fi
  echo "setup: npm ci in tests/web"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null &&
     cp package-lock.json node_modules/.installed-package-lock.json)
}

if [ ${#missing[@]} -eq 0 ] && [ -z "$added_architecture" ]; then
  install_npm_packages
  exit 0
fi

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null; then SUDO=sudo; else
    echo "setup: these packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
if [ -n "$added_architecture" ]; then
  $SUDO dpkg --add-architecture arm64
  $SUDO dpkg --add-architecture armhf
fi
$SUDO apt-get update -qq
# --no-remove: a foreign-architecture library must never push out a native one.
$SUDO apt-get install -y -qq --no-install-recommends --no-remove "${missing[@]}" >/dev/null
install_npm_packages
echo "setup: done"
