#!/usr/bin/env bash
# qelhost_syscall_check.sh QELHOST: traces `QELHOST --once --explain` of one
# plain and one pattern channel with strace and checks that the stand-in
# polls each channel once, as the host does: the plain file is opened once
# (the changed poll's own open), the pattern's picked file once, and the
# pattern's folder has one watch (one inotify instance, one watch added).
# Exits 77 (skipped) when strace is missing or cannot trace here.
set -uo pipefail
qelhost=$1
if ! command -v strace >/dev/null 2>&1; then
  echo "qelhost_syscall_check: strace is not installed; skipped"
  exit 77
fi
if ! strace -f -qq -o /dev/null true >/dev/null 2>&1; then
  echo "qelhost_syscall_check: strace cannot trace here (ptrace not permitted); skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
printf 'T=21.5\n' >"$work/plain.txt"
printf '1;2.5\n' >"$work/logs/T_1.csv"
cat >"$work/qel.ini" <<'INI'
[Plain]
Type = FILE
File = plain.txt
ScanFormat = T=%g

[Pattern]
Type = FILE
File = logs/T_*.csv
ScanFormat = %*[^;];%g
INI
trace="$work/trace"
# LeakSanitizer cannot run under ptrace; the sanitizer build keeps the rest.
if ! (cd "$work" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
      strace -f -qq -e trace=open,openat,inotify_init,inotify_init1,inotify_add_watch -o "$trace" \
      "$qelhost" --once --explain qel.ini >"$work/out" 2>&1); then
  echo "qelhost_syscall_check: qelhost failed:"
  cat "$work/out"
  exit 1
fi
status=0
expect() {
  local what=$1 want=$2 got=$3
  if [ "$got" -eq "$want" ]; then
    echo "qelhost_syscall_check: $what: $got"
  else
    echo "qelhost_syscall_check: $what: FAILED, expected $want, got $got"
    status=1
  fi
}
count() { grep -cE "$1" "$trace"; }
expect "opens of the plain file" 1 "$(count 'open(at)?\(.*"plain\.txt"')"
expect "opens of the picked file" 1 "$(count 'open(at)?\(.*"logs/T_1\.csv"')"
expect "inotify instances" 1 "$(count 'inotify_init1?\(')"
expect "watches added" 1 "$(count 'inotify_add_watch\(')"
if ! grep -q '"value".*21.5\|value .*21.5' "$work/out"; then
  echo "qelhost_syscall_check: the plain channel delivered no 21.5:"
  cat "$work/out"
  status=1
fi
if [ $status -ne 0 ]; then grep -E 'open|inotify' "$trace"; fi
exit $status
