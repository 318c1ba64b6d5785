#!/usr/bin/env bash
# The whole-process cost of `kiv authorized-keys` as sshd runs it, against
# 100 announced grants for the asked account and key, as a ratio to `cat`
# of the same three files, each run the same number of times in this one
# script. The runs alternate (kiv, cat, kiv for a key without grants), so
# that a machine whose load changes while the script runs weighs on all
# three alike. The third figure is the same command for a key that has no
# grant: the same start-up and the same files read, without the signature
# checks, so that the difference between the first and the third is what
# verifying the grants costs.
#
# The real program runs with its fixed paths (/usr/local/etc/kiv and
# /var/db/kiv-expire/announced.json): inside a private mount namespace
# (unshare -m, needs root) /usr/local/etc and /var are the generated tree,
# so nothing of the host is touched.
#
#   bench/authorized_keys.sh <kiv binary> <make_grants binary> [runs] [grants]
#   e.g. bench/authorized_keys.sh build/bench/src/kiv/kiv build/bench/bench/make_grants
set -euo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 <kiv binary> <make_grants binary> [runs] [grants]" >&2
  exit 64
fi
kiv=$(readlink -f "$1")
make_grants=$(readlink -f "$2")
runs=${3:-200}
grants=${4:-100}

work=$(mktemp -d /tmp/kiv-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
fingerprint=$("$make_grants" "$work" "$grants")

export KIV="$kiv" FP="$fingerprint" RUNS="$runs" WORK="$work" GRANTS="$grants"
exec unshare -m --propagation private bash -c '
set -euo pipefail
mount --bind "$WORK/etc" /usr/local/etc
mount --bind "$WORK/var" /var
files=(/usr/local/etc/kiv/pinned_keys /usr/local/etc/kiv/approvers.json /var/db/kiv-expire/announced.json)

# The command must answer with the key line, or the timing means nothing.
line=$("$KIV" authorized-keys agent-ci "$FP" 2>&1)
case "$line" in
  from=*) ;;
  *) echo "kiv authorized-keys printed no key line: $line" >&2; exit 1 ;;
esac

"$KIV" authorized-keys agent-ci "$FP" >/dev/null   # warm the caches
cat "${files[@]}" >/dev/null
other=SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA
if [ -n "$("$KIV" authorized-keys agent-ci "$other" 2>&1)" ]; then
  echo "kiv authorized-keys answered for a key without grants" >&2
  exit 1
fi

# EPOCHREALTIME: the wall clock in microseconds, read without starting a
# process.
kiv_us=0 cat_us=0 bare_us=0
for ((i = 0; i < RUNS; i++)); do
  t0=$EPOCHREALTIME
  "$KIV" authorized-keys agent-ci "$FP" >/dev/null
  t1=$EPOCHREALTIME
  cat "${files[@]}" >/dev/null
  t2=$EPOCHREALTIME
  "$KIV" authorized-keys agent-ci "$other" >/dev/null
  t3=$EPOCHREALTIME
  kiv_us=$((kiv_us + ${t1/./} - ${t0/./}))
  cat_us=$((cat_us + ${t2/./} - ${t1/./}))
  bare_us=$((bare_us + ${t3/./} - ${t2/./}))
done

# The processor time (user and system) of the same three commands, in
# blocks of 20 runs that alternate the same way: on a shared machine the
# wall clock also counts the waits for a processor, this does not.
# times prints the user and system time of the children on its second line.
cpu_us() {  # command...
  local line u s
  line=$( (for ((j = 0; j < 20; j++)); do "$@" >/dev/null; done; times) | tail -n 1)
  read -r u s <<<"$line"
  awk -v u="$u" -v s="$s" "BEGIN {
    split(u, a, \"m\"); split(s, b, \"m\");
    printf \"%d\n\", ((a[1] * 60 + a[2]) + (b[1] * 60 + b[2])) * 1e6;
  }"
}
kiv_cpu=0 cat_cpu=0 bare_cpu=0 blocks=$(((RUNS + 19) / 20))
for ((i = 0; i < blocks; i++)); do
  kiv_cpu=$((kiv_cpu + $(cpu_us "$KIV" authorized-keys agent-ci "$FP")))
  cat_cpu=$((cat_cpu + $(cpu_us cat "${files[@]}")))
  bare_cpu=$((bare_cpu + $(cpu_us "$KIV" authorized-keys agent-ci "$other")))
done

bytes=$(cat "${files[@]}" | wc -c)
echo "files: $GRANTS grants, $bytes bytes in the three files; load average: $(cut -d" " -f1-3 /proc/loadavg)"
awk -v k="$kiv_us" -v c="$cat_us" -v b="$bare_us" -v n="$RUNS" \
    -v kc="$kiv_cpu" -v cc="$cat_cpu" -v bc="$bare_cpu" -v m="$((blocks * 20))" "BEGIN {
  printf \"wall clock, %d runs each:\n\", n;
  printf \"  kiv authorized-keys:      %.3f ms per run\n\", k / n / 1e3;
  printf \"  cat of the files:         %.3f ms per run\n\", c / n / 1e3;
  printf \"  kiv, key without grants:  %.3f ms per run (start-up and reading, no signature checked)\n\", b / n / 1e3;
  printf \"  ratio kiv/cat: %.2f (without the signature checks: %.2f)\n\", k / c, b / c;
  printf \"processor time, %d runs each:\n\", m;
  printf \"  kiv authorized-keys:      %.3f ms per run\n\", kc / m / 1e3;
  printf \"  cat of the files:         %.3f ms per run\n\", cc / m / 1e3;
  printf \"  kiv, key without grants:  %.3f ms per run\n\", bc / m / 1e3;
  printf \"  ratio kiv/cat: %.2f (without the signature checks: %.2f)\n\", kc / cc, bc / cc;
}"
'
