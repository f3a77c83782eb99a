"""Hostile callers through the fake relay: callers that know only the host id and the tunnel
key hold every channel they can get, keep them alive with pings and leave many requests
waiting for bodies that never come; a paired phone still gets through, and the server's
threads stay bounded. A caller whose first handshake message is not for this PC's key sees
its channel closed with 1008 "handshake failed".
"""

import asyncio
import base64
import os
import queue
import struct
import subprocess
import sys
import threading
import time

from harness import FAKES, WAIT, ServerTest, wait_for
from test_relay import Relay

sys.path.insert(0, os.path.normpath(FAKES))
from noise_peer import NKHandshakePattern, PROLOGUE, PublicKey, handshake_state  # noqa: E402

import websockets  # noqa: E402

PROBE = os.environ.get("BREVANT_TUNNEL_PROBE", "")

HOSTILE_CHANNELS = 32
HEADS_PER_CHANNEL = 64
# The host serves at most 24 channels of callers without a paired device at once, each with
# at most 16 running requests; the rest is the server's own.
THREAD_BOUND = 24 * 16 + 150


class EventRelay(Relay):
    """The fake relay, with every event line it prints on a queue."""

    def __init__(self):
        super().__init__()
        self.events = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            self.events.put(line.strip())

    def event(self, prefix):
        deadline = time.monotonic() + WAIT
        while True:
            line = self.events.get(timeout=max(0.1, deadline - time.monotonic()))
            if line.startswith(prefix):
                return line


def frame(kind, stream, payload=b""):
    return bytes([kind]) + struct.pack(">I", stream) + payload


def connect_url(relay, host):
    return relay.url.replace("http://", "ws://") + "/v1/connect?host=" + host


async def hostile_caller(url, key, stop):
    """Holds one channel: many request heads whose bodies never come, then pings."""
    try:
        # No time limit on the opening handshake: on a loaded machine it may take long, and a
        # caller that gave up would leave its channel unasked for.
        async with websockets.connect(url, max_size=1 << 20, open_timeout=None) as ws:
            hs = handshake_state()
            hs.initialize(NKHandshakePattern(), True, PROLOGUE, rs=PublicKey(key))
            out = bytearray()
            hs.write_message(b"", out)
            await ws.send(bytes(out))
            send, _ = hs.read_message(await ws.recv(), bytearray())
            head = (b'{"method":"POST","path":"/api/pc-request","headers":'
                    b'{"Content-Type":["application/json"],"Content-Length":["100"]}}')
            for stream in range(1, HEADS_PER_CHANNEL + 1):
                await ws.send(send.encrypt_with_ad(b"", frame(1, stream, head)))
            while not stop.is_set():
                await ws.send(send.encrypt_with_ad(b"", frame(13, 0)))
                await asyncio.sleep(2)
    except (websockets.ConnectionClosed, OSError):
        pass


class RelayCallers(ServerTest):
    def setUp(self):
        super().setUp()
        if not PROBE:
            self.skipTest("BREVANT_TUNNEL_PROBE is not set")
        self.relay = EventRelay()
        self.addCleanup(self.relay.close)

    def connected(self, s, admin):
        status, view = None, None
        status, _, view = s.request("POST", "/api/relay", {"url": self.relay.url}, cookie=admin)
        self.assertEqual(status, 200, view)

        def check():
            _, _, state = s.request("GET", "/api/state", cookie=admin)
            relay = state.get("relay", {})
            return relay if relay.get("connected") else None
        return wait_for("the relay link", check)

    def probe(self, view, method, path, token="", body=None):
        import json
        args = [PROBE, self.relay.url, view["host"], view["key"], method, path, token]
        if body is not None:
            args.append(json.dumps(body))
        out = subprocess.run(args, capture_output=True, text=True, timeout=3 * WAIT)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def threads(self, s):
        with open("/proc/%d/status" % s.proc.pid) as f:
            for line in f:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
        return 0

    def test_held_channels_do_not_stop_a_paired_phone(self):
        s = self.start()
        admin = s.pair_admin()
        view = self.connected(s, admin)
        status, _, minted = s.request("POST", "/api/pairing-code", {}, cookie=admin)
        self.assertEqual(status, 200, minted)
        paired = self.probe(view, "POST", "/api/pair", body={"code": minted["code"],
                                                             "label": "phone"})
        self.assertEqual(paired["status"], 200, paired)
        token = paired["setCookie"].split(";", 1)[0].split("=", 1)[1]

        key = base64.urlsafe_b64decode(view["key"] + "=")
        url = connect_url(self.relay, view["host"])
        stop = threading.Event()
        loop = asyncio.new_event_loop()

        async def all_callers():
            await asyncio.gather(
                *(hostile_caller(url, key, stop) for _ in range(HOSTILE_CHANNELS)))

        def run():
            asyncio.set_event_loop(loop)
            loop.run_until_complete(all_callers())
            loop.close()
        callers = threading.Thread(target=run, daemon=True)
        callers.start()
        self.addCleanup(callers.join, WAIT)
        self.addCleanup(stop.set)

        # Every hostile channel has been taken (or turned a held one out) before the phone
        # calls.
        for _ in range(HOSTILE_CHANNELS):
            self.relay.event("accept")
        state = self.probe(view, "GET", "/api/state", token=token)
        self.assertEqual(state["status"], 200, state)
        self.assertLessEqual(self.threads(s), THREAD_BOUND)

    def test_a_refused_handshake_closes_the_channel_with_1008(self):
        s = self.start()
        admin = s.pair_admin()
        view = self.connected(s, admin)

        async def refused():
            async with websockets.connect(connect_url(self.relay, view["host"])) as ws:
                await ws.send(b"x" * 48)
                try:
                    await asyncio.wait_for(ws.recv(), WAIT)
                except websockets.ConnectionClosed:
                    pass
        asyncio.run(refused())
        self.assertEqual(self.relay.event("channel closed"), "channel closed 1008 handshake failed")


if __name__ == "__main__":
    import unittest
    unittest.main()
