"""WebSocket viewers beside a TCP client of velkor-server, in the CAN test bed
(see websocket_viewers.sh):

    websocket_viewers.py VELKOR_SERVER PROTO_DIR SECONDS RUNS

vcan0 carries 8,000 frames/s for SECONDS; one TCP client and 0, 1 or 4
WebSocket viewers (JSON or binary; script clients that read as fast as they
can and only count, at the lowest priority: they stand for programs on
other machines) are subscribed. Per scenario: frames each viewer got
against the TCP client's, the server's CPU time per frame, and the TCP
client's loss against the frames sent. One process per client.
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

RATE = 8000
PORT, WS_PORT = 24937, 24938


def subscribe_request(prefix):
    sys.path.insert(0, PROTO_DIR)
    from VelkorMessage_pb2 import VelkorMessage
    m = VelkorMessage()
    m.request.requestType = VelkorMessage.Request.NOTIFY_START
    m.request.requestID = prefix | 1
    m.request.ifName = "vcan0"
    return m


def tcp_client(seconds):
    sys.path.insert(0, PROTO_DIR)
    from VelkorMessage_pb2 import VelkorMessage
    sock = socket.create_connection(("127.0.0.1", PORT))
    info = VelkorMessage()
    info.request.requestType = VelkorMessage.Request.INFO
    body = info.SerializeToString()
    sock.sendall(struct.pack("<H", len(body)) + body)
    pending = b""
    prefix = None
    count = -2  # the INFO and NOTIFY_START answers
    sock.settimeout(seconds + 10)
    while prefix is None:
        pending += sock.recv(65536)
        if len(pending) >= 2 and len(pending) >= 2 + struct.unpack("<H", pending[:2])[0]:
            length = struct.unpack("<H", pending[:2])[0]
            answer = VelkorMessage.FromString(pending[2:2 + length])
            prefix = answer.response.velkorInfo.sessionPrefix
    body = subscribe_request(prefix).SerializeToString()
    sock.sendall(struct.pack("<H", len(body)) + body)
    print("ready", flush=True)
    sock.settimeout(3)
    buf = pending
    pos = 0
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            buf = buf[pos:] + chunk
            pos = 0
            while len(buf) - pos >= 2:
                length = buf[pos] | buf[pos + 1] << 8
                if len(buf) - pos < 2 + length:
                    break
                pos += 2 + length
                count += 1
    except socket.timeout:
        pass
    print(count, flush=True)


def ws_client(form, seconds):
    import websocket
    sys.path.insert(0, PROTO_DIR)
    from VelkorMessage_pb2 import VelkorMessage
    from google.protobuf import json_format
    ws = websocket.create_connection(f"ws://127.0.0.1:{WS_PORT}/", skip_utf8_validation=True)
    info = VelkorMessage()
    info.request.requestType = VelkorMessage.Request.INFO
    if form == "json":
        ws.send(json_format.MessageToJson(info))
        prefix = json.loads(ws.recv())["response"]["velkorInfo"]["sessionPrefix"]
        ws.send(json_format.MessageToJson(subscribe_request(prefix)))
    else:
        ws.send_binary(info.SerializeToString())
        prefix = VelkorMessage.FromString(ws.recv()).response.velkorInfo.sessionPrefix
        ws.send_binary(subscribe_request(prefix).SerializeToString())
    print("ready", flush=True)
    ws.settimeout(3)
    count = -1
    try:
        while True:
            ws.recv_data()
            count += 1
    except websocket.WebSocketTimeoutException:
        pass
    print(count, flush=True)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flood(seconds):
    """RATE frames/s on vcan0 for seconds, paced per millisecond; the count."""
    sock = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
    sock.bind(("vcan0",))
    frame = struct.pack("=IB3x8s", 0x123, 8, bytes(8))
    start = time.monotonic()
    sent = 0
    total = RATE * seconds
    while sent < total:
        due = min(total, int((time.monotonic() - start) * RATE) + 1)
        while sent < due:
            try:
                sock.send(frame)
                sent += 1
            except OSError:
                time.sleep(0.0005)
        time.sleep(0.0005)
    return sent


def scenario(viewers, seconds):
    log = tempfile.TemporaryFile()
    # -v 3: the warning of frames the CAN socket dropped (the server fell
    # behind the bus), told apart from frames a client's full queue dropped.
    server = subprocess.Popen([SERVER, "-c", "vcan0", "--port", str(PORT), "--ws-port", str(WS_PORT),
                               "-v", "3"], stdout=log, stderr=subprocess.STDOUT)
    time.sleep(1.0)
    me = [sys.executable, __file__, SERVER, PROTO_DIR, str(seconds)]
    clients = [subprocess.Popen(me + ["tcp"], stdout=subprocess.PIPE, text=True)]
    clients += [subprocess.Popen(me + [form], stdout=subprocess.PIPE, text=True) for form in viewers]
    for c in clients:
        assert c.stdout.readline().strip() == "ready"
    time.sleep(0.5)
    cpu0 = cpu_seconds(server.pid)
    sent = flood(seconds)
    time.sleep(1.0)
    cpu = cpu_seconds(server.pid) - cpu0
    counts = [int(c.stdout.readline()) for c in clients]
    for c in clients:
        c.wait()
    server.terminate()
    server.wait()
    log.seek(0)
    overflow = sum(int(line.split("]: ")[1].split()[0]) for line in log.read().decode(errors="replace").splitlines()
                   if "[ overflow @" in line)
    return sent, counts, cpu, overflow


def main(seconds, runs):
    scenarios = [("TCP only", []), ("+1 JSON", ["json"]), ("+1 binary", ["binary"]),
                 ("+4 JSON", ["json"] * 4), ("+4 binary", ["binary"] * 4)]
    print(f"{RATE} frames/s on vcan0 for {seconds} s; viewers' frames against the TCP client's,")
    print("server CPU µs per frame sent (and against TCP only in the same run), TCP client's loss")
    for run in range(1, runs + 1):
        base = None
        for name, viewers in scenarios:
            sent, counts, cpu, overflow = scenario(viewers, seconds)
            tcp = counts[0]
            per_frame = cpu / sent * 1e6
            base = base or per_frame
            ratios = " ".join(f"{c / tcp:.3f}" for c in counts[1:]) or "-"
            print(f"run {run} {name:10s} sent {sent} tcp {tcp} loss {1 - tcp / sent:.4f} "
                  f"(socket drops {overflow}) "
                  f"cpu {per_frame:.2f} us/frame (x{per_frame / base:.2f}) viewers/tcp {ratios}",
                  flush=True)


SERVER, PROTO_DIR = sys.argv[1], sys.argv[2]
if len(sys.argv) > 5 or (len(sys.argv) == 5 and sys.argv[4] in ("tcp", "json", "binary")):
    role = sys.argv[4]
    # The clients stand for programs on other machines (browsers, PCs):
    # here they share the VM's two CPUs with the server, and yield them.
    os.nice(19)
    if role == "tcp":
        tcp_client(float(sys.argv[3]))
    else:
        ws_client(role, float(sys.argv[3]))
elif __name__ == "__main__":
    main(int(sys.argv[3]), int(sys.argv[4]))
