#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent; works as root or through sudo.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  # tests: page scripts and the real window under a virtual display
  nodejs npm xvfb xauth openbox xdotool x11-utils imagemagick dbus dbus-x11
  # Korean text in the window titles, dialogs and the demo site
  fonts-nanum
  # benchmarks: peak memory (WebKitGTK ships its MiniBrowser as the yardstick)
  time
)

if [ "$(id -u)" -eq 0 ]; then
  sudo_cmd=()
else
  sudo_cmd=(sudo)
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
# Node.js may come from elsewhere than Debian (with npm inside); only a missing `node` or
# `npm` needs the package.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for package in "${missing[@]}"; do
    [ "$package" = nodejs ] || [ "$package" = npm ] || filtered+=("$package")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
    "${missing[@]}"
else
  echo "All packages are installed."
fi

# The page script tests' own JavaScript packages, exactly as locked.
npm ci --prefix "$(dirname "$0")/../tests/scripts" --no-audit --no-fund --loglevel=error
