#!/usr/bin/env bash
# syscall_check.sh PROBE: traces PROBE (syscall_probe) with strace and checks
# the system calls of its polls:
#   - the first unchanged poll after a value makes the status call and
#     looks at the bytes of that value once more: the open (with its
#     fstat), one read, the close;
#   - an unchanged poll after it makes exactly one, the status call of the
#     file;
#   - a changed poll of a small file makes only the status call, the open
#     (with the fstat on the new descriptor that checks it is a regular
#     file and bounds the read), the read, the status call of the open
#     file, the read that checks the text again, and the close, in that
#     order;
#   - an unchanged poll of a pattern lists nothing: it takes the status of
#     the picked file (whose device and inode show that the folder's path
#     still names the watched folder: the folder's own status is not taken)
#     and reads the module's inotify instance;
#   - a changed poll of a pattern whose picked file was appended to lists
#     nothing either: the same calls and the watch's events, then the
#     calls of a changed poll;
#   - a changed poll after 32 bytes were appended to a 1 MiB file makes the
#     calls of a changed poll and reads no more than the bytes it checks
#     again before the old end, the new ones and the last line once more.
# Exits 77 (skipped) when strace is missing or cannot trace here.
set -uo pipefail
probe=$1
if ! command -v strace >/dev/null 2>&1; then
  echo "syscall_check: strace is not installed; skipped"
  exit 77
fi
if ! strace -f -qq -o /dev/null true >/dev/null 2>&1; then
  echo "syscall_check: strace cannot trace here (ptrace not permitted); skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trace="$work/trace"
# LeakSanitizer cannot run under ptrace; the sanitizer build keeps the rest.
if ! ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace -f -qq -o "$trace" "$probe" "$work"; then
  echo "syscall_check: the probe failed"
  exit 1
fi
file="$work/probe.txt"
folder="$work/logs/"
picked="$work/logs/T_1.csv"
large="$work/large.txt"

# The calls between two markers, one a line, without the pid column.
between() {
  awk -v from="qel-mark $1\"" -v to="qel-mark $2\"" '
    index($0, to) { on = 0 }
    on && !/^[0-9]+ +(\+\+\+|---)/ { print }
    index($0, from) { on = 1 }' "$trace" | sed -E 's/^[0-9]+ +//'
}

# Whether a traced call names one of the watched files.
names_ours() { [[ "$1" == *"\"$file\""* || "$1" == *"\"$picked\""* || "$1" == *"\"$large\""* ]]; }

# One word for each call: what it is to the check.
classify() {
  while IFS= read -r line; do
    name=${line%%(*}
    case "$name" in
      stat | lstat | newfstatat | fstatat64 | statx)
        if [[ "$line" == *"\"$folder\""* ]]; then
          echo folderstatus
        elif names_ours "$line"; then
          echo status
        elif [[ "$line" == *'""'*AT_EMPTY_PATH* ]]; then
          echo fdstatus
        else
          echo "other:$line"
        fi ;;
      fstat | fstat64) echo fdstatus ;;
      open | openat)
        if names_ours "$line"; then echo open; else echo "other:$line"; fi ;;
      read | pread64 | close) echo "${name%64}" ;;
      *) echo "other:$line" ;;
    esac
  done
}

status=0
check() {
  local what=$1 pattern=$2 from=$3 to=$4
  local calls words
  calls=$(between "$from" "$to")
  words=$(classify <<<"$calls" | tr '\n' ' ' | sed 's/ $//')
  if [[ "$words" =~ $pattern ]]; then
    echo "syscall_check: $what: $words"
  else
    echo "syscall_check: $what: FAILED, expected /$pattern/, got:"
    echo "$calls"
    status=1
  fi
}

check "second look" '^status open fdstatus pread close$' look unchanged
check "unchanged poll" '^status$' unchanged touch
check "changed poll" '^status open fdstatus pread fdstatus pread close$' changed pattern
check "unchanged pattern poll" '^status read$' pattern append
check "pattern poll after an append" '^status read( read)* open fdstatus pread fdstatus pread close$' \
  picked end
check "poll after an append" '^status open fdstatus pread fdstatus pread close$' appended appended-end

# Bytes that the reads of the poll after the append returned: 4096 checked
# before the old end, 32 new ones, and the new last line checked again.
read_bytes=$(between appended appended-end | awk '/^pread64\(/ { sum += $NF } END { print sum + 0 }')
if [ "$read_bytes" -le $((4096 + 32 + 33)) ]; then
  echo "syscall_check: poll after an append read $read_bytes bytes"
else
  echo "syscall_check: poll after an append: FAILED, read $read_bytes bytes"
  status=1
fi
exit $status
