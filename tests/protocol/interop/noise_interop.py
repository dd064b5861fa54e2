#!/usr/bin/python3
"""Differential test of our Noise_IK_25519_ChaChaPoly_SHA256 against dissononce.

Random static keys, prologues and payloads; our initiator against dissononce's responder and
dissononce's initiator against our responder; then transport messages both ways.
Usage: noise_interop.py <driver executable>
"""
import os
import random
import subprocess
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.keypair import KeyPair
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.sha256 import SHA256Hash
from dissononce.processing.handshakepatterns.interactive.IK import IKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState

ROUNDS = 40
DH = X25519DH()


def hx(b):
    return b.hex() if b else "-"


def unhx(s):
    return b"" if s == "-" else bytes.fromhex(s)


class Driver:
    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, *words):
        self.p.stdin.write(" ".join(words) + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().split()
        if not answer or answer[0] == "error":
            raise AssertionError("driver failed on %s: %s" % (words[0], " ".join(answer)))
        return answer

    def close(self):
        self.p.stdin.close()
        assert self.p.wait(timeout=30) == 0, "driver exit status"



def keypair(raw):
    return DH.generate_keypair(PrivateKey(raw))


def handshake_state():
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), SHA256Hash()), DH)


def transport(driver, ours_send_label, theirs_send, theirs_recv, rng):
    """Exchanges a few transport messages; our framing is counter (8 bytes LE) + framework message."""
    for i in range(rng.randint(1, 4)):
        pt = os.urandom(rng.randint(0, 300))
        framed = unhx(driver.ask("enc", hx(pt))[0])
        assert int.from_bytes(framed[:8], "little") == i, ours_send_label
        assert theirs_recv.decrypt_with_ad(b"", framed[8:]) == pt, ours_send_label
        pt2 = os.urandom(rng.randint(0, 300))
        ct = theirs_send.encrypt_with_ad(b"", pt2)
        assert unhx(driver.ask("dec", hx(i.to_bytes(8, "little") + ct))[0]) == pt2


def our_initiator(driver, rng):
    s_i, s_r = os.urandom(32), os.urandom(32)
    prologue = os.urandom(rng.choice([0, 0, 1, 17, 64]))
    p1, p2 = os.urandom(rng.randint(0, 200)), os.urandom(rng.randint(0, 200))
    resp = handshake_state()
    kr = keypair(s_r)
    resp.initialize(IKHandshakePattern(), False, prologue, s=kr)
    m1 = unhx(driver.ask("init", s_i.hex(), kr.public.data.hex(), hx(prologue), hx(p1))[0])
    assert len(m1) == 96 + len(p1)
    got = bytearray()
    resp.read_message(m1, got)
    assert bytes(got) == p1, "payload 1"
    assert resp.rs.data == keypair(s_i).public.data, "initiator static key"
    m2 = bytearray()
    c1, c2 = resp.write_message(p2, m2)
    payload, hh = driver.ask("read2", hx(bytes(m2)))
    assert unhx(payload) == p2, "payload 2"
    assert unhx(hh) == resp.symmetricstate.get_handshake_hash(), "handshake hash"
    transport(driver, "initiator->responder", c2, c1, rng)


def our_responder(driver, rng):
    s_i, s_r = os.urandom(32), os.urandom(32)
    prologue = os.urandom(rng.choice([0, 0, 1, 17, 64]))
    p1, p2 = os.urandom(rng.randint(0, 200)), os.urandom(rng.randint(0, 200))
    ki, kr = keypair(s_i), keypair(s_r)
    init = handshake_state()
    init.initialize(IKHandshakePattern(), True, prologue, s=ki, rs=kr.public)
    driver.ask("resp", s_r.hex(), hx(prologue), ki.public.data.hex())
    m1 = bytearray()
    init.write_message(p1, m1)
    assert unhx(driver.ask("read1", hx(bytes(m1)))[0]) == p1, "payload 1"
    m2, hh = driver.ask("write2", hx(p2))
    m2 = unhx(m2)
    assert len(m2) == 48 + len(p2)
    got = bytearray()
    c1, c2 = init.read_message(m2, got)
    assert bytes(got) == p2, "payload 2"
    assert unhx(hh) == init.symmetricstate.get_handshake_hash(), "handshake hash"
    transport(driver, "responder->initiator", c1, c2, rng)


def main():
    driver = Driver(sys.argv[1])
    seed = int.from_bytes(os.urandom(8), "little")
    print("noise interop: shape seed %d" % seed)  # keys and payloads are fresh random bytes
    rng = random.Random(seed)
    try:
        for _ in range(ROUNDS):
            our_initiator(driver, rng)
            our_responder(driver, rng)
    finally:
        driver.close()
    print("noise interop: %d handshakes in each direction agree" % ROUNDS)


if __name__ == "__main__":
    main()
