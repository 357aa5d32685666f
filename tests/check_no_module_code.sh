#!/bin/sh
# Checks that PROGRAM holds none of the module's code: no function that
# the module's objects (ARCHIVE) define is defined in PROGRAM as well.
#   check_no_module_code.sh NM ARCHIVE PROGRAM
set -eu
nm_tool=$1
archive=$2
program=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Functions of the module's own: strong text symbols.
"$nm_tool" --defined-only "$archive" 2>/dev/null | awk '$2 == "T" { print $3 }' | sort -u >"$work/module"
"$nm_tool" --defined-only "$program" | awk 'NF >= 3 { print $3 }' | sort -u >"$work/program"
if [ ! -s "$work/module" ]; then
  echo "no function symbols found in $archive: the check would prove nothing" >&2
  exit 1
fi
if [ ! -s "$work/program" ]; then
  echo "no symbols found in $program (stripped?): the check would prove nothing" >&2
  exit 1
fi
comm -12 "$work/module" "$work/program" >"$work/both"
if [ -s "$work/both" ]; then
  echo "$program holds code of the module:" >&2
  head -n 20 "$work/both" >&2
  exit 1
fi
echo "$(wc -l <"$work/module") functions of the module, none of them in $program"
