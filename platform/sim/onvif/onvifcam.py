#!/usr/bin/python3
"""A fake ONVIF network video transmitter for the local network of the virtual appliance.

It answers WS-Discovery probes (UDP 3702, group 239.255.255.250) and the calls of the
ONVIF device and media services that the camera routes make, over SOAP 1.2:

  POST /onvif/device_service   GetCapabilities -> the media service's address
                               (answered without a login, as devices do)
  POST /onvif/media_service    GetProfiles, GetStreamUri (profile token, stream setup);
                               both need a WS-Security user-name token whose password
                               digest matches, else a NotAuthorized fault (HTTP 400)

  onvifcam.py --host 192.168.77.1 --port 0 --port-file F --dir D [--no-discovery]

Run it inside the namespace whose address is --host (the local network's one of
scripts/netns.sh); the HTTP server listens there, and the responder joins the group on
that address's interface. The behaviour comes from D/mode.json, read again for every
probe and call (write it whole, through a rename):

  {"user": "admin", "password": "secret",    the login (these are the defaults)
   "name": "FakeCam",                        the name scope's last element
   "replies": ["plain"],                     the replies to one probe, in order:
        plain      one device address, a name scope
        multi      two addresses in one XAddrs, this device's first
        noname     scopes without a name scope
        nopath     the address as http://host:port without a path
        noslash    the address as host:port, no "/" at all
        malformed  XML that does not parse
   "profiles": [{"token": "main", "name": "Main", "uri": "rtsp://..."}]}
                                             a profile whose "uri" is "" names no stream,
                                             one with "fault": true answers GetStreamUri
                                             with a fault

Every probe and call is added to D/requests.jsonl: {"kind": "probe", "from": addr} or
{"kind": "call", "path", "action", "user"}. Standard library only.
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import threading
import uuid
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GROUP = "239.255.255.250"
PORT = 3702
NS_ENV = "http://www.w3.org/2003/05/soap-envelope"
NS_WSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
NS_D = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
NS_SEC = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"
NS_UTIL = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd"
NS_DEV = "http://www.onvif.org/ver10/device/wsdl"
NS_MEDIA = "http://www.onvif.org/ver10/media/wsdl"
NS_TT = "http://www.onvif.org/ver10/schema"

DEFAULTS = {"user": "admin", "password": "secret", "name": "FakeCam", "replies": ["plain"], "profiles": []}


class State:
    def __init__(self, folder, host, port):
        self.folder = folder
        self.host = host
        self.port = port
        self.lock = threading.Lock()
        self.device_id = "urn:uuid:" + str(uuid.uuid4())

    def mode(self):
        m = dict(DEFAULTS)
        try:
            with open(os.path.join(self.folder, "mode.json")) as f:
                m.update(json.load(f))
        except (OSError, ValueError):
            pass
        return m

    def record(self, entry):
        with self.lock, open(os.path.join(self.folder, "requests.jsonl"), "a") as f:
            f.write(json.dumps(entry) + "\n")


def local(tag):
    return tag.rsplit("}", 1)[-1]


def probe_match(state, kind, relates_to):
    addr = "http://%s:%d/onvif/device_service" % (state.host, state.port)
    name = state.mode()["name"]
    scopes = ["onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/hardware/Sim"]
    if kind != "noname":
        scopes.insert(1, "onvif://www.onvif.org/name/" + name)
    xaddrs = {
        "plain": "<!-- the device service -->" + addr,
        "multi": addr + " http://[fd77::1]:%d/onvif/device_service" % state.port,
        "noname": addr,
        "nopath": "http://%s:%d" % (state.host, state.port),
        "noslash": "%s:%d" % (state.host, state.port),
    }.get(kind, addr)
    if kind == "malformed":
        return '<?xml version="1.0"?><SOAP-ENV:Envelope xmlns:SOAP-ENV="%s"><SOAP-ENV:Body></SOAP-ENV:Envelope>' % NS_ENV
    return (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:wsa="%s" xmlns:d="%s" xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
        "<SOAP-ENV:Header><wsa:MessageID>uuid:%s</wsa:MessageID><wsa:RelatesTo>%s</wsa:RelatesTo>"
        "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
        "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></SOAP-ENV:Header>"
        "<SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch>"
        "<wsa:EndpointReference><wsa:Address>%s</wsa:Address></wsa:EndpointReference>"
        "<d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>%s</d:Scopes><d:XAddrs>%s</d:XAddrs>"
        "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>"
        % (NS_ENV, NS_WSA, NS_D, uuid.uuid4(), relates_to, state.device_id, " ".join(scopes), xaddrs)
    )


def responder(state, sock):
    while True:
        data, peer = sock.recvfrom(65536)
        try:
            root = ET.fromstring(data)
        except ET.ParseError:
            continue
        body = root.find("{%s}Body" % NS_ENV)
        if body is None or body.find("{%s}Probe" % NS_D) is None:
            continue
        msg_id = root.findtext("{%s}Header/{%s}MessageID" % (NS_ENV, NS_WSA)) or ""
        state.record({"kind": "probe", "from": peer[0]})
        for kind in state.mode()["replies"]:
            sock.sendto(probe_match(state, kind, msg_id).encode(), peer)


def envelope(body):
    return (
        '<?xml version="1.0" encoding="UTF-8"?><env:Envelope xmlns:env="%s" xmlns:tds="%s" xmlns:trt="%s" xmlns:tt="%s" '
        'xmlns:ter="http://www.onvif.org/ver10/error"><env:Body>%s</env:Body></env:Envelope>'
        % (NS_ENV, NS_DEV, NS_MEDIA, NS_TT, body)
    )


def fault(code, reason):
    return envelope(
        "<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>%s</env:Value></env:Subcode>"
        '</env:Code><env:Reason><env:Text xml:lang="en">%s</env:Text></env:Reason></env:Fault>' % (code, reason)
    )


def token_ok(root, mode):
    tok = root.find("{%s}Header/{%s}Security/{%s}UsernameToken" % (NS_ENV, NS_SEC, NS_SEC))
    if tok is None:
        return None, False
    user = tok.findtext("{%s}Username" % NS_SEC) or ""
    digest = tok.findtext("{%s}Password" % NS_SEC) or ""
    try:
        nonce = base64.b64decode(tok.findtext("{%s}Nonce" % NS_SEC) or "", validate=True)
    except ValueError:
        return user, False
    created = tok.findtext("{%s}Created" % NS_UTIL) or ""
    want = base64.b64encode(hashlib.sha1(nonce + created.encode() + mode["password"].encode()).digest()).decode()
    return user, user == mode["user"] and digest == want


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    state = None

    def log_message(self, fmt, *args):
        pass

    def answer(self, status, text):
        data = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/soap+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length)
        mode = self.state.mode()
        try:
            root = ET.fromstring(raw)
            call = next(iter(root.find("{%s}Body" % NS_ENV)))
        except (ET.ParseError, TypeError, StopIteration):
            self.state.record({"kind": "call", "path": self.path, "action": "", "user": ""})
            return self.answer(400, fault("ter:WellFormed", "not a SOAP envelope"))
        action = local(call.tag)
        user, ok = token_ok(root, mode)
        self.state.record({"kind": "call", "path": self.path, "action": action, "user": user or ""})
        if self.path == "/onvif/device_service" and action == "GetCapabilities":
            media = "http://%s:%d/onvif/media_service" % (self.state.host, self.state.port)
            return self.answer(200, envelope(
                "<tds:GetCapabilitiesResponse><tds:Capabilities><tt:Media><tt:XAddr>%s</tt:XAddr>"
                "<tt:StreamingCapabilities><tt:RTP_RTSP_TCP>true</tt:RTP_RTSP_TCP></tt:StreamingCapabilities>"
                "</tt:Media></tds:Capabilities></tds:GetCapabilitiesResponse>" % media))
        if self.path != "/onvif/media_service" or action not in ("GetProfiles", "GetStreamUri"):
            return self.answer(400, fault("ter:ActionNotSupported", "not supported here"))
        if not ok:
            return self.answer(400, fault("ter:NotAuthorized", "Sender not Authorized"))
        profiles = mode["profiles"]
        if action == "GetProfiles":
            items = "".join('<trt:Profiles token="%s" fixed="true"><tt:Name>%s</tt:Name></trt:Profiles>'
                            % (p["token"], p.get("name", p["token"])) for p in profiles)
            return self.answer(200, envelope("<trt:GetProfilesResponse>%s</trt:GetProfilesResponse>" % items))
        token = call.findtext("{%s}ProfileToken" % NS_MEDIA) or ""
        stream = call.findtext("{%s}StreamSetup/{%s}Stream" % (NS_MEDIA, NS_TT)) or ""
        proto = call.findtext("{%s}StreamSetup/{%s}Transport/{%s}Protocol" % (NS_MEDIA, NS_TT, NS_TT)) or ""
        match = [p for p in profiles if p["token"] == token]
        if not match or match[0].get("fault") or stream != "RTP-Unicast" or proto != "RTSP":
            return self.answer(400, fault("ter:InvalidArgVal", "no such profile or stream setup"))
        uri = match[0].get("uri", "")
        return self.answer(200, envelope(
            "<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>%s</tt:Uri><tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
            "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>"
            "</trt:GetStreamUriResponse>" % uri.replace("&", "&amp;")))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--no-discovery", action="store_true")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    httpd = ThreadingHTTPServer((a.host, a.port), Handler)
    state = State(a.dir, a.host, httpd.server_address[1])
    Handler.state = state
    if not a.no_discovery:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("0.0.0.0", PORT))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                        struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(a.host)))
        threading.Thread(target=responder, args=(state, sock), daemon=True).start()
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(state.port))
    os.rename(tmp, a.port_file)
    sys.stdout.flush()
    httpd.serve_forever()


if __name__ == "__main__":
    main()
