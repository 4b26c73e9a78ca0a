#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder above its own.
# Folders of one rank may use each other; a folder missing here is not checked.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
grep -rnE '^[[:space:]]*#[[:space:]]*include "[^/"]+/' src | awk '
  BEGIN {
    rank["platform"] = 0; rank["config"] = 1; rank["webhook"] = 2
    rank["audio"] = 3; rank["rag"] = 3; rank["crm"] = 3
    rank["assistant"] = 4; rank["bridge"] = 5; rank["app"] = 6
  }
  {
    split($0, path, "/"); own = path[2]
    inc = $0; sub(/^[^:]*:[0-9]+:/, "", inc); text = inc
    sub(/^[^"]*"/, "", inc); sub(/\/.*/, "", inc)
    if (!(own in rank) || !(inc in rank)) next
    if (rank[inc] > rank[own]) {
      file = $0; sub(/:.*/, "", file)
      print "upward include: " file ": " text; bad = 1
    }
  }
  END { exit bad }'
