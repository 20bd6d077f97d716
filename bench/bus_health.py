#!/usr/bin/python3
"""velkor-server's CPU per received frame at 2,000 frames/s with one client
that watches the interface's bus health every 100 ms (bus load counted)
against the same client without the watch. Runs in the CAN test bed with two
emulated SJA1000 controllers on one bus (bench/bus_health.sh): a raw socket
on can1 sends, the bridge reads can0.

    bus_health.py VELKOR_SERVER [SECONDS [RUNS]]

Each run measures both, in turn; the server's CPU time (user + system, from
/proc) over the sending, divided by the frames the client received.
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "velkor_can"))
from VelkorMessage_pb2 import VelkorMessage  # noqa: E402

SERVER = sys.argv[1]
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 10
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
RATE = 2000
PORT = 24710
TICK = os.sysconf("SC_CLK_TCK")
Request, Response = VelkorMessage.Request, VelkorMessage.Response


def frame(message):
    body = message.SerializeToString()
    return struct.pack("<H", len(body)) + body


def request(kind, request_id, if_name="", interval=0):
    m = VelkorMessage()
    m.request.requestType = kind
    m.request.requestID = request_id
    if if_name:
        m.request.ifName = if_name
    if interval:
        m.request.healthIntervalMs = interval
    return frame(m)


class Client:
    """Subscribes to can0 and counts what arrives."""

    def __init__(self, watch):
        self.sock = socket.create_connection(("127.0.0.1", PORT))
        self.frames = self.reports = 0
        self.buffer = b""
        self.sock.sendall(request(Request.INFO, 0))
        prefix = self.next().response.velkorInfo.sessionPrefix
        self.sock.sendall(request(Request.NOTIFY_START, prefix | 1, "can0"))
        assert self.next().response.responseType == Response.SUCCESS
        if watch:
            self.sock.sendall(request(Request.HEALTH_START, prefix | 2, "can0", 100))
            assert self.next().response.responseType == Response.SUCCESS
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def next(self):
        while len(self.buffer) < 2 or len(self.buffer) < 2 + int.from_bytes(self.buffer[:2], "little"):
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        end = 2 + int.from_bytes(self.buffer[:2], "little")
        m = VelkorMessage()
        m.ParseFromString(self.buffer[2:end])
        self.buffer = self.buffer[end:]
        return m

    def read(self):
        while (m := self.next()) is not None:
            kind = m.response.responseType
            if kind == Response.CAN_RX:
                self.frames += 1
            elif kind == Response.HEALTH:
                self.reports += 1

    def close(self):
        # The reader sees the end of the stream, then the socket goes.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.reader.join(timeout=10)
        self.sock.close()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def send_frames(count):
    """count frames on can1 at RATE a second, on an absolute schedule."""
    with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as s:
        s.bind(("can1",))
        start = time.monotonic()
        for i in range(count):
            delay = start + i / RATE - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            while True:
                try:
                    s.send(struct.pack("=IB3x8s", 0x100 | (i & 0xFF), 8, struct.pack("<Q", i)))
                    break
                except OSError:  # ENOBUFS: the controller's queue is full
                    time.sleep(0.0005)


def measure(pid, watch):
    client = Client(watch)
    time.sleep(0.5)
    before = cpu_seconds(pid)
    count = int(RATE * SECONDS)
    send_frames(count)
    time.sleep(0.5)  # the last frames reach the client
    used = cpu_seconds(pid) - before
    client.close()
    return used / max(client.frames, 1), client.frames, client.reports


def main():
    server = subprocess.Popen([SERVER, "--port", str(PORT), "-c", "can0"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)
        print(f"{RATE} frames/s for {SECONDS:g} s, one client; server CPU per received frame")
        print(f"{'run':>3} {'without (us)':>13} {'frames':>7} {'with (us)':>10} {'frames':>7} "
              f"{'reports':>7} {'with/without':>12}")
        ratios = []
        for run in range(1, RUNS + 1):
            plain, plain_frames, _ = measure(server.pid, False)
            watched, watched_frames, reports = measure(server.pid, True)
            ratios.append(watched / plain)
            print(f"{run:>3} {plain * 1e6:>13.2f} {plain_frames:>7} {watched * 1e6:>10.2f} "
                  f"{watched_frames:>7} {reports:>7} {watched / plain:>12.3f}", flush=True)
        print(f"mean with/without: {sum(ratios) / len(ratios):.3f}")
    finally:
        server.terminate()
        server.wait(timeout=30)


if __name__ == "__main__":
    main()
