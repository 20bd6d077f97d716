#!/usr/bin/python3
"""Jitter of periodic frames sent through velkor-server, as a raw reader on
the bus sees them (the kernel's receive times, SO_TIMESTAMPNS): the bridge's
periodic task, timed by the board's kernel, against python-can's thread
fallback, which sends each frame as a CAN_TX request; and a task of three
frames in turn through the bridge against the same task made on the board
itself with the broadcast manager (python-can's socketcan bus beside the
bridge). All run at once, on vcan0, with four identifiers. See
periodic_jitter.sh.

    periodic_jitter.py board SERVER PORT PERIOD_MS SECONDS   (in the CAN test bed)
        starts the bridge on vcan0 and the raw reader; when the closing
        frame 0x7FF arrives, prints the figures and exits
    periodic_jitter.py client PORT PERIOD_MS SECONDS         (where the client runs)
    periodic_jitter.py both SERVER PORT PERIOD_MS SECONDS    (both in the test bed)
        runs both tasks through the bridge for SECONDS, then sends 0x7FF
"""
import logging
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

TASK_ID, THREAD_ID, SEQUENCE_ID, BOARD_SEQUENCE_ID, CLOSING_ID = 0x100, 0x200, 0x300, 0x400, 0x7FF
SO_TIMESTAMPNS = 35


def three_frames(can_id):
    import can
    return [can.Message(arbitration_id=can_id, is_extended_id=False, data=bytes([i] * 8)) for i in (1, 2, 3)]


def board(server, port, period_ms, seconds):
    import can
    log = open("/tmp/periodic-jitter-server.log", "wb")
    bridge = subprocess.Popen([server, "--port", str(port), "-c", "vcan0"], stdout=log, stderr=log)
    # The three-frame task made on the board itself, from now until the end.
    local = can.Bus(interface="socketcan", channel="vcan0")
    local.send_periodic(three_frames(BOARD_SEQUENCE_ID), period_ms / 1000)
    try:
        reader = socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW)
        reader.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        reader.bind(("vcan0",))
        reader.settimeout(seconds + 300)  # no closing frame: the client failed
        print("ready", flush=True)
        times = {TASK_ID: [], THREAD_ID: [], SEQUENCE_ID: [], BOARD_SEQUENCE_ID: []}
        turns = {SEQUENCE_ID: [], BOARD_SEQUENCE_ID: []}  # the first data byte of each frame
        while True:
            data, ancillary, _, _ = reader.recvmsg(16, 64)
            can_id = struct.unpack_from("=I", data)[0]
            if can_id == CLOSING_ID:
                break
            seconds, nanoseconds = struct.unpack_from("=qq", ancillary[0][2])
            if can_id in times:
                times[can_id].append(seconds * 1_000_000_000 + nanoseconds)
            if can_id in turns:
                turns[can_id].append(data[8])
    finally:
        local.shutdown()
        bridge.terminate()
        bridge.wait(timeout=30)
    period_ns = period_ms * 1_000_000
    print(f"frames every {period_ms} ms, gaps seen by a raw reader on vcan0 (kernel receive times);")
    print("deviation of each gap from the period, in microseconds:")
    print(f"{'sender':<34} {'frames':>6} {'mean gap':>9} {'p50':>7} {'p99':>7} {'max':>7} {'out of turn':>11}")
    for name, can_id in (("bridge task (kernel timer)", TASK_ID),
                         ("python-can thread (CAN_TX each)", THREAD_ID),
                         ("bridge task, 3 frames in turn", SEQUENCE_ID),
                         ("board's own BCM task, 3 frames", BOARD_SEQUENCE_ID)):
        stamps = times[can_id]
        if len(stamps) < 3:
            print(f"{name:<34} {len(stamps):>6}  too few frames")
            continue
        gaps = [b - a for a, b in zip(stamps, stamps[1:])]
        deviations = sorted(abs(gap - period_ns) / 1000 for gap in gaps)

        def percentile(p):
            return deviations[min(len(deviations) - 1, int(p / 100 * len(deviations)))]

        mean = sum(gaps) / len(gaps) / 1000
        turn = turns.get(can_id)
        out_of_turn = sum(b != a % 3 + 1 for a, b in zip(turn, turn[1:])) if turn else ""
        print(f"{name:<34} {len(stamps):>6} {mean:>7.0f}us {percentile(50):>7.0f} {percentile(99):>7.0f} "
              f"{deviations[-1]:>7.0f} {out_of_turn:>11}")


def client(port, period_ms, seconds):
    import can
    from velkor_can import VelkorBus
    from velkor_can.bus import FEATURE_PERIODIC_TASKS, FEATURE_PERIODIC_TX

    # Filters at the bridge keep the buses' own traffic off the connections:
    # the two senders only send.
    quiet = [{"can_id": 0x7FF, "can_mask": 0x7FF, "extended": False}]

    def connect():
        """A bus, once the bridge is up (a forwarded port accepts earlier)."""
        deadline = time.monotonic() + 300
        while True:
            try:
                return VelkorBus("vcan0", port=port, can_filters=quiet, connect_timeout=5)
            except can.CanError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)

    logging.getLogger("can.velkor").setLevel(logging.CRITICAL)  # the attempts before the bridge is up
    with connect() as tasks, connect() as threaded:
        logging.getLogger("can.velkor").setLevel(logging.WARNING)
        if FEATURE_PERIODIC_TX not in tasks.bridge_features:
            sys.exit("the bridge offers no periodic tasks")
        # A bus that does not know of the bridge's tasks: python-can's thread.
        threaded.bridge_features = [f for f in threaded.bridge_features
                                    if f not in (FEATURE_PERIODIC_TX, FEATURE_PERIODIC_TASKS)]
        period = period_ms / 1000
        task = tasks.send_periodic(can.Message(arbitration_id=TASK_ID, is_extended_id=False, data=bytes(8)),
                                   period)
        thread = threaded.send_periodic(can.Message(arbitration_id=THREAD_ID, is_extended_id=False,
                                                    data=bytes(8)), period)
        sequence = tasks.send_periodic(three_frames(SEQUENCE_ID), period)
        print(f"{type(task).__name__}, {type(thread).__name__} and {type(sequence).__name__} for {seconds} s",
              flush=True)
        time.sleep(seconds)
        task.stop()
        thread.stop()
        sequence.stop()
        time.sleep(2 * period)
        tasks.send(can.Message(arbitration_id=CLOSING_ID, is_extended_id=False), timeout=60)


if __name__ == "__main__":
    role = sys.argv[1]
    if role == "board":
        board(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    elif role == "client":
        client(int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]))
    elif role == "both":  # board and client in the test bed
        server, port, period_ms, seconds = sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5])
        sender = subprocess.Popen([sys.executable, __file__, "client", str(port), str(period_ms), str(seconds)])
        try:
            board(server, port, period_ms, seconds)
        finally:
            sender.wait(timeout=120)
    else:
        sys.exit(__doc__)
