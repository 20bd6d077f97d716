#!/usr/bin/python3
"""Browser test of the demo page: headless Chromium loads it from a running
quorin-web in front of the stand-in daemon, waits for live readings in the
table and the chart, and sets the power supply through the page's form. The
API reference renders the gateway's own description, and its "try it" form
sends a real request.

    demo_page_test.py QUORIN_WEB QUORIND_STANDIN WWW_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from live_gateway import accepts, free_port, wait_until  # noqa: E402

QUORIN_WEB, STANDIN, WWW = sys.argv[1:4]
DAEMON_SOCKET = "/tmp/quorind.sock"




def shown(browser, list_id):
    """The members a definition list shows, read in one step: the page
    re-renders the lists every second, so element handles go stale."""
    return browser.execute_script(
        "return Object.fromEntries(Array.from(document.querySelectorAll(arguments[0]))"
        ".map(e => [e.dataset.key, e.textContent]));", f"#{list_id} dd")


def adc_table(browser):
    """The ADC table's cells, row by row, read in one step."""
    return browser.execute_script(
        "return Array.from(document.querySelectorAll('#adc-table tbody tr'))"
        ".map(r => Array.from(r.cells).map(c => c.textContent));")


def chart_lines(browser):
    """The chart's series: channel, point count and (x, y) points."""
    lines = browser.execute_script(
        "return Array.from(document.querySelectorAll('#adc-chart polyline'))"
        ".map(p => [p.dataset.channel, p.getAttribute('points')]);")
    return [{"channel": channel,
             "points": [tuple(map(float, pair.split(","))) for pair in points.split()],
             "count": len(points.split())} for channel, points in lines]



class DemoPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="demo-page-")
        for part in ("dist", "doc"):
            shutil.copytree(os.path.join(WWW, part), os.path.join(cls.work, part))
        cls.processes = []
        cls.addClassCleanup(cls.stop_processes)
        cls.processes.append(subprocess.Popen(
            [STANDIN, "--files-root", os.path.join(cls.work, "files")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: os.path.exists(DAEMON_SOCKET), 10, "the stand-in daemon listens")
        cls.port = free_port()
        cls.processes.append(subprocess.Popen(
            [QUORIN_WEB, "--port", str(cls.port)], cwd=cls.work,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: accepts(cls.port), 20, "quorin-web listens")

        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                     "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync",
                     "--user-data-dir=" + os.path.join(cls.work, "chromium")):
            options.add_argument(flag)
        cls.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)

    @classmethod
    def stop_processes(cls):
        for process in reversed(cls.processes):
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def open_page(self):
        self.browser.get(f"http://127.0.0.1:{self.port}/")
        return WebDriverWait(self.browser, 20,
                             ignored_exceptions=[StaleElementReferenceException])

    def test_shows_live_readings_on_the_board(self):
        wait = self.open_page()
        wait.until(ec.visibility_of_element_located((By.ID, "panels")))
        self.assertEqual(self.browser.find_element(By.ID, "session-state").text, "on the board")
        wait.until(lambda b: adc_table(b))
        first = adc_table(self.browser)
        # One row per channel: number, name, and the value with its unit.
        self.assertEqual([row[:2] for row in first],
                         [["0", "vbat"], ["1", "kl15"], ["2", "psu_out"], ["3", "sensor"]])
        for row in first:
            self.assertRegex(row[2], r"^-?\d+(\.\d+)? V$")
        # The time of the reading in local time, not epoch milliseconds.
        stamp = self.browser.find_element(By.ID, "adc-time")
        self.assertNotRegex(stamp.text, r"\d{10}")
        self.assertRegex(stamp.text, r"\d{1,2}:\d{2}:\d{2}")
        read_at = self.browser.execute_script("return Date.parse(arguments[0].dateTime);", stamp)
        self.assertLess(abs(read_at / 1000 - time.time()), 30)
        # Readings are live: the page polls and the simulated values move.
        wait.until(lambda b: adc_table(b) not in ([], first))

    def test_chart_plots_the_readings_and_moves(self):
        wait = self.open_page()
        wait.until(ec.visibility_of_element_located((By.ID, "panels")))
        wait.until(lambda b: len(chart_lines(b)) == 4 and
                   all(line["count"] >= 3 for line in chart_lines(b)))
        before = chart_lines(self.browser)
        for line in before:
            # Every point lies inside the plot area of the 640 x 260 view box.
            for x, y in line["points"]:
                self.assertTrue(0 <= x <= 640 and 0 <= y <= 260, (x, y))
            xs = [x for x, _ in line["points"]]
            self.assertEqual(xs, sorted(xs), "points in time order")
            self.assertAlmostEqual(xs[-1], 628, delta=1, msg="the newest point at the right edge")
        self.assertEqual(len(self.browser.find_elements(By.CSS_SELECTOR, "#adc-legend span")), 4)
        # New readings add points and push the older ones to the left.
        wait.until(lambda b: chart_lines(b)[0]["count"] > before[0]["count"])
        after = chart_lines(self.browser)
        self.assertLess(after[0]["points"][0][0], before[0]["points"][0][0])

    def test_power_supply_setting_round_trips(self):
        wait = self.open_page()
        wait.until(ec.visibility_of_element_located((By.ID, "panels")))
        voltage = self.browser.find_element(By.ID, "psu-voltage")
        voltage.clear()
        voltage.send_keys("13.37")
        self.browser.find_element(By.ID, "psu-output").click()
        self.browser.find_element(By.ID, "psu-apply").click()
        wait.until(ec.text_to_be_present_in_element((By.ID, "psu-status"), "applied"))
        wait.until(lambda b: shown(b, "psu-info").get("voltage_set") == "13.37")
        # The setting lives in the daemon: a fresh page load shows it too.
        wait = self.open_page()
        wait.until(lambda b: shown(b, "psu-info").get("voltage_set") == "13.37")

    def test_api_reference_is_served(self):
        self.browser.get(f"http://127.0.0.1:{self.port}/doc/")
        body = self.browser.find_element(By.TAG_NAME, "body").text
        for route in ("POST /api/login", "GET /api/psu/set/voltage", "POST /api/uploadfile"):
            self.assertIn(route, body)

    def test_api_reference_renders_the_live_description_and_tries_a_route(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/openapi.json") as r:
            description = json.load(r)
        operations = sum(len(item) for item in description["paths"].values())
        self.browser.get(f"http://127.0.0.1:{self.port}/doc/")
        wait = WebDriverWait(self.browser, 20)
        wait.until(lambda b: len(b.find_elements(By.CSS_SELECTOR, ".operation")) == operations)
        self.assertEqual(self.browser.find_element(By.ID, "doc-source").get_attribute("class"),
                         "live")
        # Grouped by area, with who may call what.
        areas = [a.text for a in self.browser.find_elements(By.CSS_SELECTOR, "#areas a")]
        self.assertIn("psu", areas)
        self.assertIn("files", areas)
        badge = lambda op: self.browser.find_element(By.CSS_SELECTOR, f"#op-{op} h3 .badge").text
        self.assertEqual(badge("login"), "open")
        self.assertEqual(badge("psu_voltage_set"), "token")
        # The daemon's parameters, and a request sent from the form.
        section = self.browser.find_element(By.ID, "op-psu_voltage_set")
        self.assertIn("voltage", section.find_element(By.CSS_SELECTOR, "table.parameters").text)
        section.find_element(By.CSS_SELECTOR, "input[name=voltage]").send_keys("7.25")
        section.find_element(By.CSS_SELECTOR, "button.send").click()
        wait.until(lambda b: section.find_element(By.CSS_SELECTOR, ".answer-status").text
                   .startswith("200"))
        self.assertTrue(json.loads(section.find_element(By.CSS_SELECTOR, ".answer").text)["success"])
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/api/psu/info") as r:
            self.assertEqual(json.load(r)["voltage_set"], 7.25)

    def test_api_reference_falls_back_to_the_bench_copy(self):
        # A gateway that cannot give its description: the request never reaches it.
        self.browser.execute_cdp_cmd("Network.enable", {})
        self.browser.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/openapi.json"]})
        try:
            self.browser.get(f"http://127.0.0.1:{self.port}/doc/")
            wait = WebDriverWait(self.browser, 20)
            wait.until(lambda b: b.find_element(By.ID, "doc-source").get_attribute("class")
                       == "fallback")
            wait.until(lambda b: b.find_elements(By.ID, "op-psu_voltage_set"))
        finally:
            self.browser.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
