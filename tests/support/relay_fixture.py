#!/usr/bin/python3
"""Relay signalling service for tests, over WSS (on loopback unless --listen names an address).

Independent of the code under test: its own JSON handling, base64 and crypto (python3-cryptography).
It does: register -> challenge -> proof checked -> registered (with the TURN credentials given on the
command line); lookup; "ice" forwarding between registered (proven) parties only; ping -> pong.

A plain TCP control port takes one JSON command per line and reports every event as one JSON line
to every control connection:
  {"cmd": "send", "conn": N, "text": "..."}          push raw text to a client
  {"cmd": "flood", "conn": N, "text": "...", "count": K}
  {"cmd": "floodIce", "conn": N, "count": K, "senders": S, "candidate": "...", "sdpMid": "...", "seed": "...",
   "fair": true}                                      K "ice" messages from S made-up parties; with "fair",
                                                      other parties' messages are forwarded in between,
                                                      as a relay serving many connections would
  {"cmd": "challenge", "conn": N}                     send a fresh challenge
  {"cmd": "close", "conn": N} / {"cmd": "drop", ...}  WebSocket close / abrupt end
  {"cmd": "pause", "conn": N} / {"cmd": "resume", ...} stop / restart reading from a client
  {"cmd": "ignore", "type": "lookup"}                 from now on, leave messages of that type unanswered
Each command may carry "req"; it is answered with {"event": "done", "req": ...}.
Events: open, recv (with the text and the parsed object), proof (ok, nonce), closed.

Started with descriptor 3 open: "<wss port> <control port>\n" is written there once both listen.
"""
import argparse
import asyncio
import base64
import binascii
import hashlib
import json
import os
import socket
import ssl

import websockets
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives import hmac as chmac
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64(data):
    return base64.b64encode(data).decode("ascii")


def strict_b64decode(text):
    try:
        data = base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        return None
    return data if b64(data) == text else None


def socket_transport(ws):
    tls = ws.transport
    return getattr(getattr(tls, "_ssl_protocol", None), "_transport", None) or tls


class Client:
    def __init__(self, cid, ws):
        self.id = cid
        self.ws = ws
        self.fingerprint = None
        self.raw_key = None
        self.proven = False
        self.challenges = []  # (ephemeral private key, nonce), oldest first
        self.reading = asyncio.Event()
        self.reading.set()


class Relay:
    def __init__(self, args):
        self.args = args
        self.clients = {}
        self.registry = {}
        self.controls = set()
        self.next_id = 1
        self.ignored = set()

    def turn_token(self):
        a = self.args
        return {
            "username": a.turn_user,
            "password": a.turn_password,
            "ttlSeconds": a.ttl,
            "uris": ["turn:%s:%d?transport=udp" % (a.turn_host, a.turn_port)],
        }

    def event(self, **fields):
        line = (json.dumps(fields) + "\n").encode()
        for writer in list(self.controls):
            try:
                writer.write(line)
            except Exception:
                self.controls.discard(writer)

    async def send(self, client, obj):
        try:
            await client.ws.send(json.dumps(obj))
        except websockets.ConnectionClosed:
            pass

    async def challenge(self, client):
        eph = X25519PrivateKey.generate()
        nonce = os.urandom(32)
        client.challenges.append((eph, nonce))
        pub = eph.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
        await self.send(client, {"type": "challenge", "nonce": b64(nonce), "relayEphemeralPublicKey": b64(pub)})

    async def handle(self, client, text):
        try:
            msg = json.loads(text)
        except ValueError:
            msg = None
        self.event(event="recv", conn=client.id, text=text, message=msg)
        if not isinstance(msg, dict) or not isinstance(msg.get("type"), str):
            await self.send(client, {"type": "error", "code": 400, "message": "not a message"})
            return
        kind = msg["type"]
        if kind in self.ignored:
            return
        if kind == "register":
            raw = strict_b64decode(msg.get("rawPublicKey", ""))
            fp = msg.get("publicKey")
            if raw is None or len(raw) != 32 or fp != hashlib.sha256(raw).hexdigest():
                await self.send(client, {"type": "error", "code": 400, "message": "bad register"})
                return
            client.raw_key, client.fingerprint, client.proven = raw, fp, False
            client.challenges = []  # a registration starts afresh
            await self.challenge(client)
        elif kind == "registerProof":
            proof = strict_b64decode(msg.get("proof", ""))
            if not client.challenges or client.raw_key is None or proof is None:
                await self.send(client, {"type": "error", "code": 400, "message": "unexpected proof"})
                return
            eph, nonce = client.challenges.pop(0)
            shared = eph.exchange(X25519PublicKey.from_public_bytes(client.raw_key))
            mac = chmac.HMAC(shared, hashes.SHA256())
            mac.update(nonce)
            try:
                mac.verify(proof)
                ok = True
            except InvalidSignature:
                ok = False
            self.event(event="proof", conn=client.id, ok=ok, nonce=b64(nonce))
            if not ok:
                await self.send(client, {"type": "error", "code": 401, "message": "proof failed"})
                return
            client.proven = True
            self.registry[client.fingerprint] = client
            await self.send(client, {"type": "registered", "turnToken": self.turn_token()})
        elif kind == "lookup":
            if not client.proven:
                await self.send(client, {"type": "error", "code": 403, "message": "register first"})
            elif msg.get("publicKey") in self.registry:
                await self.send(client, {"type": "found", "turnToken": self.turn_token()})
            else:
                await self.send(client, {"type": "notFound"})
        elif kind == "ice":
            target = self.registry.get(msg.get("targetKey"))
            if not client.proven:
                await self.send(client, {"type": "error", "code": 403, "message": "register first"})
            elif target is None:
                await self.send(client, {"type": "error", "code": 404, "message": "no such party"})
            else:
                out = {"type": "ice", "fromKey": client.fingerprint, "candidate": msg.get("candidate")}
                if "sdpMid" in msg:
                    out["sdpMid"] = msg["sdpMid"]
                await self.send(target, out)
        elif kind == "ping":
            await self.send(client, {"type": "pong"})
        else:
            await self.send(client, {"type": "error", "code": 400, "message": "unknown type"})

    async def serve_client(self, ws, path=None):
        client = Client(self.next_id, ws)
        # A fixed, small receive buffer (no autotuning to tens of megabytes), so that a client
        # writing to a paused connection stalls after a few megabytes.
        sock = ws.transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        self.next_id += 1
        self.clients[client.id] = client
        self.event(event="open", conn=client.id)
        try:
            while True:
                await client.reading.wait()
                text = await ws.recv()
                await self.handle(client, text)
        except websockets.ConnectionClosed:
            pass
        finally:
            if self.registry.get(client.fingerprint) is client:
                del self.registry[client.fingerprint]
            self.clients.pop(client.id, None)
            self.event(event="closed", conn=client.id)

    def pick(self, cmd):
        cid = cmd.get("conn", "last")
        if cid == "last":
            return self.clients[max(self.clients)] if self.clients else None
        return self.clients.get(cid)

    async def command(self, cmd):
        name = cmd.get("cmd")
        if name == "ignore":
            self.ignored.add(cmd["type"])
            return None
        client = self.pick(cmd)
        if client is None:
            return "no such connection"
        if name == "send":
            await client.ws.send(cmd["text"])
        elif name == "flood":
            for _ in range(int(cmd["count"])):
                await client.ws.send(cmd["text"])
        elif name == "floodIce":
            # "ice" messages as if from `senders` different parties (made-up fingerprints, which
            # a hostile relay can forward as freely as an honest one forwards strangers' ones).
            senders = int(cmd.get("senders", cmd["count"]))
            seed = cmd.get("seed", "stranger")
            for i in range(int(cmd["count"])):
                fp = hashlib.sha256(("%s-%d" % (seed, i % senders)).encode()).hexdigest()
                out = {"type": "ice", "fromKey": fp, "candidate": cmd["candidate"]}
                if "sdpMid" in cmd:
                    out["sdpMid"] = cmd["sdpMid"]
                await client.ws.send(json.dumps(out))
                if cmd.get("fair"):
                    await asyncio.sleep(0)
        elif name == "challenge":
            await self.challenge(client)
        elif name == "close":
            await client.ws.close()
        elif name == "drop":
            client.ws.transport.abort()
        elif name == "pause":
            client.reading.clear()
            # The TLS layer would keep reading into its own buffers: stop the socket itself, so
            # the client's writes back up into the kernel's buffers and then stall.
            socket_transport(client.ws).pause_reading()
        elif name == "resume":
            socket_transport(client.ws).resume_reading()
            client.reading.set()
        else:
            return "unknown command"
        return None

    async def serve_control(self, reader, writer):
        self.controls.add(writer)
        try:
            while True:
                line = await reader.readline()
                if not line:
                    break
                try:
                    cmd = json.loads(line)
                    error = await self.command(cmd)
                except Exception as e:  # reported to the test, never silently lost
                    cmd, error = {}, repr(e)
                self.event(event="done", req=cmd.get("req"), error=error)
        finally:
            self.controls.discard(writer)


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--turn-host", default="127.0.0.1")
    parser.add_argument("--turn-port", type=int, default=3478)
    parser.add_argument("--turn-user", default="user")
    parser.add_argument("--turn-password", default="secret")
    parser.add_argument("--ttl", type=int, default=600)
    parser.add_argument("--listen", default="127.0.0.1", help="address of the WSS port")
    parser.add_argument("--port", type=int, default=0, help="WSS port (0: any free one)")
    args = parser.parse_args()

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    relay = Relay(args)
    server = await websockets.serve(relay.serve_client, args.listen, args.port, ssl=tls, ping_interval=None,
                                    max_size=1 << 20, max_queue=1)
    # Lines up to 16 MiB: tests push oversized messages through "send".
    control = await asyncio.start_server(relay.serve_control, "127.0.0.1", 0, limit=1 << 24)
    wss_port = server.sockets[0].getsockname()[1]
    ctl_port = control.sockets[0].getsockname()[1]
    try:
        os.write(3, ("%d %d\n" % (wss_port, ctl_port)).encode())
        os.close(3)
    except OSError:
        print(wss_port, ctl_port, flush=True)
    await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main())
