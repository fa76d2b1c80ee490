#!/usr/bin/env bash
# The man page renders without a single warning in groff and in mandoc, and
# names the version the project builds.
#   man-lint.sh PAGE VERSION
set -euo pipefail
page=$1 version=$2
status=0
grep -q "^\.TH .*\"Dorvane $version\"" "$page" || { echo "the .TH line does not name Dorvane $version"; status=1; }
if command -v groff >/dev/null; then
  out=$(groff -man -ww -z "$page" 2>&1) || status=1
  [ -z "$out" ] || { echo "groff: $out"; status=1; }
else
  echo "SKIPPED groff: not installed"; exit 77
fi
if command -v mandoc >/dev/null; then
  out=$(mandoc -T lint -W warning "$page" 2>&1) || status=1
  [ -z "$out" ] || { echo "mandoc: $out"; status=1; }
else
  echo "SKIPPED mandoc: not installed"; exit 77
fi
exit $status
