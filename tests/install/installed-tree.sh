#!/usr/bin/env bash
# Installs the build into a temporary prefix in each layout, runs the
# installed program from there on the sample pictures with the bundled
# demo.set and checks the files of the layout and the console lines.
#   installed-tree.sh BUILD-DIR SOURCE-DIR DEFAULT-LAYOUT
set -euo pipefail
build=$1 src=$2 default_layout=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/dorvane-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL [$layout] $*"; failed=1; }

expect_files() {
  local f
  for f in "$@"; do [ -e "$prefix/$f" ] || fail "missing $f"; done
}

# Runs the installed program with a clean HOME and XDG folders; $1 is the
# XDG_DATA_DIRS the run sees.
run_batch() {
  local exe=$1 datadirs=$2 out
  out=$(mktemp -d "$work/out.XXXXXX")
  set +e
  HOME="$work/home" XDG_CONFIG_HOME="" XDG_DATA_DIRS="$datadirs" \
    "$exe" -i "$src/samples/*.*" -o "$out" >"$work/console" 2>&1
  local status=$?
  set -e
  [ $status -eq 0 ] || fail "exit status $status"
  grep -qx 'Loading settings: demo.set' "$work/console" || fail "demo.set not loaded"
  local ok
  ok=$(grep -c $'\t''OK!$' "$work/console" || true)
  [ "$ok" -eq 6 ] || fail "$ok OK lines, expected 6"
  [ "$(find "$out" -type f | wc -l)" -eq 6 ] || fail "not 6 output files"
  [ $failed -eq 0 ] || cat "$work/console"
}

for layout in portable system default; do
  prefix="$work/$layout"
  if [ $layout = default ]; then
    cmake --install "$build" --prefix "$prefix" >/dev/null
    shape=$default_layout
  else
    cmake --install "$build" --prefix "$prefix" --component $layout >/dev/null
    shape=$layout
  fi
  if [ $shape = portable ]; then
    expect_files DorvaneCmd DorvaneEdit Data/demo.set Data/dontcopy.png samples/dandelions.jpg \
      DorvaneCmd.1 DorvaneEdit.1 LICENSE README.md
    [ ! -e "$prefix/bin" ] || fail "bin/ in the portable layout"
    run_batch "$prefix/DorvaneCmd" "$work/no-such-folder"
    "$prefix/DorvaneEdit" --help >/dev/null || fail "DorvaneEdit --help"
  else
    expect_files bin/DorvaneCmd bin/DorvaneEdit share/dorvane/samples/dandelions.jpg \
      share/man/man1/DorvaneEdit.1 share/dorvane/demo.set share/dorvane/dontcopy.png \
      share/man/man1/DorvaneCmd.1 share/doc/dorvane/README.md share/doc/dorvane/LICENSE \
      share/doc/dorvane/copyright
    [ ! -e "$prefix/bin/Data" ] || fail "Data/ beside bin/DorvaneCmd"
    # The presets are found through XDG_DATA_DIRS, as under /usr/share.
    run_batch "$prefix/bin/DorvaneCmd" "$work/elsewhere:$prefix/share"
    "$prefix/bin/DorvaneEdit" --help >/dev/null || fail "DorvaneEdit --help"
  fi
done
exit $failed
