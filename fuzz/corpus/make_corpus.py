#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (fuzz/corpus/<target>/): small valid
inputs and the edge cases the tests hold, taken from the committed fixtures
where they exist and made here otherwise. Run it again after changing it;
it replaces only the files it writes (seeds added by hand, such as inputs
of findings, stay). The seeds of our own binary writers come from
seed_tool (built in the test build): make_corpus.py [path of seed_tool]"""
import base64, io, math, os, struct, sys, zipfile, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FIX = os.path.join(ROOT, "tests", "fixtures")


def put(target, name, data):
    d = os.path.join(HERE, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def fixture(*parts):
    with open(os.path.join(FIX, *parts), "rb") as f:
        return f.read()


# --- zip: archives of the shapes of tests/fixtures/zip, kept small ---


def make_zip(entries, method=zipfile.ZIP_STORED, comment=b""):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", method) as z:
        for name, data in entries:
            z.writestr(name, data)
        z.comment = comment
    return b.getvalue()


put("zip_fuzz", "empty.zip", make_zip([]))
put("zip_fuzz", "one_stored.zip", make_zip([("a.txt", b"hello")]))
put("zip_fuzz", "two_deflated.zip", make_zip([("a", b"x" * 200), ("d/b", b"yz" * 50)], zipfile.ZIP_DEFLATED))
put("zip_fuzz", "comment.zip", make_zip([("n", b"")], comment=b"a comment"))


class Stream(io.RawIOBase):
    """A stream that cannot seek, so entries get data descriptors."""
    def __init__(self):
        self.out = bytearray()
    def writable(self):
        return True
    def write(self, b):
        self.out += b
        return len(b)


s = Stream()
with zipfile.ZipFile(s, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("streamed.txt", b"abc" * 30)
put("zip_fuzz", "data_descriptor.zip", bytes(s.out))
put("zip_fuzz", "deflated_comment.zip",
    make_zip([("s", b"st"), ("t", b"tt" * 40)], zipfile.ZIP_DEFLATED, b"comment"))
put("zip_fuzz", "end_record_only", b"PK\x05\x06" + b"\x00" * 18)

# --- backup text, its archive and sealed files ---
put("backup_text_fuzz", "mixed_case_keys.txt", fixture("backup", "mixed_case_keys.txt"))
K = "0123456789abcdef" * 4
put("backup_text_fuzz", "every_record.txt",
    "ostrelid-backup v=1\n"
    f"msg thread={K} id=m1 mine=1 at=10 atus=10000 kind=TEXT status=SENT dur=0 ack=1 text=aGk=\n"
    f"msg thread={K} id=m2 mine=0 at=11 atus=11000 kind=IMAGE status=READ dur=0 ack=0 text=aGk= img=m2-1.jpg fwd=1\n"
    f"call id=c1 peer={K} dir=MISSED atus=5 dur=0\n"
    f"unread thread={K} count=3\n"
    "contact fp=abc name=QW5u verified=1\n"
    f"timer thread={K} s=60 v=2\n")
put("backup_text_fuzz", "header_only.txt", "ostrelid-backup v=1\n")

# --- settings ---
for n in ("default.json", "custom.json"):
    put("settings_fuzz", n, fixture("settings", n))
put("settings_fuzz", "empty_object.json", "{}")
put("settings_fuzz", "proxy.json", '{"proxy": {"kind": "socks5", "host": "127.0.0.1", "port": 1080, "username": "u", "password": "p"}, "ringVolume": 300}')

# --- identities, sealed messages, contacts, fingerprints ---
identity = bytes.fromhex(fixture("sealed", "identity.hex").decode().strip())
put("identity_fuzz", "identity.qnid", identity)
put("identity_fuzz", "truncated.qnid", identity[: len(identity) // 2])
put("identity_fuzz", "magic_only", identity[:4])
for i, line in enumerate(fixture("sealed", "vectors.txt").decode().splitlines()[:8]):
    cols = line.split("\t")
    try:
        # Mode byte 0: the bytes as a peer could send them.
        put("sealed_fuzz", f"vector_{i}", b"\x00" + base64.b64decode(cols[-1]))
    except Exception:
        pass
put("fingerprint_fuzz", "uri_zero", "qn://0000000000000000000000000000000000000000000000000000")
put("fingerprint_fuzz", "uri_counting", "qn://000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG")
put("fingerprint_fuzz", "hex", K)
put("fingerprint_fuzz", "hex_upper", K.upper())
put("fingerprint_fuzz", "uri_spaced", "  QN://000g40r40m30e209185gr38e1w8124gk2gahc5rr34d1p70x3rfg  ")
put("contacts_fuzz", "two", f"{K}\tAnn\t1\n{'f' * 64}\tBob\t0\n")

# --- DER: public keys in SubjectPublicKeyInfo form ---
try:
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import rsa

    for bits in (1024, 2048):
        key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                              serialization.PublicFormat.SubjectPublicKeyInfo)
        put("der_fuzz", f"spki_{bits}", spki)
    put("der_fuzz", "spki_truncated", spki[:40])
    # Hello bodies: role, nonce, the public key's handshake form (u16
    # lengths before n and e), the ephemeral key; each length-prefixed.
    nums = key.public_key().public_numbers()
    n = nums.n.to_bytes((nums.n.bit_length() + 7) // 8, "big")
    e = nums.e.to_bytes(3, "big")
    form = struct.pack(">H", len(n)) + n + struct.pack(">H", len(e)) + e
    for role in (0, 1):
        hello = bytes([role]) + bytes(range(32)) + struct.pack(">H", len(form)) + form + struct.pack(">H", 32) + bytes(range(32, 64))
        put("handshake_fuzz", f"hello_role{role}", hello)
    put("handshake_fuzz", "hello_no_ephemeral", bytes([0]) + bytes(range(32)) + struct.pack(">H", len(form)) + form)
    put("der_fuzz", "handshake_form", form)
except ImportError:
    sys.stderr.write("python3-cryptography missing: no DER or Hello seeds\n")
put("der_fuzz", "sequence_empty", b"\x30\x00")

# --- pictures: PNG and BMP made here (JPEG and WebP come from the tests' own
#     writers through the seed tool, see below) ---


def png(width, height, color_type=0, depth=8, rows=None):
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[color_type]
    if rows is None:
        rows = [bytes([0]) + bytes(((x * 37 + y * 11) & 0xFF) for x in range(width * channels))
                for y in range(height)]
    raw = b"".join(rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bmp(width, height):
    row = bytes((x * 7) & 0xFF for x in range(width * 3))
    row += b"\x00" * ((4 - len(row) % 4) % 4)
    pixels = row * height
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return header + info + pixels


put("qr_picture_fuzz", "gray_8x8.png", png(8, 8))
put("qr_picture_fuzz", "rgb_16x4.png", png(16, 4, 2))
put("qr_picture_fuzz", "rgba_3x3.png", png(3, 3, 6))
put("qr_picture_fuzz", "huge_claim.png", png(1, 1)[:16] + struct.pack(">II", 100000, 100000) + png(1, 1)[24:])
put("qr_picture_fuzz", "small.bmp", bmp(5, 3))

# --- text formats of the network ---
FROM = "qn://000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG"
put("signal_fuzz", "ringing", f"v=1\ntype=ringing\nfrom={FROM}\n")
put("signal_fuzz", "offer",
    f"v=1\ntype=offer\nfrom={FROM}\ncall=0123456789abcdef\nufrag=abcd\npwd=0123456789abcdefghijkl\n"
    "cand=candidate:1 1 UDP 2130706431 198.18.0.1 40000 typ host\nkey=a\n")

# calls_service_fuzz: ops of an op byte and a peer byte, then arguments.
# op % 12: 0-2 a signal (0x80: from peer who % 5, 0x40: a call id), 3 dial
# (0x80: in capitals), 4 answer, 5 decline, 6 hang up, 7 wait for a call,
# 8 dial nearby (host (op >> 4) % 4), 9 an outcome for the script,
# 10 sleep (0x80: drop the call first), 11 preferences and network.
def calls_signal(text, op=0x84, who=0, age=0):
    text += "\n" * (-len(text) % 4)
    return bytes([op, who, age, len(text) // 4]) + text.encode()


OFFER = (f"v=1\ntype=offer\nfrom={FROM}\ncall=0123456789abcdef\nufrag=abcd\n"
         "pwd=0123456789abcdefghijkl\ncand=candidate:1 1 UDP 2130706431 198.18.0.1 40000 typ host\nkey=a\n")
CANCEL = f"v=1\ntype=cancel\nfrom={FROM}\ncall=0123456789abcdef\n"
SLEEP = bytes([10, 11])
put("calls_service_fuzz", "answer_hangup",
    calls_signal(OFFER) + bytes([4, 0, 9, 0xc2]) + SLEEP + bytes([6, 0]) + SLEEP)
put("calls_service_fuzz", "decline_withdraw",
    calls_signal(OFFER, who=1) + bytes([5, 0]) + calls_signal(OFFER) + calls_signal(CANCEL) + SLEEP)
put("calls_service_fuzz", "busy_stale_silenced",
    calls_signal(OFFER) + calls_signal(OFFER, who=1) + calls_signal(OFFER, who=1, age=200)
    + bytes([5, 0, 11, 1]) + calls_signal(OFFER, who=2) + calls_signal(OFFER, who=3) + SLEEP * 3)
put("calls_service_fuzz", "glare_drop_redial",
    bytes([3, 1, 9, 1]) + calls_signal(OFFER, who=1) + bytes([9, 0xc2]) + SLEEP
    + bytes([0x82, 15]) + bytes([9, 0xc2]) + SLEEP * 2 + bytes([11, 8]) + SLEEP * 2 + bytes([6, 0]))
put("calls_service_fuzz", "dial_failures",
    bytes([0x87, 0, 9, 1, 9, 0x32]) + SLEEP + bytes([3, 1, 9, 0x33]) + SLEEP
    + bytes([3, 2, 3, 3, 3, 4]) + bytes([3, 0]) + SLEEP + bytes([6, 0]) + SLEEP)
put("calls_service_fuzz", "nearby_wait",
    bytes([7, 0]) + SLEEP * 5 + bytes([20, 0]) + SLEEP + bytes([8, 0]) + SLEEP * 5 + bytes([6, 0]))
P = "\x01qn1"
put("envelope_fuzz", "text", P + ";k=txt;id=ab;b=aGk=")
put("envelope_fuzz", "delete", P + ";k=del;id=ab")
put("envelope_fuzz", "location", P + ";k=loc;id=ab;lat=52.52;lon=13.405")
put("incoming_fuzz", "two_texts", "\x00" + P + ";k=txt;id=ab;b=aGk=\n" + P + ";k=txt;id=cd;b=aGk=\n~\n")
# conversations_arrival_fuzz: texts after a byte for the peer (% 3: contact,
# stranger, blocked), 0x10 on screen, 0x20 read receipts; NUL between.
TXT = P + ";k=txt;id=ab;b=aGk="
put("conversations_arrival_fuzz", "each_standing",
    "\x30" + TXT + "\0\x01" + P + ";k=txt;id=cd;b=aGk=" + "\0\x02" + P + ";k=txt;id=ef;b=aGk=")
put("conversations_arrival_fuzz", "text_then_delete",
    "\x00" + TXT + "\0\x12" + P + ";k=del;id=ab")
put("conversations_arrival_fuzz", "location", "\x31" + P + ";k=loc;id=ab;lat=52.52;lon=13.405")
put("candidate_fuzz", "host", "candidate:1 1 UDP 2130706431 198.18.0.1 40000 typ host")
put("candidate_fuzz", "relay", "candidate:3 1 UDP 16777215 198.18.0.5 50000 typ relay raddr 198.18.0.1 rport 40000")
put("candidate_fuzz", "srflx_tcp", "candidate:2 1 TCP 1694498815 203.0.113.7 40000 typ srflx raddr 198.18.0.1 rport 40000")
put("ice_config_fuzz", "stun", "stun:198.18.6.1:3478")
put("ice_config_fuzz", "turns", "turns:relay.example:5349?transport=tcp")
put("ice_config_fuzz", "list", "stun:198.18.6.1:3478\nturn:198.18.6.2:3478?transport=udp\nturn:198.18.6.2:3478?transport=tcp\n")
put("rendezvous_reply_fuzz", "offers", '{"offers": [{"id": "1", "from": "%s", "payload": "aGk=", "age": 5}]}' % FROM)
put("rendezvous_reply_fuzz", "ice", '{"iceServers": [{"urls": ["stun:198.18.6.1:3478"], "username": "u", "credential": "c"}]}')
put("rendezvous_reply_fuzz", "directory", '{"identityKey": "AAAA", "dh": {"key": "AAAA", "signature": "AAAA"}}')
put("fleet_list_fuzz", "manifest",
    "\x01" + '{"version": 3, "rendezvous": [{"url": "https://a.example", "region": "eu", "priority": 1,'
    ' "certSha256": "%s"}, {"url": "https://b.example/", "bandwidthMbps": 100}]}' % ("ab" * 32))
put("fleet_list_fuzz", "envelope", "\x00" + '{"manifest": "e30=", "signature": "AAAA"}')
put("fleet_list_fuzz", "manifest_http", "\x01" + '{"version": 1, "rendezvous": [{"url": "http://a.example"}]}')
put("lan_txt_fuzz", "all_keys_code", bytes([0x1F]) + bytes(range(32)) + b"1\x007001\x005060")
put("lan_txt_fuzz", "lower_code", bytes([0x3F]) + bytes(range(32, 64)) + b"1\x000\x0065535")

# --- STUN: a Binding request and a success answer ---
TID = bytes(range(12))
MAGIC = 0x2112A442
put("stun_fuzz", "binding_request", struct.pack(">HHI", 0x0001, 0, MAGIC) + TID)
xaddr = struct.pack(">BBH4s", 0, 1, 40000 ^ (MAGIC >> 16), bytes(a ^ b for a, b in zip(bytes([198, 18, 0, 1]), struct.pack(">I", MAGIC))))
attr = struct.pack(">HH", 0x0020, len(xaddr)) + xaddr
put("stun_fuzz", "binding_success", struct.pack(">HHI", 0x0101, len(attr), MAGIC) + TID + attr)
user = b"abcd:efgh"
uattr = struct.pack(">HH", 0x0006, len(user)) + user + b"\x00" * ((4 - len(user) % 4) % 4)
integ = struct.pack(">HH", 0x0008, 20) + b"\x00" * 20
body = uattr + integ
put("stun_fuzz", "with_integrity", struct.pack(">HHI", 0x0001, len(body), MAGIC) + TID + body)
put("turn_stream_fuzz", "channel_data", struct.pack(">HH", 0x4000, 4) + b"data" + struct.pack(">HHI", 0x0117, 0, MAGIC) + TID)

# --- discovery beacons: records of (length, time step, datagram) ---


def beacon(kind, port, fp):
    return b"QND1" + bytes([1, kind]) + struct.pack(">H", port) + fp


FP1, FP2 = bytes(range(1, 33)), bytes(range(33, 65))
rec = lambda d, step=1: bytes([len(d), step]) + d
put("beacon_fuzz", "presence_dataport_goodbye",
    rec(beacon(1, 5060, FP1)) + rec(beacon(3, 7001, FP1)) + rec(beacon(1, 5061, FP2)) + rec(beacon(2, 0, FP1)))
put("beacon_fuzz", "expiry", rec(beacon(1, 5060, FP1)) + rec(b"", 255) + rec(b"", 255) + rec(beacon(3, 1, FP1)))

# --- speech frames: every kind of step ---
put("codec_fuzz", "each_step", bytes([0]) + bytes(range(33)) + bytes([1]) + bytes(range(40)) * 2 + bytes([2, 3]))

# --- the frame pump: count, start, direct, first mode, then the channel's
# answers (3: sent, confirmed, nothing failed, live; 1: sent, never
# confirmed; 16: a refused send; 29: a frame given up; 61: not live) ---
put("transfer_pump_fuzz", "all_confirmed_call", bytes([10, 0, 0, 0]) + b"\x03" * 400)
put("transfer_pump_fuzz", "all_confirmed_direct_then_ranges",
    bytes([40, 5, 1, 2]) + b"\x03" * 1200 + bytes([2, 0, 9, 0, 30, 0, 7, 0, 255, 255, 0, 0]))
put("transfer_pump_fuzz", "never_confirmed_direct", bytes([20, 0, 1, 2]) + b"\x01" * 600)
put("transfer_pump_fuzz", "refusals_and_given_up",
    bytes([30, 2, 0, 1]) + (b"\x03\x10\x03\x1d\x03\x01" * 80))
put("transfer_pump_fuzz", "confirmed_then_stalled",
    bytes([63, 0, 1, 1]) + b"\x03" * 90 + b"\x01" * 500 + b"\x3d")
put("transfer_pump_fuzz", "start_past_the_end", bytes([8, 69, 0, 0, 3, 3]))

# --- restore: backup texts, then after a NUL the bytes of every picture ---
T = "0123456789abcdef" * 4
restore = [
    ("every_record", open(os.path.join(HERE, "backup_text_fuzz", "every_record.txt"), "rb").read()),
    ("duplicates_and_a_picture",
     "ostrelid-backup v=1\n"
     f"msg thread={T} id=p1 mine=0 at=1 atus=1000 kind=IMAGE status=READ dur=0 ack=0 text=aGk= img=p1.img\n"
     f"msg thread={T} id=p1 mine=0 at=2 atus=2000 kind=IMAGE status=READ dur=0 ack=0 text=aGk= img=p1.img\n"
     f"call id=c1 peer={T} dir=MISSED atus=5 dur=0\n"
     f"call id=c1 peer={T} dir=MISSED atus=6 dur=0\n"
     f"unread thread={T} count=2\n"
     f"timer thread={T} s=60 v=2\n".encode() + b"\0\xff\xd8\xff picture bytes"),
    ("bad_thread_and_image_ids",
     "ostrelid-backup v=1\n"
     "msg thread=../../x id=a mine=1 at=1 atus=1000 kind=TEXT status=SENT dur=0 ack=1 text=aGk=\n"
     f"msg thread={T} id=b mine=0 at=1 atus=1000 kind=IMAGE status=READ dur=0 ack=0 text=aGk= img=../b.img\n"
     f"msg thread={T.upper()} id=c mine=0 at=1 atus=1000 kind=TEXT status=READ dur=0 ack=0 text=aGk=\n\0x"),
]
for name, text in restore:
    put("conversations_restore_fuzz", name, text)

# --- the rest start from a few mixed bytes until recordings are added ---
for target in ("call_payload_fuzz", "ice_checks_fuzz", "mlkem_encap_fuzz",
               "session_fuzz", "video_channel_fuzz"):
    put(target, "small", bytes(range(64)))
    put(target, "ones", b"\x01" * 1185)

# --- ICE checks, signed by the target: a "how" byte (1 answer, 2 error
# class, 4 the check's id, 8 our USERNAME, 16 from a stranger, 32
# FINGERPRINT), then attributes of (type, one length byte, value) ---


def attr(kind, value=b""):
    return struct.pack(">HB", kind, len(value)) + value


PRIORITY = attr(0x0024, struct.pack(">I", 0x6E001EFF))
CONTROLLING = attr(0x802A, bytes(range(8)))
# XOR-MAPPED-ADDRESS of 198.18.0.10:40000
MAPPED = attr(0x0020, struct.pack(">BBH", 0, 1, 40000 ^ 0x2112) +
              bytes(a ^ b for a, b in zip(bytes([198, 18, 0, 10]), b"\x21\x12\xa4\x42")))
put("ice_checks_fuzz", "signed_request_nominating", bytes([8 | 32]) + PRIORITY + attr(0x0025) + CONTROLLING)
put("ice_checks_fuzz", "signed_request_stranger", bytes([8 | 16]) + PRIORITY)
put("ice_checks_fuzz", "signed_success", bytes([1 | 4 | 32]) + MAPPED)
put("ice_checks_fuzz", "signed_success_stranger", bytes([1 | 4 | 16]) + MAPPED)
put("ice_checks_fuzz", "signed_role_conflict", bytes([1 | 2 | 4]) + attr(0x0009, b"\0\0\x04\x07Role Conflict"))

# --- the call router: records of (op, peer, time step, [signal text, ttl]);
# op % 4: 0 route (0x80: from the peer numbered), 1 claim (0x10: of a call
# id), 2 release, 3 read every claim ---
CALL = "0123456789abcdef"


def routed(op, who, text, ttl=10, step=1):
    text = text.encode()
    text += b"\n" * ((4 - len(text) % 4) % 4)
    return bytes([op, who, step, len(text) // 4]) + text + bytes([ttl])


offer = open(os.path.join(HERE, "signal_fuzz", "offer"), "rb").read().decode()
cand = f"v=1\ntype=candidate\nfrom={FROM}\ncall={CALL}\ncand=candidate:1 1 UDP 2130706431 198.18.0.1 40000 typ host\n"
cancel = f"v=1\ntype=cancel\nfrom={FROM}\ncall={CALL}\n"
put("call_router_fuzz", "offer_claim_read",
    routed(0x80, 1, offer) + routed(0x80, 1, cand) + bytes([0x11, 1, 1, 3, 1, 1]))
put("call_router_fuzz", "held_then_expired",
    routed(0x80, 2, cand, ttl=1) + routed(0x80, 2, cancel, ttl=1) + bytes([3, 2, 255, 1, 2, 255, 3, 2, 1]))
put("call_router_fuzz", "claim_release_route",
    bytes([0x01, 3, 1]) + routed(0x80, 3, offer) + bytes([3, 3, 1, 2, 3, 1]) + routed(0x80, 3, cancel) + bytes([3, 3, 1]))
put("call_router_fuzz", "many_peers", b"".join(routed(0x80, n, cancel, step=0) for n in range(0, 80, 7)))

# --- incoming transfers: records of (op, peer, id, kind, time as u16 LE,
# then per op: 0 announce (size/3 u16, digest flag, [digest byte], key
# flag), 1 piece (total, index, length as u16, fill, enciphered), 2 missing
# (max), 5 keep own (length)); 3 stop and 4 sweep take nothing more ---


def op(code, peer=0, tid=0, kind=1, step=1):
    return bytes([code, peer, tid, kind]) + struct.pack("<H", step)


def piece(total, index, length, fill=7, peer=0, tid=0, kind=1):
    return op(1, peer, tid, kind) + struct.pack("<HHH", total, index, length) + bytes([fill, 0])


put("transfer_in_fuzz", "file_in_two_pieces",
    op(0) + struct.pack("<H", 100) + b"\x00\x00" + piece(2, 0, 150) + op(2) + b"\x08" + piece(2, 1, 150))
put("transfer_in_fuzz", "image_with_digest_out_of_order",
    op(0, kind=0) + struct.pack("<H", 200) + b"\x01\x2a\x01" + piece(3, 2, 200, kind=0)
    + piece(3, 0, 200, kind=0) + op(4, step=60000) + piece(3, 1, 200, kind=0))
put("transfer_in_fuzz", "unannounced_then_stopped",
    piece(4, 1, 50, peer=1, tid=2) + op(2, 1, 2) + b"\x04" + op(3, 1, 2) + op(4) + op(5, 2, 3) + b"\x10")
put("transfer_in_fuzz", "bad_names", op(0, 2, 3) + struct.pack("<H", 1) + b"\x00\x00" + piece(1, 0, 3, peer=2, tid=3)
    + op(5, 3, 1) + b"\x05")

# --- the report's redaction: four bytes of a dotted quad, two separators,
# where it goes (u16 LE), then the text ---
REPORT = ("12:00:01 call to qn://000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFG via 198.18.0.1:40000\n"
          "relay turn://user:secret@relay.example:3478 [fe80::1%eth0]:5060 ::ffff:10.0.0.1 ::1\n"
          "device 00:11:22:aa:bb:cc 0123456789ABCDEFGHJKMNPQ 2001:db8::7 v1.2.3.4.5\n")
put("redact_fuzz", "report", bytes([10, 0, 0, 1, 0, 1, 5, 0]) + REPORT.encode())
put("redact_fuzz", "at_the_start", bytes([255, 255, 255, 255, 2, 3, 0, 0]) + b"x")
put("redact_fuzz", "inside_an_address", bytes([1, 2, 3, 4, 0, 0, 40, 0]) + REPORT.encode())

# --- deferred delivery: first byte odd, a place text; even, the line's
# kind (bits 1-3, modulo 6), small or huge time to live (0x40), forwarded
# (0x80), then the time to live (i64 LE) and the line's text ---


def line(kind, text, ttl=0, flags=0):
    return bytes([kind << 1 | flags]) + struct.pack("<q", ttl) + text.encode()


put("resume_fuzz", "place", b"\x01 48.2 , 16.37 ")
put("resume_fuzz", "place_out_of_range", b"\x0191,0")
put("resume_fuzz", "place_exponent", b"\x01-1e1,1.5E2")
put("resume_fuzz", "text_with_timer", line(0, "hi", 60))
put("resume_fuzz", "text_forwarded_huge_ttl", line(0, "hi", 31536001, 0xC0))
put("resume_fuzz", "place_line", line(4, "48.2,16.37", 0, 0x80))
# Found by the fuzzer: a place with more fraction digits than the wire
# carries must be resent as the wire reads it.
put("resume_fuzz", "place_more_digits_than_the_wire", line(4, "0.888888,84"))

# --- music: the first byte picks the name's hint (mp3 m4a aac mp4 wav ogg
# oga flac, none); WAV files made here, the rest by ffmpeg when present ---
HINTS = ["mp3", "m4a", "aac", "mp4", "wav", "ogg", "oga", "flac", ""]


def wav(rate, channels, fmt, samples, bits=None):
    bits = bits or {1: 16, 3: 32}[fmt]
    packing = {(1, 8): "<B", (1, 16): "<h", (1, 24): "<i", (1, 32): "<i", (3, 32): "<f", (3, 64): "<d"}
    data = b"".join(struct.pack(packing[fmt, bits], s)[:bits // 8] for s in samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, fmt, channels,
                         rate, rate * channels * bits // 8, channels * bits // 8, bits, b"data", len(data))
    return header + data


def music(name, hint, data):
    put("music_fuzz", name, bytes([HINTS.index(hint)]) + data)


music("s16_mono.wav", "wav", wav(1000, 1, 1, [(i * 997) % 20000 - 10000 for i in range(300)]))
music("s16_stereo_unhinted", "", wav(1000, 2, 1, [(-1) ** i * 8000 for i in range(600)]))
music("too_short.wav", "wav", wav(1000, 1, 1, [0] * 100))
# Found by the fuzzer: NaN and infinity in a float file must become silence.
music("f32_nan_inf.wav", "wav", wav(1000, 1, 3, [0.5] * 100 + [math.nan, math.inf, -math.inf] + [2.0] * 197))
# More of the sample formats the decoder converts, and more channels than two.
music("u8_mono.wav", "wav", wav(8000, 1, 1, [(i * 13) % 256 for i in range(300)], bits=8))
music("s24_stereo.wav", "wav", wav(22050, 2, 1, [((i * 7919) % 16000000) - 8000000 for i in range(600)], bits=24))
music("s32_mono.wav", "wav", wav(48000, 1, 1, [((i * 104729) % 4000000000) - 2000000000 for i in range(300)], bits=32))
music("f64_mono.wav", "wav", wav(44100, 1, 3, [math.sin(i / 3) for i in range(300)], bits=64))
music("s16_six_channels.wav", "wav", wav(16000, 6, 1, [(i * 211) % 20000 - 10000 for i in range(1200)]))
try:
    import subprocess, tempfile
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in.wav")
        with open(src, "wb") as f:
            f.write(wav(8000, 1, 1, [int(8000 * math.sin(i / 5)) for i in range(2400)]))
        for name, hint, args in (("tone.flac", "flac", ["-c:a", "flac", "-metadata_header_padding", "0"]),
                                 ("tone.mp3", "mp3", ["-c:a", "libmp3lame", "-b:a", "8k"]),
                                 ("tone.ogg", "ogg", ["-c:a", "libvorbis", "-q:a", "0"]),
                                 ("tone.aac", "aac", ["-c:a", "aac", "-b:a", "8k", "-f", "adts"])):
            out = os.path.join(tmp, name)
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src, "-map_metadata", "-1",
                            "-fflags", "+bitexact", "-flags:a", "+bitexact"] + args + [out], check=True)
            with open(out, "rb") as f:
                music(name, hint, f.read())
except (OSError, subprocess.CalledProcessError):
    sys.stderr.write("ffmpeg missing or failing: no compressed music seeds\n")

# --- seeds from our own writers: pictures of a code, video packets ---
tool = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "test", "fuzz", "seed_tool")
if os.path.exists(tool):
    import subprocess
    subprocess.run([tool, HERE], check=True)
else:
    sys.stderr.write(f"{tool} not built: no picture or video seeds from our writers\n")

# --- photos stating an orientation (the turn and mirror of each), and one
# with alpha (laid on white): the EXIF block big-endian, in a JPEG's APP1
# (made from the tool's JPEG), a PNG's eXIf chunk and a little-endian one ---


def exif_tiff(orientation, little=False):
    if little:
        return b"II*\0" + struct.pack("<IHHHIHHI", 8, 1, 0x0112, 3, 1, orientation, 0, 0)
    return b"MM\0*" + struct.pack(">IHHHIHHI", 8, 1, 0x0112, 3, 1, orientation, 0, 0)


def png_with_orientation(data, orientation, little=False):
    tiff = exif_tiff(orientation, little)
    chunk = struct.pack(">I", len(tiff)) + b"eXIf" + tiff + struct.pack(">I", zlib.crc32(b"eXIf" + tiff))
    return data[:33] + chunk + data[33:]


put("photo_fuzz", "orient6_rgba.png", png_with_orientation(png(6, 4, 6), 6))
put("photo_fuzz", "orient3_le.png", png_with_orientation(png(5, 3, 2), 3, little=True))
code_jpg = os.path.join(HERE, "photo_fuzz", "code.jpg")
if os.path.exists(code_jpg):
    with open(code_jpg, "rb") as f:
        jpg = f.read()
    for o in (2, 5, 8):
        payload = b"Exif\0\0" + exif_tiff(o)
        put("photo_fuzz", f"orient{o}.jpg", jpg[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + jpg[2:])
put("photo_fuzz", "orient4_grey_alpha.png", png_with_orientation(png(3, 5, 4), 4))
code_webp = os.path.join(HERE, "photo_fuzz", "code.webp")
if os.path.exists(code_webp):
    with open(code_webp, "rb") as f:
        vp8 = f.read()[12:]  # the VP8 chunk

    def riff_chunk(kind, body):
        return kind + struct.pack("<I", len(body)) + body + b"\0" * (len(body) & 1)

    # An extended file: VP8X (the EXIF flag, 48 × 48), the picture, then EXIF.
    vp8x = riff_chunk(b"VP8X", struct.pack("<I", 0x08)[:4] + (47).to_bytes(3, "little") + (47).to_bytes(3, "little"))
    body = b"WEBP" + vp8x + vp8 + riff_chunk(b"EXIF", b"Exif\0\0" + exif_tiff(7))
    put("photo_fuzz", "orient7.webp", b"RIFF" + struct.pack("<I", len(body)) + body)
