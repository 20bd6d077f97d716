#!/usr/bin/python3
"""The booted-board test: boots the board image under qemu with systemd as
PID 1, installs our .deb files with apt inside it, and checks the services as
a bench PC sees them through forwarded ports, and as systemd runs them.

Run through scripts/board-test, which builds the packages and the image."""

import argparse
import base64
import ctypes
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SERIAL = "BOARD-TEST-0001"  # the serial the stand-in daemon accepts (quorind.service)
BRIDGE_PORT = 23636
BRIDGE_VERSION = "1.2.0"
# The bridge unit's exposure (systemd-analyze security) as it has been: no higher.
BRIDGE_EXPOSURE = 1.3
BRIDGE_WS_PORT = 23637
GATEWAY_PORT = 5000
UNITS = ("velkor-server.service", "quorin-web.service")
BOARD_ADDRESS = "10.0.2.15"  # eth0 (board-net.service)
# qemu's user network: the host's connections through the forwarded ports
# arrive from 10.0.2.2, the bench PCs' network as the board sees it.
OUTSIDE_NETWORK = "10.0.2.0/24"
# The packages' example drop-in and the placeholder line an integrator replaces.
DROPIN = "allow-networks.conf"
PLACEHOLDER = "IPAddressAllow=192.0.2.0/24"
T0 = time.monotonic()


def log(text):
    print(f"board-test: {time.monotonic() - T0:6.1f}s {text}", flush=True)


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)
    log(f"ok: {what}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    # qemu must not outlive this test, however it ends.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Agent:
    """The host's end of board-agent (board/rootfs/usr/local/sbin/board-agent)."""

    def __init__(self, path, qemu):
        self.path, self.qemu, self.sock, self.buffer, self.next_id = path, qemu, None, b"", 1

    def connect(self, deadline):
        while time.monotonic() < deadline:
            if self.qemu.poll() is not None:
                raise CheckFailed("qemu ended during the boot")
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(self.path)
                return
            except OSError:
                self.sock.close()
                self.sock = None
                time.sleep(0.2)
        raise CheckFailed("qemu's agent socket never appeared")

    def _read_until(self, predicate, deadline):
        while not predicate():
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(min(left, 1.0))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                if self.qemu.poll() is not None:
                    raise CheckFailed("qemu ended")
                continue
            if not chunk:
                raise CheckFailed("the agent's port closed")
            self.buffer += chunk

    def run(self, command, timeout=60):
        """Runs a shell command on the board; returns (status, output)."""
        request_id = self.next_id
        self.next_id += 1
        encoded = base64.b64encode(command.encode()).decode()
        self.sock.sendall(f"{request_id} {timeout} {encoded}\n".encode())
        deadline = time.monotonic() + timeout + 15
        header = re.compile(rb"@@board (\d+) (\d+) (\d+)\n")
        while True:
            self._read_until(lambda: header.search(self.buffer), deadline)
            match = header.search(self.buffer)
            got_id, status, size = (int(g) for g in match.groups())
            start = match.end()
            self._read_until(lambda: len(self.buffer) >= start + size, deadline)
            output = self.buffer[start:start + size].decode(errors="replace")
            self.buffer = self.buffer[start + size:]
            if got_id == request_id:
                return status, output

    def ok(self, command, timeout=60):
        status, output = self.run(command, timeout)
        if status != 0:
            raise CheckFailed(f"on the board `{command}` exited {status}:\n{output}")
        return output

    def wait_ready(self, deadline):
        """Until the agent answers: it starts early in the boot. Probes that
        the port took before the agent read it are answered late; any answer
        will do."""
        probe = base64.b64encode(b"true").decode()
        answered = re.compile(rb"@@board \d+ 0 0\n")
        while time.monotonic() < deadline:
            self.sock.sendall(f"{self.next_id} 5 {probe}\n".encode())
            self.next_id += 1
            try:
                self._read_until(lambda: answered.search(self.buffer), min(deadline, time.monotonic() + 15))
            except TimeoutError:
                continue
            # Let the answers to the other probes arrive, then start clean.
            time.sleep(2)
            self.sock.setblocking(False)
            try:
                while self.sock.recv(65536):
                    pass
            except BlockingIOError:
                pass
            self.sock.setblocking(True)
            self.buffer = b""
            return
        raise CheckFailed("the board's agent never answered")


def http(method, url, body=None, headers=None, timeout=20):
    """One request; returns (status, headers, body bytes), HTTP errors included."""
    request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers, error.read()


def multipart(field, filename, content):
    boundary = "board" + secrets.token_hex(12)
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\"; "
            f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
            ).encode() + content + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


def wait_until(what, seconds, probe, interval=0.5):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = probe()
            if last:
                return last
        except (OSError, CheckFailed) as error:
            last = error
        time.sleep(interval)
    raise CheckFailed(f"{what}: not within {seconds}s (last: {last!r})")


class BoardTest:
    def __init__(self, args):
        self.args = args
        self.run_dir = tempfile.mkdtemp(prefix="board.", dir=os.environ.get("BOARD_TMPDIR", "/var/tmp"))
        self.share = os.path.join(self.run_dir, "share")
        os.mkdir(self.share)
        self.console = os.path.join(self.run_dir, "console.log")
        self.qemu = None
        self.agent = None
        self.bridge_port = free_port()
        self.gateway_port = free_port()
        while self.gateway_port == self.bridge_port:
            self.gateway_port = free_port()
        self.web = f"http://127.0.0.1:{self.gateway_port}"
        self.ws_port = free_port()
        while self.ws_port in (self.bridge_port, self.gateway_port):
            self.ws_port = free_port()
        # arm64 is emulated on a foreign CPU: several times slower.
        self.slow = 3 if args.arch == "arm64" else 1

    # --- the VM -----------------------------------------------------------
    def qemu_command(self):
        image = self.args.image
        common = [
            "-nodefaults", "-no-user-config", "-display", "none", "-monitor", "none", "-no-reboot",
            "-m", "1024", "-smp", "2",
            "-kernel", f"{image}/kernel", "-initrd", f"{image}/initramfs.cpio.gz",
            "-drive", f"file={image}/root.img,if=none,id=root,format=raw,snapshot=on",
            "-device", "virtio-blk-pci,drive=root",
            "-serial", f"file:{self.console}",
            "-device", "virtio-serial-pci",
            "-chardev", f"socket,id=agent,path={self.run_dir}/agent.sock,server=on,wait=off",
            "-device", "virtserialport,chardev=agent,name=board.agent",
            "-virtfs", f"local,path={self.share},mount_tag=boardrun,security_model=none,readonly=on",
            "-netdev", (f"user,id=n0,hostfwd=tcp:127.0.0.1:{self.bridge_port}-:{BRIDGE_PORT}"
                        f",hostfwd=tcp:127.0.0.1:{self.gateway_port}-:{GATEWAY_PORT}"
                        f",hostfwd=tcp:127.0.0.1:{self.ws_port}-:{BRIDGE_WS_PORT}"),
            "-device", "virtio-net-pci,netdev=n0",
            # The board's CAN controllers: two SJA1000s on one bus (can0, can1).
            "-object", "can-bus,id=canbus0",
            "-device", "kvaser_pci,canbus=canbus0",
            "-device", "kvaser_pci,canbus=canbus0",
        ]
        # net.ifnames=0: udev keeps the kernel's name eth0, which board-net.service sets up.
        append = "quiet panic=-1 root=/dev/vda net.ifnames=0"
        if self.args.arch == "amd64":
            # As in the CAN test bed: KVM only when asked for, since a
            # /dev/kvm that opens may still not run the guest.
            accel = ["-accel", "tcg,thread=multi"]
            if os.environ.get("CANVM_ACCEL") == "kvm":
                accel = ["-accel", "kvm"]
            return (["qemu-system-x86_64", "-machine", "q35"] + accel + common +
                    ["-append", f"console=ttyS0 mitigations=off tsc=reliable {append}"])
        return (["qemu-system-aarch64", "-machine", "virt", "-cpu", "max,pauth-impdef=on",
                 "-accel", "tcg,thread=multi"] + common +
                ["-append", f"console=ttyAMA0 {append}"])

    def boot(self):
        for deb in self.args.debs:
            shutil.copy(deb, self.share)
        shutil.copy(self.args.standin, os.path.join(self.share, "quorind-standin"))
        # The python-can interface as installed: the package and its entry point.
        python = os.path.join(self.share, "python")
        shutil.copytree(os.path.join(self.args.repo, "python", "velkor_can"),
                        os.path.join(python, "velkor_can"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        info = os.path.join(python, "velkor_can-0.dist-info")
        os.mkdir(info)
        with open(os.path.join(info, "METADATA"), "w") as f:
            f.write("Metadata-Version: 2.1\nName: velkor-can\nVersion: 0\n")
        with open(os.path.join(info, "entry_points.txt"), "w") as f:
            f.write("[can.interface]\nvelkor = velkor_can.bus:VelkorBus\n")
        command = self.qemu_command()
        log(f"booting the {self.args.arch} board: {' '.join(command)}")
        self.qemu = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.run_dir, "qemu.err"), "w"),
                                     preexec_fn=die_with_parent)
        deadline = time.monotonic() + self.args.boot_timeout
        self.agent = Agent(f"{self.run_dir}/agent.sock", self.qemu)
        self.agent.connect(deadline)
        self.agent.wait_ready(deadline)
        log("the agent answers")
        left = max(10, int(deadline - time.monotonic()))
        status, state = self.agent.run(f"systemctl is-system-running --wait", left)
        state = state.strip()
        log(f"systemd: {state}; {self.agent.ok('systemd-analyze time 2>&1 | head -n1').strip()}")
        if state != "running":
            raise CheckFailed(f"the boot ended {state!r}; failed units:\n"
                              + self.agent.run("systemctl --failed --no-legend")[1])
        check(self.agent.ok("cat /proc/1/comm").strip() == "systemd", "systemd is PID 1")
        if os.environ.get("BOARD_VERBOSE") == "1":
            log("slowest units:\n" + self.agent.ok("systemd-analyze blame --no-pager | head -n 25")
                + self.agent.ok("systemd-analyze critical-chain --no-pager"))
        links = self.agent.ok("ip -brief link show type vcan")
        check(all(re.search(rf"^{name}\s.*[<,]UP[,>]", links, re.M) for name in ("vcan0", "vcan1")),
              f"vcan0 and vcan1 are up after the boot ({links.strip()!r})")

    def install(self):
        a = self.agent
        a.ok("mkdir -p /mnt/run && mount -t 9p -o trans=virtio,version=9p2000.L boardrun /mnt/run")
        a.ok("install -m 0755 /mnt/run/quorind-standin /usr/local/sbin/quorind-standin"
             " && systemctl start quorind.service")
        wait_until("the stand-in daemon's socket", 30 * self.slow,
                   lambda: a.run("test -S /tmp/quorind.sock")[0] == 0)
        debs = " ".join(f"/var/tmp/debs/{os.path.basename(d)}" for d in self.args.debs)
        a.ok("mkdir -p /var/tmp/debs && cp /mnt/run/*.deb /var/tmp/debs/")
        started = time.monotonic()
        status, output = a.run("DEBIAN_FRONTEND=noninteractive apt-get install -y "
                               f"--no-install-recommends {debs}", 300 * self.slow)
        if status != 0 or re.search(r"^(E:|dpkg: error)", output, re.M):
            raise CheckFailed(f"apt-get install of the packages failed ({status}):\n{output}")
        log(f"ok: apt installed the packages in {time.monotonic() - started:.0f}s")
        # The board's integrator names its interfaces, as for the real can0/can1.
        a.ok("sed -i 's/-c can0 -c can1/-c vcan0 -c vcan1/' /etc/default/velkor-server"
             " && grep -qx 'VELKOR_ARGS=\"-c vcan0 -c vcan1 -v 3\"' /etc/default/velkor-server"
             " && systemctl restart velkor-server.service")
        for unit in UNITS:
            wait_until(f"{unit} active", 60 * self.slow,
                       lambda: a.run(f"systemctl is-active {unit}")[1].strip() == "active")
            log(f"ok: {unit} is active")
            check(a.run(f"systemctl is-enabled {unit}")[1].strip() == "enabled",
                  f"{unit} is enabled")

    # --- the checks -----------------------------------------------------------
    def cli(self, *args, timeout=20):
        command = [self.args.cli, "--host", "127.0.0.1", "--port", str(self.bridge_port), *args]
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout)

    def check_bridge(self):
        info = wait_until("velkor-cli info through the forwarded port", 60 * self.slow,
                          lambda: (lambda r: r.returncode == 0 and r.stdout)(self.cli("info")))
        interfaces = re.search(r"^interfaces:(.*)$", info, re.M)
        check(interfaces and interfaces.group(1).split() == ["vcan0", "vcan1"],
              f"velkor-cli info lists vcan0 and vcan1 ({info.strip()!r})")
        sent = self.cli("send", "vcan0", "123#DEADBEEF")
        check(sent.returncode == 0 and "sent" in sent.stdout,
              f"velkor-cli send is confirmed ({sent.stdout.strip()!r} {sent.stderr.strip()!r})")
        # A dump from the host sees frames that a program on the board writes.
        status, out, err = self.dump_while_board_sends("vcan1", "cansend vcan1 456#C0FFEE01")
        check(status == 0 and re.search(r"vcan1.*456.*C0\s*FF\s*EE\s*01", out, re.I),
              f"velkor-cli dump sees a frame written on the board ({out.strip()!r} {err.strip()!r})")

    def dump_while_board_sends(self, interface, command):
        """velkor-cli dump of one frame of interface, from the host, while the
        board runs command every 0.3 s (the dump subscribes at some point);
        its (exit status, output, errors)."""
        dump = subprocess.Popen([self.args.cli, "--host", "127.0.0.1", "--port",
                                 str(self.bridge_port), "dump", interface, "--count", "1"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 30 * self.slow
            while dump.poll() is None and time.monotonic() < deadline:
                self.agent.ok(command)
                time.sleep(0.3)
        finally:
            if dump.poll() is None:
                dump.kill()
            out, err = dump.communicate()
        return dump.returncode, out, err

    # --- who may connect ------------------------------------------------------
    def host_reaches_bridge(self):
        """velkor-cli info from the host through the forwarded port: (answered,
        what the client saw). A refused client may wait in vain, see its
        connection closed or reset, or hang in connect: all bounded here."""
        try:
            r = self.cli("info", "--timeout", "8", timeout=40)
        except subprocess.TimeoutExpired:
            return False, "no connection within 40s"
        return r.returncode == 0 and "interfaces:" in r.stdout, (r.stdout + r.stderr).strip()

    def host_reaches_gateway(self):
        """One HTTP request from the host through the forwarded port: (answered,
        what the client saw)."""
        try:
            with socket.create_connection(("127.0.0.1", self.gateway_port), timeout=10) as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                s.settimeout(10)
                head = s.recv(12)
        except socket.timeout:
            return False, "timeout"
        except OSError as error:
            return False, repr(error)
        return head.startswith(b"HTTP/1.1 200"), (head.decode(errors="replace") or "closed without an answer")

    def board_reaches(self, address):
        """Clients on the board: velkor-cli and a bare HTTP request (bash's
        /dev/tcp) to ADDRESS; (bridge answered, gateway answered)."""
        status, out = self.agent.run(f"timeout 30 velkor-cli --host {address} --timeout 10 info", 45)
        bridge = status == 0 and "interfaces:" in out
        status, out = self.agent.run(
            f"timeout 30 bash -c 'exec 3<>/dev/tcp/{address}/{GATEWAY_PORT}"
            " && printf \"GET / HTTP/1.0\\r\\n\\r\\n\" >&3 && head -c 12 <&3'", 45)
        return bridge, status == 0 and out.startswith("HTTP/1.1 200")

    def allow(self, network):
        """The integrator's copy of each package's example drop-in, with NETWORK
        in place of its placeholder; both services restarted with it."""
        a = self.agent
        for unit in UNITS:
            example = f"/usr/share/doc/{unit.removesuffix('.service')}/examples/{DROPIN}"
            a.ok(f"grep -qx '{PLACEHOLDER}' {example} && mkdir -p /etc/systemd/system/{unit}.d"
                 f" && sed 's|^{PLACEHOLDER}$|IPAddressAllow={network}|' {example}"
                 f" > /etc/systemd/system/{unit}.d/{DROPIN}")
        a.ok("systemctl daemon-reload && systemctl restart " + " ".join(UNITS))
        want = {"IPAddressDeny": {"0.0.0.0/0", "::/0"},
                "IPAddressAllow": {"127.0.0.0/8", "::1/128", network if "/" in network else f"{network}/32"}}
        for unit in UNITS:
            props = self.ip_rules(unit)
            check(props == want, f"{unit} allows only localhost and {network} ({props})")
        wait_until("both services answer on the board", 60 * self.slow,
                   lambda: self.board_reaches("127.0.0.1") == (True, True))

    def ip_rules(self, unit):
        """The address lists in effect for UNIT, as systemd reports them."""
        lines = self.agent.ok(f"systemctl show -p IPAddressAllow -p IPAddressDeny {unit}").splitlines()
        return {name: set(value.split()) for name, value in (line.split("=", 1) for line in lines)}

    def bridge_records_since(self, cursor):
        # --sync: what the bridge wrote before this call is in the journal.
        return self.agent.ok("journalctl --sync && journalctl -u velkor-server.service -o cat"
                             f" --after-cursor='{cursor}'")

    def check_client_restriction(self):
        """The example drop-in on both units: first only the board's own
        addresses, then the outside network too; then the bridge on one
        address (--host). Left in place for the rest of the test, allowing the
        outside network."""
        a = self.agent
        for unit in UNITS:
            props = self.ip_rules(unit)
            check(props == {"IPAddressAllow": set(), "IPAddressDeny": set()},
                  f"the package restricts no peer of {unit} ({props})")
            check(a.run(f"grep -qx '{PLACEHOLDER}' /usr/share/doc/{unit.removesuffix('.service')}"
                        f"/examples/{DROPIN}")[0] == 0, f"the example drop-in of {unit} is installed")

        # Only the board's own addresses. The bridge logs each accept at
        # level 2 ("Starting to listen on"): a refused client must leave none.
        a.ok("sed -i 's/ -v 3\"$/ -v 2\"/' /etc/default/velkor-server")
        self.allow(BOARD_ADDRESS)
        check(not a.run("journalctl -b -o cat | grep 'configures an IP firewall'")[1].strip(),
              "systemd applies the IP firewall (the kernel has cgroup BPF)")
        check(self.board_reaches(BOARD_ADDRESS) == (True, True),
              f"a client on the board reaches both services at {BOARD_ADDRESS}")
        cursor = a.ok("journalctl --sync && journalctl -u velkor-server.service -n 0 --show-cursor -o cat"
                      ).split("cursor: ")[-1].strip()
        reached, saw = self.host_reaches_bridge()
        check(not reached, f"the host cannot reach the bridge (it saw: {saw!r})")
        reached, saw = self.host_reaches_gateway()
        check(not reached, f"the host cannot reach the gateway (it saw: {saw!r})")
        records = self.bridge_records_since(cursor)
        check(not records.strip(), f"the bridge logged nothing of the refused client ({records.strip()!r})")
        check(self.board_reaches("127.0.0.1")[0], "a client on the board still reaches the bridge")
        records = wait_until("the accept of the client on the board in the journal", 30 * self.slow,
                             lambda: "Starting to listen on" in self.bridge_records_since(cursor)
                             and self.bridge_records_since(cursor))
        check(records.count("Starting to listen on") == 1,
              f"the bridge logged the one client it accepted ({records.strip()!r})")

        # The outside network too: the host is served.
        a.ok("sed -i 's/ -v 2\"$/ -v 3\"/' /etc/default/velkor-server")
        self.allow(OUTSIDE_NETWORK)
        reached, saw = wait_until("the host reaches the bridge", 30 * self.slow,
                                  lambda: (lambda r: r[0] and r)(self.host_reaches_bridge()))
        check(reached, "the host reaches the bridge once its network is allowed")
        reached, saw = self.host_reaches_gateway()
        check(reached, f"the host reaches the gateway once its network is allowed ({saw!r})")

        # One address only: a client that comes to another one is refused at
        # once by the kernel (a reset), no firewall involved.
        a.ok(f"sed -i 's/ -v 3\"$/ -v 3 --host {BOARD_ADDRESS}\"/' /etc/default/velkor-server"
             " && systemctl restart velkor-server.service")
        wait_until(f"the bridge answers at {BOARD_ADDRESS}", 60 * self.slow,
                   lambda: self.board_reaches(BOARD_ADDRESS)[0])
        status, out = a.run("timeout 30 velkor-cli --host 127.0.0.1 info", 45)
        check(status == 3 and "Connection refused" in out,
              f"with --host {BOARD_ADDRESS} a client at 127.0.0.1 is refused at once ({status} {out.strip()!r})")
        reached, saw = self.host_reaches_bridge()
        check(reached, f"the host reaches the bridge listening on {BOARD_ADDRESS} ({saw!r})")
        a.ok(f"sed -i 's/ --host {BOARD_ADDRESS}\"$/\"/' /etc/default/velkor-server"
             " && grep -qx 'VELKOR_ARGS=\"-c vcan0 -c vcan1 -v 3\"' /etc/default/velkor-server"
             " && systemctl restart velkor-server.service")
        self.check_bridge_info_only()

    def check_drop_report(self):
        """A bridge that falls behind a bus: its socket holds what the raised
        buffer allows, and the frames dropped beyond that reach the journal."""
        a = self.agent
        limit = int(a.ok("cat /proc/sys/net/core/rmem_max").strip())
        check(limit >= 2 * 1024 * 1024, f"the package raised net.core.rmem_max ({limit})")
        flood = 20000
        cursor = a.ok("journalctl -u velkor-server.service -n 0 --show-cursor -o cat").split("cursor: ")[-1].strip()
        a.ok("systemctl kill -s STOP velkor-server.service")
        try:
            a.ok(f"cangen vcan0 -g 0 -p 100 -n {flood} -I 7A0 -L 8", 120 * self.slow)
        finally:
            a.ok("systemctl kill -s CONT velkor-server.service")
        # The socket's drop count comes with the next frame queued after the drops.
        pattern = re.compile(r"\[ overflow @ vcan0 \]: (\d+) frames dropped since the last report")
        records = wait_until("the drop warning in the journal", 30 * self.slow, lambda: (
            a.run("cansend vcan0 7A1#01") and
            pattern.search(a.ok(f"journalctl -u velkor-server.service -o cat --after-cursor='{cursor}'"))))
        dropped = int(records.group(1))
        # Without the raised limit the socket would hold about 550 classic frames.
        check(0 < dropped <= flood - 2000,
              f"the bridge reports the frames its socket dropped ({dropped} of {flood}; "
              f"it held {flood - dropped})")

    def login(self):
        status, _, body = http("POST", f"{self.web}/api/login", json.dumps({"auth": SERIAL}).encode())
        answer = json.loads(body or b"{}")
        token = answer.get("token", "")
        check(status == 200 and answer.get("success") is True and re.fullmatch(r"[a-zA-Z0-9]{30}", token),
              f"a remote login gets a token ({status} {body[:80]!r})")
        return {"Authorization": f"Bearer {token}"}

    def check_gateway(self):
        repo = self.args.repo
        page = wait_until("the gateway's demo page", 60 * self.slow,
                          lambda: (lambda r: r[0] == 200 and r)(http("GET", f"{self.web}/")))
        with open(f"{repo}/web/www/dist/index.html", "rb") as f:
            check(page[2] == f.read(), "the gateway serves the demo page")
        status, _, body = http("GET", f"{self.web}/doc/")
        with open(f"{repo}/web/www/doc/index.html", "rb") as f:
            check(status == 200 and body == f.read(), "the gateway serves /doc/")
        status, _, _ = http("GET", f"{self.web}/api/psu/info")
        check(status == 401, "the host is a remote caller: no token, 401")
        status, _, body = http("POST", f"{self.web}/api/login", b'{"auth":"NOT-THE-SERIAL"}')
        check(status == 401 and b"invalid auth" in body, "a wrong serial is refused")
        auth = self.login()
        status, _, body = http("GET", f"{self.web}/api/psu/info", headers=auth)
        check(status == 200 and json.loads(body).get("success") is True and b"mode" in body,
              f"a forwarded command reaches the daemon ({body[:100]!r})")

        name = f"board-test-{secrets.token_hex(4)}.log"
        content = secrets.token_bytes(200_000)
        body, headers = multipart(name, "upload.bin", content)
        status, _, answer = http("POST", f"{self.web}/api/uploadfile", body,
                                 {**auth, **headers, "x-filetype": "alog"})
        check(status == 200 and json.loads(answer) == {"success": True},
              f"an upload is stored ({status} {answer[:100]!r})")
        status, _, back = http("GET", f"{self.web}/api/adc/log/{name}", headers=auth)
        check(status == 200 and back == content, "the download returns the uploaded bytes")

        image = secrets.token_bytes(300_000)
        body, headers = multipart("image", "update.tar.gz", image)
        status, _, answer = http("POST", f"{self.web}/api/fwupdate", body, {**auth, **headers}, timeout=60)
        check(status == 200 and answer == b"", f"a firmware upload is accepted ({status} {answer[:100]!r})")
        on_board = self.agent.ok("sha256sum /quorin/update/update.tar.gz").split()[0]
        check(on_board == hashlib.sha256(image).hexdigest(),
              "the firmware image is at /quorin/update/update.tar.gz")
        check('"command":"update_fw"' in self.agent.ok("cat /var/log/quorind-standin.record"),
              "the stand-in daemon received update_fw")

    def check_can_view(self):
        """The page's CAN view as a browser on a bench PC runs it: its script
        from the gateway, then a JSON session with the bridge's WebSocket
        transport under the page's origin, which sees a frame of the board."""
        import websocket  # python3-websocket, on the host
        with open(f"{self.args.repo}/web/www/dist/can.js", "rb") as f:
            status, _, body = http("GET", f"{self.web}/can.js")
            check(status == 200 and body == f.read(), "the gateway serves the CAN view's script")
        url = f"ws://127.0.0.1:{self.ws_port}/"
        try:
            websocket.create_connection(url, timeout=20, origin="http://elsewhere.example").close()
            refused = None
        except websocket.WebSocketBadStatusException as error:
            refused = error.status_code
        check(refused == 403, f"the bridge refuses a foreign page's WebSocket ({refused})")
        ws = wait_until("the bridge's WebSocket through the forwarded port", 30 * self.slow,
                        lambda: websocket.create_connection(url, timeout=20, origin=self.web))
        try:
            ws.send(json.dumps({"request": {"requestType": "INFO"}}))
            prefix = json.loads(ws.recv())["response"]["velkorInfo"]["sessionPrefix"]
            ws.send(json.dumps({"request": {"requestType": "NOTIFY_START", "requestID": prefix | 1,
                                            "ifName": "vcan0", "notifyOptions": {"receiveTimes": True}}}))
            check(json.loads(ws.recv())["response"]["responseType"] == "SUCCESS",
                  "the page's session subscribes to vcan0")
            ws.settimeout(0.3)
            frame = None
            deadline = time.monotonic() + 30 * self.slow
            while frame is None and time.monotonic() < deadline:
                self.agent.ok("cansend vcan0 7E5#01020304")
                try:
                    answer = json.loads(ws.recv())["response"]
                    if answer.get("responseType") == "CAN_RX":
                        frame = answer
                except websocket.WebSocketTimeoutException:
                    pass
            check(frame is not None and frame["canFrame"] == {"canID": 0x7E5, "data": "AQIDBA=="}
                  and int(frame["rxTimestampNs"]) > 0,
                  f"a frame of the board arrives through the WebSocket ({frame!r})")
        finally:
            ws.close()

    def restarted(self, unit, old_pid):
        state = dict(line.split("=", 1) for line in
                     self.agent.ok(f"systemctl show -p ActiveState -p MainPID {unit}").split())
        return state.get("ActiveState") == "active" and state.get("MainPID") not in (None, "0", old_pid)

    def check_restarts(self):
        a = self.agent
        for unit in UNITS:
            pid = a.ok(f"systemctl show -p MainPID --value {unit}").strip()
            a.ok(f"systemctl kill -s KILL {unit}")
            wait_until(f"systemd restarts {unit}", 30 * self.slow, lambda: self.restarted(unit, pid))
            log(f"ok: systemd started {unit} again after SIGKILL")
        self.check_bridge_info_only()
        # The gateway comes back while the daemon is away: it waits for it, as
        # at start-up, and serves once the daemon answers.
        a.ok("systemctl stop quorind.service")
        pid = a.ok("systemctl show -p MainPID --value quorin-web.service").strip()
        a.ok("systemctl kill -s KILL quorin-web.service")
        wait_until("systemd restarts quorin-web.service", 30 * self.slow,
                   lambda: self.restarted("quorin-web.service", pid))
        wait_until("the restarted gateway waits for the daemon", 30 * self.slow, lambda: "failed to retrieve available functions"
                   in a.ok("journalctl -b -o cat -u quorin-web.service _PID="
                           + a.ok("systemctl show -p MainPID --value quorin-web.service").strip()))
        try:
            http("GET", f"{self.web}/", timeout=3)
            serving = True
        except OSError:
            serving = False
        check(not serving, "the waiting gateway serves nothing yet")
        a.ok("systemctl start quorind.service")
        wait_until("the gateway serves once the daemon is back", 60 * self.slow,
                   lambda: http("GET", f"{self.web}/", timeout=5)[0] == 200)
        log("ok: the gateway waited for the daemon and serves again")
        self.login()

    # --- the real controllers, as packaged --------------------------------------
    def check_controllers(self):
        """The integrator gives can0 and can1 their bit rate with the shipped
        systemd-networkd example and puts back the packaged interfaces; frames
        then cross the emulated bus through the bridge both ways."""
        a = self.agent
        a.ok("cp /usr/share/doc/velkor-server/examples/80-can.network /etc/systemd/network/"
             " && systemctl enable --now systemd-networkd")
        try:
            wait_until("networkd brings can0 and can1 up at 500 kbit/s", 60 * self.slow,
                       lambda: all(re.search(r"[<,]UP[,>].*\n(.*\n)*.*bitrate 500000 ",
                                             a.run(f"ip -details link show {name}")[1])
                                   for name in ("can0", "can1")))
        except CheckFailed as error:
            seen = a.run("ip -details link show can0; networkctl status can0 --no-pager;"
                         " journalctl -b --no-pager -o cat -u systemd-networkd")[1]
            raise CheckFailed(f"{error}\n{seen}") from error
        log("ok: the shipped example has networkd bring can0 and can1 up at 500 kbit/s")
        a.ok("sed -i 's/-c vcan0 -c vcan1/-c can0 -c can1/' /etc/default/velkor-server"
             " && grep -qx 'VELKOR_ARGS=\"-c can0 -c can1 -v 3\"' /etc/default/velkor-server"
             " && systemctl restart velkor-server.service")
        info = wait_until("velkor-cli info lists can0 and can1", 60 * self.slow,
                          lambda: (lambda r: r.returncode == 0 and "can0 can1" in r.stdout
                                   and r.stdout)(self.cli("info")))
        check(re.search(r"^interfaces:\s*can0 can1\s*$", info, re.M),
              f"the packaged defaults open can0 and can1 ({info.strip()!r})")
        # Their figures through velkor-cli, as the driver reports them.
        stats = self.cli("stats", "can0", "can1")
        for name in ("can0", "can1"):
            block = re.search(rf"^{name}: UP\n((?:    .*\n)+)", stats.stdout, re.M)
            figures = block.group(1) if block else ""
            check(stats.returncode == 0 and "state ERROR-ACTIVE (berr-counter tx 0 rx 0)" in figures
                  and re.search(r"^    bitrate 500000 sample-point 0\.\d{3}$", figures, re.M)
                  and "re-started bus-errors arbit-lost error-warn error-pass bus-off" in figures
                  and "RX:  bytes" in figures,
                  f"velkor-cli stats shows {name} error-active at 500 kbit/s with its counters "
                  f"({stats.stdout.strip()!r} {stats.stderr.strip()!r})")
        log("ok: velkor-cli stats:\n" + stats.stdout.rstrip())
        # can1 -> can0: cansend on the board, a client of can0 on the host.
        status, out, err = self.dump_while_board_sends("can0", "cansend can1 2A5#0102030405")
        check(status == 0 and re.search(r"can0.*2A5.*01\s*02\s*03\s*04\s*05", out, re.I),
              f"a frame cansend writes on can1 reaches a client of can0 ({out.strip()!r} {err.strip()!r})")
        # can0 -> can1: CAN_TX through the bridge, candump on the board.
        a.ok("rm -f /run/can1.out; (timeout 60 candump -n 1 can1 >/run/can1.out 2>&1 &)")
        time.sleep(1)
        sent = self.cli("send", "can0", "3C3#BEEF")
        check(sent.returncode == 0 and "sent" in sent.stdout,
              f"CAN_TX on can0 is confirmed ({sent.stdout.strip()!r} {sent.stderr.strip()!r})")
        seen = wait_until("candump on can1 sees the frame", 30 * self.slow,
                          lambda: (lambda o: "3C3" in o and o)(a.run("cat /run/can1.out")[1]))
        check(re.search(r"can1\s+3C3\s+\[2\]\s+BE EF", seen),
              f"the bridge's frame on can0 is received on can1 ({seen.strip()!r})")
        # Back to the interfaces of the other checks.
        a.ok("sed -i 's/-c can0 -c can1/-c vcan0 -c vcan1/' /etc/default/velkor-server"
             " && systemctl restart velkor-server.service")

    # --- finding the board (DNS-SD through the board's avahi-daemon) ---------
    def browse(self, service_type):
        """avahi-browse on the board: {(name, address): (port, TXT strings)},
        IPv4, on the board's network (avahi-daemon may also use loopback)."""
        out = self.agent.ok(f"avahi-browse -prt {service_type}", 60 * self.slow)
        found = {}
        for line in out.splitlines():
            fields = line.split(";")
            if fields[0] == "=" and fields[2] == "IPv4" and len(fields) >= 10 and fields[7] == BOARD_ADDRESS:
                txt = [item.strip('"') for item in fields[9].split('" "')] if fields[9] else []
                found[(fields[3], fields[7])] = (int(fields[8]), txt)
        return found

    def bridge_txt(self):
        return [txt for port, txt in self.browse("_velkor._tcp").values() if port == BRIDGE_PORT]

    def check_discovery(self):
        a = self.agent
        # The features are those INFO lists, as the bridge itself tells them.
        info = wait_until("velkor-cli info", 60 * self.slow,
                          lambda: (lambda r: r.returncode == 0 and r.stdout)(self.cli("info")))
        features = re.search(r"^features:\s*(.*)$", info, re.M).group(1).split()
        def txt(interfaces):
            return ["txtvers=1", f"version={BRIDGE_VERSION}", "interfaces=" + ",".join(interfaces),
                    "features=" + ",".join(features)]
        both = txt(["vcan0", "vcan1"])
        wait_until("the bridge announced with vcan0 and vcan1", 60 * self.slow,
                   lambda: self.bridge_txt() == [both] or None)
        log("ok: avahi-browse on the board finds the bridge at its address with vcan0 and vcan1")
        page = wait_until("the gateway's page announced", 60 * self.slow,
                          lambda: self.browse("_http._tcp") or None)
        check(any(port == GATEWAY_PORT and "path=/" in strings for port, strings in page.values()),
              f"the gateway's page is announced on {GATEWAY_PORT} with path=/ ({page})")
        log(f"ok: the gateway's page is announced: {sorted(page)}")

        a.ok("ip link set vcan1 down")
        wait_until("vcan1 gone from the record", 60 * self.slow,
                   lambda: self.bridge_txt() == [txt(["vcan0"])] or None)
        a.ok("ip link set vcan1 up")
        wait_until("vcan1 back in the record", 60 * self.slow,
                   lambda: self.bridge_txt() == [both] or None)
        log("ok: an interface down and up again changes the record")

        line = wait_until("velkor-cli discover on the board", 60 * self.slow, lambda: [
            line for line in a.ok("velkor-cli discover --timeout 10", 60 * self.slow).splitlines()
            if f"{BOARD_ADDRESS}:{BRIDGE_PORT}" in line] or None)
        check(line[0].split()[1:] == [f"{BOARD_ADDRESS}:{BRIDGE_PORT}", "version", BRIDGE_VERSION,
                                      "interfaces", "vcan0,vcan1", "features", ",".join(features)],
              f"velkor-cli discover lists the bridge ({line[0]!r})")
        log(f"ok: velkor-cli discover: {line[0]}")

        # python-can with the package from the share (its entry point included),
        # browsing with zeroconf over the board's network.
        probe = ("import can, json; print(json.dumps(sorted(c['channel'] for c in "
                 f"can.detect_available_configs('velkor') if c['channel'].startswith('{BOARD_ADDRESS}:'))))")
        channels = wait_until("python-can's detect_available_configs on the board", 60 * self.slow,
                              lambda: json.loads(a.ok(f"PYTHONPATH=/mnt/run/python python3 -c \"{probe}\"",
                                                      60 * self.slow).strip().splitlines()[-1]) or None)
        check(channels == [f"{BOARD_ADDRESS}:{BRIDGE_PORT}/vcan0", f"{BOARD_ADDRESS}:{BRIDGE_PORT}/vcan1"],
              f"detect_available_configs lists one configuration per interface ({channels})")
        log(f"ok: can.detect_available_configs('velkor'): {channels}")

        report = a.ok("systemd-analyze security velkor-server.service 2>&1 | tail -n1")
        exposure = float(re.search(r"exposure level for velkor-server.service: ([0-9.]+)", report).group(1))
        log(f"velkor-server.service exposure on the board: {exposure}")
        check(exposure <= BRIDGE_EXPOSURE, f"the bridge's exposure is {BRIDGE_EXPOSURE} or better ({exposure})")

    def check_bridge_info_only(self):
        info = wait_until("velkor-cli info after the restart", 30 * self.slow,
                          lambda: (lambda r: r.returncode == 0 and r.stdout)(self.cli("info")))
        check("vcan0" in info and "vcan1" in info, "the restarted bridge lists both interfaces")

    def check_journal(self):
        # A hardening option that blocks a call shows as a SECCOMP kill
        # (status=31/SYS) or as EPERM/EACCES texts in the unit's records.
        denial = re.compile(r"status=31/SYS|signal=SYS|SECCOMP|Operation not permitted|"
                            r"Permission denied|EPERM|EACCES|Read-only file system", re.I)
        for unit in UNITS + ("quorind.service",):
            records = self.agent.ok(f"journalctl -b --no-pager -o cat -u {unit}")
            hits = [line for line in records.splitlines() if denial.search(line)]
            check(not hits, f"no hardening denial in the journal of {unit}" +
                  ("" if not hits else ":\n  " + "\n  ".join(hits)))
        kernel = self.agent.ok("journalctl -b --no-pager -o cat -k")
        hits = [line for line in kernel.splitlines() if re.search(r"\btype=1326\b", line)]
        check(not hits, "no seccomp audit record in the kernel log" + ("" if not hits else ":\n" + "\n".join(hits)))

    # --- on failure ---------------------------------------------------------
    def show_diagnostics(self):
        print("board-test: --- VM console (last 80 lines) ---", flush=True)
        try:
            with open(self.console, errors="replace") as f:
                print("".join(f.readlines()[-80:]), flush=True)
        except OSError:
            pass
        qemu_err = os.path.join(self.run_dir, "qemu.err")
        if os.path.exists(qemu_err) and os.path.getsize(qemu_err):
            print("board-test: --- qemu ---\n" + open(qemu_err, errors="replace").read(), flush=True)
        if self.agent and self.agent.sock and self.qemu and self.qemu.poll() is None:
            for command in ("systemctl --failed --no-legend",
                            "systemctl status --no-pager -n 0 velkor-server quorin-web quorind",
                            "journalctl -b --no-pager -o short-monotonic -u velkor-server -u quorin-web"
                            " -u quorind -u board-vcan -u board-net"):
                try:
                    status, output = self.agent.run(command, 30)
                    print(f"board-test: --- {command} ---\n{output}", flush=True)
                except (CheckFailed, TimeoutError, OSError) as error:
                    print(f"board-test: ({command}: {error!r})", flush=True)
                    break

    def stop(self):
        if self.qemu and self.qemu.poll() is None:
            self.qemu.kill()
            self.qemu.wait()
        if self.agent and self.agent.sock:
            self.agent.sock.close()
        shutil.rmtree(self.run_dir, ignore_errors=True)

    def run(self):
        try:
            self.boot()
            self.install()
            self.check_bridge()
            self.check_drop_report()
            self.check_client_restriction()
            self.check_gateway()
            self.check_can_view()
            self.check_restarts()
            self.check_controllers()
            self.check_discovery()
            self.check_journal()
            log("PASS: every check passed")
            return 0
        except (CheckFailed, TimeoutError, OSError, subprocess.SubprocessError, ValueError) as error:
            log(f"FAIL: {error}")
            self.show_diagnostics()
            return 1
        finally:
            self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--arch", choices=("amd64", "arm64"), default="amd64")
    parser.add_argument("--image", required=True, help="directory made by board/build-image")
    parser.add_argument("--cli", required=True, help="velkor-cli of the host's build")
    parser.add_argument("--standin", required=True, help="quorind-standin built for ARCH")
    parser.add_argument("--repo", required=True)
    parser.add_argument("--boot-timeout", type=int, default=240)
    parser.add_argument("debs", nargs="+")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    sys.exit(BoardTest(args).run())


if __name__ == "__main__":
    main()
