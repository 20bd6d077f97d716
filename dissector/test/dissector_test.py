#!/usr/bin/python3
"""The Wireshark dissector on a real session: velkor-cli and a raw client talk
to velkor-server on vcan while tcpdump captures loopback; tshark with the
dissector decodes the capture and the decoded fields are checked. Runs in the
CAN test bed:

    dissector_test.py VELKOR_SERVER VELKOR_CLI DISSECTOR_LUA

The bridge listens on a port other than the default, which the capture is
decoded with through the dissector's preference.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SERVER, CLI, LUA = sys.argv[1:4]
ISOTP_OPEN, ISOTP_SEND = 30, 32
PORT = 24638
FIELDS = [
    "frame.number", "frame.time_epoch", "_ws.col.Info", "velkor.length", "velkor.isResponse",
    "velkor.request.requestType", "velkor.request.requestID", "velkor.request.ifName",
    "velkor.response.responseType", "velkor.response.responseID", "velkor.response.description",
    "velkor.response.ifName", "velkor.session",
    "velkor.canFrame.canID", "velkor.canFrame.isCanFD", "velkor.canFrame.isEFFFRAME",
    "velkor.canFrame.isRTRFRAME", "velkor.canFrame.isERRFRAME", "velkor.canFrame.isCanFDESI",
    "velkor.canFrame.isCanFDBRS", "velkor.canFrame.data", "velkor.canFrame.length",
    "velkor.velkorInfo.version", "velkor.velkorInfo.interfaces", "velkor.velkorInfo.sessionPrefix",
    "velkor.velkorInfo.features", "velkor.request.listFeatures", "velkor.notifyOptions.receiveTimes",
    "velkor.notifyOptions.errorFrames", "velkor.notifyOptions.errorClassMask",
    "velkor.canFilter.canID", "velkor.canFilter.canMask", "velkor.canFilter.extended",
    "velkor.response.rxTimestampNs", "velkor.response.rxTime",
    "velkor.request.healthIntervalMs", "velkor.busHealth.state", "velkor.busHealth.bitrate",
    "velkor.busHealth.busLoadPpm", "velkor.busHealth.isUp", "velkor.busHealth.statistic",
    "velkor.periodic.periodUs", "velkor.periodic.count", "velkor.periodic.durationMs",
    "velkor.request.taskID", "_ws.malformed", "velkor.malformed", "velkor.oversized",
    "velkor.channelID", "velkor.payload", "velkor.payload.length", "velkor.response.errorNumber",
    "velkor.isotp.txID", "velkor.isotp.rxID",
]


def frame(body):
    return len(body).to_bytes(2, "little") + body


def varint(n):
    out = bytearray()
    while True:
        out.append(n & 0x7F | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not out[-1] & 0x80:
            return bytes(out)


def request(kind, request_id):
    """A request encoded by hand: the dissector is checked against bytes it
    did not help to make."""
    inner = (b"\x08" + varint(kind) if kind else b"") + b"\x10" + varint(request_id)
    return frame(b"\x12" + varint(len(inner)) + inner)


def field(number, value):
    """One protobuf field: a varint for an int, length-delimited for bytes."""
    if isinstance(value, bytes):
        return varint(number << 3 | 2) + varint(len(value)) + value
    return varint(number << 3) + varint(value)


def read_frames(sock, count):
    """The bodies of the next count messages."""
    data, bodies = b"", []
    while count:
        while len(data) < 2 or len(data) < 2 + int.from_bytes(data[:2], "little"):
            chunk = sock.recv(4096)
            if not chunk:
                raise AssertionError("the bridge closed the connection")
            data += chunk
        end = 2 + int.from_bytes(data[:2], "little")
        bodies.append(data[2:end])
        data = data[end:]
        count -= 1
    return bodies


def fields_of(body):
    """A message body's fields by number (the last of a repeated one): a
    varint's number, a length-delimited field's bytes."""
    found, offset = {}, 0
    while offset < len(body):
        key, offset = read_varint(body, offset)
        if key & 7 == 0:
            found[key >> 3], offset = read_varint(body, offset)
        elif key & 7 == 2:
            length, offset = read_varint(body, offset)
            found[key >> 3] = body[offset:offset + length]
            offset += length
        else:
            raise AssertionError(f"unexpected wire type in {body.hex()}")
    return found


def read_varint(data, offset):
    value = shift = 0
    while True:
        byte = data[offset]
        offset += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, offset


def raw_client_session():
    """Several requests in one segment, a request split over three segments,
    and an empty frame."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # Request ids of another session: the answers are refusals, which
        # decode like any other answer.
        s.sendall(frame(b"\x12\x02\x08\x04") + request(0, 0x0005_BEE1))  # INFO and a PING in one
        read_frames(s, 2)
        split = request(0, 0x0005_BEE2)
        for piece in (split[:1], split[1:4], split[4:]):
            s.sendall(piece)
            time.sleep(0.2)
        read_frames(s, 1)
        s.sendall(b"\x00\x00")  # empty message: a PING without id
        read_frames(s, 1)


# A subscription with every option: receive times, error frames of the
# classes controller problem and bus-off, and three filters (standard,
# extended, either format). The received frames are what pass it.
OPTIONS = (field(1, 1) + field(2, 1) + field(3, 0x44)
           + field(4, field(1, 0x0C9) + field(2, 0x7FF) + field(3, 0))
           + field(4, field(1, 0x18DA00F1) + field(2, 0x1FFF00FF) + field(3, 1))
           + field(4, field(1, 0x100) + field(2, 0x700)))


def options_session():
    """A client that subscribes with every option, then receives a bus-off
    error frame and a frame that passes its filters, each with its receive
    time (a frame that passes none is not sent to it)."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
        s.sendall(frame(b"\x12\x02\x08\x04"))  # INFO
        answer = fields_of(read_frames(s, 1)[0])
        prefix = fields_of(fields_of(answer[3])[6])[3]  # response.velkorInfo.sessionPrefix
        notify = field(1, 1) + field(2, prefix | 7) + field(3, b"vcan0") + field(5, OPTIONS)
        s.sendall(frame(field(2, notify)))
        read_frames(s, 1)  # SUCCESS
        send_raw_can("vcan0", 0x20000000 | 0x40, bytes(8))  # bus-off
        send_raw_can("vcan0", 0x7FF, b"\x01")  # passes no filter
        send_raw_can("vcan0", 0x0C9, bytes(range(0xA0, 0xA8)))
        return read_frames(s, 2)


START, MODIFY, STOP = 10, 11, 12  # the periodic task requests


def periodic_session():
    """A client that runs periodic tasks: one with a duration, whose data it
    changes before it stops it (twice: the second stop is refused), one with
    a count, one below the shortest period (refused), and a numbered task of
    three frames in turn."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
        s.sendall(frame(b"\x12\x02\x08\x04"))  # INFO
        prefix = fields_of(fields_of(fields_of(read_frames(s, 1)[0])[3])[6])[3]
        extended = field(1, 0x18DA00F1) + field(3, 1)
        requests = [
            (START, extended + field(10, b"\xaa\xbb"), field(1, 100_000) + field(3, 5000)),
            (MODIFY, extended + field(10, b"\xcc\xdd"), None),
            (STOP, extended, None),
            (STOP, extended, None),
            (START, field(1, 0x1C1) + field(10, b"\xee"), field(1, 1500) + field(2, 3)),
            (START, field(1, 0x1C2), field(1, 500)),
        ]
        for number, (kind, can_frame, timing) in enumerate(requests, 1):
            body = (field(1, kind) + field(2, prefix | 0x100 | number) + field(3, b"vcan0")
                    + field(4, can_frame) + (field(6, timing) if timing else b""))
            s.sendall(frame(field(2, body)))
            read_frames(s, 1)
        sequence = b"".join(field(9, field(1, 0x1C3) + field(10, bytes([i]))) for i in (1, 2, 3))
        for number, (kind, rest) in enumerate([(START, sequence + field(6, field(1, 20_000))),
                                               (STOP, b"")], 0x10):
            body = field(1, kind) + field(2, prefix | 0x100 | number) + field(3, b"vcan0") + field(8, 7) + rest
            s.sendall(frame(field(2, body)))
            read_frames(s, 1)


def isotp_session():
    """ISO-TP channels against a kernel ISO-TP peer: a request and its
    4095-byte response, a send nobody answers with flow control (ECOMM), a
    refused open."""
    with socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP) as ecu, \
            socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
        ecu.bind(("vcan0", 0x7E0, 0x7E8))
        ecu.settimeout(60)
        s.sendall(frame(b"\x12\x02\x08\x04"))  # INFO
        prefix = fields_of(fields_of(fields_of(read_frames(s, 1)[0])[3])[6])[3]
        settings = field(1, 0x7E0) + field(2, 0x7E8) + field(9, 8) + field(10, 0xF1)
        nobody = field(1, 0x7E1) + field(2, 0x7E9)
        bad = field(1, 0x800) + field(2, 0x7E8)
        for number, (kind, channel, rest) in enumerate([(ISOTP_OPEN, 1, field(16, settings)),
                                                        (ISOTP_OPEN, 2, field(16, nobody)),
                                                        (ISOTP_OPEN, 3, field(16, bad))], 0x200):
            body = field(1, kind) + field(2, prefix | number) + field(3, b"vcan0") + field(15, channel) + rest
            s.sendall(frame(field(2, body)))
            read_frames(s, 1)
        s.sendall(frame(field(2, field(1, ISOTP_SEND) + field(2, prefix | 0x210) + field(15, 1)
                              + field(17, bytes.fromhex("22F190")))))
        read_frames(s, 2)  # ACK, ISOTP_TX
        ecu.recv(4096)
        ecu.send(bytes(range(256)) * 15 + bytes(255))
        read_frames(s, 1)  # ISOTP_RX
        s.sendall(frame(field(2, field(1, ISOTP_SEND) + field(2, prefix | 0x211) + field(15, 2)
                              + field(17, bytes(5000)))))
        read_frames(s, 2)  # ACK, ISOTP_TX_ERR


HEALTH_GET, HEALTH_START, HEALTH_END = 20, 21, 22


def health_session():
    """A client that watches vcan0's health every 100 ms until it has two
    reports, then ends the watch; and asks with an interval below the bound."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=60) as s:
        s.sendall(frame(b"\x12\x02\x08\x04"))  # INFO
        prefix = fields_of(fields_of(fields_of(read_frames(s, 1)[0])[3])[6])[3]
        s.sendall(frame(field(2, field(1, 1) + field(2, prefix | 0x201) + field(3, b"vcan0"))))
        read_frames(s, 1)  # SUCCESS
        for number, kind, interval in ((0x202, HEALTH_START, 50), (0x203, HEALTH_START, 100)):
            s.sendall(frame(field(2, field(1, kind) + field(2, prefix | number) + field(3, b"vcan0")
                                  + field(10, interval))))
            read_frames(s, 1)
        read_frames(s, 2)  # two HEALTH reports
        s.sendall(frame(field(2, field(1, HEALTH_END) + field(2, prefix | 0x204) + field(3, b"vcan0"))))


def send_raw_can(name, can_id, data):
    with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as s:
        s.bind((name,))
        s.send(struct.pack("=IB3x8s", can_id, len(data), data.ljust(8, b"\0")))


def cli(*args, check=True):
    return subprocess.run([CLI, "--port", str(PORT), "--timeout", "120", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=check,
                          timeout=600)


def read(path):
    with open(path) as f:
        return f.read()


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def capture_session(work):
    """Runs the session under tcpdump; returns the capture's path."""
    server = subprocess.Popen([SERVER, "--port", str(PORT), "-c", "vcan0", "-c", "vcan1"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    pcap = os.path.join(work, "session.pcap")
    tcpdump_log = os.path.join(work, "tcpdump.log")
    dump = None
    try:
        if not wait_until(lambda: cli("ping", check=False).returncode == 0, 300):
            raise RuntimeError("velkor-server did not come up")
        with open(tcpdump_log, "w") as log:
            dump = subprocess.Popen(["tcpdump", "-i", "lo", "-U", "-Z", "root", "-w", pcap,
                                     "tcp", "port", str(PORT)], stdout=log, stderr=log)
        if not wait_until(lambda: "listening on" in read(tcpdump_log), 300):
            raise RuntimeError("tcpdump did not start: " + read(tcpdump_log))
        cli("info")
        cli("ping")
        watched = os.path.join(work, "dump.txt")
        with open(watched, "w") as out:
            watcher = subprocess.Popen([CLI, "--port", str(PORT), "dump", "vcan0", "vcan1"],
                                       stdout=out, stderr=subprocess.STDOUT)
        # The watcher is subscribed once it shows a frame that went out.
        wait_until(lambda: cli("send", "vcan0", "7FF#01", check=False).returncode == 0 and
                   wait_until(lambda: "vcan0  7FF" in read(watched), 5), 300)
        cli("send", "vcan0", "123#DEADBEEF")
        cli("send", "vcan0", "1F334455##3000102030405060708090A0B")
        cli("send", "vcan0", "18DAF110#R")
        send_raw_can("vcan0", 0x0C9, bytes(range(1, 9)))
        subprocess.run(["ip", "link", "set", "vcan1", "down"], check=True)
        cli("send", "vcan1", "321#11", check=False)  # fails on the bus: CAN_TX_ERR
        subprocess.run(["ip", "link", "set", "vcan1", "up"], check=True)
        cli("send", "nosuch0", "123#11", check=False)  # refused: ERR
        raw_client_session()
        options_session()
        periodic_session()
        isotp_session()
        # Bus health: once through velkor-cli, and watched every 100 ms.
        cli("stats", "vcan0")
        health_session()
        # velkor-cli's periodic mode: started, then stopped by SIGINT.
        sender = subprocess.Popen([CLI, "--port", str(PORT), "send", "-g", "10", "vcan0", "5C0#0102"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        sender.stdout.readline()  # "... every 10 ms": the task runs
        sender.send_signal(signal.SIGINT)
        sender.communicate(timeout=120)
        # Let the watcher see the interface come back before the capture ends.
        wait_until(lambda: "vcan1  interface connected" in read(watched), 300)
        watcher.terminate()
        watcher.wait(timeout=10)
        time.sleep(1)
    finally:
        if dump:
            dump.terminate()
            dump.wait(timeout=30)
        server.terminate()
        server.wait(timeout=10)
    return pcap


class DecodedCapture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="velkor-dissector-")
        pcap = capture_session(cls.work)
        # tshark reads as an ordinary user: Wireshark 4.4 (Debian 13) runs no
        # Lua script given to root, where 4.0's init.lua (Debian 12) did.
        lua = shutil.copy(LUA, cls.work)
        for path in (cls.work, lua, pcap):
            os.chmod(path, 0o755 if os.path.isdir(path) else 0o644)
        unprivileged = dict(user="nobody", group="nogroup", extra_groups=[],
                            env=dict(os.environ, HOME=cls.work)) if os.geteuid() == 0 else {}
        decoded = subprocess.run(
            ["tshark", "-X", f"lua_script:{lua}", "-o", f"velkor.tcp_port:{PORT}", "-r", pcap,
             "-Y", "velkor", "-T", "fields", "-E", "separator=\t", "-E", "occurrence=a",
             "-E", "aggregator=|"] + [arg for field in FIELDS for arg in ("-e", field)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600, **unprivileged)
        if decoded.returncode != 0:
            raise RuntimeError("tshark failed: " + decoded.stderr)
        cls.packets = []
        for line in decoded.stdout.splitlines():
            values = line.split("\t")
            cls.packets.append({name: value.split("|") if value else []
                                for name, value in zip(FIELDS, values)})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def find(self, summary):
        """The packets whose info column holds summary."""
        found = [p for p in self.packets if summary in p["_ws.col.Info"][0]]
        self.assertTrue(found, f"no packet shows {summary!r}; info column: "
                        + "\n".join(p["_ws.col.Info"][0] for p in self.packets))
        return found

    def test_nothing_is_malformed(self):
        self.assertGreater(len(self.packets), 30)
        for p in self.packets:
            self.assertEqual(p["_ws.malformed"] + p["velkor.malformed"] + p["velkor.oversized"], [],
                             p["_ws.col.Info"])

    def test_info_answer(self):
        p = self.find("INFO 1.2.0 [vcan0 vcan1] prefix=0x000")[0]
        self.assertEqual(p["velkor.velkorInfo.version"], ["1.2.0"])
        self.assertEqual(p["velkor.velkorInfo.interfaces"], ["vcan0", "vcan1"])
        self.assertEqual(p["velkor.response.responseType"], ["9"])
        self.assertRegex(p["velkor.velkorInfo.sessionPrefix"][0], r"^0x000[1-9]0000$")

    def test_requests_and_answers_carry_their_ids(self):
        ping = self.find("PING id=")[0]
        request_id = ping["velkor.request.requestID"][0]
        self.assertEqual(ping["velkor.request.requestType"], ["0"])  # PING: absent on the wire
        self.assertEqual(ping["velkor.session"], [str(int(request_id, 16) >> 16)])
        pong = self.find(f"PONG id={request_id.upper().replace('X', 'x')}")[0]
        self.assertEqual(pong["velkor.response.responseID"], [request_id])
        subscribe = self.find("NOTIFY_START vcan0 id=")[0]
        self.assertEqual(subscribe["velkor.request.ifName"], ["vcan0"])
        self.find("SUCCESS id=")

    def test_frames_of_every_kind(self):
        cases = [
            # info summary, canID, isCanFD, isEFFFRAME, isRTRFRAME, isCanFDESI, isCanFDBRS, data
            ("CAN_TX vcan0 123#DEADBEEF id=", "0x00000123", "0", "0", "0", "0", "0", "deadbeef"),
            ("CAN_TX vcan0 1F334455##3000102030405060708090A0B id=", "0x1f334455", "1", "1", "0",
             "1", "1", "000102030405060708090a0b"),
            ("CAN_TX vcan0 18DAF110#R id=", "0x18daf110", "0", "1", "1", "0", "0", None),
            ("CAN_RX vcan0 0C9#0102030405060708", "0x000000c9", "0", "0", "0", "0", "0",
             "0102030405060708"),
        ]
        for summary, can_id, fd, eff, rtr, esi, brs, data in cases:
            with self.subTest(summary):
                p = self.find(summary)[0]
                self.assertEqual(p["velkor.canFrame.canID"][:1], [can_id])
                flags = [p[f"velkor.canFrame.{name}"] for name in
                         ("isCanFD", "isEFFFRAME", "isRTRFRAME", "isCanFDESI", "isCanFDBRS")]
                # A flag that is false is absent on the wire, hence not shown.
                self.assertEqual([(v[:1] or ["0"])[0].replace("True", "1") for v in flags],
                                 [fd, eff, rtr, esi, brs])
                if data is None:  # the remote request carries no payload here
                    self.assertEqual(p["velkor.canFrame.length"][:1], ["0"])
                else:
                    shown = p["velkor.canFrame.data"][0]
                    self.assertEqual(shown.replace(":", "").replace(" ", ""), data)

    def test_confirmations_and_refusals(self):
        self.find("ACK id=")
        self.find("CAN_TX vcan0 123#DEADBEEF id=")  # the confirmation, as a response
        failed = self.find("CAN_TX_ERR vcan1 321#11 id=")[0]
        self.assertEqual(failed["velkor.response.description"], ["100"])
        self.assertEqual(failed["velkor.response.ifName"], ["vcan1"])
        refused = [p for p in self.find("ERR id=") if p["velkor.response.responseType"] == ["2"]]
        self.assertTrue(refused)
        self.assertEqual(refused[0]["velkor.response.description"], [])
        self.find('ERR "No RequestID specified."')

    def test_interface_events(self):
        down = self.find("CAN_IF_DISCONNECTED vcan1")[0]
        self.assertEqual(down["velkor.response.responseType"], ["8"])
        self.find("CAN_IF_CONNECTED vcan1")

    def test_reassembly_across_segments_and_several_messages_per_segment(self):
        self.find("INFO, PING id=0x0005BEE1")
        split = self.find("PING id=0x0005BEE2")
        self.assertEqual(len(split), 1)
        self.assertEqual(split[0]["velkor.length"], ["6"])
        self.find('ERR "RequestID SID mask invalid."')
        self.find("empty request")


    def test_subscription_options_receive_times_and_features(self):
        def flags(values):  # tshark shows a bool as 1/0 or True/False
            return [v.replace("True", "1").replace("False", "0") for v in values]

        # velkor-cli asks for the feature list; the raw client's plain INFO
        # is answered without it.
        asked = self.find("INFO +features")[0]
        self.assertEqual(flags(asked["velkor.request.listFeatures"]), ["1"])
        answers = self.find("INFO 1.2.0 [vcan0 vcan1] prefix=0x000")
        self.assertTrue([p for p in answers if not p["velkor.velkorInfo.features"]])
        info = [p for p in answers if p["velkor.velkorInfo.features"]][0]
        self.assertEqual(info["velkor.velkorInfo.features"],
                         ["rx-times", "error-frames", "filters", "periodic-tx", "periodic-tasks", "bus-health", "isotp"])
        self.assertIn("features=[rx-times error-frames filters periodic-tx periodic-tasks bus-health isotp]",
                      info["_ws.col.Info"][0])

        notify = self.find("NOTIFY_START vcan0 id=0x000")
        notify = [p for p in notify if p["velkor.canFilter.canID"]][0]
        self.assertIn("[rx-times error-frames error-classes=0x44 filters=C9:7FF standard,"
                      "18DA00F1:1FFF00FF extended,100:700]", notify["_ws.col.Info"][0])
        self.assertEqual(flags(notify["velkor.notifyOptions.receiveTimes"]), ["1"])
        self.assertEqual(flags(notify["velkor.notifyOptions.errorFrames"]), ["1"])
        self.assertEqual(notify["velkor.notifyOptions.errorClassMask"], ["0x00000044"])
        self.assertEqual(notify["velkor.canFilter.canID"], ["0x000000c9", "0x18da00f1", "0x00000100"])
        self.assertEqual(notify["velkor.canFilter.canMask"], ["0x000007ff", "0x1fff00ff", "0x00000700"])
        # The third filter names no identifier format.
        self.assertEqual(flags(notify["velkor.canFilter.extended"]), ["0", "1"])

        bus_off = self.find("CAN_RX vcan0 040#0000000000000000 @")[0]
        self.assertEqual(flags(bus_off["velkor.canFrame.isERRFRAME"]), ["1"])
        received = self.find("CAN_RX vcan0 0C9#A0A1A2A3A4A5A6A7 @")[0]
        for p in (bus_off, received):
            ns = int(p["velkor.response.rxTimestampNs"][0])
            seconds, fraction = divmod(ns, 10**9)
            self.assertIn(f" @{seconds}.{fraction:09d}", p["_ws.col.Info"][0])
            self.assertRegex(p["velkor.response.rxTime"][0], rf":\d\d\.{fraction:09d} UTC$")
            # The bridge's clock and the capture's are the same machine's.
            self.assertLess(abs(ns / 1e9 - float(p["frame.time_epoch"][0])), 10)

    def test_periodic_tasks(self):
        cases = [
            # info summary, request type, periodUs, count, durationMs
            ("PERIODIC_START vcan0 task=1 5C0#0102 every 10 ms id=", "10", ["10000"], [], []),
            ("PERIODIC_START vcan0 task=7 1C3#01 1C3#02 1C3#03 every 20 ms id=", "10", ["20000"], [], []),
            ("PERIODIC_START vcan0 18DA00F1#AABB every 100 ms for 5000 ms id=", "10", ["100000"], [], ["5000"]),
            ("PERIODIC_START vcan0 1C1#EE every 1.5 ms count=3 id=", "10", ["1500"], ["3"], []),
            ("PERIODIC_START vcan0 1C2# every 0.5 ms id=", "10", ["500"], [], []),
            ("PERIODIC_MODIFY vcan0 18DA00F1#CCDD id=", "11", [], [], []),
            ("PERIODIC_STOP vcan0 task=1 id=", "12", [], [], []),
            ("PERIODIC_STOP vcan0 task=7 id=", "12", [], [], []),
            ("PERIODIC_STOP vcan0 18DA00F1 id=", "12", [], [], []),
        ]
        for summary, kind, period, count, duration in cases:
            with self.subTest(summary):
                p = self.find(summary)[0]
                self.assertEqual(p["velkor.request.requestType"], [kind])
                self.assertEqual(p["velkor.request.ifName"], ["vcan0"])
                self.assertEqual((p["velkor.periodic.periodUs"], p["velkor.periodic.count"],
                                  p["velkor.periodic.durationMs"]), (period, count, duration))
        self.assertEqual(len(self.find("PERIODIC_STOP vcan0 18DA00F1 id=")), 2)
        sequence = self.find("PERIODIC_START vcan0 task=7 ")[0]
        self.assertEqual(sequence["velkor.request.taskID"], ["7"])
        self.assertEqual(sequence["velkor.canFrame.canID"], ["0x000001c3"] * 3)
        modify = self.find("PERIODIC_MODIFY vcan0 18DA00F1#CCDD id=")[0]
        self.assertEqual(modify["velkor.canFrame.data"][0].replace(":", "").replace(" ", ""), "ccdd")
        # The answers: SUCCESS with the request's id, ERR with the reason.
        start_id = self.find("PERIODIC_START vcan0 18DA00F1#AABB")[0]["velkor.request.requestID"][0]
        self.find(f"SUCCESS id={start_id.upper().replace('X', 'x')}")
        self.find('"No such periodic task"')
        self.find('"Period below 1000 us"')

    def test_isotp_channels(self):
        opened = self.find("ISOTP_OPEN vcan0 channel=1 7E0->7E8 [blockSize=8 stMin=0xF1] id=")[0]
        self.assertEqual(opened["velkor.request.requestType"], ["30"])
        self.assertEqual(opened["velkor.channelID"], ["1"])
        self.assertEqual(opened["velkor.isotp.txID"], ["0x000007e0"])
        sent = self.find("ISOTP_SEND channel=1 [3] 22 F1 90 id=")[0]
        self.assertEqual(sent["velkor.payload.length"], ["3"])
        self.find("ISOTP_TX vcan0 channel=1 id=")
        received = self.find("ISOTP_RX vcan0 channel=1 [4095] 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ...")[0]
        self.assertEqual(received["velkor.payload.length"], ["4095"])
        # A long send is no oversized request where a channel is open.
        long_send = self.find("ISOTP_SEND channel=2 [5000] ")[0]
        self.assertEqual(long_send["velkor.oversized"], [])
        failed = self.find("ISOTP_TX_ERR vcan0 channel=2 errno=70 id=")[0]
        self.assertEqual(failed["velkor.response.errorNumber"], ["70"])
        self.find('"ISO-TP identifier out of range')

    def test_bus_health(self):
        # vcan: no state, no bit rate; its interface statistics are there.
        answer = self.find("HEALTH vcan0 no state no bit rate id=")[0]
        self.assertEqual(answer["velkor.response.responseType"], ["20"])
        self.assertEqual(answer["velkor.busHealth.state"], [])
        self.assertEqual(answer["velkor.busHealth.bitrate"], [])
        self.assertTrue(answer["velkor.busHealth.statistic"])  # frames went over vcan0
        self.find("HEALTH_GET vcan0 id=")
        watch = self.find("HEALTH_START vcan0 every 100 ms id=")[0]
        self.assertEqual(watch["velkor.request.requestType"], ["21"])
        self.assertEqual(watch["velkor.request.healthIntervalMs"], ["100"])
        self.find('"Interval below 100 ms"')
        self.find("HEALTH_END vcan0 id=")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
