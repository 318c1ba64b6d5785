#!/usr/bin/env bash
# The whole-process cost of `kiv authorized-keys` as sshd runs it, against
# 100 announced grants for the asked account and key, as a ratio to `cat`
# of the same three files, each run the same number of times in this one
# script.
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

ns() { date +%s%N; }
"$KIV" authorized-keys agent-ci "$FP" >/dev/null   # warm the caches
cat "${files[@]}" >/dev/null

t0=$(ns)
for ((i = 0; i < RUNS; i++)); do "$KIV" authorized-keys agent-ci "$FP" >/dev/null; done
t1=$(ns)
for ((i = 0; i < RUNS; i++)); do cat "${files[@]}" >/dev/null; done
t2=$(ns)

kiv_ns=$((t1 - t0)); cat_ns=$((t2 - t1))
bytes=$(cat "${files[@]}" | wc -c)
echo "files: $GRANTS grants, $bytes bytes in the three files"
awk -v k="$kiv_ns" -v c="$cat_ns" -v n="$RUNS" "BEGIN {
  printf \"kiv authorized-keys: %d runs, %.3f ms per run\n\", n, k / n / 1e6;
  printf \"cat of the files:    %d runs, %.3f ms per run\n\", n, c / n / 1e6;
  printf \"ratio kiv/cat: %.2f\n\", k / c;
}"
'
