#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Idempotent; works as root or through sudo.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  # fuzzing: clang with libFuzzer and its sanitizer runtimes (16: clang 14 cannot compile
  # libstdc++'s std::expected)
  clang-16 libclang-rt-16-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev
  # Unicode case mapping of file names
  libicu-dev
  # updates: signatures (minisign format), packages (tar.gz), downloads
  libsodium-dev libarchive-dev libcurl4-openssl-dev
  # tests of updates: packages signed with the real minisign tool; an https server of the
  # tests' own (OpenSSL and its tool, for the redirect rule of downloads)
  minisign libssl-dev openssl
  # tests: page scripts and the real window under a virtual display
  nodejs xvfb xauth openbox xdotool x11-utils imagemagick dbus dbus-x11
  # the desktop files and the Debian package: validators, MIME and launcher indexes, gio and
  # gtk-launch, lintian
  desktop-file-utils appstream shared-mime-info libglib2.0-bin libgtk-3-bin lintian
  # sign-in: HTTP client, loopback receiver, Secret Service (and a real keyring for tests)
  libcurl4-openssl-dev libmicrohttpd-dev libsecret-1-dev gnome-keyring libsecret-tools libglib2.0-bin npm
  # Korean text in the window titles, dialogs and the demo site
  fonts-nanum
  # benchmarks: peak memory (WebKitGTK ships its MiniBrowser as the yardstick)
  time
  # the Windows edition: the cross compiler (posix threads), Wine to run its programs and
  # tests, NSIS for its installer, GoogleTest's sources to build for it
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 libwine nsis googletest
  # the stand-in WebView2 runtime of the Windows tests: its stub classes are generated from
  # the SDK's header
  python3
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
# Node.js and npm may come from elsewhere than Debian; only a missing command needs its package.
for tool in node:nodejs npm:npm; do
  if command -v "${tool%%:*}" >/dev/null 2>&1; then
    filtered=()
    for package in "${missing[@]+"${missing[@]}"}"; do [ "$package" = "${tool#*:}" ] || filtered+=("$package"); done
    missing=("${filtered[@]+"${filtered[@]}"}")
  fi
done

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

# The Windows edition's packages that Debian lacks (the WebView2 SDK, libsodium's Windows
# DLL) come from NuGet through the .NET SDK, at the versions and content hashes locked in
# tools/windows-deps/packages.lock.json.
root=$(cd "$(dirname "$0")/.." && pwd)
if ! command -v dotnet >/dev/null 2>&1; then
  echo "The Windows edition needs the .NET SDK (dotnet) to restore its NuGet packages." >&2
  exit 1
fi
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore "$root/tools/windows-deps" \
  --locked-mode --packages "$root/build/deps/nuget" --verbosity quiet
