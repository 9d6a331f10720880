#!/usr/bin/env bash
# Installs what is needed, builds a release and starts the shell on the bundled demo
# site. Needs a graphical session (DISPLAY or WAYLAND_DISPLAY); without one the program
# prints why it could not start and exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake --preset release
cmake --build --preset release
exec build/release/src/platform/linux/vantor-office "$@"
