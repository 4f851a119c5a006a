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
)
# Node may come from elsewhere (with its own npm): ask Debian only for what is missing.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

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

if [ ${#missing[@]} -eq 0 ]; then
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
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_npm_packages
echo "setup: done"
