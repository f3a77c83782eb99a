#!/usr/bin/python3
"""Another team member's PC for tests, on PyNaCl: an independent implementation of the
sealed boxes that carry team keys.

Usage:
  team_member.py seal PUBLIC_B64
      prints {"sealed": standard base64, "key": hex} for a fresh 32-byte key (or --size N bytes)
  team_member.py open PRIVATE_B64 SEALED_B64
      prints {"key": hex} or {"error": text}
  team_member.py member --server URL --ca CA --invite CODE [--account ID] [--timeout S]
      signs in to the fake account server as another account, registers a device key pair,
      joins the team of the invite, prints {"joined": team id}, then waits for an envelope of
      the team's current key version sealed to its device and prints
      {"team", "version", "key": hex, "keySha256": hex}

Every answer is one JSON line on standard output.
"""

import argparse
import base64
import hashlib
import json
import os
import ssl
import sys
import time
import urllib.request

import nacl.public


def seal(public_b64, size):
    key = os.urandom(size)
    box = nacl.public.SealedBox(nacl.public.PublicKey(base64.b64decode(public_b64)))
    return {"sealed": base64.b64encode(box.encrypt(key)).decode(), "key": key.hex()}


def open_sealed(private_b64, sealed_b64):
    private = nacl.public.PrivateKey(base64.b64decode(private_b64))
    try:
        key = nacl.public.SealedBox(private).decrypt(base64.b64decode(sealed_b64))
    except Exception as e:  # noqa: BLE001 - any failure to open is the answer
        return {"error": str(e)}
    return {"key": key.hex()}


class Account:
    def __init__(self, server, ca):
        self.server = server.rstrip("/")
        self.tls = ssl.create_default_context(cafile=ca) if ca else None
        self.token = ""

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.server + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        with urllib.request.urlopen(request, context=self.tls, timeout=30) as answer:
            return json.loads(answer.read() or b"{}")


def member(args):
    account = Account(args.server, args.ca)
    account.token = account.call("POST", "/test/token", {"account": {
        "id": args.account, "name": "다른 팀원", "email": "other@example.com"}})["token"]
    private = nacl.public.PrivateKey.generate()
    device = account.call("POST", "/auth/device", {
        "publicKey": base64.b64encode(bytes(private.public_key)).decode(),
        "name": "member-pc"})["id"]
    team_id = account.call("POST", "/teams/join", {"invite": args.invite})["id"]
    print(json.dumps({"joined": team_id, "device": device}), flush=True)
    deadline = time.monotonic() + args.timeout
    while time.monotonic() < deadline:
        for team in account.call("GET", "/teams")["teams"]:
            if team["id"] != team_id:
                continue
            for entry in team["keys"]:
                if entry["version"] != team["keyVersion"]:
                    continue
                key = nacl.public.SealedBox(private).decrypt(base64.b64decode(entry["sealed"]))
                print(json.dumps({"team": team_id, "version": entry["version"], "key": key.hex(),
                                  "keySha256": hashlib.sha256(key).hexdigest()}), flush=True)
                return 0
        time.sleep(0.2)
    print(json.dumps({"error": "no envelope arrived"}), flush=True)
    return 1


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("seal")
    p.add_argument("public")
    p.add_argument("--size", type=int, default=32)
    p = sub.add_parser("open")
    p.add_argument("private")
    p.add_argument("sealed")
    p = sub.add_parser("member")
    p.add_argument("--server", required=True)
    p.add_argument("--ca", default="")
    p.add_argument("--invite", required=True)
    p.add_argument("--account", default="acct-2")
    p.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    if args.mode == "seal":
        print(json.dumps(seal(args.public, args.size)), flush=True)
        return 0
    if args.mode == "open":
        print(json.dumps(open_sealed(args.private, args.sealed)), flush=True)
        return 0
    return member(args)


if __name__ == "__main__":
    sys.exit(main())
