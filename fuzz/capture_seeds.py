#!/usr/bin/env python3
"""Seeds for the fuzz targets from real traffic: runs a command (a test
program that talks to a real qvrelay over loopback) while it listens on the
loopback interface, then writes what the clients sent as inputs of
http_request_fuzz, accounts_http_fuzz and relay_service_fuzz (see each
target for its format) under OUT/<target>/.

    sudo fuzz/capture_seeds.py OUT -- build/asan/tests/relayd/relayd_test

It needs root (a packet socket). Everything on loopback is captured, so run
it while nothing else talks there. Pass the results through the target's
`-merge=1` into fuzz/seeds/<target> to keep only those that add coverage.
"""

import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
SO_RCVBUFFORCE = 33

# The order of AccountRoutes::Paths(), whose index the tag carries.
ACCOUNT_PATHS = [
    "/api/auth/config", "/api/auth/sms/send", "/api/auth/sms/login", "/api/me",
    "/api/devices", "/api/auth/logout", "/api/auth/native/start", "/api/auth/native/exchange",
]
# What the fuzz targets' own service runs with.
FUZZ_DEV_CODE = "123456"
FUZZ_PASSWORD = "12345678"
MAX_FRAME_BYTES = 512  # the service reads a frame's wrapper only
HTTP_METHODS = (b"GET ", b"POST ", b"HEAD ", b"PUT ", b"DELETE ", b"OPTIONS ", b"PATCH ")


def sniff(stop, packets):
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)
    s.bind(("lo", 0))
    s.settimeout(0.2)
    while not stop.is_set():
        try:
            data, addr = s.recvfrom(1 << 17)
        except socket.timeout:
            continue
        if addr[2] != PACKET_OUTGOING:  # loopback shows each packet twice
            packets.append((time.monotonic(), data))


def tcp_segments(packets):
    """(time, (src, sport, dst, dport), seq, flags, payload) of each TCP segment."""
    for when, data in packets:
        ethertype = struct.unpack_from("!H", data, 12)[0]
        ip = data[14:]
        if ethertype == 0x0800 and ip[9] == 6:
            header = (ip[0] & 15) * 4
            total = struct.unpack_from("!H", ip, 2)[0]
            src, dst, tcp = ip[12:16], ip[16:20], ip[header:total]
        elif ethertype == 0x86DD and ip[6] == 6:
            src, dst, tcp = ip[8:24], ip[24:40], ip[40:40 + struct.unpack_from("!H", ip, 4)[0]]
        else:
            continue
        sport, dport, seq = struct.unpack_from("!HHI", tcp, 0)
        offset = (tcp[12] >> 4) * 4
        yield when, (src, sport, dst, dport), seq, tcp[13], tcp[offset:]


class Stream:
    """One direction of a connection, put back together up to its first gap."""

    def __init__(self):
        self.isn = None
        self.pieces = {}
        self.fin = None

    def add(self, when, seq, flags, payload):
        if flags & 0x02:  # SYN
            self.isn = seq + 1
        if payload and seq not in self.pieces:
            self.pieces[seq] = (when, payload)
        if flags & 0x01 and self.fin is None:
            self.fin = when

    def assemble(self):
        """The bytes and (offset, time) marks of where each segment began."""
        if self.isn is None:
            return b"", []
        data, marks, at = bytearray(), [], self.isn
        for seq in sorted(self.pieces, key=lambda s: (s - self.isn) & 0xFFFFFFFF):
            when, payload = self.pieces[seq]
            skip = (at - seq) & 0xFFFFFFFF
            if skip >= 1 << 31:
                break  # a gap: what follows cannot be trusted
            if skip < len(payload):
                marks.append((len(data), when))
                data += payload[skip:]
                at = (at + len(payload) - skip) & 0xFFFFFFFF
        return bytes(data), marks


def time_at(marks, offset):
    when = marks[0][1] if marks else 0
    for start, t in marks:
        if start > offset:
            break
        when = t
    return when


def http_requests(data):
    """Each (start, end, method, path, headers, body) and where a WebSocket begins."""
    at, out = 0, []
    while at < len(data) and data.startswith(HTTP_METHODS, at):
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            break
        lines = data[at:end].decode("latin-1").split("\r\n")
        method, target = lines[0].split(" ")[:2]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        body_start = pos = end + 4
        body = b""
        if "chunked" in headers.get("transfer-encoding", "").lower():
            while True:
                eol = data.find(b"\r\n", pos)
                if eol < 0:
                    return out, None
                size = int(data[pos:eol].split(b";")[0], 16)
                body += data[eol + 2:eol + 2 + size]
                pos = eol + 2 + size + 2
                if size == 0:
                    break
        else:
            pos = body_start + int(headers.get("content-length", "0") or 0)
            body = data[body_start:pos]
        out.append((at, pos, method, target, headers, body))
        at = pos
        if headers.get("upgrade", "").lower() == "websocket":
            return out, at
    return out, None


def ws_messages(data, start, masked):
    """(offset, kind, payload) of each message: kind 1 text, 2 binary, 8 close."""
    at, out, parts, first = start, [], [], None
    while at + 2 <= len(data):
        b0, b1 = data[at], data[at + 1]
        length, pos = b1 & 127, at + 2
        if length == 126:
            length, pos = struct.unpack_from("!H", data, pos)[0], pos + 2
        elif length == 127:
            length, pos = struct.unpack_from("!Q", data, pos)[0], pos + 8
        key = b""
        if b1 & 128:
            key, pos = data[pos:pos + 4], pos + 4
        if pos + length > len(data):
            break
        payload = data[pos:pos + length]
        if key:
            # Large messages are frames, of which only the start is kept.
            kept = payload if length <= 65536 else payload[:MAX_FRAME_BYTES]
            payload = bytes(c ^ key[i % 4] for i, c in enumerate(kept))
        opcode = b0 & 15
        if opcode in (1, 2):
            parts, first = [payload], (at, opcode)
        elif opcode == 0 and first:
            parts.append(payload)
        elif opcode == 8:
            out.append((at, 8, b""))
        if opcode in (0, 1, 2) and b0 & 128 and first:
            out.append((first[0], first[1], b"".join(parts)))
            first = None
        at = pos + length
    return out


def record(tag, payload):
    payload = payload[:65535]
    return bytes([tag]) + struct.pack("!H", len(payload)) + payload


def account_body(path, body):
    """The body with what only the test's own service accepts made the fuzz target's."""
    try:
        fields = json.loads(body)
    except ValueError:
        return body
    if not isinstance(fields, dict):
        return body
    if path in ("/api/auth/sms/login",) and "code" in fields:
        fields["code"] = FUZZ_DEV_CODE
    if "deviceId" in fields:
        fields["deviceId"] = "@id"
    if "password" in fields:
        fields["password"] = FUZZ_PASSWORD
    return json.dumps(fields, separators=(",", ":"), ensure_ascii=False).encode()


def seeds(packets):
    streams = {}
    for when, key, seq, flags, payload in tcp_segments(packets):
        streams.setdefault(key, Stream()).add(when, seq, flags, payload)
    out = {"http_request_fuzz": set(), "accounts_http_fuzz": set(), "relay_service_fuzz": set()}
    accounts = {}  # server port -> [(time, record)]
    relay = {}  # server port -> [(time, role, connection, kind, payload)]
    for key, stream in streams.items():
        data, marks = stream.assemble()
        if not data.startswith(HTTP_METHODS):
            continue
        requests, ws_start = http_requests(data)
        port = key[3]
        for start, end, method, target, headers, body in requests:
            out["http_request_fuzz"].add(b"\xff" + data[start:end])
            path = target.split("?")[0]
            if path in ACCOUNT_PATHS:
                tag = ACCOUNT_PATHS.index(path)
                tag |= 16 if method == "GET" else 0
                tag |= 0 if headers.get("x-qv-csrf") == "1" else 32
                accounts.setdefault(port, []).append(
                    (time_at(marks, start), record(tag, account_body(path, body))))
        if ws_start is None or not requests:
            continue
        path = requests[-1][3].split("?")[0]
        role = {"/ws/agent": "host", "/ws/viewer": "viewer"}.get(path)
        if not role:
            continue
        events = relay.setdefault(port, [])
        for offset, kind, payload in ws_messages(data, ws_start, True):
            events.append((time_at(marks, offset), role, key, kind, payload))
        if stream.fin is not None:
            events.append((stream.fin, role, key, 8, b""))
        if role == "host":
            back, _ = streams.get((key[2], key[3], key[0], key[1]), Stream()).assemble()
            back_ws = websocket_start(back)
            for _, kind, payload in ws_messages(back, back_ws, False) if back_ws is not None else []:
                m = re.search(rb'"deviceId":"(\d+)"', payload) if kind == 1 else None
                if m:
                    events.append((-1, "id", key, 0, m.group(1)))
    for port, recs in accounts.items():
        out["accounts_http_fuzz"].add(b"".join(r for _, r in sorted(recs, key=lambda x: x[0])))
    for port, events in relay.items():
        out["relay_service_fuzz"].update(relay_inputs(events))
    return out


def websocket_start(data):
    """Where the WebSocket begins after the server's 101 answer, if it does."""
    end = data.find(b"\r\n\r\n")
    if not data.startswith(b"HTTP/1.1 101") or end < 0:
        return None
    return end + 4


def relay_inputs(events):
    """One input for each host: its messages and those of the first two viewers
    that joined its device, in the order they were sent."""
    ids = {e[2]: e[4] for e in events if e[1] == "id"}
    inputs = []
    for host, device_id in ids.items():
        viewers = []
        for when, role, conn, kind, payload in sorted(e for e in events if e[1] == "viewer"):
            if kind == 1 and conn not in viewers and device_id in payload and len(viewers) < 2:
                viewers.append(conn)
        recs, left = [], set()
        for when, role, conn, kind, payload in sorted((e for e in events if e[1] != "id"), key=lambda e: e[0]):
            if conn in left:
                continue  # the end of the stream after a close message
            if kind == 8:
                left.add(conn)
            if conn == host:
                if kind == 1:
                    recs.append(record(0, payload.replace(device_id, b"@id")))
                elif kind == 2:
                    lease = len(payload) >= 28 and payload.startswith(b"QVR1")
                    recs.append(record(2 if lease else 1, payload[:MAX_FRAME_BYTES]))
                elif kind == 8:
                    recs.append(record(7, b""))
            elif conn in viewers:
                i = viewers.index(conn)
                if kind == 1:
                    recs.append(record(3 + i, payload.replace(device_id, b"@id")))
                elif kind == 8:
                    recs.append(record(5 + i, b""))
        if recs:
            inputs.append(b"".join(recs))
    return inputs


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit(__doc__)
    out_dir, command = sys.argv[1], sys.argv[3:]
    stop, packets = threading.Event(), []
    sniffer = threading.Thread(target=sniff, args=(stop, packets))
    sniffer.start()
    time.sleep(0.5)
    try:
        code = subprocess.call(command)
    finally:
        time.sleep(0.5)
        stop.set()
        sniffer.join()
    for target, inputs in seeds(packets).items():
        os.makedirs(os.path.join(out_dir, target), exist_ok=True)
        for data in inputs:
            name = hashlib.sha1(data).hexdigest()
            with open(os.path.join(out_dir, target, name), "wb") as f:
                f.write(data)
        print(f"{target}: {len(inputs)} inputs")
    sys.exit(code)


if __name__ == "__main__":
    main()
