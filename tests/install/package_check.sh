#!/usr/bin/env bash
# package_check.sh DEB MAKE_MODEL [FOREIGN_DIR...]
# Checks the Debian package:
# - lintian reports no error or warning, nor the hardening, ldconfig and
#   manual-page tags among its informational ones;
# - its relations pull in an emoji font and a PulseAudio sound server;
# - no file holds the path of a FOREIGN_DIR (the source and build trees), and
#   every file has one date (SOURCE_DATE_EPOCH's);
# - its launcher and AppStream metadata pass their validators;
# - unpacked with `dpkg -x` into a temporary folder, its program answers
#   --help and --version without a display, and runs from there
#   (installed_copy.sh, inside tests/harness/session), reading nothing from a
#   FOREIGN_DIR.
set -euo pipefail
deb=$(realpath "$1")
make_model=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

report=$(lintian --allow-root --display-info --fail-on none "$deb") || fail "lintian did not run"
for tag in hardening-no-fortify-functions hardening-no-bindnow hardening-no-relro hardening-no-pie \
  maintscript-calls-ldconfig no-manual-page; do
  if grep -q -- " $tag\b" <<<"$report"; then
    echo "$report" >&2
    fail "lintian: $tag"
  fi
done
if grep -q '^[EW]: ' <<<"$report"; then
  echo "$report" >&2
  fail "lintian reports an error or a warning"
fi
echo "lintian: no errors or warnings, hardened, no ldconfig, a manual page"

# Relations: each item of Depends and Recommends, its alternatives separated.
relations=$( (dpkg-deb -f "$deb" Depends; dpkg-deb -f "$deb" Recommends) | tr ',' '\n' |
  sed -e 's/([^)]*)//g' -e 's/[[:space:]]//g')
grep -qx 'fonts-noto-color-emoji' <<<"$relations" || fail "the package pulls in no emoji font: $relations"
grep -qx 'pipewire-pulse|pulseaudio' <<<"$relations" ||
  fail "the package pulls in no sound server (pipewire-pulse | pulseaudio): $relations"
echo "relations: an emoji font, a sound server"

unpacked=$(mktemp -d /tmp/halvix-deb-XXXXXX)
trap 'rm -rf "$unpacked"' EXIT
dpkg -x "$deb" "$unpacked"

for dir in "$@"; do
  holders=$( (grep -rlF -- "$dir" "$unpacked" || true
    find "$unpacked" -name '*.gz' -exec zgrep -lF -- "$dir" {} + || true) | sed "s|^$unpacked||")
  [ -z "$holders" ] || fail "these files hold the path $dir: $holders"
done
dates=$(dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time | awk '{ print $4, $5 }' | sort -u)
[ "$(wc -l <<<"$dates")" = 1 ] || fail "the files have several dates: $(tr '\n' ' ' <<<"$dates")"
echo "paths: no file holds ${*:-a foreign path}; every file dated $dates"

program="$unpacked/usr/bin/halvix"
version=$(dpkg-deb -f "$deb" Version)
without_display=(env -u DISPLAY -u WAYLAND_DISPLAY timeout 30)
out=$("${without_display[@]}" "$program" --help) || fail "halvix --help exited $? without a display"
grep -q '^Usage: halvix' <<<"$out" || fail "halvix --help printed: $out"
out=$("${without_display[@]}" "$program" --version) || fail "halvix --version exited $? without a display"
[ "$out" = "halvix $version" ] || fail "halvix --version printed '$out', not 'halvix $version'"
code=0
err=$("${without_display[@]}" "$program" --no-such-option 2>&1 >/dev/null) || code=$?
[ "$code" = 2 ] && grep -q '^Usage: halvix' <<<"$err" ||
  fail "an unknown option exited $code, printing: $err"
echo "command line: --help and --version answer without a display, an unknown option exits 2"
desktop-file-validate "$unpacked/usr/share/applications/com.halvix.desktop.desktop"
echo "desktop-file-validate: ok"
appstreamcli validate --no-net "$unpacked/usr/share/metainfo/com.halvix.desktop.metainfo.xml"
for size in 16 32 128 256; do
  icon="$unpacked/usr/share/icons/hicolor/${size}x${size}/apps/com.halvix.desktop.png"
  file "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not a $size-pixel PNG"
done
echo "icons: 16, 32, 128 and 256 pixels"

echo "CPU modules: $(ls "$unpacked"/usr/lib/halvix/libggml-cpu-*.so | wc -l)"
"$here/installed_copy.sh" "$unpacked/usr" "$make_model" "$@"
