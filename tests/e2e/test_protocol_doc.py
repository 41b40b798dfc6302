"""Every example exchange of docs/protocol.md, replayed against the built
bridge with the devices it names: a pseudo-terminal that echoes what it is
sent, the Ruida simulator over UDP or on a pseudo-terminal, the emulated
galvo board (or none). The document is where the examples live; a reply that
differs from the one it shows fails the test, naming the example by its line.

Under Wine the examples that need the emulated board are left out, and the
system's texts are compared in Windows' words (bridgelib's TEXTS).

The form of an example is described in the document itself ("How the examples
are written"): a block of the class `exchange` whose first line says what it
needs, then lines that begin with "→ " (sent by the browser) or "← " (answered
by the bridge), with the placeholders below for what differs from run to run.
"""
import asyncio
import base64
import contextlib
import json
import os
import re

import websockets

from bridgelib import (LINUX_TEXTS, MISSING_PORT, SOURCE, TEXTS, VERSION, WINDOWS, Bridge, expect_silence, port_name,
                       recv_text, run)
from jczboards import Boards
from ruidasim import Sim
from serial_pty import Pty

DOC = os.path.join(SOURCE, "docs", "protocol.md")
SENT, ANSWERED = "→ ", "← "
# The Ruida simulator's head position, in micrometres: the examples read it
# back as 123.456 and -1.0 mm.
POSITION = "123456,-1000"
NEEDS = {"nothing", "pty", "ruida-udp", "ruida-serial", "board", "no-board"}


class Example:
    def __init__(self, line, section, needs):
        self.line, self.section, self.needs, self.steps = line, section, needs, []

    def name(self):
        return f"the example at docs/protocol.md line {self.line} (under \"{self.section}\")"

    def http(self):
        return re.match(r"[A-Z]+ \S+ HTTP/1\.[01]$", self.steps[0][1]) is not None


def examples(text):
    """The document's example exchanges, in order."""
    found, section, block = [], "", None
    for number, line in enumerate(text.splitlines(), 1):
        if block is None:
            if line.startswith("#"):
                section = line.lstrip("#").strip()
            elif line.strip() == "```exchange":
                block = []
                start = number
            continue
        if line.strip() != "```":
            block.append((number, line))
            continue
        (_, header), *steps = block
        assert header.startswith("needs: "), f"docs/protocol.md line {start + 1}: no \"needs:\" line"
        example = Example(start, section, set(header[len("needs: "):].replace(",", " ").split()))
        assert example.needs and example.needs <= NEEDS, f"{example.name()}: needs {example.needs - NEEDS}"
        for number, step in steps:
            step = step if step != ANSWERED.strip() else ANSWERED  # an empty line of an answer
            direction = step[:2]
            assert direction in (SENT, ANSWERED), f"docs/protocol.md line {number}: neither sent nor answered"
            example.steps.append((direction, step[2:]))
        assert example.steps and example.steps[0][0] == SENT, f"{example.name()}: it must begin with a request"
        found.append(example)
        block = None
    return found


class Devices:
    """What an example needs, running; the values of its placeholders."""

    def __init__(self, needs):
        self.needs = needs
        self.env = {}
        self.places = {"<version>": VERSION, "<missing port>": MISSING_PORT}
        self._stack = contextlib.AsyncExitStack()

    async def __aenter__(self):
        if "pty" in self.needs:
            pty = Pty()
            self._echo(pty)
            self.places["<pty>"] = port_name(pty.path)
        if "ruida-udp" in self.needs:
            await self._stack.enter_async_context(Sim("udp", "--default", "ack", "--position", POSITION))
        if "ruida-serial" in self.needs:
            sim = await self._stack.enter_async_context(Sim("pty", "--position", POSITION))
            self.places["<ruida port>"] = port_name(sim.path)
        if self.needs & {"board", "no-board"}:
            boards = await self._stack.enter_async_context(Boards(1 if "board" in self.needs else 0))
            self.env = boards.env()
        return self

    async def __aexit__(self, *exc):
        await self._stack.aclose()

    def _echo(self, pty):
        """The device sends back every byte it is sent, as it comes."""
        loop = asyncio.get_running_loop()

        def echo():
            try:
                pty.write(os.read(pty.master, 4096))
            except BlockingIOError:
                pass
            except OSError:
                loop.remove_reader(pty.master)
        # Without a holder of its other side a pty's master reads as failed
        # (EIO) at once: the test holds it, so that it waits for the bridge.
        other_side = os.open(pty.path, os.O_RDWR | os.O_NOCTTY)
        self._stack.callback(os.close, other_side)
        loop.add_reader(pty.master, echo)
        # The stack holds the pty open until the example ends.
        self._stack.callback(pty.unplug)
        self._stack.callback(loop.remove_reader, pty.master)

    def fill(self, text, token):
        places = dict(self.places, **{"<token>": token, "<wrong token>": "000000" if token != "000000" else "999999"})
        for place, value in places.items():
            text = text.replace(place, value)
        # The examples show the system's texts in Linux's words.
        for what, linux in LINUX_TEXTS.items():
            text = text.replace(linux, TEXTS[what])
        assert not re.search(r"<[a-z ]+>", text), f"an unknown placeholder in {text!r}"
        return text


def fail(example, what):
    raise AssertionError(f"{example.name()}: {what}")


def b64_joined(first, more):
    """Two "data" messages as one: pieces of the device's bytes carry no framing."""
    joined = base64.b64decode(json.loads(first)["b64"]) + base64.b64decode(json.loads(more)["b64"])
    return '{"type": "data", "b64": "%s"}' % base64.b64encode(joined).decode()


async def next_answer(ws, expected, example):
    try:
        got = await recv_text(ws)
    except websockets.ConnectionClosed as closed:
        fail(example, f"expected {expected}, the connection closed ({closed.code} {closed.reason!r})")
    except asyncio.TimeoutError:
        fail(example, f"expected {expected}, nothing came")
    # The device's bytes may come in more than one piece.
    while got != expected and got.startswith('{"type": "data"') and expected.startswith('{"type": "data"'):
        longer = b64_joined(got, await recv_text(ws))
        if len(longer) > len(expected):
            break
        got = longer
    return got


async def replay_websocket(example, bridge, devices):
    steps = example.steps
    # An example that shows the pairing's answer pairs itself.
    pairs_itself = any(d == ANSWERED and ('"hello_ok"' in t or '"bad token"' in t) for d, t in steps)
    ws = await (bridge.connect() if pairs_itself else bridge.paired())
    closed = False
    for direction, text in steps:
        text = devices.fill(text, bridge.token)
        if direction == SENT:
            await ws.send(text)
            continue
        if m := re.match(r"close (\d+) ?(.*)$", text):
            with contextlib.suppress(websockets.ConnectionClosed):
                extra = await asyncio.wait_for(ws.recv(), 5)
                fail(example, f"expected the close {text}, got {extra}")
            if (ws.close_code, ws.close_reason) != (int(m[1]), m[2].strip('"')):
                fail(example, f"expected the close {text}, got {ws.close_code} {ws.close_reason!r}")
            closed = True
            continue
        got = await next_answer(ws, text, example)
        if got != text:
            fail(example, f"expected {text}\n  got {got}")
    if not closed:
        try:
            await expect_silence(ws)
        except AssertionError as more:
            fail(example, str(more))
        await ws.close()


async def replay_http(example, bridge, devices):
    request = [devices.fill(t, bridge.token) for d, t in example.steps if d == SENT]
    answer = [devices.fill(t, bridge.token) for d, t in example.steps if d == ANSWERED]
    r, w = await asyncio.open_connection("127.0.0.1", 8722)
    w.write(("\r\n".join(request) + "\r\n\r\n").encode())
    await w.drain()
    raw = await asyncio.wait_for(r.read(), 5)
    w.close()
    head, _, body = raw.decode("utf-8").partition("\r\n\r\n")
    status, *fields = head.split("\r\n")
    headers = {}
    for f in fields:
        k, _, v = f.partition(":")
        headers[k.strip().lower()] = v.strip()
    if status != answer[0]:
        fail(example, f"expected {answer[0]!r}, got {status!r}")
    shown_body = None
    for i, line in enumerate(answer[1:], 1):
        if line == "":
            shown_body = "\n".join(answer[i + 1:])
            break
        k, _, v = line.partition(":")
        if headers.get(k.strip().lower()) != v.strip():
            fail(example, f"expected the field {line!r}, got {headers.get(k.strip().lower())!r}")
    if shown_body is not None and body not in (shown_body, shown_body + "\n"):
        fail(example, f"expected the body {shown_body!r}, got {body!r}")


async def main():
    with open(DOC, encoding="utf-8") as f:
        found = examples(f.read())
    assert len(found) >= 10, f"only {len(found)} examples in docs/protocol.md"
    replayed = 0
    for example in found:
        # umockdev's emulated board cannot reach into Wine.
        if WINDOWS and example.needs & {"board", "no-board"}:
            print(f"left out under Wine: {example.name()}")
            continue
        async with Devices(example.needs) as devices, Bridge(env=devices.env) as bridge:
            await (replay_http if example.http() else replay_websocket)(example, bridge, devices)
        replayed += 1
    print(f"replayed {replayed} of the {len(found)} example exchanges of docs/protocol.md")


run(main)
