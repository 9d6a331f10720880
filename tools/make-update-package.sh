#!/usr/bin/env bash
# Makes an update package from a build folder: a gzip tar archive of one version's folder
# (without extra/, which every installation keeps for itself), signed with minisign.
# Usage: tools/make-update-package.sh <build folder> <package.tar.gz> <minisign secret key>
# Writes <package.tar.gz> and <package.tar.gz>.minisig; the release description takes the
# signature file's text in base64 as "signature".
set -euo pipefail
build=$1
package=$(realpath -m "$2")
secret_key=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
rm -rf "$stage/lib/vantor-office/extra"
tar -C "$stage/lib/vantor-office" -czf "$package" .
minisign -S -s "$secret_key" -m "$package"
echo "signature (base64) for the release description:"
base64 -w0 "$package.minisig"
echo
