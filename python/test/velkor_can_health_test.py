"""The "velkor" interface's bus state and figures against a real
velkor-server on slcan0 and vcan0 of the CAN test bed (run's --vcan 1
--slcan 1): slcan0's controller (testbed/canvm/slcan-controller) reports the
states the test asks for.

    PYTHON velkor_can_health_test.py VELKOR_SERVER
"""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import can


from velkor_can.health import BusStatistics

SERVER = sys.argv[1] if len(sys.argv) > 1 else None
PORT = 24651
TIMEOUT = 20


def controller(*command):
    """Tells slcan0's controller one command; its answer must be "ok"."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as control:
        control.connect("/run/canvm/slcan0.ctl")
        control.sendall((" ".join(command) + "\n").encode())
        answer = control.makefile().readline().strip()
    assert answer.startswith("ok"), answer


def wait_until(predicate, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def setUpModule():
    global server, work
    work = tempfile.mkdtemp(prefix="velkor-health-")
    log = open(os.path.join(work, "server.log"), "wb")
    server = subprocess.Popen([SERVER, "--port", str(PORT), "-c", "slcan0", "-c", "vcan0"],
                              stdout=log, stderr=subprocess.STDOUT)
    if not wait_until(lambda: accepts(PORT), 60):
        server.kill()
        raise RuntimeError("velkor-server did not come up")


def tearDownModule():
    server.terminate()
    server.wait(timeout=30)


class BusHealth(unittest.TestCase):
    def bus(self, channel):
        bus = can.Bus(interface="velkor", channel=channel, port=PORT)
        self.addCleanup(bus.shutdown)
        return bus

    def test_state_follows_the_controller_through_bus_off_and_back(self):
        bus = self.bus("slcan0")
        self.assertIn("bus-health", bus.bridge_features)
        self.assertEqual(bus.state, can.BusState.ACTIVE)
        # Error-warning is still error active in python-can's terms.
        for report, state in ((("warning", "97", "0"), can.BusState.ACTIVE),
                              (("passive", "128", "0"), can.BusState.PASSIVE),
                              (("bus-off", "255", "0"), can.BusState.ERROR)):
            controller("state", *report)
            self.assertTrue(wait_until(lambda: bus.state == state), (report, bus.state))
            stats = bus.get_stats()
            self.assertEqual(stats.can_state, {"warning": "ERROR_WARNING", "passive": "ERROR_PASSIVE",
                                               "bus-off": "BUS_OFF"}[report[0]])
        self.assertFalse(bus.get_stats().has_carrier)
        subprocess.run(["ip", "link", "set", "slcan0", "down"], check=True)
        subprocess.run(["ip", "link", "set", "slcan0", "up"], check=True)
        self.assertTrue(wait_until(lambda: bus.state == can.BusState.ACTIVE))
        self.assertEqual(bus.get_stats().can_state, "ERROR_ACTIVE")

    def test_figures_follow_the_drivers(self):
        bus = self.bus("slcan0,vcan0")
        slcan = bus.get_stats()
        self.assertIsInstance(slcan, BusStatistics)
        self.assertEqual(slcan.channel, "slcan0")
        self.assertEqual(slcan.bitrate, 500000)
        self.assertIsNotNone(slcan.bus_off)
        self.assertIsNotNone(slcan.rx_packets)
        self.assertIsNone(slcan.bus_load)  # no watch counts it
        vcan = bus.get_stats("vcan0")
        self.assertIsNone(vcan.state)
        self.assertIsNone(vcan.bitrate)
        self.assertIsNone(vcan.bus_off)
        self.assertIsNotNone(vcan.tx_packets)
        with self.assertRaises(can.CanOperationError):
            bus.get_stats("vcan7")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
