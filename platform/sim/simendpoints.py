"""The outside endpoints of the virtual appliance: every internet service the programs
call is played on this machine, so that nothing of `make run` or a test leaves it.

`simctl endpoints` starts (once per root; again when it has gone) the local registry
of registry/ on 127.0.0.1 with a port the kernel picks and a test CA of the root's
own, and prints the settings that point every outside endpoint at it, one KEY=VALUE
a line, for the environment file (scripts/run.sh) or a test's program environment
(the fixtures, through common/sutils/testing/stand_ins.h):

  the registry of every region and its default   REGISTRY_HOST_*  (host:port)
  the selected registry (SMS, e-mail, updates)   REGISTRY_URL_ENV
  the CA the clients trust for it                TVL_REGISTRY_CA_FILE, KUP_CA_FILE
  the two geo-IP look-ups of the region choice   TVL_GEOIP_FIRST_URL, TVL_GEOIP_SECOND_URL
  the core's cloud proxy                         TVL_CLOUD_PROXY_URL
  Docker Hub and its mirrors                     TARVELLE_HUB_SERVER, _MIRROR, _PUBLIC_MIRROR
  the support relay (RTSP relay, support tunnel) TVL_SUPPORT_RELAY_HOST, KUP_SUPPORT_RELAY_HOST,
                                                 KUP_SUPPORT_DOMAIN
  the connectivity probe's two hosts             TARVELLE_PROBE_HOSTS (loopback)
  STUN, TURN and error reporting                 TVL_CORE_RTC_PUBLIC_STUN, TVL_CORE_RTC_RELAY_HOST,
                                                 TVL_CORE_ERROR_DSN: empty, so those features
                                                 are off (each says so once in its log)

The geo-IP answers name a location in mainland China, which maps to the region "CN"
that the registry serves. The relay nodes come from the registry's node routes.

`simctl endpoints --stop` (and `simctl stop-all`) ends the registry. Its state lives
under the root: certificates in sim/registry/certs, data in sim/registry/data (every
request in requests.jsonl), its log in sim/registry/registry.log, its pid in
run/sim/registry.pid.
"""

import os
import subprocess
import sys
import time

import simproc
import simstate as S

HERE = os.path.dirname(os.path.realpath(__file__))
REGIONS = ("DEFAULT", "CN", "EU", "SEA", "US_EAST", "US_WEST", "MANAGER")


def folder():
    return os.path.join(S.root(), "sim", "registry")


def pid_file():
    return os.path.join(S.root(), "run", "sim", "registry.pid")


def port_file():
    return os.path.join(folder(), "port")


def running_pid():
    """The pid of this root's registry while it runs, else None."""
    try:
        with open(pid_file()) as f:
            pid = int(f.read().strip())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            cmd = f.read().split(b"\0")
    except (OSError, ValueError):
        return None
    want = os.path.join(folder(), "data").encode()
    if b"--dir" in cmd and want in cmd:
        return pid
    return None


def certs():
    d = os.path.join(folder(), "certs")
    if not os.path.exists(os.path.join(d, "server.pem")):
        subprocess.run([os.path.join(HERE, "registry", "mkcerts"), d], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    return d


def start():
    pid = running_pid()
    if pid is not None:
        with open(port_file()) as f:
            return int(f.read().strip())
    d = certs()
    data = os.path.join(folder(), "data")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "frp.json"), "a"):
        pass
    if os.path.getsize(os.path.join(data, "frp.json")) == 0:
        with open(os.path.join(data, "frp.json"), "w") as f:
            f.write('{"nodes": [], "nodesDir": "%s"}\n' % os.path.join(S.root(), "sim", "frp", "nodes"))
    try:
        os.unlink(port_file())
    except OSError:
        pass
    log = open(os.path.join(folder(), "registry.log"), "ab")
    p = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(HERE, "registry", "registry.py"), "--dir", data,
         "--cert", os.path.join(d, "server.pem"), "--key", os.path.join(d, "server.key"),
         "--host", "127.0.0.1", "--port", "0", "--port-file", port_file()],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True, close_fds=True)
    log.close()
    S.run_dir()
    with open(pid_file(), "w") as f:
        f.write("%d\n" % p.pid)
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(port_file()):
            with open(port_file()) as f:
                text = f.read().strip()
            if text:
                return int(text)
        if p.poll() is not None:
            break
        time.sleep(0.05)
    raise S.SimError("simctl endpoints: the local registry did not start (see %s)"
                     % os.path.join(folder(), "registry.log"))


def stop():
    pid = running_pid()
    if pid is not None:
            simproc.stop_pid(pid, grace=5.0)
    try:
        os.unlink(pid_file())
    except OSError:
        pass


def settings(port):
    base = "https://127.0.0.1:%d" % port
    ca = os.path.join(folder(), "certs", "ca.pem")
    out = ["REGISTRY_HOST_%s=127.0.0.1:%d" % (r, port) for r in REGIONS]
    out += [
        "REGISTRY_URL_ENV=" + base,
        "TVL_REGISTRY_CA_FILE=" + ca,
        "KUP_CA_FILE=" + ca,
        "TVL_GEOIP_FIRST_URL=%s/geo/first" % base,
        "TVL_GEOIP_SECOND_URL=%s/geo/second" % base,
        "TVL_CLOUD_PROXY_URL=" + base,
        "TARVELLE_HUB_SERVER=" + base,
        "TARVELLE_HUB_MIRROR=" + base,
        "TARVELLE_HUB_PUBLIC_MIRROR=" + base,
        "TVL_SUPPORT_RELAY_HOST=127.0.0.1",
        "KUP_SUPPORT_RELAY_HOST=127.0.0.1",
        "KUP_SUPPORT_DOMAIN=support.localhost",
        "TARVELLE_PROBE_HOSTS=127.0.0.1,127.0.0.1",
        "TVL_CORE_RTC_PUBLIC_STUN=",
        "TVL_CORE_RTC_RELAY_HOST=",
        "TVL_CORE_ERROR_DSN=",
    ]
    return out


def main(stop_only=False):
    if stop_only:
        stop()
        return 0
    port = start()
    sys.stdout.write("".join(line + "\n" for line in settings(port)))
    return 0
