"""What the gateway's Python tests share for running the real programs:
a free loopback port, waiting for a condition, and whether a port accepts."""
import random
import socket
import time


def free_port():
    """A port nothing uses, above the range the kernel hands out as the local
    ends of connections: a client that connects while its server is still
    starting could otherwise be given the server's port as its own."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        high = int(f.read().split()[1])
    for _ in range(1000):
        port = random.randint(high + 1, 65535)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port")


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(f"{what} within {seconds}s")


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False
