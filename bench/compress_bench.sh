#!/usr/bin/env bash
# Whole-clip compress speed and memory on kit clips.
#
#   bench/compress_bench.sh [BUILD_DIR] [FRAMES...]
#
# Makes a 4096 x 2160, 3-level kit clip of each frame count (48 and 96 by
# default) and runs quenby compress on it with --lossless, --preset medium
# and --sigma 0.8, with the default workers and pool, reporting frames per
# second, CPU seconds (user + system, all threads) per frame and peak resident
# memory (from /usr/bin/time -v). On a shared machine the CPU figure is the
# one to compare: wall time depends on what else runs. The time that cp
# takes for the same file is the yardstick for --lossless; since compress
# syncs its output before moving it into place, cp followed by a sync of the
# copy is shown beside it. Clips and outputs
# live in a temporary folder that is removed at the end; set KEEP_CLIPS=1 to
# keep the folder.
set -euo pipefail

build=${1:-build}
shift || true
frame_counts=("$@")
[ ${#frame_counts[@]} -eq 0 ] && frame_counts=(48 96)

quenby="$build/bin/quenby"
crmkit="$build/bin/crmkit"
for tool in "$quenby" "$crmkit" /usr/bin/time; do
  [ -x "$tool" ] || { echo "missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/compress_bench.XXXXXX")
[ "${KEEP_CLIPS:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT

# Seconds, CPU seconds and peak resident kilobytes of one command, as
# "SECONDS CPU KB".
measure() {
  local log="$work/time.log"
  /usr/bin/time -v -o "$log" "$@" >"$work/stdout" 2>"$work/stderr" || {
    echo "failed: $*" >&2
    cat "$work/stderr" >&2
    return 1
  }
  local wall kb user sys
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log")
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
  user=$(sed -n 's/.*User time (seconds): //p' "$log")
  sys=$(sed -n 's/.*System time (seconds): //p' "$log")
  # m:ss.cc or h:mm:ss
  awk -v t="$wall" -v kb="$kb" -v u="$user" -v y="$sys" 'BEGIN {
    n = split(t, p, ":"); s = 0
    for (i = 1; i <= n; i++) s = s * 60 + p[i]
    printf "%.3f %.2f %d\n", s, u + y, kb
  }'
}

printf "%-8s %-16s %10s %10s %12s %12s %10s\n" frames mode seconds fps "CPU s/frame" "peak MB" "vs cp"
for frames in "${frame_counts[@]}"; do
  clip="$work/A${frames}.CRM"
  "$crmkit" "$clip" --width 4096 --height 2160 --levels 3 --frames "$frames" >/dev/null
  sync
  # Warm the page cache so every run reads the source from memory alike.
  cat "$clip" >/dev/null

  read -r cp_seconds _ cp_kb < <(measure cp "$clip" "$work/copy.CRM")
  rm -f "$work/copy.CRM"
  printf "%-8s %-16s %10.3f %10s %12s %12.1f %10s\n" "$frames" "cp" "$cp_seconds" "-" "-" \
    "$(echo "$cp_kb / 1024" | bc -l)" "1.00"
  read -r synced_seconds _ synced_kb < <(measure sh -c 'cp "$1" "$2" && sync "$2"' cp-sync "$clip" "$work/copy.CRM")
  rm -f "$work/copy.CRM"
  printf "%-8s %-16s %10.3f %10s %12s %12.1f %10.2f\n" "$frames" "cp + sync" "$synced_seconds" "-" "-" \
    "$(echo "$synced_kb / 1024" | bc -l)" "$(echo "$synced_seconds / $cp_seconds" | bc -l)"

  for mode in "--lossless" "--preset medium" "--sigma 0.8"; do
    out="$work/out.CRM"
    rm -f "$out"
    # shellcheck disable=SC2086
    read -r seconds cpu kb < <(measure "$quenby" compress "$clip" "$out" $mode --quiet)
    fps=$(echo "$frames / $seconds" | bc -l)
    ratio=$(echo "$seconds / $cp_seconds" | bc -l)
    printf "%-8s %-16s %10.3f %10.2f %12.3f %12.1f %10.2f\n" "$frames" "$mode" "$seconds" "$fps" \
      "$(echo "$cpu / $frames" | bc -l)" "$(echo "$kb / 1024" | bc -l)" "$ratio"
    rm -f "$out"
  done
done
