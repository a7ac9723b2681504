#!/usr/bin/env bash
# What the service's memory is made of over a long run: every INTERVAL seconds, its resident size
# (anonymous and file-backed), the heap's size and the bytes in use in it (malloc_stats) and the
# bytes SQLite holds. It tells a heap that grows from one whose freed pages are merely touched
# again, which the resident size alone cannot.
#
# Usage: heap-probe.sh PID [INTERVAL_SECONDS (60)] [SAMPLES (unbounded)]
# Needs gdb (not installed by scripts/bootstrap) and the right to trace the process (root here). Each
# sample stops the service for about a second while gdb is attached: the round trips of the
# commands under way then grow by as much, so take the latency figures from a run without it.
# Prints one line per sample: seconds rss_kB anon_kB heap_system_bytes heap_in_use_bytes sqlite_bytes
set -euo pipefail
pid=${1:?usage: heap-probe.sh PID [INTERVAL_SECONDS] [SAMPLES]}
interval=${2:-60} samples=${3:-0}
command -v gdb >/dev/null || { echo "heap-probe: gdb is not installed" >&2; exit 2; }
start=$(date +%s) n=0
echo "# seconds rss_kB anon_kB heap_system_bytes heap_in_use_bytes sqlite_bytes"
while kill -0 "$pid" 2>/dev/null; do
  rss=$(awk '/^Rss:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || break
  anon=$(awk '/^Anonymous:/ { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null) || break
  # mallinfo2 returns its ten counters in memory through a hidden first argument (x86-64 calling
  # convention; libc has no debug types here to call it as declared), so it is called as a
  # function of one pointer on a buffer of the service's: [0] heap size, [7] bytes in use. While gdb
  # runs a call, the service's other threads run too, so one holding the heap's lock releases it.
  read -r system inuse sqlite < <(timeout 30 gdb -p "$pid" -batch -nx \
    -ex 'set $m = (unsigned long *) ((void * (*)(unsigned long)) malloc)(80)' \
    -ex 'call ((void (*)(void *)) mallinfo2)($m)' \
    -ex 'p $m[0]' -ex 'p $m[7]' \
    -ex 'call ((void (*)(void *)) free)($m)' \
    -ex 'p ((long long (*)(void)) sqlite3_memory_used)()' 2>/dev/null |
    awk '/^\$[0-9]+ = / { v[++k] = $NF } END { print v[1], v[2], v[3] }') || true
  echo "$(($(date +%s) - start)) ${rss:-?} ${anon:-?} ${system:--} ${inuse:--} ${sqlite:--}"
  n=$((n + 1))
  ((samples > 0 && n >= samples)) && break
  sleep "$interval"
done
