#!/usr/bin/env bash
# package_check.sh DEB MAKE_MODEL [FOREIGN_DIR...]
# Checks the Debian package: lintian reports no error, its launcher and
# AppStream metadata pass their validators, and unpacked with `dpkg -x` into
# a temporary folder its program runs from there (installed_copy.sh, inside
# tests/harness/session), reading nothing from a FOREIGN_DIR.
set -euo pipefail
deb=$(realpath "$1")
make_model=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

lintian --allow-root --fail-on error "$deb"
echo "lintian: no errors"

unpacked=$(mktemp -d /tmp/halvix-deb-XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
dpkg -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/com.halvix.desktop.desktop"
echo "desktop-file-validate: ok"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/com.halvix.desktop.metainfo.xml"
for size in 16 32 128 256; do
  icon="$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/com.halvix.desktop.png"
  file "$icon" | grep -q "PNG image data, $size x $size" || { echo "FAIL: $icon is not a $size-pixel PNG" >&2; exit 1; }
done
echo "icons: 16, 32, 128 and 256 pixels"

echo "CPU modules: $(ls "$unpacked"/usr/lib/halvix/libggml-cpu-*.so | wc -l)"
"$here/installed_copy.sh" "$unpacked/usr" "$make_model" "$@"
