#!/bin/sh
# Stands in for yt-dlp where the real tool cannot misbehave on demand. QLM_FAKE_MODE picks the
# fault; QLM_FAKE_DIR is a folder for what the test checks afterwards (the arguments, the
# process IDs of a hanging run).
dir="${QLM_FAKE_DIR:-/tmp}"
printf '%s\n' "$@" > "$dir/args.txt"
work=""
prev=""
for a in "$@"; do
  if [ "$prev" = "-P" ]; then work="$a"; fi
  prev="$a"
done
case "$QLM_FAKE_MODE" in
  hang)
    # A child of its own in the same process group, as the real tool has ffmpeg.
    sleep 60 &
    echo "$$ $!" > "$dir/pids.txt"
    echo "qlm|downloading|1000|NA|100000.0"
    wait
    ;;
  bigerr)
    head -c 10485760 /dev/zero | tr '\0' 'x' >&2
    printf '\nERROR: Unable to download webpage: The read operation timed out\n' >&2
    exit 1
    ;;
  longline)
    head -c 2097152 /dev/zero | tr '\0' 'y'
    echo
    echo "qlmfile|$work/never.mp4"
    printf 'data' > "$work/media.webm"
    printf 'part' > "$work/media.f1.mp4.part"
    exit 0
    ;;
  nofile)
    echo "qlm|downloading|1000|2000|NA"
    echo "qlm|finished|2000|2000|NA"
    echo "say goodbye" >&2
    exit 0
    ;;
  missingfile)
    printf 'old' > "$work/media.f1.webm"
    sleep 1
    printf 'newest media' > "$work/media.webm"
    printf 'leftover' > "$work/media.webm.part"
    printf 'leftover' > "$work/media.webm.ytdl"
    printf 'leftover' > "$work/media.f2.webm.part-Frag3"
    echo "qlmfile|$work/gone.webm"
    exit 0
    ;;
  outside)
    printf 'mine' > "$work/media.webm"
    echo "qlmfile|$QLM_FAKE_OUTSIDE"
    echo "qlmfile|$work/../$(basename "$QLM_FAKE_OUTSIDE")"
    exit 0
    ;;
  json)
    cat "$QLM_FAKE_JSON"
    exit 0
    ;;
  *)
    echo "ERROR: unknown mode" >&2
    exit 2
    ;;
esac
