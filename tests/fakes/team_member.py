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

  team_member.py record-seal KEY_HEX PLAINTEXT DATA
      prints {"sealed"}: XChaCha20-Poly1305 (IETF) of the text under the key with the
      associated data, as standard base64 of a random 24-byte nonce, ciphertext and tag
  team_member.py record-open KEY_HEX SEALED DATA
      prints {"plain"} or {"error": text}
  team_member.py record-id ENTRY_ID
      prints {"id"}: the team record id of a work-log entry id
  team_member.py member ... --share
      after the key, reads commands on standard input, one per line, and answers each with
      one JSON line:
        share ENTRY_ID PAYLOAD_JSON  uploads the payload as its record   -> {"status"}
        presence DOCUMENT_JSON       uploads its presence document        -> {"status"}
        read                         every record of the team, opened     -> {"records": [
                                     {author, id, version, deleted, payload | error}]}
        board                        the team's presence documents        -> {"presence": [
                                     {author, device, updatedAt, document | error}], "now"}
        dump                         everything the fake holds of records and presence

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
import urllib.error
import urllib.parse
import urllib.request

import nacl.bindings
import nacl.public

# The labels every member PC shares: before an entry id for a record id, and at the start of
# the associated data of a record and of a presence document.
RECORD_ID_LABEL = b"brevant-team-id/v001"
RECORD_DATA_LABEL = "brevant-rec/v01"
PRESENCE_DATA_LABEL = "brevant-pres/v01"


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


def record_seal(key, plain, data):
    nonce = os.urandom(24)
    sealed = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, data, nonce, key)
    return base64.b64encode(nonce + sealed).decode()


def record_open(key, sealed_b64, data):
    raw = base64.b64decode(sealed_b64, validate=True)
    return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(raw[24:], data, raw[:24], key)


def record_id(entry_id):
    return hashlib.sha256(RECORD_ID_LABEL + entry_id.encode()).hexdigest()[:32]


def record_data(team, author, rid, version):
    return ("%s|%s|%s|%s|%d" % (RECORD_DATA_LABEL, team, author, rid, version)).encode()


def presence_data(team, author, version):
    return ("%s|%s|%s|%d" % (PRESENCE_DATA_LABEL, team, author, version)).encode()


def shared_commands(account, me, team_id, version, key):
    """Answers the commands of standard input with the team's records and presence."""
    path = "/teams/" + urllib.parse.quote(team_id, safe="-._~")
    for line in sys.stdin:
        words = line.strip().split(" ", 2)
        try:
            if words[0] == "share":
                rid = record_id(words[1])
                sealed = record_seal(key, words[2].encode(), record_data(team_id, me, rid, version))
                account.call("POST", path + "/records", {"records": [
                    {"id": rid, "version": version, "sealed": sealed}]})
                answer = {"status": 200, "id": rid}
            elif words[0] == "presence":
                document = line.strip().split(" ", 1)[1]
                sealed = record_seal(key, document.encode(), presence_data(team_id, me, version))
                account.call("POST", path + "/presence", {"version": version, "sealed": sealed})
                answer = {"status": 200}
            elif words[0] == "read":
                records, since = [], 0
                while True:
                    page = account.call("GET", path + "/records?since=%d" % since)
                    for r in page["records"]:
                        shown = {k: r[k] for k in ("author", "id", "version", "deleted")}
                        if not r["deleted"]:
                            try:
                                shown["payload"] = json.loads(record_open(
                                    key, r["sealed"],
                                    record_data(team_id, r["author"], r["id"], r["version"])))
                            except Exception as e:  # noqa: BLE001 - reported, not raised
                                shown["error"] = str(e)
                        records.append(shown)
                    since = page["seq"]
                    if not page["more"]:
                        break
                answer = {"records": records}
            elif words[0] == "board":
                page = account.call("GET", path + "/presence")
                documents = []
                for p in page["presence"]:
                    shown = {k: p[k] for k in ("author", "device", "updatedAt")}
                    try:
                        shown["document"] = json.loads(record_open(
                            key, p["sealed"], presence_data(team_id, p["author"], p["version"])))
                    except Exception as e:  # noqa: BLE001 - reported, not raised
                        shown["error"] = str(e)
                    documents.append(shown)
                answer = {"presence": documents, "now": page["now"]}
            elif words[0] == "dump":
                answer = account.call("GET", "/test/shared")
            else:
                answer = {"error": "unknown command"}
        except urllib.error.HTTPError as e:
            answer = {"status": e.code}
        print(json.dumps(answer, ensure_ascii=False), flush=True)
    return 0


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
                if args.share:
                    return shared_commands(account, args.account, team_id, entry["version"], key)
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
    p.add_argument("--share", action="store_true")
    p = sub.add_parser("record-seal")
    p.add_argument("key")
    p.add_argument("plain")
    p.add_argument("data")
    p = sub.add_parser("record-open")
    p.add_argument("key")
    p.add_argument("sealed")
    p.add_argument("data")
    p = sub.add_parser("record-id")
    p.add_argument("entry")
    args = parser.parse_args()
    if args.mode == "record-seal":
        print(json.dumps({"sealed": record_seal(bytes.fromhex(args.key), args.plain.encode(),
                                                args.data.encode())}), flush=True)
        return 0
    if args.mode == "record-open":
        try:
            plain = record_open(bytes.fromhex(args.key), args.sealed, args.data.encode())
            print(json.dumps({"plain": plain.decode()}, ensure_ascii=False), flush=True)
        except Exception as e:  # noqa: BLE001 - any failure to open is the answer
            print(json.dumps({"error": str(e) or type(e).__name__}), flush=True)
        return 0
    if args.mode == "record-id":
        print(json.dumps({"id": record_id(args.entry)}), flush=True)
        return 0
    if args.mode == "seal":
        print(json.dumps(seal(args.public, args.size)), flush=True)
        return 0
    if args.mode == "open":
        print(json.dumps(open_sealed(args.private, args.sealed)), flush=True)
        return 0
    return member(args)


if __name__ == "__main__":
    sys.exit(main())
