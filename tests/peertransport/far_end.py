"""An independent WebRTC far end for the peer tests, built on aiortc.

Usage: far_end.py answer|offer FIFO

Session descriptions go out on standard error as "sdp <json>" lines and come
in as JSON lines on FIFO. Once both channels are open (and, when offering,
the other side has closed the stray third channel offered with them) it
prints "ready", and then answers control messages:
  "send-frames"  sends FRAME_SIZES as chunked frames on the media channel
  "oversize"     sends a control message one byte over the limit
  anything else  is echoed back prefixed with "echo:"
Every complete frame received from the other side is reported as
"frame <sequence> <length> <sha256>", and every broken chunk as "bad-chunk".
"""

import asyncio
import hashlib
import json
import struct
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# Only loopback, which aioice leaves out by default.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []

FRAME_SIZES = [8, 16384, 16385, 100000, 4194304]
CHUNK_PAYLOAD = 16384


def say(*words):
    print(*words, file=sys.stderr, flush=True)


def frame(seq, size):
    body = bytearray((i * 31 + seq) & 0xFF for i in range(size))
    body[4:8] = struct.pack(">I", seq)
    return bytes(body)


def chunks(data):
    seq = data[4:8]
    for offset in range(0, len(data), CHUNK_PAYLOAD):
        payload = data[offset : offset + CHUNK_PAYLOAD]
        yield b"QVDC" + seq + struct.pack(">II", offset, len(data)) + payload


class Assembler:
    def __init__(self):
        self.buf = None

    def feed(self, chunk):
        if len(chunk) <= 16 or chunk[:4] != b"QVDC":
            return say("bad-chunk")
        seq, offset, total = struct.unpack(">III", chunk[4:16])
        if offset == 0:
            self.buf = bytearray()
        if self.buf is None or offset != len(self.buf):
            return say("bad-chunk")
        self.buf += chunk[16:]
        if len(self.buf) == total:
            say("frame", seq, total, hashlib.sha256(self.buf).hexdigest())
            self.buf = None


async def main(mode, fifo_path):
    loop = asyncio.get_running_loop()
    fifo = await loop.run_in_executor(None, open, fifo_path)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channels = {}
    assembler = Assembler()
    announced = []

    def bind(ch):
        channels[ch.label] = ch

        @ch.on("open")
        def on_open():
            check_ready()

        @ch.on("close")
        def on_close():
            say("closed", ch.label)
            check_ready()

        @ch.on("message")
        def on_message(msg):
            msg = msg if isinstance(msg, bytes) else msg.encode()
            if ch.label == "quvela-media":
                assembler.feed(msg)
            elif ch.label == "quvela-control":
                control(msg)

        # An announced channel is open already.
        check_ready()

    def check_ready():
        names = ("quvela-media", "quvela-control")
        # A stray channel of our own must have been closed by the other side.
        stray_gone = "stray" not in channels or channels["stray"].readyState == "closed"
        if stray_gone and all(n in channels and channels[n].readyState == "open" for n in names):
            if not announced:
                announced.append(True)
                say("ready")

    def control(msg):
        if msg == b"send-frames":
            for seq, size in enumerate(FRAME_SIZES, start=1):
                for c in chunks(frame(seq, size)):
                    channels["quvela-media"].send(c)
            say("frames-sent")
        elif msg == b"oversize":
            channels["quvela-control"].send(b"x" * 16385)
        else:
            channels["quvela-control"].send(b"echo:" + msg)

    pc.on("datachannel", bind)

    async def read_sdp():
        line = await loop.run_in_executor(None, fifo.readline)
        d = json.loads(line)
        return RTCSessionDescription(sdp=d["sdp"], type=d["type"])

    def write_sdp():
        d = pc.localDescription
        say("sdp", json.dumps({"type": d.type, "sdp": d.sdp}))

    if mode == "offer":
        for label in ("quvela-media", "quvela-control", "stray"):
            bind(pc.createDataChannel(label))
        await pc.setLocalDescription(await pc.createOffer())
        write_sdp()
        await pc.setRemoteDescription(await read_sdp())
    else:
        await pc.setRemoteDescription(await read_sdp())
        await pc.setLocalDescription(await pc.createAnswer())
        write_sdp()

    # Ends when the test closes its end of the FIFO, or is ended by it.
    await loop.run_in_executor(None, fifo.read)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], sys.argv[2]))
