#!/usr/bin/env bash
# Makes a per-user installation that updates itself, from a build folder:
#   ~/.local/lib/vantor-office/<version>/   the program, its web extension, site/ and extra/
#   ~/.local/lib/vantor-office/current  ->  <version>
#   ~/.local/bin/vantor-office          ->  ../lib/vantor-office/current/vantor-office
# Usage: tools/install-user.sh [build folder] [update.json to put into extra/]
# (VANTOR_USER_PREFIX moves the whole installation from ~/.local elsewhere.)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
update_json=${2:-}
prefix=${VANTOR_USER_PREFIX:-$HOME/.local}
version=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' src/core/app_identity.hpp)

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
lib="$prefix/lib/vantor-office"
mkdir -p "$lib" "$prefix/bin"
# A reinstall of the same version keeps the installation's own settings.
if [ -d "$lib/$version/extra" ]; then
  rm -rf "$stage/lib/vantor-office/extra"
  cp -a "$lib/$version/extra" "$stage/lib/vantor-office/extra"
fi
if [ -n "$update_json" ]; then
  cp "$update_json" "$stage/lib/vantor-office/extra/update.json"
fi
rm -rf "$lib/.install-user"
cp -a "$stage/lib/vantor-office" "$lib/.install-user"
rm -rf "$lib/$version"
mv "$lib/.install-user" "$lib/$version"
ln -sfn "$version" "$lib/.current-user"
mv -T "$lib/.current-user" "$lib/current"
ln -sfn "$lib/current/vantor-office" "$prefix/bin/vantor-office"
echo "Installed $version in $lib (current -> $version); run $prefix/bin/vantor-office"
