"""The CAN side of the CAN view's browser test, run inside the CAN test bed:

    can_view_bed.py VELKOR_SERVER WS_PORT SHARED_DIR

Runs velkor-server on vcan0 and slcan0 (WebSocket on WS_PORT); once
SHARED_DIR/warning exists, slcan0's controller reports the error-warning
state (counters 97 and 0); once SHARED_DIR/start exists it sends known
traffic; a raw reader counts every frame per identifier
and writes the counts and periods it saw to SHARED_DIR/counts.json, then
records the frames with identifier 0x7E5 (the page's form sends them) in
SHARED_DIR/sent.json until SHARED_DIR/stop exists.
"""
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

SERVER, WS_PORT, SHARED = sys.argv[1], sys.argv[2], sys.argv[3]
# identifier (EFF flag for extended) -> period in seconds, and a frame count
TRAFFIC = {0x100: (0.010, 300), 0x18FF0001 | socket.CAN_EFF_FLAG: (0.020, 150), 0x200: (0.050, 60)}
FORM_ID = 0x7E5
SLCANCTL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testbed", "support", "slcanctl")


def raw():
    sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    sock.setsockopt(socket.SOL_CAN_RAW, socket.CAN_RAW_FD_FRAMES, 1)
    sock.bind(("vcan0",))
    return sock


def wait_for(name):
    """Waits for the file name; False when the test ended first."""
    while not os.path.exists(os.path.join(SHARED, name)):
        if os.path.exists(os.path.join(SHARED, "stop")):
            return False
        time.sleep(0.1)
    return True


def write(name, value):
    path = os.path.join(SHARED, name)
    with open(path + ".new", "w") as out:
        json.dump(value, out)
    os.replace(path + ".new", path)


server = subprocess.Popen([SERVER, "-c", "vcan0", "-c", "slcan0", "--port", str(int(WS_PORT) - 1),
                           "--ws-port", WS_PORT])
reader, sender = raw(), raw()
if not wait_for("warning"):
    server.terminate()
    sys.exit(0)
subprocess.run([SLCANCTL, "slcan0", "state", "warning", "97", "0"], check=True)
if not wait_for("start"):
    server.terminate()
    sys.exit(0)
start = time.monotonic()
due = {can_id: start for can_id in TRAFFIC}
left = {can_id: count for can_id, (_, count) in TRAFFIC.items()}
seen = {}
while any(left.values()):
    now = time.monotonic()
    for can_id, (period, _) in TRAFFIC.items():
        if left[can_id] and now >= due[can_id]:
            n = TRAFFIC[can_id][1] - left[can_id]
            sender.send(struct.pack("=IB3x8s", can_id, 4, struct.pack("<HBB", 0xBEEF, n & 0xFF, 0x11).ljust(8, b"\0")))
            left[can_id] -= 1
            due[can_id] += period
    while select.select([reader], [], [], 0)[0]:
        can_id = struct.unpack("=I", reader.recv(72)[:4])[0]
        seen.setdefault(can_id, []).append(time.monotonic())
    time.sleep(0.001)
while select.select([reader], [], [], 1.0)[0]:
    can_id = struct.unpack("=I", reader.recv(72)[:4])[0]
    seen.setdefault(can_id, []).append(time.monotonic())
write("counts.json", {f"{can_id:x}": {"count": len(times), "period": (times[-1] - times[0]) / (len(times) - 1)}
                      for can_id, times in seen.items()})
sent = []
while not os.path.exists(os.path.join(SHARED, "stop")):
    if select.select([reader], [], [], 0.2)[0]:
        frame = reader.recv(72)
        can_id, length = struct.unpack("=IB", frame[:5])
        if can_id == FORM_ID:
            sent.append(frame[8:8 + length].hex())
            write("sent.json", sent)
server.terminate()
server.wait()
