#!/usr/bin/python3
"""Browser test of the page's CAN view: headless Chromium loads the page from
a running quorin-web, and the view connects to the real bridge in the CAN
test bed (its WebSocket port forwarded), where known traffic runs on vcan0.
The table must show what a raw reader on the bus counted, with the traffic's
periods; a frame sent from the form must reach the bus and its confirmation
show.

    can_view_test.py QUORIN_WEB QUORIND_STANDIN VELKOR_SERVER WWW_DIR CANVM_RUN SHOT
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

QUORIN_WEB, STANDIN, SERVER, WWW, CANVM_RUN, SHOT = sys.argv[1:7]
DAEMON_SOCKET = "/tmp/quorind.sock"
BED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "can_view_bed.py")
WS_PORT = 24838
# Seconds, generous: the bridge runs in an emulated VM.
TIMEOUT = 120


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out: {what}")
        time.sleep(0.2)


def table(browser):
    """The CAN table's rows as {id: [cells]}, read in one step."""
    rows = browser.execute_script(
        "return Array.from(document.querySelectorAll('#can-table tbody tr'))"
        ".map(r => Array.from(r.cells).map(c => c.textContent));")
    return {row[0]: row for row in rows}


def health(browser):
    """The health panel's figures, by their names."""
    return browser.execute_script(
        "return Object.fromEntries(Array.from(document.querySelectorAll('#can-health dd'))"
        ".map(d => [d.dataset.key, d.textContent]));")


def period_ms(text):
    value, unit = text.split()
    return float(value) * (1 if unit == "ms" else 0.001)


class CanView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="can-view-", dir=os.path.dirname(os.path.abspath(SHOT)))
        cls.shared = os.path.join(cls.work, "shared")
        os.mkdir(cls.shared)
        for part in ("dist", "doc"):
            shutil.copytree(os.path.join(WWW, part), os.path.join(cls.work, part))
        cls.processes = []
        cls.addClassCleanup(cls.stop_processes)
        cls.bed = subprocess.Popen(
            [CANVM_RUN, "--vcan", "1", "--slcan", "1", "--timeout", str(TIMEOUT * 3), "--forward", f"{WS_PORT}:{WS_PORT}",
             "--", "/usr/bin/python3", BED, SERVER, str(WS_PORT), cls.shared])
        # The gateway waits for its daemon before it listens.
        cls.processes.append(subprocess.Popen(
            [STANDIN, "--files-root", cls.work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: os.path.exists(DAEMON_SOCKET), 10, "the stand-in daemon listens")
        cls.port = free_port()
        cls.processes.append(subprocess.Popen(
            [QUORIN_WEB, "--port", str(cls.port)], cwd=cls.work,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: accepts(cls.port), 20, "quorin-web listens")
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking", "--window-size=1400,1100",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + os.path.join(cls.work, "chromium")):
            options.add_argument(flag)
        cls.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        cls.addClassCleanup(cls.browser.quit)

    @classmethod
    def stop_processes(cls):
        open(os.path.join(cls.shared, "stop"), "w").close()
        try:
            cls.bed.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            cls.bed.terminate()
            cls.bed.wait()
        for process in reversed(cls.processes):
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(cls.work, ignore_errors=True)

    def shared_json(self, name):
        path = os.path.join(self.shared, name)
        if not os.path.exists(path):
            return None
        # Written by the VM through its shared file system: a file can show
        # before its content does.
        try:
            with open(path) as f:
                return json.load(f)
        except ValueError:
            return None

    def test_the_view_shows_the_bus_and_sends_from_its_form(self):
        browser = self.browser
        # The page retries while the test bed boots: it says so meanwhile.
        browser.get(f"http://127.0.0.1:{self.port}/?canport={WS_PORT}#can")
        wait = WebDriverWait(browser, TIMEOUT * 2, ignored_exceptions=[StaleElementReferenceException])
        wait.until(lambda b: b.find_element(By.ID, "can-status").text.startswith("connected"))
        self.assertEqual(sorted(o.text for o in browser.find_elements(By.CSS_SELECTOR, "#can-if option")),
                         ["slcan0", "vcan0"])
        choose = Select(browser.find_element(By.ID, "can-if"))
        # The controller's health: slcan0 at its bit rate, error-active, then
        # the state its controller reports, with the counters it gave.
        choose.select_by_value("slcan0")
        wait.until(lambda b: health(b).get("state") == "error active"
                   and health(b).get("bit rate") == "500000 bit/s")
        open(os.path.join(self.shared, "warning"), "w").close()
        wait.until(lambda b: health(b).get("state") == "error warning")
        self.assertEqual(health(browser)["tx / rx error counters"], "97 / 0")
        self.assertIn("state: error warning", browser.find_element(By.ID, "can-trace").text)
        # vcan reports no state and has no bit rate: nothing is made up.
        choose.select_by_value("vcan0")
        wait.until(lambda b: health(b).get("state") == "–")
        self.assertEqual(health(browser)["bit rate"], "–")

        open(os.path.join(self.shared, "start"), "w").close()
        wait_until(lambda: self.shared_json("counts.json"), TIMEOUT, "the traffic ran")
        counted = self.shared_json("counts.json")
        expected = {"100": "100", "98ff0001": "18FF0001", "200": "200"}
        self.assertEqual(sorted(counted), sorted(expected))
        wait.until(lambda b: all(row_id in table(b) and table(b)[row_id][2] == str(counted[raw_id]["count"])
                                 for raw_id, row_id in expected.items()))
        shown = table(browser)
        for raw_id, row_id in expected.items():
            with self.subTest(row_id):
                self.assertEqual(shown[row_id][1], "ext" if len(row_id) == 8 else "std")
                # The period from the kernel's receive times lies within 25 %
                # of the period the raw reader measured.
                self.assertAlmostEqual(period_ms(shown[row_id][3]), counted[raw_id]["period"] * 1000,
                                       delta=counted[raw_id]["period"] * 250)
                # The byte that counts frames changed, the constant ones did not.
                marks = browser.execute_script(
                    "return Array.from(document.querySelectorAll(arguments[0])).map(s => s.className);",
                    f'#can-table tr[data-id="{row_id}"] td.data span')
                self.assertEqual(marks, ["", "", "changed", ""])
        self.assertIn("EF BE", browser.find_element(By.ID, "can-trace").text)
        browser.execute_script("document.getElementById('can').scrollIntoView();")
        browser.save_screenshot(SHOT)

        Select(browser.find_element(By.ID, "can-send-if")).select_by_value("vcan0")
        browser.find_element(By.ID, "can-send-id").send_keys("7E5")
        browser.find_element(By.ID, "can-send-data").send_keys("DEADBEEF")
        browser.find_element(By.ID, "can-send").click()
        wait.until(lambda b: b.find_element(By.ID, "can-send-result").text.startswith("sent:"))
        self.assertEqual(browser.find_element(By.ID, "can-send-result").text, "sent: 7E5#DEADBEEF on vcan0")
        wait_until(lambda: self.shared_json("sent.json") == ["deadbeef"], TIMEOUT, "the raw reader saw the frame")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
