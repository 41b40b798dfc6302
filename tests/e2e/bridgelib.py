"""Helpers for end-to-end tests: start the built bridge, connect, pair.

Every test runs in a network namespace of its own (tests/e2e/netns), so the
fixed ports are free. Written against Debian's python3-websockets (asyncio).
With VB_WINE set, VB_BRIDGE is the Windows build and runs under Wine (see
wine.py); WINDOWS then says so, and `port_name`, `MISSING_PORT` and `TEXTS`
give what differs between the platforms.

    async def main():
        async with Bridge() as bridge:
            ws = await bridge.paired()
            await send(ws, {"type": "list_devices"})
            print(await recv(ws))
    run(main)
"""
import asyncio
import inspect
import json
import os
import resource
import signal
import sys

import websockets

import wine

BRIDGE = os.environ.get("VB_BRIDGE", "build/test/vantorel-bridge")
TOOLS = os.environ.get("VB_TOOLS", "build/test/tools")
SOURCE = os.environ.get("VB_SOURCE", ".")
URL = "ws://127.0.0.1:8722"
WINDOWS = bool(wine.LOADER)
# The version the build gives the bridge (tests/CMakeLists.txt passes it on).
VERSION = os.environ["VB_VERSION"]

# Failure texts are the operating system's own, so they differ per platform;
# the protocol's own texts do not. A port name that names no device:
WINDOWS_TEXTS = {"no such port": "File not found", "in use": "Unknown error (10048)",
                 "port in use": "Access denied", "bad rate": "Invalid argument",
                 "host not found": "Host not found", "host not found, try again": "Nonauthoritative host not found"}
LINUX_TEXTS = {"no such port": "No such file or directory", "in use": "Address already in use",
               "port in use": "Device or resource busy", "bad rate": "Invalid argument",
               "host not found": "Host not found (authoritative)",
               "host not found, try again": "Host not found (non-authoritative), try again later"}
MISSING_PORT = "COM99" if WINDOWS else "/dev/no-such-port"
TEXTS = WINDOWS_TEXTS if WINDOWS else LINUX_TEXTS


def command(*args):
    """The command line that starts the bridge."""
    return [wine.LOADER, BRIDGE, *args] if WINDOWS else [BRIDGE, *args]


def port_name(path):
    """The name under which the bridge opens the serial device at `path`:
    the path itself, or under Wine a COM port mapped to it."""
    return wine.prefix().map_port(path) if WINDOWS else path


def lines(data):
    """Text the bridge wrote, with Windows' CRLF line ends as "\n"."""
    return data.decode("utf-8").replace("\r\n", "\n")


class Bridge:
    """The bridge binary as a child process; its banner, token and log."""

    def __init__(self, env=None, args=(), nofile=None, prefix=(), stderr=None, stdout=None):
        self.env = dict(os.environ, **(env or {}))
        self.args = list(args)
        self.nofile = nofile  # (soft, hard) descriptor limits to start with
        self.prefix = list(prefix)  # a command that runs the bridge ("unshare", "-U")
        # Descriptors for its standard error and output, which the test then
        # reads when it chooses (read_log, read_banner); by default the log
        # and the banner are read as they come.
        self.stderr = stderr
        self.stdout = stdout
        self.proc = None
        self.banner = []
        self.token = None
        self.stderr_lines = []
        self._stderr_task = None

    async def start(self):
        limits = self.nofile and (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, self.nofile))
        # No terminal as standard input, as in CI, even when ctest passes on its
        # own: under Wine it would make the bridge a console of the caller's.
        self.proc = await asyncio.create_subprocess_exec(
            *self.prefix, *command(*self.args), env=self.env, preexec_fn=limits or None,
            stdin=asyncio.subprocess.DEVNULL,
            stdout=asyncio.subprocess.PIPE if self.stdout is None else self.stdout,
            stderr=asyncio.subprocess.PIPE if self.stderr is None else self.stderr)
        if self.stderr is None:
            self.read_log(self.proc.stderr)
        if self.stdout is None:
            await self.read_banner(self.proc.stdout)
        return self

    async def read_banner(self, reader):
        """Reads the banner and the token from `reader`, then waits until the
        bridge listens."""
        for _ in range(6):
            line = await asyncio.wait_for(reader.readline(), 10)
            self.banner.append(lines(line).rstrip("\n"))
        self.token = self.banner[3].split("Pairing token:  ", 1)[1]
        await self.wait_listening()

    def read_log(self, reader):
        """Reads the log from `reader` (an asyncio.StreamReader) from now on."""
        self._stderr_task = asyncio.ensure_future(self._read_stderr(reader))

    async def _read_stderr(self, reader):
        while True:
            line = await reader.readline()
            if not line:
                return
            text = line.decode("utf-8", "replace").rstrip("\r\n")
            self.stderr_lines.append(text)
            print("bridge:", text, file=sys.stderr)

    async def wait_listening(self, timeout=10):
        async def listening():
            assert self.proc.returncode is None, f"the bridge ended with status {self.proc.returncode}"
            try:
                _, w = await asyncio.open_connection("127.0.0.1", 8722)
            except OSError:
                return False
            w.close()
            return True
        await wait_until(listening, timeout, "the bridge to listen on 127.0.0.1:8722", interval=0.02)

    async def connect(self, url=URL, **kwargs):
        kwargs.setdefault("max_size", None)
        kwargs.setdefault("ping_interval", None)
        return await websockets.connect(url, **kwargs)

    async def paired(self, url=URL, **kwargs):
        ws = await self.connect(url, **kwargs)
        await send(ws, {"type": "hello", "token": self.token})
        reply = await recv(ws)
        assert reply == {"type": "hello_ok", "version": VERSION}, reply
        return ws

    async def interrupt(self, timeout=10, sig=signal.SIGINT):
        """SIGINT (or another stop signal); returns (exit status, rest of
        stdout, empty when the test reads it)."""
        self.proc.send_signal(sig)
        out = await asyncio.wait_for(self.proc.stdout.read(), timeout) if self.proc.stdout else b""
        status = await asyncio.wait_for(self.proc.wait(), timeout)
        if self._stderr_task:
            await self._stderr_task
        return status, lines(out)

    async def stop(self):
        """Ctrl+C, and the clean end it must bring: "Bridge stopped." and
        status 0."""
        status, out = await self.interrupt()
        assert status == 0 and out == "\nBridge stopped.\n", (status, out)

    def log_text(self):
        return "\n".join(self.stderr_lines)

    async def wait_log(self, text, timeout=5):
        await wait_until(lambda: text in self.log_text(), timeout, f"the log to show {text!r}")

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *exc):
        if self.proc and self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()
        if self._stderr_task:
            await self._stderr_task


async def wait_until(predicate, timeout, what, interval=0.01):
    """Waits until `predicate()` (a plain or an async function) gives a true
    value, and returns it; after `timeout` seconds fails, naming `what` it
    waited for (a text, or a function that gives one at that moment)."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while True:
        value = predicate()
        if inspect.isawaitable(value):
            value = await value
        if value:
            return value
        left = deadline - loop.time()
        if left <= 0:
            raise AssertionError(f"timed out after {timeout} s waiting for {what() if callable(what) else what}")
        await asyncio.sleep(min(interval, left))


async def send(ws, obj):
    await ws.send(json.dumps(obj))


async def recv_text(ws, timeout=5):
    return await asyncio.wait_for(ws.recv(), timeout)


async def recv(ws, timeout=5):
    return json.loads(await recv_text(ws, timeout))


async def expect_silence(ws, seconds=0.3):
    """Asserts that nothing arrives for `seconds`: a fixed wait that is the
    test."""
    try:
        msg = await asyncio.wait_for(ws.recv(), seconds)
    except asyncio.TimeoutError:
        return
    raise AssertionError(f"unexpected message {msg!r}")


def run(main, not_under_wine=None):
    """Runs an async test main; a failed assertion exits non-zero. With
    `not_under_wine` (the reason) the test leaves itself out under Wine."""
    if WINDOWS and not_under_wine:
        print(f"skipped under Wine: {not_under_wine}")
        sys.exit(77)  # ctest's skip code here
    asyncio.run(main())
    print("ok")


def rss_kib(pid):
    """A process's resident memory in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def sanitized_build():
    """True for a build under a sanitizer, whose allocator holds freed memory
    back: its resident memory says nothing about the bridge's."""
    build = os.environ.get("VB_BUILD")
    if not build:
        return False
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        return any(l.startswith("VB_SANITIZE:") and l.strip() != "VB_SANITIZE:STRING=" for l in cache)


def tool(name):
    return os.path.join(TOOLS, name)
