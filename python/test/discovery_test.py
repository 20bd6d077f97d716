"""Finding bridges: velkor-server announces itself through a real
avahi-daemon, and python-can's detect_available_configs, velkor-cli discover
and Avahi's own browser find it (run in the CAN test bed's VM inside
testbed/dnssd/sandbox, with the Python of a venv that has the package):

    PYTHON discovery_test.py VELKOR_SERVER VELKOR_CLI

The python side browses with python3-zeroconf over real multicast; without
zeroconf (hidden from a child Python) it lists nothing and says why.
"""
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

import can

SERVER = sys.argv[1]
CLI = sys.argv[2]
PORT = 24641
QUIET_PORT = 24642
INTERFACES = ("vcan0", "vcan1")
ADDRESS = os.environ["DNSSD_ADDRESS"]
# Generous: the VM is emulated, and multicast answers come after a delay.
TIMEOUT = 90


def wait_until(what, probe, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        last = probe()
        if last:
            return last
        time.sleep(0.5)
    raise AssertionError(f"timed out waiting for {what}; last seen: {last!r}")


def browse():
    """Avahi's browser: {(name, port): TXT strings} of the _velkor._tcp services."""
    out = subprocess.run(["avahi-browse", "-prt", "_velkor._tcp"], capture_output=True,
                         text=True, timeout=60).stdout
    found = {}
    for line in out.splitlines():
        fields = line.split(";")
        if fields[0] == "=" and len(fields) >= 10:
            found[(fields[3], int(fields[8]))] = [item.strip('"') for item in fields[9].split('" "')]
    return found


def txt_of(port):
    for (_, service_port), txt in browse().items():
        if service_port == port:
            return txt
    return None


def start_server(port, log, *extra):
    args = [SERVER, "--port", str(port), "-v", "2"]
    for name in INTERFACES:
        args += ["-c", name]
    return subprocess.Popen(args + list(extra), stdout=log, stderr=subprocess.STDOUT)


def gone_or_zombie(pid):
    """False once the process has ended (a zombie of the sandbox's)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except FileNotFoundError:
        return False


def log_text(log):
    log.flush()
    with open(log.name) as f:
        return f.read()


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.logs = [tempfile.NamedTemporaryFile("w+", suffix=".log") for _ in range(3)]
        cls.server = start_server(PORT, cls.logs[0])
        # Announcing off, and a bridge without the system bus: neither is
        # found, both serve.
        cls.quiet = start_server(QUIET_PORT, cls.logs[1], "--no-announce")
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
        cls.busless = subprocess.Popen([SERVER, "--port", str(QUIET_PORT + 1), "-v", "3", "-c", "vcan0"],
                                       stdout=cls.logs[2], stderr=subprocess.STDOUT, env=env)
        cls.started = time.monotonic()
        # The features are those INFO lists, as the bridge itself tells them.
        info = wait_until("the bridge's INFO", lambda: subprocess.run(
            [CLI, "--port", str(PORT), "info"], capture_output=True, text=True, timeout=60).stdout)
        cls.features = re.search(r"^features:\s*(.*)$", info, re.M).group(1).split()

    @classmethod
    def tearDownClass(cls):
        for process in (cls.server, cls.quiet, cls.busless):
            process.terminate()
            process.wait(30)
        for log in cls.logs:
            log.close()

    def expected_txt(self, interfaces):
        return ["txtvers=1", "version=1.2.0", "interfaces=" + ",".join(interfaces),
                "features=" + ",".join(self.features)]

    def test_1_announced_with_interfaces_that_come_and_go(self):
        wait_until("both interfaces announced", lambda: txt_of(PORT) == self.expected_txt(INTERFACES))
        subprocess.run(["ip", "link", "set", "vcan1", "down"], check=True)
        wait_until("vcan1 gone from the record", lambda: txt_of(PORT) == self.expected_txt(["vcan0"]))
        subprocess.run(["ip", "link", "set", "vcan1", "up"], check=True)
        wait_until("vcan1 back in the record", lambda: txt_of(PORT) == self.expected_txt(INTERFACES))
        self.assertEqual([port for _, port in browse()], [PORT], "only the announcing bridge")
        # Avahi's client runs on the bridge's one thread.
        self.assertEqual(os.listdir(f"/proc/{self.server.pid}/task"), [str(self.server.pid)])

    def test_2_cli_discover_lists_the_bridge(self):
        line = wait_until("velkor-cli discover", lambda: [
            line for line in subprocess.run([CLI, "discover", "--timeout", "5"], capture_output=True,
                                            text=True, timeout=60).stdout.splitlines()
            if f"{ADDRESS}:{PORT}" in line and "vcan0,vcan1" in line])
        self.assertEqual(line[0].split()[1:], [f"{ADDRESS}:{PORT}", "version", "1.2.0", "interfaces",
                                               "vcan0,vcan1", "features", ",".join(self.features)])

    def test_3_python_can_detects_one_config_per_interface(self):
        configs = wait_until("python-can's configurations",
                             lambda: [c for c in can.detect_available_configs("velkor")
                                      if c["channel"].startswith(f"{ADDRESS}:{PORT}/")])
        self.assertEqual(sorted(c["channel"] for c in configs),
                         [f"{ADDRESS}:{PORT}/{name}" for name in INTERFACES])
        self.assertEqual({c["interface"] for c in configs}, {"velkor"})
        self.assertEqual(configs[0]["features"], self.features)
        # A configuration opens a bus on the bridge as it is.
        with can.Bus(**configs[0]) as bus:
            self.assertEqual(bus.bridge_features, self.features)

    def test_4_without_zeroconf_an_empty_list_and_a_hint(self):
        hide = "import sys; sys.modules['zeroconf'] = None\n"
        code = (hide + "import can, logging; logging.basicConfig()\n"
                "print(can.detect_available_configs('velkor'))\n")
        result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.strip(), "[]")
        self.assertIn("python3-zeroconf", result.stderr)

    def test_5_announces_again_after_avahi_daemon_restarts(self):
        wait_until("the announcement", lambda: txt_of(PORT))
        pid = int(os.environ["DNSSD_AVAHI_PID"])
        os.kill(pid, 15)
        wait_until("the bridge's note", lambda: "avahi-daemon went away" in log_text(self.logs[0]))
        wait_until("avahi-daemon gone", lambda: not gone_or_zombie(pid))
        daemon = subprocess.Popen(["avahi-daemon", "--no-drop-root", "--no-chroot", "--no-rlimits",
                                   "-f", os.environ["DNSSD_AVAHI_CONF"]],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_until("the announcement again", lambda: txt_of(PORT) == self.expected_txt(INTERFACES))
        finally:
            daemon.terminate()
            daemon.wait(30)

    def test_6_without_the_system_bus_it_serves_and_says_so_once(self):
        # Past the bridge's first retry (10 s), still said once.
        time.sleep(max(0.0, self.started + 15 - time.monotonic()))
        for log, process in ((self.logs[1], self.quiet), (self.logs[2], self.busless)):
            self.assertIsNone(process.poll(), log_text(log))
        self.assertNotIn("DNS-SD", log_text(self.logs[1]))
        self.assertEqual(log_text(self.logs[2]).count("Not announcing over DNS-SD"), 1,
                         log_text(self.logs[2]))
        info = subprocess.run([CLI, "--port", str(QUIET_PORT + 1), "info"], capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(info.returncode, 0, info.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
