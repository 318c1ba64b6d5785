#!/usr/bin/env bash
# How long people wait, measured end to end in the sandbox (scripts/sandbox)
# with the real programs on their nodes, each step driven from outside the
# nodes the way the demo drives it:
#
#   doorbell  kiv-request ssh started on ci -> the owner's relay logged the
#             doorbells of both hosts of the batch
#   login     kiv-owner approve started -> the first successful ssh login
#             on each host of the batch (the later of the two)
#   sudo      kiv-owner approve of a sudo command window started -> the
#             command's output printed by the waiting kiv-request
#   end       kiv-owner end started -> the open ssh session on the host gone
#
# Each measured <runs> times (20 by default); p50, p95 and the largest.
# Needs root; builds nothing (give the build with the programs).
#
#   bench/latency.sh <build directory> [runs]
#   e.g. bench/latency.sh build/release 20
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build directory> [runs]" >&2
  exit 64
fi
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
export KIV_SANDBOX_BUILD
KIV_SANDBOX_BUILD="$(cd "$1" && pwd)"
runs=${2:-20}
export KIV_SANDBOX_NAME="${KIV_SANDBOX_NAME:-latency}"
export KIV_SANDBOX_PENDING_TTL=2m

# shellcheck source=../scripts/sandbox
source "$root/scripts/sandbox"
# shellcheck source=../scripts/sandbox-stories
source "$root/scripts/sandbox-stories"

if [ -e "$SB_STATE" ]; then sb_down; fi
trap 'sb_down' EXIT
sb_up >/dev/null
st_init test

relay_log="$SB_STATE/owner/upper/var/log/kiv-sandbox/relay.log"
results="$SB_STATE/latency"
mkdir -p "$results"

# Seconds since t0 (an $EPOCHREALTIME), to the millisecond.
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f\n", b - a }'; }

# Waits (10 ms steps, at most 60 s) until the relay's log holds n lines
# with the text; fails at once when the background job (optional) ended
# first.
relay_count() {
  local text=$1 n=$2 job=${3:-} i
  for i in $(seq 1 6000); do
    [ "$(grep -c -F -- "$text" "$relay_log" 2>/dev/null || true)" -lt "$n" ] || return 0
    if [ -n "$job" ] && [ -e "$ST_OUT/$job.rc" ]; then
      fail "$job ended before the relay logged $n lines of: $text: $(cat "$ST_OUT/$job.out")"
    fi
    sleep 0.01
  done
  fail "the relay never logged $n lines of: $text"
}

# The request port takes one request a machine every 10 seconds: each run
# files its SSH request at least 10.5 seconds after the last one.
last_post=""
post_spacing() {
  if [ -n "$last_post" ]; then
    local rest
    rest="$(awk -v a="$last_post" -v b="$EPOCHREALTIME" 'BEGIN { r = 10.5 - (b - a); if (r > 0) printf "%.3f", r }')"
    [ -z "$rest" ] || sleep "$rest"
  fi
  last_post=$EPOCHREALTIME
}

# On ci: tries ssh to host every 20 ms until it gets in, then prints
# $EPOCHREALTIME. Started before the approval.
login_loop() {
  local host=$1
  sb_as ci agent /bin/bash -c '
    for i in $(seq 1 3000); do
      if ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=QUIET \
        -o ConnectTimeout=5 "agent-deploy@$1" true 2>/dev/null; then echo "$EPOCHREALTIME"; exit 0; fi
      sleep 0.02
    done
    exit 1' bash "$host.$SB_DOMAIN"
}

ssh_run() {
  local n=$1 rings t0 line idA idB
  rings="$(grep -c -F "rings: ssh request" "$relay_log" 2>/dev/null || true)"
  post_spacing
  t0=$EPOCHREALTIME
  bg "req$n" ci agent kiv-request ssh -reason "latency $n" alpha,beta agent-deploy 30m 2>/dev/null
  relay_count "rings: ssh request" $((rings + 2)) "req$n"
  since "$t0" >>"$results/doorbell"
  line="$(bg_line "req$n" 'pending on alpha, code' 2>/dev/null)"
  idA="$(req_id "$line")"
  line="$(bg_line "req$n" 'pending on beta, code' 2>/dev/null)"
  idB="$(req_id "$line")"

  login_loop alpha >"$results/in-alpha" &
  local la=$!
  login_loop beta >"$results/in-beta" &
  local lb=$!
  t0=$EPOCHREALTIME
  sb_in owner kiv-owner approve alpha "$idA" >/dev/null 2>&1 || fail "kiv-owner approve alpha $idA"
  wait "$la" "$lb" || fail "no login within a minute of the approval"
  awk -v a="$t0" '{ if ($1 - a > m) m = $1 - a } END { printf "%.3f\n", m }' "$results/in-alpha" "$results/in-beta" \
    >>"$results/login"
  [ "$(bg_end "req$n" 30 2>/dev/null)" = 0 ] || fail "kiv-request ssh $n did not end well"

  bg "sess$n" ci agent ssh -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o LogLevel=ERROR "agent-deploy@beta.$SB_DOMAIN" 'echo open; exec sleep 600' 2>/dev/null
  bg_line "sess$n" '^open$' >/dev/null 2>&1
  t0=$EPOCHREALTIME
  sb_in owner kiv-owner end beta "$idB" >/dev/null 2>&1 || fail "kiv-owner end beta $idB"
  local i
  for i in $(seq 1 6000); do
    [ ! -e "$ST_OUT/sess$n.rc" ] || break
    sleep 0.01
  done
  [ -e "$ST_OUT/sess$n.rc" ] || fail "the session on beta outlived its end by a minute"
  since "$t0" >>"$results/end"
  sb_in owner kiv-owner end alpha "$idA" >/dev/null 2>&1 || fail "kiv-owner end alpha $idA"
}

sudo_run() {
  local n=$1 line id t0 i
  bg "sudo$n" alpha robot kiv-request sudo -reason "latency $n" -command /usr/bin/id 10m 2>/dev/null
  line="$(bg_line "sudo$n" '^kiv: sudo request ' 2>/dev/null)"
  id="$(req_id "$line")"
  relay_count "rings: sudo request $id" 1 "sudo$n"
  t0=$EPOCHREALTIME
  sb_in owner kiv-owner approve alpha "$id" >/dev/null 2>&1 || fail "kiv-owner approve alpha $id"
  for i in $(seq 1 6000); do
    ! grep -q '^uid=0(root)' "$ST_OUT/sudo$n.out" 2>/dev/null || break
    sleep 0.01
  done
  grep -q '^uid=0(root)' "$ST_OUT/sudo$n.out" || fail "the sudo command never ran: $(cat "$ST_OUT/sudo$n.out")"
  since "$t0" >>"$results/sudo"
  bg_end "sudo$n" 30 >/dev/null 2>&1
  sb_in owner kiv-owner end alpha "$id" >/dev/null 2>&1 || true
}

for n in $(seq 1 "$runs"); do
  ssh_run "$n"
  sudo_run "$n"
done

printf '%-9s %5s %7s %7s %7s   (seconds; load average %s)\n' step runs p50 p95 max "$(cut -d' ' -f1-3 /proc/loadavg)"
for step in doorbell login sudo end; do
  sort -n "$results/$step" | awk -v step="$step" '
    { v[NR] = $1 }
    END {
      p50 = v[int((NR + 1) * 0.50)]; i95 = int(NR * 0.95 + 0.999); if (i95 > NR) i95 = NR
      printf "%-9s %5d %7.3f %7.3f %7.3f\n", step, NR, p50, v[i95], v[NR]
    }'
done
