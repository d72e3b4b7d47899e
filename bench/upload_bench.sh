#!/usr/bin/env bash
# Server memory while a 10 MiB image is uploaded: resident memory before, the peak during the
# request (the kernel's high-water mark, reset just before) and after, against the file size.
# Usage: bench/upload_bench.sh [BUILD_DIR]   (after `make bench`)
source "$(dirname "$0")/common.sh"
port=$(free_port)

kib() { awk -v key="$1:" '$1 == key {print $2}' /proc/$backend/status; }
upload() { curl -s -o /dev/null -w '%{http_code}' -F "file=@$1;filename=photo.png" "http://127.0.0.1:$port/api/uploads/image"; }

head -c 10485760 /dev/urandom >"$work/image.png"
size_kib=$(( $(stat -c %s "$work/image.png") / 1024 ))

"$bin/zoral-backend" --port $port 2>/dev/null & backend=$!
wait_for "http://127.0.0.1:$port/api/health"
# One small upload first, so that start-up allocations of the upload path are not counted.
head -c 1024 /dev/urandom >"$work/small.png"
upload "$work/small.png" >/dev/null

for run in 1 2 3; do
  before=$(kib VmRSS)
  echo 5 >/proc/$backend/clear_refs  # resets VmHWM to the current resident size
  status=$(upload "$work/image.png")
  peak=$(kib VmHWM)
  after=$(kib VmRSS)
  awk -v run=$run -v s=$status -v f=$size_kib -v b=$before -v p=$peak -v a=$after 'BEGIN {
    printf "run %d: status %s, file %.1f MiB, RSS before %.1f MiB, peak %.1f MiB, after %.1f MiB\n", run, s, f/1024, b/1024, p/1024, a/1024;
    printf "       peak growth %.1f MiB = %.2fx the file; growth after the request %.2fx\n", (p-b)/1024, (p-b)/f, (a-b)/f }'
done
kill -TERM $backend; wait $backend 2>/dev/null || true
