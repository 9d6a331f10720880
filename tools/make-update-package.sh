#!/usr/bin/env bash
# Makes an update package from a build folder: a gzip tar archive of one version's folder
# (without extra/, which every installation keeps for itself), signed with minisign.
# Usage: tools/make-update-package.sh <build folder> <package.tar.gz> <minisign secret key>
# Writes <package.tar.gz> and <package.tar.gz>.minisig; the release description takes the
# signature file's text in base64 as "signature" and this version as "version".
#
# The signature's trusted comment names the package's version as the field
# "version:<version>" (tab-separated from minisign's own "timestamp:" and "file:"): the
# release description is not signed, so the program installs a package only when the
# version its key signed equals the version offered and is newer than the running one.
set -euo pipefail
build=$1
package=$(realpath -m "$2")
secret_key=$3
source_folder=$(dirname "$0")/..
version=$(sed -n 's/.*kAppVersion = "\([^"]*\)".*/\1/p' "$source_folder/src/core/app_identity.hpp")
[ -n "$version" ] || { echo "cannot find the program's version" >&2; exit 1; }
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
rm -rf "$stage/lib/vantor-office/extra"
tar -C "$stage/lib/vantor-office" -czf "$package" .
minisign -S -s "$secret_key" -m "$package" \
  -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$(date +%s)" "$(basename "$package")" "$version")"
echo "version for the release description: $version"
echo "signature (base64) for the release description:"
base64 -w0 "$package.minisig"
echo
