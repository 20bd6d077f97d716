"""The "velkor" python-can interface against a real velkor-server on vcan
interfaces (run inside the CAN test bed, with the Python of a venv that has
the package installed):

    PYTHON velkor_can_test.py VELKOR_SERVER [VELKOR_CLI]

A python-can socketcan bus on the same vcan interface is the peer: what it
sends the bridge receives, and what the velkor bus sends it sees.
"""
import errno
import inspect
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import struct
import unittest

import can
import velkor_can.bus
from velkor_can.VelkorMessage_pb2 import VelkorMessage

SERVER = sys.argv[1] if len(sys.argv) > 1 else None
CLI = sys.argv[2] if len(sys.argv) > 2 else None
PORT = 24637
INTERFACES = ("vcan0", "vcan1", "vcan2")
# Seconds, generous: code runs several times slower in the emulated VM, and
# on a busy host the VM's clock can run ahead of real time.
TIMEOUT = 120

# Frames of every kind the bridge carries, as python-can messages.
FRAMES = [
    ("classic", can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\xde\xad\xbe\xef")),
    ("empty", can.Message(arbitration_id=0x000, is_extended_id=False, data=b"")),
    ("extended", can.Message(arbitration_id=0x1F334455, is_extended_id=True, data=bytes(range(8)))),
    ("remote", can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=4)),
    ("extended remote", can.Message(arbitration_id=0x18DAF110, is_extended_id=True,
                                    is_remote_frame=True, dlc=0)),
    ("fd", can.Message(arbitration_id=0x321, is_extended_id=False, is_fd=True, data=bytes(range(12)))),
    ("fd brs", can.Message(arbitration_id=0x1ABCDE, is_extended_id=True, is_fd=True,
                           bitrate_switch=True, data=bytes(range(64)))),
    ("fd esi", can.Message(arbitration_id=0x42, is_extended_id=False, is_fd=True,
                           error_state_indicator=True, data=b"\x01\x02\x03")),
    ("fd brs esi", can.Message(arbitration_id=0x43, is_extended_id=False, is_fd=True,
                               bitrate_switch=True, error_state_indicator=True, data=bytes(20))),
]


def fields(msg):
    """What a frame is on the bus, for comparing one end with the other.
    (FD payloads are padded by the kernel to a valid length: 20 -> 20.)"""
    return (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.is_fd,
            msg.bitrate_switch, msg.error_state_indicator, msg.dlc,
            b"" if msg.is_remote_frame else bytes(msg.data))


def velkor_bus(channel="vcan0", **kwargs):
    kwargs.setdefault("port", PORT)
    return can.Bus(interface="velkor", channel=channel, **kwargs)


def peer_bus(channel="vcan0"):
    return can.Bus(interface="socketcan", channel=channel, fd=True)


def recv_all(bus, count, timeout=TIMEOUT):
    received = []
    deadline = time.monotonic() + timeout
    while len(received) < count and time.monotonic() < deadline:
        msg = bus.recv(timeout=max(0.0, deadline - time.monotonic()))
        if msg is not None:
            received.append(msg)
    return received


def recv_until(bus, last_id, timeout=TIMEOUT):
    """The identifiers received up to and including the frame last_id: a
    closing frame, so that no test waits a fixed time to see nothing."""
    received = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        msg = bus.recv(timeout=max(0.0, deadline - time.monotonic()))
        if msg is not None:
            received.append((msg.arbitration_id, msg.is_extended_id))
            if msg.arbitration_id == last_id:
                break
    return received


def socket_backlog(pid):
    """Bytes waiting unread in the TCP sockets of process pid."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        target = os.readlink(f"/proc/{pid}/fd/{fd}")
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    backlog = 0
    with open("/proc/net/tcp") as table:
        for line in table.readlines()[1:]:
            fields_ = line.split()
            if fields_[9] in inodes:
                backlog += int(fields_[4].split(":")[1], 16)
    return backlog


def wait_until(predicate, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return False


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class Relay:
    """A TCP relay in front of the bridge for one client; `_start` moves the
    bytes both ways. Closing it cuts the client's connection."""

    def __init__(self, upstream_port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.upstream_port = upstream_port
        self.sockets = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        upstream = socket.create_connection(("127.0.0.1", self.upstream_port))
        for s in (client, upstream):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sockets += [client, upstream]
        self._start(client, upstream)

    def _start(self, client, upstream):
        raise NotImplementedError

    def close(self):
        for s in [self.listener] + self.sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class RechunkingProxy(Relay):
    """A relay that hands the bridge's answers to the client in pieces that
    ignore frame boundaries: single bytes, a few bytes, and pieces that span
    several frames (it gathers for a moment before forwarding)."""

    PIECES = (1, 2, 5, 200, 3, 1, 700)

    def _start(self, client, upstream):
        threading.Thread(target=self._relay, args=(client, upstream), daemon=True).start()
        threading.Thread(target=self._rechunk, args=(upstream, client), daemon=True).start()

    @staticmethod
    def _relay(source, target):
        try:
            while data := source.recv(65536):
                target.sendall(data)
        except OSError:
            pass

    def _rechunk(self, source, target):
        piece = 0
        try:
            while data := source.recv(65536):
                time.sleep(0.02)  # let more frames arrive, to forward them together
                source.setblocking(False)
                try:
                    while more := source.recv(65536):
                        data += more
                except BlockingIOError:
                    pass
                source.setblocking(True)
                while data:
                    size = self.PIECES[piece % len(self.PIECES)]
                    piece += 1
                    target.sendall(data[:size])
                    data = data[size:]
                    time.sleep(0.002)  # separate segments for the small pieces
        except OSError:
            pass


class BridgeProxy(Relay):
    """A relay in front of the bridge for one client that counts the
    bytes the client receives. With older_bridge it makes the bridge look
    like one that predates the subscription options: it strips
    notifyOptions from requests (recording which requests carried them) and
    the ask for the feature list from INFO (so the bridge answers the plain
    INFO, as such a bridge does), and it drops the periodic task
    requests that such a bridge leaves unanswered (counting them). With delay it holds everything
    the bridge sends for that many seconds, so that a time taken on arrival
    shows."""

    FEATURES = {"rx-times", "error-frames", "filters", "periodic-tx", "periodic-tasks", "bus-health", "isotp"}

    def __init__(self, upstream_port, older_bridge=False, delay=0.0, first_periodic_tasks=False):
        self.older_bridge = older_bridge
        # The bridge of the first periodic tasks: named by their identifiers.
        self.first_periodic_tasks = first_periodic_tasks
        self.delay = delay
        self.received_bytes = 0  # forwarded to the client
        self.requests_with_options = 0
        self.periodic_requests = 0
        super().__init__(upstream_port)

    def _start(self, client, upstream):
        threading.Thread(target=self._relay, args=(client, upstream, self._request),
                         daemon=True).start()
        threading.Thread(target=self._relay, args=(upstream, client, self._response),
                         daemon=True).start()

    @staticmethod
    def _messages(source):
        """The messages of a stream, one decoded VelkorMessage at a time."""
        data = b""
        while chunk := source.recv(65536):
            data += chunk
            while len(data) >= 2 and len(data) >= 2 + int.from_bytes(data[:2], "little"):
                end = 2 + int.from_bytes(data[:2], "little")
                message = VelkorMessage()
                message.ParseFromString(data[2:end])
                data = data[end:]
                yield message, time.monotonic()

    def _request(self, message):
        if self.older_bridge:
            message.request.listFeatures = False
        if message.request.HasField("notifyOptions"):
            self.requests_with_options += 1
            if self.older_bridge:
                message.request.ClearField("notifyOptions")
        if (VelkorMessage.Request.PERIODIC_START <= message.request.requestType
                <= VelkorMessage.Request.PERIODIC_STOP):
            self.periodic_requests += 1
            if self.older_bridge:
                return None  # "Unknown Message": no answer
        return message

    def _response(self, message):
        if self.first_periodic_tasks and message.response.responseType == VelkorMessage.Response.INFO:
            message.response.velkorInfo.features.remove("periodic-tasks")
        return message

    def _relay(self, source, target, rewrite):
        outgoing = queue.Queue()

        def send():
            delay = self.delay if rewrite == self._response else 0.0
            while (item := outgoing.get()) is not None:
                read_at, data = item
                time.sleep(max(0.0, read_at + delay - time.monotonic()))
                if rewrite == self._response:
                    self.received_bytes += len(data)
                try:
                    target.sendall(data)
                except OSError:
                    return
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        threading.Thread(target=send, daemon=True).start()
        try:
            for message, read_at in self._messages(source):
                if (message := rewrite(message)) is None:
                    continue
                body = message.SerializeToString()
                outgoing.put((read_at, len(body).to_bytes(2, "little") + body))
        except OSError:
            pass
        outgoing.put(None)


CAN_ERR_FLAG = 0x20000000


def inject_raw(name, can_id, data):
    """Writes one classic frame with a raw CAN socket: with CAN_ERR_FLAG in
    can_id an error frame, as a CAN driver reports one."""
    with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as s:
        s.bind((name,))
        s.send(struct.pack("=IB3x8s", can_id, len(data), data))


created = []


def setUpModule():
    global server, work
    work = tempfile.mkdtemp(prefix="velkor-can-")
    for name in INTERFACES:  # the test bed makes two; a third one is ours to take down
        if not os.path.exists(f"/sys/class/net/{name}"):
            subprocess.run(["ip", "link", "add", "dev", name, "type", "vcan"], check=True)
            subprocess.run(["ip", "link", "set", name, "up"], check=True)
            created.append(name)
    args = [SERVER, "--port", str(PORT)]
    for name in INTERFACES:
        args += ["-c", name]
    with open(os.path.join(work, "server.log"), "wb") as log:
        server = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
    if not wait_until(lambda: accepts(PORT), 60):
        server.kill()
        raise RuntimeError("velkor-server did not come up: "
                           + open(os.path.join(work, "server.log")).read()[-2000:])


def tearDownModule():
    server.terminate()
    server.wait(timeout=10)
    for name in created:
        subprocess.run(["ip", "link", "delete", name], check=False)
    shutil.rmtree(work, ignore_errors=True)


class Receive(unittest.TestCase):
    def test_every_kind_of_frame_arrives_as_a_message(self):
        with velkor_bus("vcan0,vcan1") as bus, peer_bus("vcan1") as peer:
            before = time.time()
            for _, msg in FRAMES:
                peer.send(msg)
            received = recv_all(bus, len(FRAMES))
            after = time.time()
        self.assertEqual(len(received), len(FRAMES))
        for (name, sent), got in zip(FRAMES, received):
            with self.subTest(name):
                self.assertEqual(fields(got), fields(sent))
                self.assertEqual(got.channel, "vcan1")
                self.assertTrue(got.is_rx)
                self.assertFalse(got.is_error_frame)
                # The bridge's receive time, or the time of arrival where the
                # bridge gives none: either lies between the two.
                self.assertTrue(before <= got.timestamp <= after)

    def test_frames_split_across_reads_and_joined_in_one_read(self):
        proxy = RechunkingProxy(PORT)
        try:
            with velkor_bus(f"127.0.0.1:{proxy.port}/vcan0") as bus, peer_bus() as peer:
                fd_lengths = (0, 1, 7, 8, 12, 16, 20, 24, 32, 48, 64)
                sent = [can.Message(arbitration_id=i, is_extended_id=False, is_fd=i % 2 == 1,
                                    data=bytes([i]) * (fd_lengths[i % 11] if i % 2 else i % 9))
                        for i in range(60)]
                for msg in sent:
                    peer.send(msg)
                received = recv_all(bus, len(sent))
                self.assertEqual([fields(m) for m in received], [fields(m) for m in sent])
                # Answers come through the same rechunking: a send is confirmed.
                bus.send(can.Message(arbitration_id=0x7E0, is_extended_id=False, data=b"\x02"),
                         timeout=TIMEOUT)
        finally:
            proxy.close()

    def test_filters_select_by_identifier_and_format(self):
        filters = [{"can_id": 0x100, "can_mask": 0x7F0, "extended": False}]
        with velkor_bus(can_filters=filters) as bus, peer_bus() as peer:
            for can_id, extended in ((0x105, False), (0x205, False), (0x105, True), (0x10F, False),
                                     (0x10E, False)):
                peer.send(can.Message(arbitration_id=can_id, is_extended_id=extended, data=b"\x01"))
            self.assertEqual(recv_until(bus, 0x10E), [(0x105, False), (0x10F, False), (0x10E, False)])
            bus.set_filters([{"can_id": 0x18DA0000, "can_mask": 0x1FFF0000, "extended": True}])
            for can_id, extended in ((0x105, False), (0x18DAF110, True), (0x18DB0000, True),
                                     (0x18DA0001, True)):
                peer.send(can.Message(arbitration_id=can_id, is_extended_id=extended))
            self.assertEqual(recv_until(bus, 0x18DA0001), [(0x18DAF110, True), (0x18DA0001, True)])

    def test_notifier_delivers_to_listeners(self):
        with velkor_bus() as bus, peer_bus() as peer:
            reader = can.BufferedReader()
            notifier = can.Notifier(bus, [reader], timeout=0.1)
            try:
                peer.send(can.Message(arbitration_id=0x55, is_extended_id=False, data=b"\x55"))
                msg = reader.get_message(timeout=TIMEOUT)
            finally:
                notifier.stop()
        self.assertIsNotNone(msg)
        self.assertEqual((msg.arbitration_id, bytes(msg.data)), (0x55, b"\x55"))


class SubscriptionOptions(unittest.TestCase):
    """What the bus asks the bridge for: against the bridge as it is, and
    against the same bridge looking like one that predates the options."""

    def proxied(self, proxy, **kwargs):
        self.addCleanup(proxy.close)
        bus = velkor_bus(f"127.0.0.1:{proxy.port}/vcan0", **kwargs)
        self.addCleanup(bus.shutdown)
        return bus

    def test_receive_times_come_from_the_bridge_else_from_arrival(self):
        delay = 1.0  # what the bridge sends reaches each bus a second late
        new, old = BridgeProxy(PORT, delay=delay), BridgeProxy(PORT, older_bridge=True, delay=delay)
        bus, old_bus = self.proxied(new), self.proxied(old)
        self.assertEqual(set(bus.bridge_features), BridgeProxy.FEATURES)
        self.assertEqual(old_bus.bridge_features, [])
        with peer_bus() as witness, peer_bus() as peer:
            for i in range(3):
                peer.send(can.Message(arbitration_id=0x100 + i, is_extended_id=False, data=bytes([i])))
            kernel = recv_all(witness, 3)  # python-can's SocketCAN: the kernel's receive times
            stamped, on_arrival = recv_all(bus, 3), recv_all(old_bus, 3)
        for received in (kernel, stamped, on_arrival):
            self.assertEqual([m.arbitration_id for m in received], [0x100, 0x101, 0x102])
        for k, b, o in zip(kernel, stamped, on_arrival):
            # The kernel stamps a frame once for every socket that receives it.
            self.assertAlmostEqual(b.timestamp, k.timestamp, delta=0.005)
            self.assertGreaterEqual(o.timestamp - k.timestamp, 0.9 * delay)
        # A bus asks only for what the bridge lists.
        self.assertGreater(new.requests_with_options, 0)
        self.assertEqual(old.requests_with_options, 0)

    @unittest.skipUnless(CLI, "velkor-cli not given")
    def test_velkor_cli_learns_the_features_or_their_absence(self):
        def cli(older_bridge, *args):
            proxy = BridgeProxy(PORT, older_bridge=older_bridge)
            self.addCleanup(proxy.close)
            return subprocess.run([CLI, "--port", str(proxy.port), "--timeout", str(TIMEOUT), *args],
                                  capture_output=True, text=True, timeout=TIMEOUT)

        for older_bridge, line in ((False, "features: rx-times error-frames filters periodic-tx periodic-tasks bus-health isotp"),
                                   (True, "features: none")):
            info = cli(older_bridge, "info")
            self.assertEqual(info.returncode, 0, info.stderr)
            self.assertIn(line, info.stdout.splitlines())
            self.assertIn("interfaces: vcan0 vcan1 vcan2", info.stdout.splitlines())
        periodic = cli(True, "send", "-g", "10", "vcan0", "123#01")
        self.assertEqual(periodic.returncode, 4, periodic.stdout)
        self.assertIn("offers no periodic tasks", periodic.stderr)

    def test_filters_are_applied_at_the_bridge_else_in_the_client(self):
        filters = [{"can_id": 0x120, "can_mask": 0x7F0, "extended": False},
                   {"can_id": 0x18DA00F1, "can_mask": 0x1FFF00FF, "extended": True}]
        new, old = BridgeProxy(PORT), BridgeProxy(PORT, older_bridge=True)
        bus, old_bus = self.proxied(new, can_filters=filters), self.proxied(old, can_filters=filters)

        def traffic(frames, last):
            """Both buses' frames up to last, and the bytes each received."""
            before = new.received_bytes, old.received_bytes
            for can_id, extended in frames:
                peer.send(can.Message(arbitration_id=can_id, is_extended_id=extended, data=bytes(8)))
            received = recv_until(bus, last), recv_until(old_bus, last)
            return received, (new.received_bytes - before[0], old.received_bytes - before[1])

        with peer_bus() as peer:
            # Noise: other identifiers, a wanted one in the other format, one
            # that differs from a wanted one only in a masked bit.
            noise = [(0x300 + i % 64, False) for i in range(150)] + [(0x123, True), (0x18DB33F1, True)] * 25
            wanted = [(0x123, False), (0x18DA33F1, True), (0x12F, False)]
            (got, old_got), (new_bytes, old_bytes) = traffic(noise[:100] + wanted[:2] + noise[100:] + wanted[2:],
                                                             0x12F)
            self.assertEqual(got, wanted)
            self.assertEqual(old_got, wanted)
            # The bridge sent 3 of the 203 frames, the older one all of them.
            self.assertLess(new_bytes * 10, old_bytes)

            # New filters replace the old ones at the bridge.
            for b in (bus, old_bus):
                b.set_filters([{"can_id": 0x7E0, "can_mask": 0x7F0}])  # either format
            # Another client's transmissions come as confirmations, which the
            # bridge never filters: the bus does.
            with velkor_bus() as sender:
                for can_id in (0x123, 0x7E1):
                    sender.send(can.Message(arbitration_id=can_id, is_extended_id=False), timeout=TIMEOUT)
            wanted = [(0x7E1, False), (0x7E5, True), (0x7E9, False)]
            (got, old_got), (new_bytes, old_bytes) = traffic([(0x123, False)] * 100 + wanted[1:], 0x7E9)
            self.assertEqual(got, wanted)
            self.assertEqual(old_got, wanted)
            self.assertLess(new_bytes * 10, old_bytes)

    def test_more_filters_than_a_request_holds_apply_in_the_client(self):
        filters = [{"can_id": 0x18DA0000 + i, "can_mask": 0x1FFFFFFF, "extended": True} for i in range(100)]
        with self.assertLogs("can.velkor", "WARNING") as logs:
            bus = velkor_bus(can_filters=filters)
        self.assertIn("filtering in the client", logs.output[0])
        with bus, peer_bus() as peer:
            for can_id in (0x18DA0063, 0x18DA0100, 0x18DA0007):
                peer.send(can.Message(arbitration_id=can_id, is_extended_id=True))
            self.assertEqual(recv_until(bus, 0x18DA0007), [(0x18DA0063, True), (0x18DA0007, True)])

    def test_error_frames_arrive_and_set_the_bus_state(self):
        cases = [
            # what the driver reports, error classes, data, bus.state after it
            ("controller problem: rx error passive", 0x004, bytes([0, 0x10, 0, 0, 0, 0, 12, 130]),
             can.BusState.PASSIVE),
            ("protocol violation: bit stuffing", 0x088, bytes([0, 0, 0x04, 0x0A, 0, 0, 12, 131]),
             can.BusState.PASSIVE),
            ("bus-off", 0x040, bytes(8), can.BusState.ERROR),
            ("restarted after bus-off", 0x100, bytes(8), can.BusState.ACTIVE),
            ("controller problem: tx error warning", 0x004, bytes([0, 0x08, 0, 0, 0, 0, 96, 0]),
             can.BusState.ACTIVE),
        ]
        # Error frames pass every identifier filter, as on SocketCAN.
        with velkor_bus(can_filters=[{"can_id": 0x7E0, "can_mask": 0x7F0}]) as bus, \
                velkor_bus(ignore_rx_error_frames=True) as quiet:
            self.assertEqual(bus.state, can.BusState.ACTIVE)
            for name, classes, data, state in cases:
                with self.subTest(name):
                    inject_raw("vcan0", CAN_ERR_FLAG | classes, data)
                    msg = bus.recv(timeout=TIMEOUT)
                    self.assertIsNotNone(msg)
                    self.assertEqual((msg.is_error_frame, msg.arbitration_id, msg.dlc, bytes(msg.data),
                                      msg.channel, msg.is_rx), (True, classes, 8, data, "vcan0", True))
                    self.assertEqual(bus.state, state)
            inject_raw("vcan0", 0x7E1, b"\x01")
            self.assertEqual(recv_until(bus, 0x7E1), [(0x7E1, False)])
            # The bus that asked for none got none.
            self.assertEqual(recv_until(quiet, 0x7E1), [(0x7E1, False)])
            self.assertEqual(quiet.state, can.BusState.ACTIVE)


class Send(unittest.TestCase):
    def test_every_kind_of_frame_goes_out_confirmed(self):
        with velkor_bus("vcan0,vcan1", receive_own_messages=True) as bus, peer_bus("vcan1") as peer:
            for name, msg in FRAMES:
                with self.subTest(name):
                    msg.channel = "vcan1"
                    bus.send(msg, timeout=TIMEOUT)  # returns once the bridge confirms
                    got = peer.recv(timeout=TIMEOUT)
                    self.assertIsNotNone(got)
                    self.assertEqual(fields(got), fields(msg))
                    own = bus.recv(timeout=TIMEOUT)  # the confirmed frame, as sent
                    self.assertEqual(fields(own), fields(msg))
                    self.assertEqual(own.channel, "vcan1")
                    self.assertFalse(own.is_rx)

    def test_other_clients_transmissions_are_traffic(self):
        with velkor_bus() as watcher, velkor_bus() as sender:
            sender.send(can.Message(arbitration_id=0x3AA, is_extended_id=False, data=b"\x07"),
                        timeout=TIMEOUT)
            seen = watcher.recv(timeout=TIMEOUT)
            self.assertEqual((seen.arbitration_id, bytes(seen.data), seen.is_rx), (0x3AA, b"\x07", True))
            self.assertIsNone(watcher.recv(timeout=0.5), "the frame is delivered once")
            # The sender does not see its own frame unless it asked to.
            self.assertIsNone(sender.recv(timeout=0.5))

    def test_refused_frames_raise_with_the_bridges_reason(self):
        cases = [
            ("9 bytes in a classic frame", can.Message(arbitration_id=1, is_extended_id=False,
                                                       data=bytes(9)), "Error deserializing CanFrame"),
            ("standard id above 0x7FF", can.Message(arbitration_id=0x800, is_extended_id=False),
             "Error deserializing CanFrame"),
        ]
        with velkor_bus() as bus:
            for name, msg, reason in cases:
                with self.subTest(name):
                    with self.assertRaises(can.CanOperationError) as caught:
                        bus.send(msg, timeout=TIMEOUT)
                    self.assertIn(reason, str(caught.exception))
            self.assertGreater(bus.ping(), 0)  # the session goes on

    def test_failed_transmission_raises_with_the_kernels_error(self):
        with self.assertLogs("can.velkor", "INFO") as logs, velkor_bus("vcan2") as bus:
            self.assertEqual(bus.state, can.BusState.ACTIVE)
            subprocess.run(["ip", "link", "set", "vcan2", "down"], check=True)
            try:
                with self.assertRaises(can.CanOperationError) as caught:
                    bus.send(can.Message(arbitration_id=0x123, is_extended_id=False, data=b"\x11"),
                             timeout=TIMEOUT)
                self.assertEqual(caught.exception.error_code, errno.ENETDOWN)
                self.assertIn(os.strerror(errno.ENETDOWN), str(caught.exception))
                # The interface going away shows in the bus state and the log.
                self.assertTrue(wait_until(lambda: bus.state == can.BusState.ERROR))
            finally:
                subprocess.run(["ip", "link", "set", "vcan2", "up"], check=True)
            self.assertTrue(wait_until(lambda: bus.state == can.BusState.ACTIVE))
            bus.send(can.Message(arbitration_id=0x124, is_extended_id=False), timeout=TIMEOUT)
        self.assertIn("WARNING:can.velkor:vcan2: interface disconnected", logs.output)
        self.assertIn("INFO:can.velkor:vcan2: interface connected", logs.output)

def task_frames(peer, can_id, until_id=0x7FF, timeout=TIMEOUT):
    """The peer's frames of can_id, as (kernel receive time, data), up to
    the closing frame until_id, which the test sends itself."""
    frames = []
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        msg = peer.recv(timeout=max(0.0, deadline - time.monotonic()))
        if msg is None or msg.arbitration_id == until_id:
            break
        if msg.arbitration_id == can_id:
            frames.append((msg.timestamp, bytes(msg.data)))
    return frames


def next_frames(peer, can_id, count, timeout=TIMEOUT):
    """The next count frames of can_id, as (kernel receive time, data)."""
    frames = []
    deadline = time.monotonic() + timeout
    while len(frames) < count and time.monotonic() < deadline:
        msg = peer.recv(timeout=max(0.0, deadline - time.monotonic()))
        if msg is not None and msg.arbitration_id == can_id:
            frames.append((msg.timestamp, bytes(msg.data)))
    return frames


def gaps(frames):
    """The times between consecutive frames."""
    return [b[0] - a[0] for a, b in zip(frames, frames[1:])]


def close_with(peer_channel="vcan0"):
    """Sends the closing frame 0x7FF from a raw socket."""
    inject_raw(peer_channel, 0x7FF, b"")


class Periodic(unittest.TestCase):
    """send_periodic: one message runs as a task of the bridge, timed by the
    board's kernel; a raw socket on the bus (the peer, with the kernel's
    receive times) sees its frames. Timing bounds are loose: they catch a
    timer that is off by a unit, not jitter."""

    def test_task_runs_at_its_period_takes_new_data_and_stops(self):
        period = 0.05
        with velkor_bus() as bus, peer_bus() as peer:
            self.assertIn("periodic-tx", bus.bridge_features)
            task = bus.send_periodic(can.Message(arbitration_id=0x5A0, is_extended_id=False, data=b"\x01"),
                                     period)
            self.assertIsInstance(task, velkor_can.bus.BridgeCyclicTask)
            first = next_frames(peer, 0x5A0, 12)
            self.assertEqual(len(first), 12)
            self.assertEqual({data for _, data in first}, {b"\x01"})
            median = sorted(gaps(first))[len(first) // 2]
            self.assertGreater(median, period / 2)
            self.assertLess(median, period * 2)

            task.modify_data(can.Message(arbitration_id=0x5A0, is_extended_id=False, data=b"\x02\x03"))
            changed = next_frames(peer, 0x5A0, 12)
            data = [d for _, d in changed]
            # Old data up to the change, then only the new: no frame of the
            # old data after the new one, and none sent twice at the switch.
            switch = data.index(b"\x02\x03")
            self.assertEqual(data, [b"\x01"] * switch + [b"\x02\x03"] * (len(data) - switch))
            at_switch = gaps(first[-1:] + changed)[switch]
            self.assertGreater(at_switch, period / 4)

            task.stop()
            stopped = time.time()
            time.sleep(4 * period)
            close_with()
            late = [t for t, _ in task_frames(peer, 0x5A0) if t > stopped]
            self.assertEqual(late, [], "frames after stop()")
            with self.assertRaisesRegex(can.CanOperationError, "not running"):
                task.stop()  # as python-can's socketcan task

    def test_duration_ends_the_task_and_start_runs_it_again(self):
        period, duration = 0.02, 0.4
        msg = can.Message(arbitration_id=0x18DA10F1, is_extended_id=True, data=bytes(8))
        with velkor_bus() as bus, peer_bus() as peer:
            task = bus.send_periodic(msg, period, duration=duration)
            for run in ("first", "again"):
                with self.subTest(run):
                    frames = []
                    # Frames until none came for a second: the task ended.
                    while (got := next_frames(peer, 0x18DA10F1, 1, timeout=1.0 + duration)):
                        frames += got
                        self.assertLess(len(frames), 200, "the task does not end")
                    span = frames[-1][0] - frames[0][0]
                    self.assertGreater(len(frames), 5)
                    self.assertLess(span, 3 * duration)
                    if run == "first":
                        task.start()
            task.stop()

    def test_limits_and_refusals(self):
        def message(can_id, extended=False, data=b""):
            return can.Message(arbitration_id=can_id, is_extended_id=extended, data=data)

        with velkor_bus() as bus, velkor_bus() as other:
            running = bus.send_periodic(message(0x610), 0.1)
            cases = [
                ("period below 1 ms", lambda: bus.send_periodic(message(0x611), 0.0005),
                 can.CanOperationError, "1000 us"),
                ("new data with another identifier", lambda: running.modify_data(message(0x612)),
                 ValueError, "(?i)arbitration id"),
                ("CAN FD and classic frames in one task",
                 lambda: bus.send_periodic([message(0x613), can.Message(arbitration_id=0x613, is_fd=True)], 0.1),
                 can.CanOperationError, "classic or all CAN FD"),
            ]
            for name, call, error, text in cases:
                with self.subTest(name):
                    with self.assertRaisesRegex(error, text):
                        call()
            # The same identifier in the other format is another task.
            extended = bus.send_periodic(message(0x610, True), 0.1)
            tasks = [running, extended] + [bus.send_periodic(message(0x620 + i), 0.1) for i in range(14)]
            with self.assertRaisesRegex(can.CanOperationError, "at most 16"):
                bus.send_periodic(message(0x6FF), 0.1)
            tasks[-1].stop()  # a stopped task makes room
            tasks.append(bus.send_periodic(message(0x6FF), 0.1))

    def test_shutdown_and_a_lost_connection_end_the_tasks(self):
        with peer_bus() as peer:
            for how in ("shutdown", "connection lost"):
                with self.subTest(how):
                    if how == "shutdown":
                        bus = velkor_bus()
                    else:  # a relay that cuts the connection
                        proxy = RechunkingProxy(PORT)
                        self.addCleanup(proxy.close)
                        bus = velkor_bus(f"127.0.0.1:{proxy.port}/vcan0")
                    bus.send_periodic(can.Message(arbitration_id=0x530, is_extended_id=False), 0.01)
                    bus.send_periodic(can.Message(arbitration_id=0x531, is_extended_id=False), 0.01,
                                      store_task=False)  # not stopped by shutdown(): by the bridge
                    self.assertEqual(len(next_frames(peer, 0x531, 3)), 3)
                    if how == "shutdown":
                        bus.shutdown()
                    else:
                        proxy.close()
                    # The bridge notices the closed connection at once, but
                    # frames already on their way still arrive: wait until
                    # none has come for a while, then for a last look.
                    deadline = time.monotonic() + TIMEOUT
                    while time.monotonic() < deadline and next_frames(peer, 0x531, 1, timeout=1.0):
                        pass
                    close_with()
                    self.assertEqual(recv_until(peer, 0x7FF), [(0x7FF, False)])
                    bus.shutdown()

    @unittest.skipUnless("modifier_callback" in inspect.signature(can.BusABC.send_periodic).parameters,
                         "python-can before 4.3 has neither argument")
    def test_newer_python_cans_autostart_and_modifier_callback(self):
        with velkor_bus() as bus, peer_bus() as peer:
            task = bus.send_periodic(can.Message(arbitration_id=0x550, is_extended_id=False), 0.02,
                                     autostart=False)
            self.assertIsInstance(task, velkor_can.bus.BridgeCyclicTask)
            self.assertEqual(next_frames(peer, 0x550, 1, timeout=0.5), [], "sent before start()")
            task.start()
            self.assertEqual(len(next_frames(peer, 0x550, 3)), 3)
            task.stop()

            # A callback changes each frame in the client: python-can's thread.
            def count_up(msg):
                msg.data[0] = (msg.data[0] + 1) % 256

            counting = bus.send_periodic(can.Message(arbitration_id=0x551, is_extended_id=False,
                                                     data=b"\x00"), 0.02, modifier_callback=count_up)
            self.assertIsInstance(counting, can.broadcastmanager.ThreadBasedCyclicSendTask)
            counts = [data[0] for _, data in next_frames(peer, 0x551, 4)]
            counting.stop()
            self.assertEqual(len(counts), 4)
            self.assertEqual(counts, list(range(counts[0], counts[0] + 4)))

    def test_without_the_feature_python_cans_thread_sends(self):
        old = BridgeProxy(PORT, older_bridge=True)
        first = BridgeProxy(PORT, first_periodic_tasks=True)
        new = BridgeProxy(PORT)
        one = can.Message(arbitration_id=0x540, data=b"\x01", is_extended_id=False)
        pair = [one, can.Message(arbitration_id=0x540, data=b"\x02", is_extended_id=False)]
        # 8 data bytes take 15 bytes of a request: 100 frames do not fit.
        hundred = [can.Message(arbitration_id=0x540, data=bytes([i] * 8), is_extended_id=False)
                   for i in range(1, 101)]
        cases = [
            # bus, what send_periodic gets
            ("a bridge without periodic tasks", old, one),
            ("several messages, a bridge of the first periodic tasks", first, pair),
            ("a sequence too long for one request", new, hundred),
        ]
        with peer_bus() as peer:
            for name, proxy, msgs in cases:
                with self.subTest(name):
                    self.addCleanup(proxy.close)
                    bus = velkor_bus(f"127.0.0.1:{proxy.port}/vcan0")
                    self.addCleanup(bus.shutdown)
                    task = bus.send_periodic(msgs, 0.05)
                    self.assertIsInstance(task, can.broadcastmanager.ThreadBasedCyclicSendTask)
                    frames = next_frames(peer, 0x540, 6)
                    self.assertEqual(len(frames), 6)
                    if isinstance(msgs, list):  # in turn
                        turn = [bytes(msg.data) for msg in msgs]
                        at = turn.index(frames[0][1])
                        self.assertEqual(frames[1][1], turn[(at + 1) % len(turn)])
                    else:
                        task.modify_data(can.Message(arbitration_id=0x540, data=b"\x09", is_extended_id=False))
                        self.assertTrue(any(d == b"\x09" for _, d in next_frames(peer, 0x540, 6)))
                    task.stop()
                    self.assertEqual(proxy.periodic_requests, 0)
                    bus.shutdown()
                    next_frames(peer, 0x540, 100, timeout=1.0)  # what was on its way

    def test_a_bridge_of_the_first_periodic_tasks_names_them_by_identifier(self):
        proxy = BridgeProxy(PORT, first_periodic_tasks=True)
        self.addCleanup(proxy.close)
        with velkor_bus(f"127.0.0.1:{proxy.port}/vcan0") as bus, peer_bus() as peer:
            msg = can.Message(arbitration_id=0x541, data=b"\x01", is_extended_id=False)
            task = bus.send_periodic(msg, 0.02)
            self.assertIsInstance(task, velkor_can.bus.BridgeCyclicTask)
            with self.assertRaisesRegex(can.CanOperationError, "runs already"):
                bus.send_periodic(msg, 0.05)
            task.start()  # afresh: stopped and started again
            self.assertEqual(len(next_frames(peer, 0x541, 3)), 3)
            task.stop()


def _message(can_id, data):
    return can.Message(arbitration_id=can_id, is_extended_id=False, data=data)


def _in_turn(turn, data):
    """Whether each payload is followed by the next one of turn."""
    return all(turn.index(b) == (turn.index(a) + 1) % len(turn) for a, b in zip(data, data[1:]))


def _outcome(call):
    """None, or the name of the exception that call raised."""
    try:
        call()
        return None
    except Exception as error:  # pylint: disable=broad-except
        return type(error).__name__


# python-can's periodic cases, back to back, as a script runs them on a bus.
# Each takes the bus, a peer that sees the frames, and an identifier of its
# own; it returns what a script sees, for python-can's socketcan interface and
# this one to agree on.

def same_identifier_tasks(bus, peer, can_id):
    bus.send_periodic(_message(can_id, b"A"), 0.02)
    bus.send_periodic(_message(can_id, b"B"), 0.05)
    data = [d for _, d in next_frames(peer, can_id, 35)]
    bus.stop_all_periodic_tasks()
    return {"payloads": sorted(set(data)), "A more often": data.count(b"A") > 1.5 * data.count(b"B")}


def a_sequence_in_turn(bus, peer, can_id):
    turn = [b"1", b"2", b"3"]
    task = bus.send_periodic([_message(can_id, d) for d in turn], 0.02)
    data = [d for _, d in next_frames(peer, can_id, 9)]
    task.stop()
    return {"first": data[0], "in turn": _in_turn(turn, data), "payloads": sorted(set(data))}


def modify_data_with_a_list(bus, peer, can_id):
    odd, even = [b"1", b"3", b"5"], [b"2", b"4", b"6"]
    task = bus.send_periodic([_message(can_id, d) for d in odd], 0.02)
    before = [d for _, d in next_frames(peer, can_id, 3)]
    task.modify_data([_message(can_id, d) for d in even])
    data = before + [d for _, d in next_frames(peer, can_id, 9)]
    switch = next(i for i, d in enumerate(data) if d in even)
    other_length = _outcome(lambda: task.modify_data([_message(can_id, b"7")]))
    task.stop()
    return {"old only before": all(d in odd for d in data[:switch]),
            "new only after": all(d in even for d in data[switch:]),
            "the turn goes on": even.index(data[switch]) == (odd.index(data[switch - 1]) + 1) % 3,
            "new in turn": _in_turn(even, data[switch:]), "another length": other_length}


def start_of_a_running_task(bus, peer, can_id):
    task = bus.send_periodic(_message(can_id, b"r"), 0.02)
    next_frames(peer, can_id, 2)
    raised = _outcome(task.start)
    still = len(next_frames(peer, can_id, 3))
    task.stop()
    return {"start raises": raised, "frames after": still}


def stop_twice_then_start(bus, peer, can_id):
    task = bus.send_periodic(_message(can_id, b"s"), 0.02)
    next_frames(peer, can_id, 2)
    task.stop()
    raised = _outcome(task.stop)
    task.start()
    again = len(next_frames(peer, can_id, 3))
    task.stop()
    return {"second stop raises": raised, "frames after start": again}


def stop_all_periodic_tasks(bus, peer, can_id):
    bus.send_periodic(_message(can_id, b"x"), 0.02)
    bus.send_periodic([_message(can_id + 1, b"y"), _message(can_id + 1, b"z")], 0.02)
    next_frames(peer, can_id + 1, 2)
    bus.stop_all_periodic_tasks()
    stopped = time.time()
    time.sleep(0.2)
    close_with()
    late = 0
    while (msg := peer.recv(TIMEOUT)) is not None and msg.arbitration_id != 0x7FF:
        late += msg.arbitration_id in (can_id, can_id + 1) and msg.timestamp > stopped
    return {"frames after": late}


class LikeSocketcan(unittest.TestCase):
    """The cases that python-can runs for its socketcan interface's periodic
    tasks, on the installed python-can: what a script sees through this
    interface is what it sees on socketcan, where the board's kernel runs
    the task itself."""

    CASES = [same_identifier_tasks, a_sequence_in_turn, modify_data_with_a_list, start_of_a_running_task,
             stop_twice_then_start, stop_all_periodic_tasks]

    def test_periodic_tasks_behave_as_on_socketcan(self):
        with peer_bus() as peer:
            for number, case in enumerate(self.CASES):
                with self.subTest(case.__name__):
                    seen = {}
                    for name, make in (("socketcan", lambda: can.Bus(interface="socketcan", channel="vcan0")),
                                       ("velkor", velkor_bus)):
                        with make() as bus:
                            seen[name] = case(bus, peer, 0x580 + 0x10 * number + (8 if name == "velkor" else 0))
                    self.assertEqual(seen["velkor"], seen["socketcan"])
                    self.assertFalse([v for v in seen["socketcan"].values() if v is False], seen["socketcan"])


class Connection(unittest.TestCase):
    def test_defaults_reach_the_bridge_on_loopback_port_23636(self):
        if accepts(23636):
            self.skipTest("something else listens on 23636 here")
        default_server = subprocess.Popen([SERVER, "-c", "vcan1"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: accepts(23636), 60))
            with can.Bus(interface="velkor", channel="vcan1") as bus:
                self.assertEqual(bus.channel_info, "velkor 127.0.0.1:23636/vcan1")
                self.assertEqual(bus.bridge_interfaces, ["vcan1"])
                self.assertEqual(bus.bridge_version, "1.2.0")
        finally:
            default_server.terminate()
            default_server.wait(timeout=10)

    def test_unknown_interface_or_no_bridge_fails_to_open(self):
        with self.assertRaisesRegex(can.CanInitializationError, "no interface nosuch0"):
            velkor_bus("vcan0,nosuch0")
        with self.assertRaises(can.CanInitializationError) as caught:
            velkor_bus(port=PORT + 1)
        self.assertEqual(caught.exception.error_code, errno.ECONNREFUSED)

    def test_lost_connection_raises_and_a_new_bus_reconnects(self):
        proxy = RechunkingProxy(PORT)
        bus = velkor_bus(f"127.0.0.1:{proxy.port}/vcan0")
        try:
            with self.assertLogs("can.velkor", "ERROR"):
                proxy.close()
                with self.assertRaisesRegex(can.CanOperationError, "connection to the bridge"):
                    bus.recv(timeout=TIMEOUT)
            with self.assertRaisesRegex(can.CanOperationError, "connection to the bridge"):
                bus.send(can.Message(arbitration_id=1, is_extended_id=False), timeout=TIMEOUT)
        finally:
            bus.shutdown()
        with velkor_bus() as again:
            self.assertGreater(again.ping(), 0)

    def test_shutdown_closes_the_connection(self):
        bus = velkor_bus()
        reader = bus._reader
        bus.shutdown()
        self.assertFalse(reader.is_alive())
        with self.assertRaisesRegex(can.CanOperationError, "shut down"):
            bus.recv(timeout=1)
        with self.assertRaisesRegex(can.CanOperationError, "shut down"):
            bus.send(can.Message(arbitration_id=1, is_extended_id=False))
        bus.shutdown()  # twice is harmless


class Tools(unittest.TestCase):
    def test_logger_records_and_player_replays_onto_another_interface(self):
        log_file = os.path.join(work, "traffic.log")
        logger = subprocess.Popen(
            [sys.executable, "-u", "-m", "can.logger", "-i", "velkor",
             "-c", f"127.0.0.1:{PORT}/vcan0", "-f", log_file],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # The logger's bus is subscribed once it says it is connected.
        self.assertIn("Connected to VelkorBus", logger.stdout.readline())
        # The candump format keeps no length code for a remote frame: only
        # frames that survive a round trip through the file.
        recorded = [msg for name, msg in FRAMES if name != "remote"]
        with velkor_bus() as witness, peer_bus() as peer:
            for msg in recorded:
                peer.send(msg)
            # The bridge hands each frame to all its subscribers at once: when
            # this bus has them all, the logger's connection has them too.
            self.assertEqual(len(recv_all(witness, len(recorded))), len(recorded))
        # Then the logger has them once it has read its socket empty.
        self.assertTrue(wait_until(lambda: socket_backlog(logger.pid) == 0))
        time.sleep(2)  # from its receive queue into the file
        logger.send_signal(signal.SIGINT)
        logger.communicate()
        with open(log_file) as log:
            lines = log.read().splitlines()
        self.assertEqual(len(lines), len(recorded), lines)
        self.assertRegex(lines[0], r"^\(\d+\.\d{6}\) vcan0 123#DEADBEEF R$")
        self.assertRegex(lines[1], r" vcan0 000# R$")
        self.assertRegex(lines[2], r" vcan0 1F334455#0001020304050607 R$")
        self.assertRegex(lines[3], r" vcan0 18DAF110#R R$")
        self.assertRegex(lines[5], r" vcan0 001ABCDE##1" + bytes(range(64)).hex().upper() + " R$")

        with peer_bus("vcan1") as target:
            player = subprocess.run(
                [sys.executable, "-m", "can.player", "-i", "velkor", "-c", "vcan1",
                 f"--port={PORT}", log_file],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(player.returncode, 0, player.stdout)
            replayed = recv_all(target, len(recorded))
        self.assertEqual([fields(m) for m in replayed], [fields(m) for m in recorded])


def kernel_isotp(name, txid, rxid):
    """The ECU's side: a kernel ISO-TP socket of the test on the bus."""
    ecu = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
    ecu.bind((name, rxid, txid))
    ecu.settimeout(TIMEOUT)
    return ecu


class IsoTpChannel(unittest.TestCase):
    """The channel object, shaped as the ISO-TP library's socket, against
    the kernel's ISO-TP on the bus side; and velkor-cli's isotp commands."""

    def test_send_recv_timeout_and_the_kernels_errors(self):
        from velkor_can import isotp
        with kernel_isotp("vcan0", 0x7E8, 0x7E0) as ecu, isotp.socket(timeout=0.5, port=PORT) as channel:
            channel.set_fc_opts(bs=8, stmin=0)
            channel.bind("vcan0", isotp.Address(txid=0x7E0, rxid=0x7E8))
            self.assertTrue(channel.bound)
            self.assertEqual(channel.send(bytes.fromhex("22F190")), 3)
            self.assertEqual(ecu.recv(4096), bytes.fromhex("22F190"))
            answer = bytes(range(256)) * 15 + bytes(255)  # 4095 bytes
            ecu.send(answer)
            self.assertEqual(channel.recv(timeout=TIMEOUT), answer)
            with self.assertRaises(TimeoutError):
                channel.recv()
            big = bytes(4095)
            channel.send(big)
            self.assertEqual(ecu.recv(8192), big)
        # Nobody answers the first frame with flow control: the kernel's ECOMM.
        with isotp.socket(port=PORT) as channel:
            channel.bind("vcan1", isotp.Address(txid=0x7E0, rxid=0x7E8))
            with self.assertRaises(OSError) as raised:
                channel.send(bytes(100))
            self.assertEqual(raised.exception.errno, errno.ECOMM)
            # A refused option: the bridge's reason.
        with isotp.socket(port=PORT) as channel:
            with self.assertRaises(OSError) as raised:
                channel.bind("vcan0", isotp.Address(txid=0x800, rxid=0x7E8, is_29bits=False))
            self.assertIn("identifier out of range", str(raised.exception))

    @unittest.skipUnless(CLI, "velkor-cli not given")
    def test_cli_request_send_and_recv(self):
        with kernel_isotp("vcan0", 0x7E8, 0x7E0) as ecu:
            def answer():
                request = ecu.recv(4096)
                ecu.send(b"\x62" + request[1:] + b"VIN1234567890")
            responder = threading.Thread(target=answer)
            responder.start()
            result = subprocess.run([CLI, "--port", str(PORT), "isotp", "request", "-s", "7E0", "-d", "7E8",
                                     "vcan0", "22F190"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, timeout=TIMEOUT)
            responder.join()
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stdout.strip(),
                             " ".join(f"{b:02X}" for b in b"\x62\xF1\x90VIN1234567890"))

            sent = subprocess.run([CLI, "--port", str(PORT), "isotp", "send", "-s", "7E0", "-d", "7E8",
                                   "vcan0", "01 02 03"], stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
            self.assertEqual(sent.returncode, 0, sent.stderr)
            self.assertEqual(ecu.recv(4096), b"\x01\x02\x03")

            receiver = subprocess.Popen([CLI, "--port", str(PORT), "isotp", "recv", "-s", "7E0", "-d", "7E8",
                                         "-n", "1", "vcan0"], stdout=subprocess.PIPE, text=True)
            # The channel is open once its first message gets through.
            deadline = time.monotonic() + TIMEOUT
            while receiver.poll() is None and time.monotonic() < deadline:
                ecu.send(b"\xAA\xBB")
                try:
                    receiver.wait(timeout=1)
                except subprocess.TimeoutExpired:
                    pass
            out, _ = receiver.communicate(timeout=TIMEOUT)
            self.assertEqual(receiver.returncode, 0)
            self.assertEqual(out.splitlines()[0], "AA BB")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
