#!/usr/bin/env bash
# install_test.sh BUILD_DIR SOURCE_DIR MAKE_MODEL
# `cmake --install` of the build into a fresh prefix, then installed_copy.sh
# on that copy: it links nothing of the build or source tree and runs there,
# loading its own CPU modules.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
prefix=$(mktemp -d /tmp/halvix-prefix-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
"$(dirname "$0")/installed_copy.sh" "$prefix" "$3" "$build" "$source"
