#!/usr/bin/env bash
# Starts the appliance in a sandbox root. Usage: scripts/run.sh <build-dir>
#
# The sandbox root (TARVELLE_ROOT, default <repo>/var/root) is made on the first
# run as a new appliance that is not yet set up (system mode 2). The OS service runs
# in the foreground; Ctrl-C stops it gracefully. Nothing leaves the sandbox: every
# outside endpoint is a local stand-in, every listener is on loopback, and what an
# earlier run of the same root left running is ended first (and nothing else).
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$here/$build" ;; esac
export TARVELLE_ROOT=${TARVELLE_ROOT:-$here/var/root}
export PATH="$here/platform/sim:$PATH"
# The stand-in VA-API elements of the media pipelines.
export GST_PLUGIN_PATH="$build/platform/sim/gst${GST_PLUGIN_PATH:+:$GST_PLUGIN_PATH}"
# The RTSP server listens on loopback here (all interfaces on the appliance).
export TVL_RTSP_ADDRESS=${TVL_RTSP_ADDRESS:-127.0.0.1}
# The sound devices of the virtual appliance (the HDMI player's hw:0,3).
export ALSA_CONFIG_PATH="$here/platform/sim/alsa/asound.conf"
umask 022

root=${TARVELLE_ROOT%/}
env_file="$root/tarvelle/app/tarvelle.env"

# ---- this run's processes ------------------------------------------------------------
# Every process of this run carries TARVELLE_RUN=<root> (the programs hand their
# environment on), so that what a killed run left running is found again and ended
# before a new start, and nothing else is: not another root's processes, not a shell of
# the developer's that merely names this root. (This script takes the mark only once
# the leftovers are gone, so that it and its helpers are never among them.)
unset TARVELLE_RUN
run_leftovers() {
  { grep -lzxF -- "TARVELLE_RUN=$root" /proc/[0-9]*/environ 2>/dev/null || true; } | sed 's|^/proc/||; s|/environ$||'
}
end_leftovers() {
  local pids p i
  pids=$(run_leftovers)
  [ -n "$pids" ] || return 0
  echo "run.sh: ending what an earlier run of $root left running: $(echo $pids)"
  for p in $pids; do kill -TERM "$p" 2>/dev/null || true; done
  for i in $(seq 1 50); do
    [ -n "$(run_leftovers)" ] || return 0
    sleep 0.1
  done
  for p in $(run_leftovers); do kill -KILL "$p" 2>/dev/null || true; done
}

first_run() {
  echo "sandbox root: creating $root"
  mkdir -p "$root"/run/tarvelle "$root"/tarvelle/log "$root"/tarvelle/app "$root"/userdata/tarvelle "$root"/oem "$root"/root
  chmod 0700 "$root"/run/tarvelle
  mkdir -p -m 0700 "$root"/userdata/tarvelle/.secret
  # A new appliance, not yet set up by its owner.
  printf 2 > "$root"/tarvelle-mode
  chmod 0600 "$root"/tarvelle-mode
  # Settings of the installation; the process environment wins over this file.
  cat > "$env_file" <<'ENV'
# Listen address of the OS API as host:port; unset = the program's default
# (loopback). `tarvelleos --print-listen` shows the address in use.
#TARVELLE_OS_LISTEN=
ENV
}

[ -e "$root/tarvelle-mode" ] || first_run
end_leftovers
export TARVELLE_RUN=$root
# Virtual disks and the other platform state of the stand-ins (idempotent), with the
# board configuration that numbers their bays 1 to 4 (a stored one is kept).
if command -v simctl >/dev/null 2>&1; then
  simctl init || echo "run.sh: simctl init failed; the virtual platform may be incomplete" >&2
  simleds init >/dev/null || echo "run.sh: simleds init failed; the LEDs are not simulated" >&2
fi
mkdir -p "$root"/run/tarvelle "$root"/tarvelle/log
# Daemons an earlier run started through the stand-ins (their pid files under the root).
simctl stop-all >/dev/null 2>&1 || true

# ---- outside endpoints ---------------------------------------------------------------
# Every internet service the programs call (the registry of each region, geo-IP,
# mirrors, support relay, cloud proxy, connectivity probe) is played by the local
# stand-ins of platform/sim (simctl endpoints); STUN, TURN and error reporting are off.
# The block between the markers is written again at every start (the registry's port
# changes); the rest of the file is the installation's own.
endpoints_begin="# >>> outside endpoints: stand-ins of the virtual appliance (scripts/run.sh rewrites this block)"
endpoints_end="# <<< outside endpoints"
if ! endpoints=$(simctl endpoints); then
  echo "run.sh: the local stand-ins of the outside endpoints did not start" >&2
  exit 1
fi
{
  awk -v b="$endpoints_begin" -v e="$endpoints_end" '$0 == b { skip = 1; next } $0 == e { skip = 0; next } !skip' \
    "$env_file" 2>/dev/null || true
  echo "$endpoints_begin"
  echo "$endpoints"
  echo "$endpoints_end"
} >"$env_file.tmp"
mv "$env_file.tmp" "$env_file"

# ---- loopback only -------------------------------------------------------------------
# The core's client listeners (40100, 40443) face the network on the appliance; here
# they stay on loopback like every other listener.
export TVL_CORE_LISTEN_HOST=${TVL_CORE_LISTEN_HOST:-127.0.0.1}
# The SFTP server of the LAN shares (every interface on the appliance).
export TVL_CORE_SFTP_LISTEN=${TVL_CORE_SFTP_LISTEN:-127.0.0.1:2022}
# The OS service runs outside the appliance's network namespace: its packet filter is
# the one of the root's own appliance namespace (the iptables stand-in), never this
# machine's.
export TARVELLE_ROOT_FILTER=1

# Installed files of the appliance that the OS service runs.
install -D -m 0755 "$here/os/cmd/metrics/smart-metric.sh" "$root/tarvelle/app/tarvelle/smart-metric.sh"
# The system's own desktop background, built beside the programs; the compositor
# shows it annotated with the addresses and the version.
if [ -f "$build/share/tarvelle1920x1080.png" ]; then
  install -D -m 0644 "$build/share/tarvelle1920x1080.png" "$root/root/.config/tarvelle1920x1080.png"
fi
# The metrics server is Debian's prometheus at the appliance's program path, with the
# package's console files; systemctl's stand-in runs the real node exporter on this
# address (the OS service scrapes the same setting).
prom="$root/tarvelle/app/prometheus"
mkdir -p "$prom"
if command -v prometheus >/dev/null 2>&1; then
  ln -sfn "$(command -v prometheus)" "$prom/prometheus"
  ln -sfn /etc/prometheus/console_libraries "$prom/console_libraries"
  ln -sfn /etc/prometheus/consoles "$prom/consoles"
fi
export TARVELLE_NODE_EXPORTER_LISTEN=${TARVELLE_NODE_EXPORTER_LISTEN:-127.0.0.1:9100}

bin="$build/bin/tarvelleos"
if [ ! -x "$bin" ]; then
  echo "run.sh: $bin is missing; build first (make build)" >&2
  exit 1
fi

# The listen address as the program reads it (environment, environment file,
# default): one parser, one default.
if ! listen=$("$bin" --print-listen); then
  echo "run.sh: the OS API listen setting is unusable (see above)" >&2
  exit 1
fi

# The AI server, with small generated stand-in models unless real ones are placed
# in its model folder.
ai_pid=
models="$root/tarvelle/app/ai/model"
if [ -x "$build/bin/tarvelleai" ]; then
  mkdir -p "$models" "$root/home"
  if [ ! -e "$models/retina_face_320.onnx" ]; then
    /usr/bin/python3 "$here/ai/testdata/make_models.py" "$models" >/dev/null ||
      echo "run.sh: could not write the stand-in AI models" >&2
  fi
  "$build/bin/tarvelleai" --listen 127.0.0.1:40051 --model-dir "$models" --pool-root "$root/home" \
    >>"$root/tarvelle/log/tarvelleai.log" 2>&1 &
  ai_pid=$!
fi

# The core server is a preset mini app: its descriptor goes into the preset-app
# folder, from which the OS service's app daemon starts and supervises it (output in
# the OS service's log). The stand-in systemd manager serves it on the sandbox's
# system bus.
core=
bus_pid=
if [ -x "$build/bin/tarvellecore" ]; then
  preset="$root/tarvelle/app/miniapp/preset"
  mkdir -p "$preset"
  sed "s|@BIN@|$build/bin/tarvellecore|" "$here/core/preset/tarvellecore.json.in" >"$preset/tarvellecore.json"
  # The contacts-sync app, a preset app the launcher starts once the system pool exists.
  if [ -x "$build/bin/pagewell" ]; then
    sed "s|@BIN@|$build/bin/pagewell|" "$here/apps/pagewell/pagewell.json.in" >"$preset/pagewell.json"
  fi
  # The short-video app, likewise.
  if [ -x "$build/bin/clipfeed" ]; then
    sed "s|@BIN@|$build/bin/clipfeed|" "$here/apps/clipfeed/clipfeed.json.in" >"$preset/clipfeed.json"
  fi
  rm -f "$root/tarvelle/app/tarvellecore/tarvellecore.json"
  "$here/platform/sim/simsystemd-bus" run >>"$root/tarvelle/log/simsystemd-bus.log" 2>&1 &
  bus_pid=$!
  for _ in $(seq 1 50); do [ -S "$root/run/dbus/system_bus_socket" ] && break; sleep 0.1; done
  core=1
fi

# The mDNS responder that the appliance's systemd starts at boot: Debian's avahi-daemon
# on the root's system bus (scripts/avahi.sh), in a network namespace of its own with
# loopback only, so that its announcements never leave this machine (`simctl stop-all`
# ends it with the run).
if command -v avahi-daemon >/dev/null 2>&1 || [ -x /usr/sbin/avahi-daemon ]; then
  unshare --net bash "$here/scripts/avahi.sh" start --root "$root" >>"$root/tarvelle/log/avahi.log" 2>&1 ||
    echo "run.sh: avahi-daemon did not start (see $root/tarvelle/log/avahi.log); mDNS records wait for it" >&2
fi

# The pids of the mini apps that the OS service of this sandbox root started (their
# environment names this root and an app code).
sandbox_apps() {
  local f
  # A process may end between the listing and the read: its file is gone by then, and
  # the shell's complaint about it is silenced with the rest (the stderr redirection
  # comes first so that it covers the input redirection as well).
  for f in /proc/[0-9]*/environ; do
    tr '\0' '\n' 2>/dev/null <"$f" | grep -qxF "TARVELLE_ROOT=$root" || continue
    tr '\0' '\n' 2>/dev/null <"$f" | grep -q '^APPCODE=' || continue
    f=${f#/proc/}
    echo "${f%/environ}"
  done
}

# The relay clients of the OS service and of the update tool's support tunnel are
# the virtual appliance's frpc stand-in.
install -D -m 0755 "$here/platform/sim/frpc" "$root/tarvelle/app/frp/frpc"
# The OpenVPN installation scripts of the virtual appliance (easy-rsa and Debian's
# openvpn; the server runs through the systemctl stand-in).
mkdir -p "$root/tarvelle/app/openvpn"
install -m 0755 "$here"/platform/sim/openvpn/*.sh "$root/tarvelle/app/openvpn/"
# The update tool's service on 127.0.0.1:40110, beside the OS service; its command
# line is the same program (the core's root-file-system wizard runs it).
export TVL_KUP_PROGRAM=${TVL_KUP_PROGRAM:-$build/bin/tarveapt}
kup_pid=
if [ -x "$build/bin/tarveapt" ]; then
  "$build/bin/tarveapt" server >>"$root/tarvelle/log/tarveapt.log" 2>&1 &
  kup_pid=$!
fi

# The cloud-drive providers' stand-in (scripts/clouddrive.sh): started before the OS
# service, which hands its host settings on to the core server. The programs trust its
# test CA beside the one of the endpoints' stand-ins (in the environment file).
. "$here/scripts/clouddrive.sh"
clouddrive_start "$root" "$(sed -n 's/^TVL_REGISTRY_CA_FILE=//p' "$env_file" | tail -n 1)"

"$bin" &
pid=$!
stop() { kill -TERM "$pid" 2>/dev/null || true; }
trap stop INT TERM

host=${listen%:*}
host=${host#[}
host=${host%]}
[ "$host" = "0.0.0.0" ] && host=127.0.0.1
[ "$host" = "::" ] && host=::1
case "$host" in *:*) host="[$host]" ;; esac
ready=
# A minute at most: the handlers' start (the packet filter through its stand-in among
# them) takes seconds on a loaded machine.
for _ in $(seq 1 600); do
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  if curl -sf -o /dev/null -m 1 -I "http://$host:${listen##*:}/os/status/ready"; then ready=1; break; fi
  sleep 0.1
done
if [ -n "$ready" ]; then
  # The core comes up once the OS service's app launcher has started it; the banner
  # waits for it (bounded), then lists what every program of this root listens on,
  # as the kernel's socket tables show it.
  if [ -n "$core" ]; then
    health=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("healthCheckUrl", ""))' \
      "$preset/tarvellecore.json" 2>/dev/null || true)
    for _ in $(seq 1 600); do
      kill -0 "$pid" 2>/dev/null || break
      [ -n "$health" ] || break
      curl -sf -o /dev/null -m 1 -I "$health" && break
      sleep 0.1
    done
  fi
  echo "tarvelleos (pid $pid) is ready on http://$listen  (sandbox root: $root, mode $(cat "$root/tarvelle-mode" 2>/dev/null || echo '?'))"
  echo "listening now (read from the running programs; \`simctl listeners\` shows it again later):"
  simctl listeners 2>/dev/null | sed 's/^/  /' || true
  echo "logs: $root/tarvelle/log/tarvelle_os.log   stop: Ctrl-C"
else
  echo "run.sh: tarvelleos did not answer on $listen within a minute" >&2
fi
status=0
wait "$pid" || status=$?
# wait returns early when a trapped signal arrives: wait again for the exit.
while kill -0 "$pid" 2>/dev/null; do wait "$pid" || status=$?; done
[ -n "$ai_pid" ] && { kill -TERM "$ai_pid" 2>/dev/null || true; wait "$ai_pid" 2>/dev/null || true; }
# The apps the OS service supervised end with it, as on the appliance.
for p in $(sandbox_apps); do kill -TERM "$p" 2>/dev/null || true; done
for p in $kup_pid $bus_pid; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
# Outside daemons that the stand-ins started under this root.
if command -v simctl >/dev/null 2>&1; then
  simctl stop-all >/dev/null 2>&1 || true
fi
clouddrive_stop
exit "$status"
