"""A WebSocket client on a plain socket, for the clients a library will not
play: one whose first message travels in the upgrade request's packet, one
that stops reading, one that never answers a ping or a close.

    c = RawClient(rcvbuf=4096)
    c.upgrade(first=RawClient.frame(b'{"type": "hello", "token": "1"}'))
    opcode, payload = c.recv_frame()
    c.flood(RawClient.frame(b"junk"))   # sends until the bridge stops taking
"""
import base64
import os
import select
import socket
import struct
import time

TEXT, CLOSE, PING, PONG = 1, 8, 9, 10


class RawClient:
    def __init__(self, origin=None, rcvbuf=None, port=8722):
        self.sock = socket.socket()
        if rcvbuf:
            # Set before connecting, so that the window stays this small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.connect(("127.0.0.1", port))
        self.origin = origin
        self.pending = b""

    @staticmethod
    def frame(payload, opcode=TEXT):
        """One masked client frame."""
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
        elif n < 1 << 16:
            head = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def request(self):
        key = base64.b64encode(os.urandom(16)).decode()
        lines = ["GET / HTTP/1.1", "Host: 127.0.0.1:8722", "Upgrade: websocket", "Connection: Upgrade",
                 f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
        if self.origin:
            lines.append(f"Origin: {self.origin}")
        return ("\r\n".join(lines) + "\r\n\r\n").encode()

    def upgrade(self, first=b"", timeout=5):
        """Sends the upgrade request, and `first` in the same send, and reads the response."""
        self.sock.sendall(self.request() + first)
        self.sock.settimeout(timeout)
        while b"\r\n\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            assert chunk, "closed during the upgrade"
            self.pending += chunk
        head, self.pending = self.pending.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, payload, opcode=TEXT):
        self.sock.sendall(self.frame(payload, opcode))

    def _take(self, n):
        while len(self.pending) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.pending += chunk
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def recv_frame(self, timeout=5):
        """(opcode, payload) of the next frame from the bridge."""
        self.sock.settimeout(timeout)
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n, = struct.unpack("!H", self._take(2))
        elif n == 127:
            n, = struct.unpack("!Q", self._take(8))
        return b0 & 0x0F, self._take(n)

    def flood(self, data, seconds=5):
        """Sends `data` again and again until the bridge stops taking it
        (nothing goes for 0.2 s); returns how many were sent whole."""
        self.sock.setblocking(False)
        sent, view, idle_since, deadline = 0, memoryview(data), None, time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                n = self.sock.send(view)
            except BlockingIOError:
                idle_since = idle_since or time.monotonic()
                idle = time.monotonic() - idle_since
                if idle > 0.2:
                    break
                select.select([], [self.sock], [], 0.2 - idle)  # until the bridge takes more
                continue
            idle_since = None
            view = view[n:]
            if not view:
                sent, view = sent + 1, memoryview(data)
        self.sock.setblocking(True)
        return sent

    def closed_by_peer(self, timeout):
        """True once the bridge has closed the TCP connection (EOF or a reset);
        frames before that are read and dropped."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                if not self.sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except OSError:
                return True
        return False

    def close(self):
        self.sock.close()
