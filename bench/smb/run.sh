#!/usr/bin/env bash
# SMB throughput: smbclient get and put of a 1 GiB file through a share of the Samba
# configuration the appliance generates (bench_smb_conf: the global file and the
# login's file with its Debian 12 share section) and, interleaved in the same run,
# through the same smbd binary serving the same folder from a minimal hand-written
# configuration (one share section). Both smbds get the same state folders, given on
# the command line, under this run's temporary folder, and run one after the other
# on port 445 of a network and mount namespace of the benchmark's own (unshare), so
# nothing reaches this machine's network or its Samba files. The login is root, whose
# password entry lives in the run's own private folder.
# Goal: at least 0.95 of the hand-written configuration's throughput both ways.
# Usage: bench/smb/run.sh <build-dir>   (SMB_BENCH_MB, default 1024; SMB_BENCH_ROUNDS, default 3)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
case "$build" in /*) ;; *) build="$here/$build" ;; esac
if [ "${1:-}" != "--inside" ]; then
  work=$(mktemp -d /tmp/bench-smb.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  unshare --net --mount --propagation private --fork bash "$0" --inside "$build" "$work"
  exit $?
fi
build=$2
work=$3
mb=${SMB_BENCH_MB:-1024}
rounds=${SMB_BENCH_ROUNDS:-3}
ip link set lo up
smbd_pid=""
cleanup() {
  [ -n "$smbd_pid" ] && kill "$smbd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

mkdir -p "$work/root/share" "$work/local" "$work/hand" "$work/state/private" "$work/state/lock" "$work/state/cache" \
  "$work/state/pid" "$work/state/ncalrpc" "$work/root/var/log/samba"
chmod 700 "$work/state/private"
head -c "${mb}M" /dev/urandom >"$work/local/big"
cp "$work/local/big" "$work/root/share/big"
TARVELLE_ROOT="$work/root" "$build/bin/bench_smb_conf" root "$work/root/share" bench
printf '[global]\n\tpassdb backend = tdbsam\n\n[bench]\n\tpath = %s\n\twritable = yes\n\tvalid users = root\n' \
  "$work/root/share" >"$work/hand/smb.conf"
opts=("--option=private dir=$work/state/private" "--option=state directory=$work/state"
  "--option=cache directory=$work/state/cache" "--option=lock directory=$work/state/lock"
  "--option=pid directory=$work/state/pid" "--option=ncalrpc dir=$work/state/ncalrpc"
  "--option=log file=$work/state/log.smbd")
printf 'bench\nbench\n' | pdbedit -s "$work/hand/smb.conf" "${opts[@]}" -a -u root -t >/dev/null

serve() {  # serve <conf>: smbd on it until stop, in a session of its own (its stop signals its group)
  setsid /usr/sbin/smbd --foreground --no-process-group -s "$1" "${opts[@]}" </dev/null >"$work/state/smbd.out" 2>&1 &
  smbd_pid=$!
  for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/445) 2>/dev/null && return 0; sleep 0.05; done
  echo "smbd did not start" >&2
  cat "$work/state/smbd.out" >&2
  return 1
}
stop() {
  kill "$smbd_pid" 2>/dev/null || true
  wait "$smbd_pid" 2>/dev/null || true
  smbd_pid=""
  sleep 0.2
}
client() { smbclient -s /dev/null //127.0.0.1/bench -U root%bench -c "$1" >/dev/null; }
. "$here/bench/timing.sh"
for conf in ours hand; do : >"$work/get.$conf.t"; : >"$work/put.$conf.t"; done
for _ in $(seq "$rounds"); do
  for conf in ours hand; do
    if [ "$conf" = ours ]; then serve "$work/root/etc/samba/smb.conf"; else serve "$work/hand/smb.conf"; fi
    seconds client "get big $work/local/got" >>"$work/get.$conf.t"
    seconds client "put $work/local/big up" >>"$work/put.$conf.t"
    rm -f "$work/local/got" "$work/root/share/up"
    stop
  done
done
for op in get put; do
  o=$(median <"$work/$op.ours.t")
  t=$(median <"$work/$op.hand.t")
  awk -v op="$op" -v mb="$mb" -v o="$o" -v t="$t" 'BEGIN {
    printf "%s %d MiB: generated configuration %.0f MiB/s, hand-written %.0f MiB/s, ratio %.2f (goal >= 0.95)\n",
      op, mb, mb / o, mb / t, t / o }'
done
