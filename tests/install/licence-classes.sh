#!/usr/bin/env bash
# Each copyright file here is named after the verdict it must get: .ok or .gpl.
set -euo pipefail
check=$1
here=$(cd "$(dirname "$0")" && pwd)
failed=0
for f in "$here"/copyright/*; do
  want=${f##*.}
  got=$("$check" --classify "$f" | cut -d' ' -f1)
  if [ "$got" != "$want" ]; then
    echo "FAIL $(basename "$f"): $got, expected $want"
    failed=1
  fi
done
exit $failed
