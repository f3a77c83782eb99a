#!/usr/bin/python3
"""An independent tunnel peer: the Noise NK handshake by python3-dissononce over a websocket
by python3-websockets, then one frame each way.

  noise_peer.py serve PRIVATE_KEY_HEX   host end: listens on a free loopback port, prints
                                        "port N", answers one caller
  noise_peer.py connect URL PUBLIC_KEY_HEX
                                        caller end: connects to URL

Each end sends the frame ping (kind 13, stream 0) with its own match code as payload and
reads the other's; it prints "code <own code>" and "got <the payload it read>".
"""
import asyncio
import hashlib
import struct
import sys

import websockets
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

PROLOGUE = b"brevant-tunnel/v1"
LABEL = b"brevant-pair-code"


def handshake_state():
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), X25519DH())


def match_code(binding):
    n = struct.unpack(">I", hashlib.sha256(LABEL + binding).digest()[:4])[0] % 1000000
    return "%03d %03d" % (n // 1000, n % 1000)


async def exchange(ws, send_cs, recv_cs, binding):
    code = match_code(binding)
    frame = bytes([13]) + struct.pack(">I", 0) + code.encode()
    await ws.send(send_cs.encrypt_with_ad(b"", frame))
    got = recv_cs.decrypt_with_ad(b"", await ws.recv())
    print("code", code, flush=True)
    print("got", got[5:].decode(), flush=True)


async def serve(private_hex):
    static = X25519DH().generate_keypair(PrivateKey(bytes.fromhex(private_hex)))
    done = asyncio.get_running_loop().create_future()

    async def answer(ws, path=None):
        hs = handshake_state()
        hs.initialize(NKHandshakePattern(), False, PROLOGUE, s=static)
        hs.read_message(await ws.recv(), bytearray())
        out = bytearray()
        c1, c2 = hs.write_message(b"", out)
        await ws.send(bytes(out))
        await exchange(ws, c2, c1, hs.symmetricstate.get_handshake_hash())
        done.set_result(True)

    async with websockets.serve(answer, "127.0.0.1", 0) as server:
        port = server.sockets[0].getsockname()[1]
        print("port", port, flush=True)
        await asyncio.wait_for(done, 60)


async def connect(url, public_hex):
    async with websockets.connect(url) as ws:
        hs = handshake_state()
        hs.initialize(NKHandshakePattern(), True, PROLOGUE, rs=PublicKey(bytes.fromhex(public_hex)))
        out = bytearray()
        hs.write_message(b"", out)
        await ws.send(bytes(out))
        c1, c2 = hs.read_message(await ws.recv(), bytearray())
        await exchange(ws, c1, c2, hs.symmetricstate.get_handshake_hash())


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2]))
    else:
        asyncio.run(connect(sys.argv[2], sys.argv[3]))
