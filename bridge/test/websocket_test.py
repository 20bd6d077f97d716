"""velkor-server's WebSocket transport against a real server on vcan
interfaces, with script clients (run inside the CAN test bed):

    python3 websocket_test.py VELKOR_SERVER PROTO_PYTHON_DIR

JSON and binary WebSocket sessions are compared with a TCP session on the
same requests and traffic; a raw CAN socket on the interface sees what
reaches the bus.
"""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request
import urllib.error

import websocket
from google.protobuf import json_format, text_format

SERVER = sys.argv[1] if len(sys.argv) > 1 else None
sys.path.insert(0, sys.argv[2] if len(sys.argv) > 2 else "python/velkor_can")
from VelkorMessage_pb2 import VelkorMessage  # noqa: E402

PORT = 24737
WS_PORT = 24738
ALLOWED = "http://bench-pc.example:8080"
# Seconds, generous: the emulated VM runs code several times slower.
TIMEOUT = 60

Request = VelkorMessage.Request
Response = VelkorMessage.Response


class TcpClient:
    form = "tcp"

    def __init__(self):
        self.sock = socket.create_connection(("127.0.0.1", PORT), timeout=TIMEOUT)
        self.pending = b""

    def send(self, message):
        body = message.SerializeToString()
        self.sock.sendall(struct.pack("<H", len(body)) + body)

    def recv(self, timeout=TIMEOUT):
        self.sock.settimeout(timeout)
        while True:
            if len(self.pending) >= 2:
                length = struct.unpack("<H", self.pending[:2])[0]
                if len(self.pending) >= 2 + length:
                    body, self.pending = self.pending[2:2 + length], self.pending[2 + length:]
                    message = VelkorMessage()
                    message.ParseFromString(body)
                    return message
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.pending += chunk

    def close(self):
        self.sock.close()


class WsClient:
    def __init__(self, form, **options):
        self.form = form
        self.ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", timeout=TIMEOUT,
                                              **options)

    def send(self, message):
        if self.form == "json":
            self.ws.send(json_format.MessageToJson(message))
        else:
            self.ws.send_binary(message.SerializeToString())

    def recv(self, timeout=TIMEOUT):
        self.ws.settimeout(timeout)
        opcode, data = self.ws.recv_data()
        message = VelkorMessage()
        if opcode == websocket.ABNF.OPCODE_TEXT:
            assert self.form == "json", "text message in a binary session"
            json_format.Parse(data.decode(), message)
        elif opcode == websocket.ABNF.OPCODE_BINARY:
            assert self.form == "binary", "binary message in a JSON session"
            message.ParseFromString(data)
        else:
            raise EOFError(f"opcode {opcode}")
        return message

    def close_code(self):
        """Reads up to the server's close; its code."""
        self.ws.settimeout(TIMEOUT)
        while True:
            opcode, data = self.ws.recv_data(control_frame=True)
            if opcode == websocket.ABNF.OPCODE_CLOSE:
                return struct.unpack(">H", data[:2])[0] if len(data) >= 2 else None

    def close(self):
        self.ws.close()


def clients():
    return [TcpClient(), WsClient("json"), WsClient("binary")]


def request(kind, rid, **fields):
    message = VelkorMessage()
    message.request.requestType = kind
    message.request.requestID = rid
    for name, value in fields.items():
        if name == "frame":
            message.request.canFrame.CopyFrom(value)
        else:
            setattr(message.request, name, value)
    return message


def frame(can_id, data, **flags):
    wire = VelkorMessage.CanFrame(canID=can_id, data=data)
    for name, value in flags.items():
        setattr(wire, name, value)
    return wire


def raw_can(ifname="vcan0"):
    sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
    sock.bind((ifname,))
    return sock


def drain_raw(sock, quiet=1.0, most=10.0):
    """The (id, data) of the frames a raw socket reads until it is quiet
    (or for `most` seconds)."""
    frames = []
    end = time.monotonic() + most
    while time.monotonic() < end and select.select([sock], [], [], quiet)[0]:
        raw = sock.recv(72)
        can_id, length = struct.unpack("=IB", raw[:5])
        frames.append((can_id, raw[8:8 + length]))
    return frames


def send_raw(sock, can_id, data):
    sock.send(struct.pack("=IB3x8s", can_id, len(data), data.ljust(8, b"\0")))


def session_prefix(client):
    client.send(request(Request.INFO, 0))
    return client.recv().response.velkorInfo.sessionPrefix


class Bridge(unittest.TestCase):
    log = None
    server = None

    @classmethod
    def setUpClass(cls):
        cls.log = tempfile.TemporaryFile()
        cls.server = subprocess.Popen(
            [SERVER, "-c", "vcan0", "--port", str(PORT), "--ws-port", str(WS_PORT),
             "--ws-allow-origin", ALLOWED], stdout=cls.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                socket.create_connection(("127.0.0.1", WS_PORT), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(TIMEOUT)

    def server_log(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def wait_for_log(self, text):
        deadline = time.monotonic() + TIMEOUT
        while text not in self.server_log():
            self.assertLess(time.monotonic(), deadline, f"no record {text!r}")
            time.sleep(0.1)

    def exchange(self, client, prefix, requests):
        """The answers to requests, sent in a row, up to the PING after them;
        request ids and the session's prefix made session-neutral."""
        for n, message in enumerate(requests):
            message = VelkorMessage.FromString(message.SerializeToString())
            if message.request.requestID:
                message.request.requestID = prefix | message.request.requestID
            client.send(message)
        client.send(request(Request.PING, prefix | 0xFFFF))
        answers = []
        marked = False
        while True:
            try:
                answer = client.recv(timeout=1.0 if marked else TIMEOUT)
            except (socket.timeout, websocket.WebSocketTimeoutException):
                return sorted(answers)
            if answer.response.responseType == Response.PONG and \
                    answer.response.responseID & 0xFFFF == 0xFFFF:
                marked = True  # what the requests caused later, until quiet
                continue
            if answer.response.responseID:
                answer.response.responseID &= 0xFFFF
            if answer.response.HasField("velkorInfo"):
                answer.response.velkorInfo.ClearField("sessionPrefix")
            answers.append(text_format.MessageToString(answer, as_one_line=True))

    def test_every_form_gets_the_answers_of_tcp(self):
        # Two rounds: confirmations go to the interface's subscribers, so
        # the subscriptions end only once they are in.
        rounds = [[
            request(Request.INFO, 1, listFeatures=True),
            request(Request.PING, 2),
            request(Request.NOTIFY_START, 3, ifName="vcan0"),
            request(Request.NOTIFY_START, 4, ifName="vcan0"),
            request(Request.NOTIFY_START, 5, ifName="nosuch0"),
            request(Request.CAN_TX, 6, ifName="vcan0", frame=frame(0x123, b"\x01\x02")),
            request(Request.CAN_TX, 7, ifName="vcan0",
                    frame=frame(0x1ABCDE, bytes(range(12)), isEFFFRAME=True, isCanFD=True,
                                isCanFDBRS=True)),
            request(Request.CAN_TX, 8, ifName="vcan0", frame=frame(0x800, b"")),
            request(Request.CAN_TX, 9, ifName="vcan0", frame=frame(0x7FF, b"", isRTRFRAME=True)),
            request(Request.PING, 0),
        ], [
            request(Request.NOTIFY_END, 10, ifName="vcan0"),
            request(Request.NOTIFY_END, 11, ifName="vcan0"),
        ]]
        results = {}
        for client in clients():
            prefix = session_prefix(client)
            results[client.form] = [self.exchange(client, prefix, r) for r in rounds]
            client.close()
        self.maxDiff = None
        self.assertEqual([len(answers) for answers in results["tcp"]], [13, 2])
        self.assertEqual(results["json"], results["tcp"])
        self.assertEqual(results["binary"], results["tcp"])

    def test_every_form_gets_the_same_frames_with_their_times(self):
        peer = raw_can()
        sessions = clients()
        for client in sessions:
            prefix = session_prefix(client)
            options = VelkorMessage.NotifyOptions(receiveTimes=True, errorFrames=True)
            start = request(Request.NOTIFY_START, prefix | 1, ifName="vcan0")
            start.request.notifyOptions.CopyFrom(options)
            client.send(start)
            self.assertEqual(client.recv().response.responseType, Response.SUCCESS)
        sent = [(0x100 + n, bytes([n] * (n % 9))) for n in range(50)]
        sent.append((0x1F000001 | socket.CAN_EFF_FLAG, b"\xaa"))
        for can_id, data in sent:
            send_raw(peer, can_id, data)
        received = {}
        for client in sessions:
            frames = []
            while len(frames) < len(sent):
                answer = client.recv().response
                self.assertEqual(answer.responseType, Response.CAN_RX)
                self.assertNotEqual(answer.rxTimestampNs, 0)
                frames.append(answer.SerializeToString(deterministic=True))
            received[client.form] = frames
            client.close()
        peer.close()
        ids = [Response.FromString(f).canFrame.canID for f in received["tcp"]]
        self.assertEqual(ids, [i & socket.CAN_EFF_MASK for i, _ in sent])
        self.assertEqual(received["json"], received["tcp"])
        self.assertEqual(received["binary"], received["tcp"])

    def test_origins(self):
        url = f"ws://127.0.0.1:{WS_PORT}/"
        for origin, taken in [
            (None, True),                               # a script
            ("http://127.0.0.1:5000", True),            # a page the board served
            ("https://127.0.0.1", True),
            (ALLOWED, True),
            ("http://attacker.example", False),
            ("http://127.0.0.1.attacker.example", False),
            ("null", False),
            ("http://bench-pc.example:8081", False),
        ]:
            with self.subTest(origin=origin):
                options = {"suppress_origin": True} if origin is None else {"origin": origin}
                if taken:
                    ws = websocket.create_connection(url, timeout=TIMEOUT, **options)
                    ws.send(json.dumps({"request": {"requestType": "INFO"}}))
                    self.assertIn("velkorInfo", ws.recv())
                    ws.close()
                else:
                    with self.assertRaises(websocket.WebSocketBadStatusException) as refused:
                        websocket.create_connection(url, timeout=TIMEOUT, **options)
                    self.assertEqual(refused.exception.status_code, 403)
        self.wait_for_log("origin http://attacker.example")
        # Not an upgrade at all.
        with self.assertRaises(urllib.error.HTTPError) as plain:
            urllib.request.urlopen(f"http://127.0.0.1:{WS_PORT}/", timeout=TIMEOUT)
        self.assertEqual(plain.exception.code, 426)

    def test_broken_messages_close_the_session_and_reach_no_bus(self):
        def transmit(prefix):
            return {"request": {"requestType": "CAN_TX", "requestID": prefix | 1,
                                "ifName": "vcan0", "canFrame": {"canID": 0x321, "data": "AQI="}}}

        def binary_tx(prefix):
            return request(Request.CAN_TX, prefix | 1, ifName="vcan0",
                           frame=frame(0x321, b"\x01\x02")).SerializeToString()

        def unknown(prefix):
            message = transmit(prefix)
            message["request"]["canFrame"]["bogus"] = 1
            return json.dumps(message)

        # Each case: the form of the session, its messages (made for the
        # session's prefix), the close code expected. Every one carries a
        # transmission that would be taken but for its fault.
        cases = [
            ("malformed JSON", "json", [("text", lambda p: json.dumps(transmit(p))[:-3])], 1007),
            ("unknown field", "json", [("text", unknown)], 1007),
            ("wrong type", "json", [("text", lambda p: json.dumps(transmit(p)).replace(
                '"canID": 801', '"canID": "x"'))], 1007),
            ("invalid UTF-8", "json", [("text", lambda p: json.dumps(transmit(p)).encode().replace(
                b"vcan0", b"vcan0\xff"))], 1007),
            ("malformed protobuf", "binary", [("binary", lambda p: binary_tx(p)[:-1])], 1007),
            # unknown field 15 (bytes) of 1100 bytes after the transmission
            ("binary too long", "binary",
             [("binary", lambda p: binary_tx(p) + b"\x7a\xcc\x08" + bytes(1100))], 1009),
            ("text too long", "json", [("text", lambda p: json.dumps(transmit(p)) + " " * 20000)],
             1009),
            ("binary after text", "json", [("binary", binary_tx)], 1003),
        ]
        bus = raw_can()
        for name, form, messages, code in cases:
            with self.subTest(name):
                ws = WsClient(form)
                prefix = session_prefix(ws)
                try:
                    for kind, make in messages:
                        data = make(prefix)
                        if kind == "text":
                            ws.ws.send(data, websocket.ABNF.OPCODE_TEXT)
                        else:
                            ws.ws.send_binary(data)
                    self.assertEqual(ws.close_code(), code)
                except (BrokenPipeError, ConnectionResetError,
                        websocket.WebSocketConnectionClosedException):
                    # A message too long is refused at its header, and the
                    # close can be lost to the reset of what was still sent.
                    self.assertEqual(code, 1009)
                    self.wait_for_log("exceeded the locally configured limit")
                ws.close()
        self.assertEqual(drain_raw(bus), [])
        # The reader sees a transmission that is taken.
        ws = WsClient("binary")
        ws.ws.send_binary(binary_tx(session_prefix(ws)))
        self.assertEqual(drain_raw(bus), [(0x321, b"\x01\x02")])
        ws.close()
        bus.close()

    def test_tasks_end_with_a_websocket_session(self):
        bus = raw_can()
        ws = WsClient("json")
        prefix = session_prefix(ws)
        start = request(Request.PERIODIC_START, prefix | 1, ifName="vcan0",
                        frame=frame(0x55, b"\x05"))
        start.request.periodic.periodUs = 20000
        ws.send(start)
        self.assertEqual(ws.recv().response.responseType, Response.SUCCESS)
        time.sleep(0.5)
        self.assertIn((0x55, b"\x05"), drain_raw(bus, quiet=0.2, most=1.0))
        ws.ws.sock.close()  # gone without a closing handshake
        time.sleep(1)
        drain_raw(bus, quiet=0.5, most=TIMEOUT)
        self.assertEqual(drain_raw(bus, quiet=1.0), [])
        bus.close()

    def test_a_viewer_that_stops_reading_does_not_slow_tcp(self):
        peer = raw_can()
        tcp = TcpClient()
        stalled = WsClient("binary", sockopt=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
        prefixes = {}
        for client in (tcp, stalled):
            prefix = prefixes[client.form] = session_prefix(client)
            client.send(request(Request.NOTIFY_START, prefix | 1, ifName="vcan0"))
            self.assertEqual(client.recv().response.responseType, Response.SUCCESS)
        # Frames until the stalled viewer's queue is full: how many the
        # kernel buffers for it first depends on how the bridge's writes fall.
        count = 0
        got = 0
        logged = len(self.server_log())
        while count < 60000 and (count < 3000 or "too many are unsent" not in self.server_log()[logged:]):
            for _ in range(1000):
                send_raw(peer, 0x200 + count % 100, struct.pack("<I", count))
                count += 1
                # Read as we go: the vcan queue of the peer stays short.
                while select.select([tcp.sock], [], [], 0)[0] or len(tcp.pending) > 2:
                    answer = tcp.recv()
                    self.assertEqual(struct.unpack("<I", answer.response.canFrame.data)[0], got)
                    got += 1
        while got < count:
            answer = tcp.recv()
            self.assertEqual(struct.unpack("<I", answer.response.canFrame.data)[0], got)
            got += 1
        self.wait_for_log("too many are unsent")
        # The stalled viewer's session lives on: it reads what was kept for
        # it, then answers.
        kept = 0
        try:
            while True:
                self.assertEqual(stalled.recv(timeout=2.0).response.responseType,
                                 Response.CAN_RX)
                kept += 1
        except websocket.WebSocketTimeoutException:
            pass
        self.assertLess(kept, count)
        stalled.send(request(Request.PING, prefixes["binary"] | 9))
        self.assertEqual(stalled.recv().response.responseType, Response.PONG)
        tcp.close()
        stalled.close()
        peer.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
