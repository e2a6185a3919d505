#!/usr/bin/env bash
# SFTP throughput: get and put of a 1 GiB file with OpenSSH's sftp against the core's
# SFTP server and, interleaved in the same run over the same loopback, against
# OpenSSH's own sftp-server behind a private sshd serving the same folder. The sshd has
# a configuration, host key and authorised key of this run's own in its temporary
# folder (nothing under /etc is read or changed) and runs in a mount namespace of its
# own whose private /run holds its privilege-separation folder.
# Goal: at least 0.8 of OpenSSH's throughput both ways.
# Usage: bench/sftp/run.sh <build-dir>   (SFTP_BENCH_MB, default 1024; SFTP_BENCH_ROUNDS, default 3)
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/../.." && pwd)
case "$build" in /*) ;; *) build="$here/$build" ;; esac
mb=${SFTP_BENCH_MB:-1024}
rounds=${SFTP_BENCH_ROUNDS:-3}
work=$(mktemp -d /tmp/bench-sftp.XXXXXX)
ours_pid=""
sshd_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$sshd_pid" ] && kill "$sshd_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

mkdir -p "$work/share" "$work/local"
head -c "${mb}M" /dev/urandom >"$work/local/big"
cp "$work/local/big" "$work/share/big"
openssl genrsa -traditional -out "$work/host.pem" 2048 2>/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/sshd_host"
ssh-keygen -q -t ed25519 -N '' -f "$work/client"
cp "$work/client.pub" "$work/authorized"

# Ours.
mkfifo "$work/ours.in"
"$build/bin/bench_sftp_serve" "$work/share" "$work/host.pem" <"$work/ours.in" >"$work/ours.out" &
ours_pid=$!
exec 9>"$work/ours.in"
for _ in $(seq 100); do grep -q '^port ' "$work/ours.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(awk '/^port /{print $2}' "$work/ours.out")

# OpenSSH's.
sshd_port=$(free_port)
cat >"$work/sshd_config" <<CFG
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/sshd_host
PidFile $work/sshd.pid
AuthorizedKeysFile $work/authorized
StrictModes no
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
LogLevel ERROR
Subsystem sftp /usr/lib/openssh/sftp-server
CFG
unshare -m --propagation private sh -c \
  'mount -t tmpfs tmpfs /run && mkdir -m 0755 /run/sshd && exec /usr/sbin/sshd -D -e -f "$1"' sh "$work/sshd_config" \
  2>"$work/sshd.err" &
sshd_pid=$!
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && break; sleep 0.05; done

common=(-F /dev/null -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o GlobalKnownHostsFile=/dev/null
  -o LogLevel=ERROR)
ours() { SSHPASS=bench sshpass -e sftp "${common[@]}" -o PreferredAuthentications=password -o PubkeyAuthentication=no \
  -o BatchMode=no -P "$ours_port" -b "$1" bench@127.0.0.1 >/dev/null; }
theirs() { sftp "${common[@]}" -i "$work/client" -o IdentitiesOnly=yes -P "$sshd_port" -b "$1" root@127.0.0.1 >/dev/null; }
printf 'get big %s/local/got\n' "$work" >"$work/get.ours"
printf 'put %s/local/big up\n' "$work" >"$work/put.ours"
printf 'cd %s/share\nget big %s/local/got\n' "$work" "$work" >"$work/get.theirs"
printf 'cd %s/share\nput %s/local/big up\n' "$work" "$work" >"$work/put.theirs"

. "$here/bench/timing.sh"
for op in get put; do
  : >"$work/$op.ours.t"
  : >"$work/$op.theirs.t"
  for _ in $(seq "$rounds"); do
    seconds ours "$work/$op.ours" >>"$work/$op.ours.t"
    rm -f "$work/local/got" "$work/share/up"
    seconds theirs "$work/$op.theirs" >>"$work/$op.theirs.t"
    rm -f "$work/local/got" "$work/share/up"
  done
  o=$(median <"$work/$op.ours.t")
  t=$(median <"$work/$op.theirs.t")
  awk -v op="$op" -v mb="$mb" -v o="$o" -v t="$t" 'BEGIN {
    printf "%s %d MiB: ours %.0f MiB/s, OpenSSH sftp-server %.0f MiB/s, ratio %.2f (goal >= 0.80)\n",
      op, mb, mb / o, mb / t, t / o }'
done
