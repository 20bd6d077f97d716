"""A diagnostic exchange through velkor-server, run inside the CAN test bed:
a 3-byte request answered by a 4,095-byte response from an "ECU" (a kernel
ISO-TP socket on vcan0), with the client

  kernel   - on the board itself (a kernel ISO-TP socket): the reference;
  channel  - through an ISO-TP channel of the bridge (velkor_can.isotp);
  raw      - through the bridge's raw frames, the ISO-TP state machine in the
             client (a minimal one here: single frame out, flow control once
             after the first frame, consecutive frames in);

each with no added delay and with DELAY_MS (netem on lo: each way between
client and bridge). A raw reader on vcan0 measures how long after the ECU's
first frame its flow control came: an ECU that gives up after 20 ms without
flow control completes the exchange only where that is under 20 ms.

    python3 isotp_exchange.py VELKOR_SERVER [RUNS [DELAY_MS]]
"""
import os
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from velkor_can import isotp  # noqa: E402
from velkor_can.bus import VelkorBus  # noqa: E402
import can  # noqa: E402

SERVER = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
DELAY_MS = int(sys.argv[3]) if len(sys.argv) > 3 else 20
PORT = 24641
EXCHANGES = 5  # per run; the run's figure is their median
REQUEST = bytes.fromhex("22F190")
RESPONSE = bytes((i * 7) & 0xFF for i in range(4095))
TX, RX = 0x7E0, 0x7E8  # the tester's identifiers
GIVE_UP_MS = 20
# linux/asm-generic/socket.h (Python's socket module does not name it).
SO_TIMESTAMPNS = 35


def ecu():
    """Answers every request with RESPONSE, as long as the process runs."""
    s = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
    s.bind(("vcan0", TX, RX))
    while True:
        s.recv(4096)
        s.send(RESPONSE)


class FlowControlWatch:
    """Kernel receive times of the ECU's first frames and the flow control
    after each, from a raw socket on vcan0."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.bind(("vcan0",))
        self.delays = []
        self.first = None
        threading.Thread(target=self.run, daemon=True).start()

    def run(self):
        while True:
            data, ancillary, _, _ = self.sock.recvmsg(16, 64)
            can_id, length = struct.unpack_from("=IB", data)
            stamp = next((struct.unpack("=qq", d[:16]) for level, kind, d in ancillary
                          if kind == SO_TIMESTAMPNS), (0, 0))
            at = stamp[0] + stamp[1] / 1e9
            pci = data[8] >> 4
            if can_id == RX and pci == 1:
                self.first = at
            elif can_id == TX and pci == 3 and self.first is not None:
                self.delays.append((at - self.first) * 1000)
                self.first = None

    def take(self):
        delays, self.delays = self.delays, []
        return delays


def kernel_exchange(sock):
    sock.send(REQUEST)
    return sock.recv(8192)


def channel_exchange(channel):
    channel.send(REQUEST)
    return channel.recv(timeout=30)


def raw_exchange(bus):
    """ISO-TP in the client on the bridge's raw frames (classic CAN, no
    padding, block size 0, STmin 0)."""
    bus.send(can.Message(arbitration_id=TX, is_extended_id=False,
                         data=bytes([len(REQUEST)]) + REQUEST))
    first = recv_from(bus)
    assert first[0] >> 4 == 1, first.hex()
    length = ((first[0] & 0xF) << 8) | first[1]
    message = bytearray(first[2:])
    bus.send(can.Message(arbitration_id=TX, is_extended_id=False, data=b"\x30\x00\x00"))
    sequence = 1
    while len(message) < length:
        frame = recv_from(bus)
        assert frame[0] == 0x20 | sequence, frame.hex()
        sequence = (sequence + 1) % 16
        message += frame[1:]
    return bytes(message[:length])


def recv_from(bus):
    while True:
        msg = bus.recv(timeout=30)
        if msg is None:
            raise TimeoutError("no frame from the ECU")
        if msg.arbitration_id == RX:
            return bytes(msg.data)


def measure(exchange, handle, watch):
    watch.take()
    times = []
    for _ in range(EXCHANGES):
        start = time.perf_counter()
        answer = exchange(handle)
        times.append((time.perf_counter() - start) * 1000)
        assert answer == RESPONSE, len(answer)
    return statistics.median(times), max(watch.take())


def netem(delay_ms):
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
    if delay_ms:
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "netem", "delay", f"{delay_ms}ms"],
                       check=True)


def main():
    threading.Thread(target=ecu, daemon=True).start()
    watch = FlowControlWatch()
    server = subprocess.Popen([SERVER, "--port", str(PORT), "-c", "vcan0"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", PORT), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        rows = []
        reference = socket.socket(socket.AF_CAN, socket.SOCK_DGRAM, socket.CAN_ISOTP)
        reference.bind(("vcan0", RX, TX))
        for run in range(RUNS):
            rows.append(("kernel", 0, run, *measure(kernel_exchange, reference, watch)))
        # Closed: it would answer the ECU's first frames of the other clients.
        reference.close()
        for delay in (0, DELAY_MS):
            netem(delay)
            for run in range(RUNS):
                with isotp.socket(port=PORT) as channel:
                    channel.bind("vcan0", isotp.Address(txid=TX, rxid=RX))
                    rows.append(("channel", delay, run, *measure(channel_exchange, channel, watch)))
                bus = VelkorBus(channel="vcan0", port=PORT,
                                can_filters=[{"can_id": RX, "can_mask": 0x7FF, "extended": False}])
                try:
                    rows.append(("raw", delay, run, *measure(raw_exchange, bus, watch)))
                finally:
                    bus.shutdown()
        netem(0)
    finally:
        netem(0)
        server.terminate()
        server.wait(timeout=10)

    reference_ms = statistics.median(r[3] for r in rows if r[0] == "kernel")
    print(f"| client | delay each way | run | exchange (ms) | x kernel | flow control after FF (ms, max) "
          f"| completes with an ECU that waits {GIVE_UP_MS} ms |")
    print("|---|---|---|---|---|---|---|")
    for client, delay, run, exchange_ms, fc_ms in rows:
        print(f"| {client} | {delay} ms | {run + 1} | {exchange_ms:.1f} | {exchange_ms / reference_ms:.1f} "
              f"| {fc_ms:.2f} | {'yes' if fc_ms < GIVE_UP_MS else 'no'} |")


if __name__ == "__main__":
    main()
