#!/usr/bin/env bash
# Starts and stops a Samba server of a test or a sandbox on a loopback address of its
# own, port 445 there (the port SMB clients take), touching nothing of the machine's
# own Samba (a private smb.conf; lock, state, cache, private and pid folders under the
# root; never /etc/samba).
#
#   scripts/smbd.sh start --root DIR --addr 127.0.0.N --share NAME=PATH [--share ...]
#                                    users on standard input, one "name:password" a line
#   scripts/smbd.sh stop  --root DIR --addr 127.0.0.N
#
# Samba binds only the addresses of the machine's interfaces, and the loopback
# interface has 127.0.0.1 alone: smbd serves 127.0.0.1 on a free port and socat
# forwards ADDR:445 to it. Both run in process groups of their own, stopped by their
# PIDs. The server's folder is <root>/run/smb/<addr>; it registers itself in
# <root>/sim/smb/<addr>.json ({"conf": its smb.conf}), where the virtual appliance's
# CIFS mount finds the folders it serves. Users must be accounts of this machine
# (Samba maps each to one); shares are served as root ("force user"), so their
# folders need no other owner. Every wait is bounded.
set -euo pipefail

cmd=${1:-}
[ $# -gt 0 ] && shift
root=${TARVELLE_ROOT:-}
addr=
shares=()
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root=$2; shift 2 ;;
    --addr) addr=$2; shift 2 ;;
    --share) shares+=("$2"); shift 2 ;;
    *) echo "smbd.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
done
root=${root%/}
[ -n "$root" ] || { echo "smbd.sh: no root (--root or TARVELLE_ROOT)" >&2; exit 2; }
[[ "$addr" =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || { echo "smbd.sh: --addr must be a loopback address" >&2; exit 2; }

dir="$root/run/smb/$addr"
reg="$root/sim/smb/$addr.json"

alive() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != "Z" ] && [ "$state" != "X" ]
}

stop_group() {
  local file=$1 pid
  [ -f "$file" ] || return 0
  pid=$(cat "$file" 2>/dev/null || true)
  rm -f "$file"
  case "$pid" in (''|*[!0-9]*) return 0 ;; esac
  kill -TERM -- "-$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do alive "$pid" || return 0; sleep 0.1; done
  kill -KILL -- "-$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do alive "$pid" || return 0; sleep 0.1; done
}

answers() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

case "$cmd" in
  start)
    [ ${#shares[@]} -gt 0 ] || { echo "smbd.sh: no --share" >&2; exit 2; }
    command -v smbd >/dev/null || { echo "smbd.sh: smbd is not installed (scripts/packages/core.txt)" >&2; exit 1; }
    command -v socat >/dev/null || { echo "smbd.sh: socat is not installed (scripts/packages/core.txt)" >&2; exit 1; }
    stop_group "$dir/socat.pid"
    stop_group "$dir/smbd.pid"
    mkdir -p "$dir"/{lock,state,cache,private,run,ncalrpc,binddns,usershares} "$(dirname "$reg")"
    write_conf() {
      {
      cat <<CONF
[global]
  server role = standalone server
  workgroup = WORKGROUP
  interfaces = lo
  bind interfaces only = yes
  smb ports = $port
  disable netbios = yes
  server min protocol = SMB2_02
  map to guest = Never
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  private dir = $dir/private
  pid directory = $dir/run
  ncalrpc dir = $dir/ncalrpc
  binddns dir = $dir/binddns
  usershare path = $dir/usershares
  passdb backend = tdbsam:$dir/private/passdb.tdb
  log file = $dir/log.%m
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
CONF
      for s in "${shares[@]}"; do
        name=${s%%=*}
        path=${s#*=}
        [[ "$name" =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "smbd.sh: bad share name: $name" >&2; exit 2; }
        case "$path" in (*$'\n'*|'') echo "smbd.sh: bad share path" >&2; exit 2 ;; esac
        printf '[%s]\n  path = %s\n  read only = no\n  force user = root\n' "$name" "$path"
      done
      } >"$dir/smb.conf"
    }
    # smbd's own listener on the port (another program may take a port picked free a
    # moment before: then smbd cannot bind it, and another port is tried).
    smbd_listens() { ss -ltnpH "( sport = :$1 )" 2>/dev/null | grep -q '"smbd"'; }
    users=$(cat)
    started=
    for _ in 1 2 3; do
      port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
      write_conf
      printf '%s\n' "$users" | while IFS= read -r line || [ -n "$line" ]; do
        [ -n "$line" ] || continue
        user=${line%%:*}
        pass=${line#*:}
        printf '%s\n%s\n' "$pass" "$pass" | smbpasswd -c "$dir/smb.conf" -a -s "$user" >/dev/null
      done
      setsid smbd -F --no-process-group -s "$dir/smb.conf" --debug-stdout -d 1 </dev/null >>"$dir/smbd.out" 2>&1 &
      echo $! >"$dir/smbd.pid"
      for _ in $(seq 1 100); do
        smbd_listens "$port" && { started=1; break; }
        alive "$(cat "$dir/smbd.pid")" || break
        sleep 0.1
      done
      [ -n "$started" ] && break
      stop_group "$dir/smbd.pid"
    done
    [ -n "$started" ] || { echo "smbd.sh: smbd did not listen; see $dir/smbd.out" >&2; exit 1; }
    setsid socat "TCP-LISTEN:445,bind=$addr,reuseaddr,fork" "TCP:127.0.0.1:$port" </dev/null >>"$dir/socat.out" 2>&1 &
    echo $! >"$dir/socat.pid"
    for _ in $(seq 1 100); do answers "$addr" 445 && break; sleep 0.1; done
    answers "$addr" 445 || { echo "smbd.sh: nothing answers on $addr:445; see $dir/socat.out" >&2; exit 1; }
    printf '{"conf": "%s"}\n' "$dir/smb.conf" >"$reg.tmp"
    mv "$reg.tmp" "$reg"
    ;;
  stop)
    rm -f "$reg"
    stop_group "$dir/socat.pid"
    stop_group "$dir/smbd.pid"
    ;;
  *)
    echo "usage: smbd.sh start|stop --root DIR --addr 127.0.0.N [--share NAME=PATH]..." >&2
    exit 2
    ;;
esac
