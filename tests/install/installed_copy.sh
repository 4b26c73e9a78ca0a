#!/usr/bin/env bash
# installed_copy.sh ROOT MAKE_MODEL [FOREIGN_DIR...]
# Checks a copy of the program installed or unpacked under ROOT (ROOT/bin/halvix
# with its speech libraries in ROOT/lib/halvix), run inside tests/harness/session:
# - every library the program and its speech libraries and modules link is
#   found, and none from a FOREIGN_DIR (the build and source trees) or by an
#   absolute run path;
# - started from ROOT with a test model (made by MAKE_MODEL) in its data
#   folder, its window opens with the class its launcher names
#   (StartupWMClass), /health answers, a recording starts, and the speech
#   engine's CPU module it runs is one of ROOT/lib/halvix; no file of a
#   FOREIGN_DIR is mapped into it.
set -euo pipefail

root=$(cd "$1" && pwd)
make_model=$2
shift 2
foreign=("$@")
program="$root/bin/halvix"
libdir="$root/lib/halvix"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
in_foreign() {
  local path=$1 dir
  for dir in "${foreign[@]}"; do
    case "$path" in "$dir"/*) return 0 ;; esac
  done
  return 1
}

[ -x "$program" ] || fail "$program is missing"
modules=("$libdir"/libggml-cpu-*.so)
[ -e "${modules[0]}" ] || fail "no CPU module in $libdir"

# Linking: run paths relative to $ORIGIN only, every library found, none foreign.
for file in "$program" "$libdir"/*.so*; do
  [ -L "$file" ] && continue
  runpath=$(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
  case "$runpath" in
    "" | '$ORIGIN'*) ;;
    *) fail "$file has the run path $runpath" ;;
  esac
  resolved=$(ldd "$file")
  if grep -q 'not found' <<<"$resolved"; then
    fail "$file: a library is not found: $(grep 'not found' <<<"$resolved" | tr -s ' \t' ' ')"
  fi
  while read -r lib; do
    in_foreign "$lib" && fail "$file loads $lib"
  done < <(awk '$2 == "=>" && $3 ~ /^\// { print $3 }' <<<"$resolved")
done
echo "linking: every library of bin/halvix and lib/halvix found, none from ${foreign[*]:-elsewhere}"

# A port nothing listens on, for the bridge.
port=""
for candidate in $(shuf -i 20000-40000 -n 50); do
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
    port=$candidate
    break
  fi
done
[ -n "$port" ] || fail "no free port"

home=$(mktemp -d /tmp/halvix-installed-XXXXXX)
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  # The web view's helper processes outlive the program by a moment and may
  # still write their data there.
  for _ in $(seq 1 50); do rm -rf "$home" 2>/dev/null && return 0; sleep 0.1; done
  rm -rf "$home"
}
trap cleanup EXIT
mkdir -p "$home/data/halvix/models" "$home/config" "$home/work"
"$make_model" tiny "$home/data/halvix/models/ggml-base.en.bin"

# Started from a folder of its own, as a launcher would.
(cd "$home/work" && exec env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  BRIDGE_PORT="$port" "$program" >"$home/program.log" 2>&1) &
pid=$!

window=""
for _ in $(seq 1 600); do
  kill -0 "$pid" 2>/dev/null || { cat "$home/program.log" >&2; fail "the program ended at start"; }
  window=$(xdotool search --onlyvisible --pid "$pid" --name Halvix 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  sleep 0.1
done
[ -n "$window" ] || fail "no window within 60 s"
echo "window: $(xprop -id "$window" WM_NAME WM_CLASS | tr '\n' ' ')"
# The desktop groups the window with its launcher by the window's class.
launcher="$root/share/applications/com.halvix.desktop.desktop"
[ -f "$launcher" ] || fail "$launcher is missing"
wm_class=$(xprop -id "$window" WM_CLASS | sed -n 's/.*", "\(.*\)"$/\1/p')
startup_class=$(sed -n 's/^StartupWMClass=//p' "$launcher")
[ "$startup_class" = "$wm_class" ] || fail "StartupWMClass $startup_class is not the window's class $wm_class"

bridge="http://127.0.0.1:$port"
health=""
for _ in $(seq 1 100); do
  health=$(curl -s --max-time 2 "$bridge/health" || true)
  [ "$health" = ok ] && break
  sleep 0.1
done
[ "$health" = ok ] || fail "/health answered '$health'"
echo "/health: $health"

started=$(curl -s --max-time 10 -X POST -w ' %{http_code}' "$bridge/halvix/start")
[ "$started" = "starting 200" ] || { cat "$home/program.log" >&2; fail "/halvix/start answered '$started'"; }
echo "/halvix/start: $started"

module=""
for _ in $(seq 1 300); do
  module=$(awk '$6 ~ /libggml-cpu-[^\/]*\.so$/ { print $6; exit }' "/proc/$pid/maps")
  [ -n "$module" ] && break
  sleep 0.1
done
[ -n "$module" ] || { cat "$home/program.log" >&2; fail "no CPU module was loaded within 30 s of the recording's start"; }
[ "$(dirname "$module")" = "$libdir" ] || fail "the CPU module $module is not one of $libdir"
echo "CPU module: $module"
while read -r mapped; do
  in_foreign "$mapped" && fail "the running program maps $mapped"
done < <(awk '$6 ~ /^\// { print $6 }' "/proc/$pid/maps" | sort -u)

curl -s --max-time 10 -X POST "$bridge/halvix/stop" >/dev/null || true
echo "installed copy in $root: ok"
