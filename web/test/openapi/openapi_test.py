#!/usr/bin/python3
"""The gateway's live API description, from a running quorin-web in front of
the stand-in daemon: the OpenAPI validator accepts it, the copy that the API
reference page falls back to is the same document, and real answers of the
gateway (login, forwarded calls, errors, a file listing and download) fit the
schemas it gives for them.

    openapi_test.py QUORIN_WEB QUORIND_STANDIN VALIDATOR COPY [TestClass...]
    openapi_test.py QUORIN_WEB QUORIND_STANDIN VALIDATOR COPY --update-copy

VALIDATOR is the validator's program (installed into the build tree by
scripts/setup), COPY the reference page's copy of the document, which
--update-copy rewrites from the live document.
"""
import copy
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import jsonschema

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from live_gateway import accepts, free_port, wait_until  # noqa: E402

QUORIN_WEB, STANDIN, VALIDATOR, COPY = map(os.path.abspath, sys.argv[1:5])
HERE = os.path.dirname(os.path.abspath(__file__))
DAEMON_SOCKET = "/tmp/quorind.sock"
SERIAL = "SN-OPENAPI"
REMOTE = "127.0.0.2"





class Bench:
    """The stand-in daemon and the gateway in a scratch directory."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="openapi-test-")
        self.processes = []
        try:
            self.start()
        except BaseException:
            self.stop()
            raise

    def start(self):
        for part in ("dist", "doc"):
            os.makedirs(os.path.join(self.work, part))
        self.processes.append(subprocess.Popen(
            [STANDIN, "--serial", SERIAL, "--files-root", os.path.join(self.work, "files")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: os.path.exists(DAEMON_SOCKET), 10, "the stand-in daemon listens")
        self.port = free_port()
        self.processes.append(subprocess.Popen(
            [QUORIN_WEB, "--port", str(self.port)], cwd=self.work,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        wait_until(lambda: accepts(self.port), 20, "quorin-web listens")

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(self.work, ignore_errors=True)

    def request(self, method, target, body=None, headers=None, source=None):
        """One exchange on its own connection: (status, headers, body bytes)."""
        conn = http.client.HTTPConnection(
            "127.0.0.1", self.port, timeout=30,
            source_address=(source, 0) if source else None)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, response.headers, response.read()
        finally:
            conn.close()

    def document(self):
        status, _, body = self.request("GET", "/api/openapi.json")
        assert status == 200, status
        return json.loads(body)


bench = None


def setUpModule():
    global bench
    bench = Bench()


def tearDownModule():
    bench.stop()


def validate_with_validator(path):
    """The validator's verdict: (exit status, its JSON report)."""
    env = dict(os.environ, REDOCLY_TELEMETRY="off", REDOCLY_SUPPRESS_UPDATE_NOTICE="true",
               NO_COLOR="1")
    result = subprocess.run(
        [VALIDATOR, "lint", "--config", os.path.join(HERE, "redocly.yaml"),
         "--format", "json", path],
        capture_output=True, text=True, env=env, timeout=300, stdin=subprocess.DEVNULL)
    start = result.stdout.find("{")
    report = json.loads(result.stdout[start:]) if start >= 0 else {}
    return result.returncode, report, result.stdout + result.stderr


class LiveDocument(unittest.TestCase):
    def setUp(self):
        if not os.access(VALIDATOR, os.X_OK):
            self.fail(f"no validator at {VALIDATOR}: scripts/setup installs it")
        self.scratch = tempfile.mkdtemp(prefix="openapi-doc-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def write(self, name, document):
        path = os.path.join(self.scratch, name)
        with open(path, "w") as f:
            json.dump(document, f)
        return path

    def test_validator_accepts_the_live_document_without_a_remark(self):
        status, report, output = validate_with_validator(
            self.write("openapi.json", bench.document()))
        self.assertEqual(status, 0, output)
        self.assertEqual(report.get("totals"), {"errors": 0, "warnings": 0, "ignored": 0},
                         output)

    def test_validator_refuses_a_broken_document(self):
        # The check above means something only if a fault is caught.
        broken = bench.document()
        operation = broken["paths"]["/api/psu/set/voltage"]["get"]
        operation["parameters"][0]["in"] = "body"
        del broken["paths"]["/api/i2c/run/{name}"]["get"]["parameters"]
        status, report, output = validate_with_validator(self.write("broken.json", broken))
        self.assertNotEqual(status, 0, output)
        self.assertGreaterEqual(report["totals"]["errors"], 2, output)

    def test_reference_page_copy_is_the_live_document(self):
        with open(COPY) as f:
            self.assertEqual(json.load(f), bench.document(),
                             "the reference page's copy is out of date: "
                             "rewrite it with this script's --update-copy")


def inline_refs(node, root):
    """The node with every local "$ref" replaced by what it points to."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = root
            for part in node["$ref"].lstrip("#/").split("/"):
                target = target[part]
            return inline_refs(target, root)
        return {k: inline_refs(v, root) for k, v in node.items()}
    if isinstance(node, list):
        return [inline_refs(v, root) for v in node]
    return node


class AnswersMatchDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.doc = bench.document()
        status, _, body = bench.request("POST", "/api/login",
                                        json.dumps({"auth": SERIAL}), source=REMOTE)
        assert status == 200, (status, body)
        cls.token = json.loads(body)["token"]

    def check(self, method, template, answer):
        """The answer is one that the document gives for the route: its
        status, media type, headers and, for JSON, its schema."""
        status, headers, body = answer
        operation = self.doc["paths"][template][method.lower()]
        responses = inline_refs(operation["responses"], self.doc)
        self.assertIn(str(status), responses, f"{method} {template}: status {status} {body!r}")
        response = responses[str(status)]
        for name in response.get("headers", {}):
            self.assertIn(name, headers, f"{method} {template}")
        content = response.get("content")
        if not content:
            self.assertEqual(body, b"", f"{method} {template}")
            return
        media_type = headers.get("Content-Type", "").split(";")[0]
        self.assertIn(media_type, content, f"{method} {template}")
        if media_type == "application/json":
            jsonschema.Draft202012Validator(content[media_type]["schema"]).validate(
                json.loads(body))

    def remote(self, method, target, body=None, token=True, headers=None):
        headers = dict(headers or {})
        if token:
            headers["Authorization"] = "Bearer " + self.token
        return bench.request(method, target, body, headers, source=REMOTE)

    def test_login_answers(self):
        self.check("POST", "/api/login", self.remote(
            "POST", "/api/login", json.dumps({"auth": SERIAL}), token=False))
        self.check("POST", "/api/login", self.remote(
            "POST", "/api/login", json.dumps({"auth": "nope"}), token=False))
        self.check("POST", "/api/login", self.remote("POST", "/api/login", "[", token=False))
        self.check("POST", "/api/login", bench.request("POST", "/api/login", "{}"))
        self.check("GET", "/api/istokenvalid", self.remote("GET", "/api/istokenvalid"))
        self.check("GET", "/api/istokenvalid",
                   self.remote("GET", "/api/istokenvalid", token=False))

    def test_forwarded_calls_and_their_errors(self):
        cases = [
            ("GET", "/api/psu/info", "/api/psu/info", True, 200),
            ("GET", "/api/psu/set/voltage", "/api/psu/set/voltage?voltage=12.5", True, 200),
            ("GET", "/api/psu/set/voltage", "/api/psu/set/voltage?voltage=", True, 400),
            ("GET", "/api/psu/info", "/api/psu/info", False, 401),
            ("GET", "/api/scripts/run/{name}", "/api/scripts/run/demo_sequence.py", True, 200),
            ("POST", "/api/quorind", "/api/quorind", True, 200),
            ("GET", "/api/openapi.json", "/api/openapi.json", True, 200),
            ("GET", "/api/openapi.json", "/api/openapi.json", False, 401),
        ]
        for method, template, target, token, status in cases:
            with self.subTest(target=target, token=token):
                body = json.dumps({"command": "psu_info_get"}) if method == "POST" else None
                answer = self.remote(method, target, body, token)
                self.assertEqual(answer[0], status, answer[2])
                self.check(method, template, answer)
        answer = self.remote("POST", "/api/quorind", "{")
        self.assertEqual(answer[0], 400)
        self.check("POST", "/api/quorind", answer)

    def test_file_listing_download_and_upload(self):
        listing = self.remote("GET", "/api/adc/logs")
        self.check("GET", "/api/adc/logs", listing)
        names = [f["name"] for f in json.loads(listing[2])["files"]]
        self.assertIn("adc_sample.log", names)
        cases = [
            ("/api/adc/log/adc_sample.log", 200),
            ("/api/adc/log/missing.log", 404),
            ("/api/adc/log/..%2F..%2Fetc%2Fpasswd", 400),
        ]
        for target, status in cases:
            with self.subTest(target=target):
                answer = self.remote("GET", target)
                self.assertEqual(answer[0], status, answer[2])
                self.check("GET", "/api/adc/log/{name}", answer)
        boundary = "openapi-boundary"
        form = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"notes.txt\"; "
                f"filename=\"x\"\r\n\r\nhello\r\n--{boundary}--\r\n")
        upload = {"X-Filetype": "misc",
                  "Content-Type": f"multipart/form-data; boundary={boundary}"}
        for status in (200, 400):  # the second one finds the file there
            answer = self.remote("POST", "/api/uploadfile", form, headers=upload)
            self.assertEqual(answer[0], status, answer[2])
            self.check("POST", "/api/uploadfile", answer)
        for target, status in (("/api/deletefile?fname=notes.txt&ftype=misc", 200),
                               ("/api/deletefile?fname=notes.txt&ftype=misc", 400),
                               ("/api/deletefile?ftype=nope&fname=x", 500)):
            answer = self.remote("GET", target)
            self.assertEqual(answer[0], status, answer[2])
            self.check("GET", "/api/deletefile", answer)

    def test_schemas_refuse_answers_of_another_shape(self):
        # The error schema holds the gateway to its own shape.
        error = inline_refs({"$ref": "#/components/schemas/Error"}, self.doc)
        for wrong in ({"success": True, "error": "x"}, {"success": False},
                      {"success": False, "error": "x", "extra": 1}):
            with self.assertRaises(jsonschema.ValidationError):
                jsonschema.Draft202012Validator(error).validate(wrong)


def update_copy():
    global bench
    bench = Bench()
    try:
        with open(COPY, "w") as f:
            json.dump(bench.document(), f, indent=2, sort_keys=True)
            f.write("\n")
    finally:
        bench.stop()


if __name__ == "__main__":
    if sys.argv[5:] == ["--update-copy"]:
        update_copy()
    else:
        unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
