"""ISO-TP channels run by the board's kernel, through a velkor-server bridge.

A channel object has the shape of the python ISO-TP library's socket, so
that UDS libraries that take such a transport can use it:

    from velkor_can.isotp import Address, socket
    s = socket(host="board", timeout=1.0)
    s.set_fc_opts(bs=8, stmin=0)
    s.bind("vcan0", Address(txid=0x7E0, rxid=0x7E8))
    s.send(bytes.fromhex("22F190"))
    response = s.recv()          # raises TimeoutError after `timeout`
    s.close()

The kernel on the board keeps the protocol's timing (flow control, STmin,
block size), so a slow or far network costs latency, never a time-out of the
transport. Every channel object is one connection to the bridge.
"""

import errno
import os
import queue
import socket as _socket
import threading
from typing import Dict, Optional

from .protocol import LENGTH_PREFIX, RequestType, ResponseType, StreamDecoder
from .VelkorMessage_pb2 import VelkorMessage

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 23636
FEATURE_ISOTP = "isotp"
# The longest request the length prefix describes: once a channel is open the
# bridge reads requests that long.
MAX_BODY = 0xFFFF
# How long a send waits for the kernel to have sent the last frame, beyond
# which the bridge is taken as gone (the kernel's own waits are a second).
SEND_TIMEOUT = 30.0

# Flags of the kernel's struct can_isotp_options (linux/can/isotp.h) that
# set_opts takes, as the ISO-TP library's socket does.
CAN_ISOTP_LISTEN_MODE = 0x0001
CAN_ISOTP_FORCE_TXSTMIN = 0x0080
CANFD_BRS = 0x01
CANFD_MTU = 72


class Address:
    """Transmit and receive identifiers, 29-bit where is_29bits, and the
    extended (or mixed) addressing bytes of sent and received frames."""

    def __init__(self, txid: int, rxid: int, is_29bits: Optional[bool] = None,
                 tx_ext_address: Optional[int] = None, rx_ext_address: Optional[int] = None) -> None:
        self.txid = txid
        self.rxid = rxid
        self.is_29bits = is_29bits if is_29bits is not None else max(txid, rxid) > 0x7FF
        self.tx_ext_address = tx_ext_address
        self.rx_ext_address = rx_ext_address


class socket:  # noqa: N801 - the name of the socket class it stands in for
    def __init__(self, timeout: Optional[float] = None, host: str = DEFAULT_HOST,
                 port: int = DEFAULT_PORT, connect_timeout: float = 10.0) -> None:
        self.timeout = timeout
        self.host = host
        self.port = port
        self.interface: Optional[str] = None
        self.address: Optional[Address] = None
        self._settings = VelkorMessage.IsoTpChannel()
        self._connection = _socket.create_connection((host, port), timeout=connect_timeout)
        self._connection.settimeout(None)
        self._connection.setsockopt(_socket.IPPROTO_TCP, _socket.TCP_NODELAY, 1)
        self._lock = threading.Lock()
        self._answers: Dict[int, "queue.Queue[VelkorMessage.Response]"] = {}
        self._received: "queue.Queue[object]" = queue.Queue()
        self._closed = False
        self._next_id = 1
        self._reader = threading.Thread(target=self._read_loop, name="velkor-isotp", daemon=True)
        self._reader.start()
        info = self._call(VelkorMessage.Request(requestType=RequestType.INFO, listFeatures=True),
                          wait_for=ResponseType.INFO, key=0)
        self._prefix = info.velkorInfo.sessionPrefix
        if FEATURE_ISOTP not in info.velkorInfo.features:
            self.close()
            raise OSError(errno.EPROTONOSUPPORT, "the bridge offers no ISO-TP channels")

    # Options, as the ISO-TP library's socket takes them (before bind).
    def set_opts(self, optflag: Optional[int] = None, frame_txtime: Optional[int] = None,
                 ext_address: Optional[int] = None, txpad: Optional[int] = None,
                 rxpad: Optional[int] = None, rx_ext_address: Optional[int] = None,
                 tx_stmin: Optional[int] = None) -> None:
        s = self._settings
        if optflag is not None:
            s.listenOnly = bool(optflag & CAN_ISOTP_LISTEN_MODE)
        if ext_address is not None:
            s.txExtAddress = ext_address
        if rx_ext_address is not None:
            s.rxExtAddress = rx_ext_address
        if txpad is not None:
            s.txPadding = txpad
        if rxpad is not None:
            s.rxPadding = rxpad
        # The gap between consecutive frames sent, in nanoseconds as the
        # kernel takes it; the bridge takes microseconds.
        gap = tx_stmin if tx_stmin is not None else frame_txtime
        if gap:
            s.txGapUs = max(1, gap // 1000)

    def set_fc_opts(self, bs: Optional[int] = None, stmin: Optional[int] = None,
                    wftmax: Optional[int] = None) -> None:
        if bs is not None:
            self._settings.blockSize = bs
        if stmin is not None:
            self._settings.stMin = stmin

    def set_ll_opts(self, mtu: Optional[int] = None, tx_dl: Optional[int] = None,
                    tx_flags: Optional[int] = None) -> None:
        if mtu == CANFD_MTU or (tx_dl or 8) > 8:
            self._settings.fdFrameLength = tx_dl or 64
        if tx_flags is not None:
            self._settings.bitRateSwitch = bool(tx_flags & CANFD_BRS)

    def bind(self, interface: str, address) -> None:
        """Opens the channel on the board's interface with address's
        identifiers (txid, rxid and, where it has them, is_29bits and the
        extended addressing bytes)."""
        s = self._settings
        s.txID = address.txid
        s.rxID = address.rxid
        s.extendedIds = bool(getattr(address, "is_29bits", max(address.txid, address.rxid) > 0x7FF))
        for name, field in (("tx_ext_address", "txExtAddress"), ("rx_ext_address", "rxExtAddress")):
            value = getattr(address, name, None)
            if value is not None:
                setattr(s, field, value)
        request = self._request(RequestType.ISOTP_OPEN, ifName=interface)
        request.isotp.CopyFrom(s)
        self._expect(request, ResponseType.SUCCESS)
        self.interface = interface
        self.address = address

    @property
    def bound(self) -> bool:
        return self.interface is not None and not self._closed

    def send(self, data: bytes) -> int:
        """Returns once the board's kernel has sent the last frame; OSError
        with the kernel's error number where it gave the message up."""
        request = self._request(RequestType.ISOTP_SEND, payload=bytes(data))
        done = self._call(request, wait_for=(ResponseType.ISOTP_TX, ResponseType.ISOTP_TX_ERR),
                          timeout=SEND_TIMEOUT, acknowledged=True)
        if done.responseType == ResponseType.ISOTP_TX_ERR:
            raise OSError(done.errorNumber, done.description)
        return len(data)

    def recv(self, timeout: Optional[float] = None) -> bytes:
        """The next message; TimeoutError after timeout (or the socket's)
        seconds, OSError for a reception the kernel aborted."""
        wait = timeout if timeout is not None else self.timeout
        try:
            item = self._received.get(timeout=wait)
        except queue.Empty:
            raise TimeoutError("no ISO-TP message in time") from None
        if isinstance(item, Exception):
            raise item
        return item

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        try:
            self._connection.shutdown(_socket.SHUT_RDWR)
        except OSError:
            pass
        self._connection.close()
        if self._reader is not threading.current_thread():
            self._reader.join(timeout=5)

    def fileno(self) -> int:
        return self._connection.fileno()

    def __enter__(self) -> "socket":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # The connection.
    def _request(self, kind: int, **fields) -> VelkorMessage.Request:
        with self._lock:
            number = self._next_id
            self._next_id = self._next_id % 0xFFFF + 1
        return VelkorMessage.Request(requestType=kind, requestID=self._prefix | number, channelID=1,
                                     **fields)

    def _expect(self, request: VelkorMessage.Request, kind: int) -> VelkorMessage.Response:
        answer = self._call(request, wait_for=(kind, ResponseType.ERR))
        if answer.responseType == ResponseType.ERR:
            raise OSError(answer.errorNumber or errno.EINVAL, answer.description)
        return answer

    def _call(self, request: VelkorMessage.Request, wait_for, key: Optional[int] = None,
              timeout: Optional[float] = 10.0, acknowledged: bool = False) -> VelkorMessage.Response:
        kinds = wait_for if isinstance(wait_for, tuple) else (wait_for,)
        key = request.requestID if key is None else key
        answers: "queue.Queue[VelkorMessage.Response]" = queue.Queue()
        with self._lock:
            self._answers[key] = answers
        try:
            self._write(request)
            while True:
                try:
                    answer = answers.get(timeout=timeout)
                except queue.Empty:
                    raise TimeoutError("no answer from the bridge") from None
                if answer is None:
                    raise OSError(errno.ECONNRESET, "the bridge closed the connection")
                if acknowledged and answer.responseType == ResponseType.ACK:
                    continue
                if acknowledged and answer.responseType == ResponseType.ERR:
                    raise OSError(answer.errorNumber or errno.EINVAL, answer.description)
                if answer.responseType in kinds:
                    return answer
        finally:
            with self._lock:
                self._answers.pop(key, None)

    def _write(self, request: VelkorMessage.Request) -> None:
        message = VelkorMessage(request=request)
        body = message.SerializeToString()
        if len(body) > MAX_BODY:
            raise OSError(errno.EMSGSIZE, f"message of {len(body)} bytes is longer than a request holds")
        self._connection.sendall(len(body).to_bytes(LENGTH_PREFIX, "little") + body)

    def _read_loop(self) -> None:
        decoder = StreamDecoder()
        try:
            while True:
                data = self._connection.recv(1 << 16)
                if not data:
                    break
                for message in decoder.feed(data):
                    self._dispatch(message.response)
        except OSError:
            pass
        finally:
            self._received.put(OSError(errno.ECONNRESET, "the bridge closed the connection"))
            with self._lock:
                waiting = list(self._answers.values())
            for answers in waiting:
                answers.put(None)

    def _dispatch(self, response: VelkorMessage.Response) -> None:
        if response.responseType == ResponseType.ISOTP_RX:
            self._received.put(bytes(response.payload))
            return
        if response.responseType == ResponseType.ISOTP_RX_ERR:
            self._received.put(OSError(response.errorNumber, os.strerror(response.errorNumber)))
            return
        with self._lock:
            answers = self._answers.get(response.responseID)
        if answers is not None:
            answers.put(response)
