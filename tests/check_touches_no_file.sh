#!/usr/bin/env bash
# check_touches_no_file.sh QELHOST: traces `QELHOST --check` with strace on
# a configuration whose plain file and pattern folder exist, and checks
# that no system call names either (no status, open, listing or watch),
# while the configuration itself is read. The same trace of `--once`
# names both, which shows that the trace would see them.
# Exits 77 (skipped) when strace is missing or cannot trace here.
set -uo pipefail
qelhost=$1
if ! command -v strace >/dev/null 2>&1; then
  echo "check_touches_no_file: strace is not installed; skipped"
  exit 77
fi
if ! strace -f -qq -o /dev/null true >/dev/null 2>&1; then
  echo "check_touches_no_file: strace cannot trace here (ptrace not permitted); skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"
printf '21.5\n' >"$work/data.txt"
printf '19.75\n' >"$work/logs/T_1.csv"
printf '[plain]\nType = FILE\nFile = data.txt\n[pattern]\nType = FILE\nID = T.1/2\nFile = logs/T_*.csv\n' \
  >"$work/c.ini"

# Traces `qelhost ARGS... c.ini` in the work folder into $work/trace.
trace_run() {
  (cd "$work" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -e trace=%file,inotify_init,inotify_init1 -o "$work/trace" "$qelhost" "$@" c.ini >/dev/null)
}

status=0
if ! trace_run --check; then
  echo "check_touches_no_file: qelhost --check failed"
  exit 1
fi
if ! grep -q '"c.ini"' "$work/trace"; then
  echo "check_touches_no_file: FAILED, the trace of --check does not show the configuration read"
  status=1
fi
if grep -E '"[^"]*(data\.txt|logs)[^"]*"|inotify_init' "$work/trace"; then
  echo "check_touches_no_file: FAILED, --check touched a data file or a pattern's folder (above)"
  status=1
else
  echo "check_touches_no_file: --check named neither data.txt nor logs/"
fi
trace_run --once
for name in data.txt logs/; do
  if ! grep -q "\"[^\"]*$name" "$work/trace"; then
    echo "check_touches_no_file: FAILED, the trace of --once does not name $name"
    status=1
  fi
done
exit $status
