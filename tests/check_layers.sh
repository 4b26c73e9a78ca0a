#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder above its own.
# Folders of one rank may use each other; a folder missing here is not checked.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
rank() {
  case "$1" in
    platform) echo 0 ;; config) echo 1 ;; webhook) echo 2 ;; audio|rag|crm) echo 3 ;;
    assistant) echo 4 ;; bridge) echo 5 ;; app) echo 6 ;; *) echo -1 ;;
  esac
}
bad=0
while IFS= read -r line; do
  file=${line%%:*}; rest=${line#*:}; rest=${rest#*:}
  own=${file#"$root"/src/}; own=${own%%/*}
  inc=$(sed -E 's/.*#include "([^/"]+)\/.*/\1/' <<<"$rest")
  [ "$inc" = "$rest" ] && continue
  ro=$(rank "$own"); ri=$(rank "$inc")
  { [ "$ri" -lt 0 ] || [ "$ro" -lt 0 ]; } && continue
  if [ "$ri" -gt "$ro" ]; then echo "upward include: ${file#"$root"/}: $rest"; bad=1; fi
done < <(grep -rn '^[[:space:]]*#[[:space:]]*include "' "$root/src")
exit $bad
